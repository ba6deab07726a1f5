// The waits of FSM control: start and wait until active, stop and wait until
// stopped, and the two unexported launch and stop waits.
//
// The waits poll once a second (four times a second in the launch wait's
// first phase) and hold no lock while they sleep: each poll takes its slot's
// mutex for its own requests. Each watches an FSM on the name server of the
// host that runs it (the host a start, launch or stop went to; for the
// stop-and-wait, the host each FSM is listed at): only that server lists it
// among its local entries. That is the caller's handle when it names that
// host's server, else a connection of the wait's own, dropped after it.
//
// A wait watches the cluster, not one socket: a poll whose connection was
// lost (a host frozen past a request's time-out, or restarted) gets it back
// once, through the connection table's reconnect, and is asked again before
// it counts; a poll that still has no connection to ask on tells nothing
// about the FSM ("not listed" is decided only on an answer), and the wait
// goes on. A request the name server failed (refused on a live connection,
// or cut or refused on one made for that poll) ends the wait at once with
// its reason: the server is there and will not tell. The last
// poll is made when the budget has run out, so what it sees is reported.
// Every wait is bounded by its budget of seconds (the launch wait's first
// phase by 80 polls); the cancel flags of the unexported waits are read once
// per poll. Each result's text says what was last seen. A budget is wall
// time (AdminBudget): a slow name server shortens the polls' count, not
// lengthens the wait; a poll's walk of the list stops at the budget's end,
// and a request under way then ends there too (its answer not come, the
// connection given up). A wait judges an FSM by its own local entry: another service listed
// under the file system's name never counts. Stop nodes come from
// the allocation hook (tag "fsmpm") and are given back before the call
// returns.
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/base/alloc.h"
#include "common/base/name_table.h"
#include "common/base/timing.h"
#include "common/proto/fsmcomm.h"
#include "common/proto/nsreq.h"
#include "common/net/peeraddr.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"

namespace {

constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kQuarterUs = 250000;
// Polls of the launch wait's first phase, and its time.
constexpr int kLaunchPolls = 80;
constexpr int kLaunchSeconds = 20;
// Result of a launch that did not show up in time.
constexpr int kLaunchTimedOut = 7;
// Polls of the launch wait's second phase made four times a second.
constexpr int kFastPolls = 5;
// Rounds of a stop-and-wait: each reads the list afresh and stops what it
// shows; FSMs still listed after these are reported.
constexpr int kStopRounds = 3;

std::atomic<void (*)(int)> g_sleep{nullptr};
// Sleeps of this thread that a test's stand-in counted rather than slept.
thread_local uint64_t t_counted_us = 0;
// The bound of this thread's current poll (0: not in a poll).
thread_local uint64_t t_poll_bound_us = 0;
// Time the poll made at a budget's end has to be answered in.
constexpr uint64_t kLastPollGraceUs = 250000;

// A text into the caller's 256-byte buffer (nothing when it is null),
// bounded.
void say(char* err, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(char* err, const char* format, ...) {
  if (!err) return;
  va_list args;
  va_start(args, format);
  xvsnprintf(err, ADMIN_TEXT_SIZE, format, args);
  va_end(args);
}

void put_text(char* err, const char* text) { say(err, "%s", text); }

bool cancelled(int* cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0; }

// One pass over the local entries of the name server on socket: 1 when the
// FSM is gone or stopped, 0 when it still runs (or the pass ran out of the
// wait's time), -1 when a request failed.
int stopped_pass(int socket, const char* fsm_name) {
  pm_msg_t msg;
  char text[ADMIN_TEXT_SIZE];
  int rc = admin_local_walk(socket, fsm_name, true, &msg, text, sizeof text);
  // A request cut at the wait's end has no answer: the FSM is not seen
  // stopped, and the wait ends timed out.
  if (rc == kAdminWalkCut || (rc < 0 && admin_budget_over())) return 0;
  if (rc < 0) return -1;
  if (rc == ADMIN_NOT_FOUND) return 1;  // not listed any more
  ns_local_entry_t le;
  pm_local_entry_decode(&msg, &le);
  return le.state == 0 ? 1 : 0;
}

// The passes of WaitForStoppedFsm: the first at once, every later one after
// a second's sleep (what is left of the budget when less). pass() gives 1
// stopped, 0 still running, -1 failed. 0, 8 timed out, -1.
template <typename Pass>
int wait_stopped(const AdminBudget& budget, Pass pass) {
  for (int n = 0;; ++n) {
    if (n > 0) budget.sleep_within(kSecondUs);
    int r;
    {
      AdminPollScope poll(budget);
      r = pass();
    }
    if (r < 0) return -1;
    if (r == 1) return 0;
    if (budget.over()) return ADMIN_TIMED_OUT;
  }
}

bool lost(int handle) {
  return handle >= 0 && handle < ADMIN_MAX_CONNECTIONS &&
         admin_connections[handle].type.load() == TYPE_NSCON &&
         admin_connections[handle].socket.load() < 0;
}

// Whether address is the host of the name server behind handle (which has
// a connection): that server's own address, or this host when the server
// runs here. false when the server's address cannot be learnt.
bool on_handle_host(int handle, const uint8_t address[16]) {
  peer_addr_t server{};
  int port = 0;
  {
    AdminSlotGuard guard(handle, TYPE_NSCON);
    if (!guard || sock_peer_addr(guard.socket(), &server, &port) != 0) return false;
  }
  if (memcmp(server.bytes, address, sizeof server.bytes) == 0) return true;
  return admin_is_local_address(address) && admin_is_local_address(server.bytes);
}

// The name-server connection a wait watches an FSM through, and its polls.
// It is the caller's handle when that names the server of the host running
// the FSM (host, a name or address text, and its addresses), else a
// connection of the wait's own to host, dropped when the watch ends.
class Watch {
 public:
  Watch(int handle, const char* host, const peer_addr_t* addresses, int count)
      : handle_(handle), host_(host), addresses_(addresses), count_(count) {}
  ~Watch() {
    if (own_ >= 0) HYAdmin_NSDisconnect(own_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // One poll: ask(h) on the watch's connection h. When it fails because
  // the connection is lost (or there is none yet), the connection is made
  // again, at most once a poll, and ask run again. ask's result; -1 with
  // the reason in err when the connection cannot be had.
  template <typename Ask>
  int poll(char* err, Ask ask) {
    failed_ = false;
    bool connected = false;
    int h = connection(err, &connected);
    if (h < 0) return -1;
    int r = ask(h);
    if (r == -1 && !connected && lost(h)) {
      if (admin_budget_over()) return cut(err);
      char reason[ADMIN_TEXT_SIZE] = "";
      if (admin_slot_reconnect(h, TYPE_NSCON, reason, ADMIN_CONNECT_TEXT_SIZE) != 0) {
        say(err, "%s", reason);
        return -1;
      }
      connected = true;
      r = ask(h);
    }
    if (r != -1) return r;
    if (admin_budget_over()) return cut(err);
    failed_ = connected || !lost(h);
    return r;
  }

  // Whether the last poll failed with an answer: the name server, reached,
  // failed the request (refused it on a live connection, or cut or refused
  // it on a connection made for this poll). That ends a wait, with the
  // request's reason; a poll that had no connection to ask on tells nothing,
  // and the wait goes on.
  bool failed() const { return failed_; }

 private:
  enum { kUndecided, kHandle, kOwn };

  // The connection for this poll; *connected when a connect or reconnect
  // was made for it.
  int connection(char* err, bool* connected) {
    char reason[ADMIN_TEXT_SIZE] = "";
    if (decided_ == kUndecided) {
      // A handle whose connection was lost gets it back before it is asked
      // which host it is: that is this poll's connect, and when it fails
      // the poll has no answer (the next one tries again).
      if (lost(handle_)) {
        *connected = true;
        if (admin_slot_reconnect(handle_, TYPE_NSCON, reason, ADMIN_CONNECT_TEXT_SIZE) != 0) {
          say(err, "%s", reason[0] ? reason : "Not connected");
          return -1;
        }
      }
      decided_ = kOwn;
      for (int i = 0; i < count_ && decided_ == kOwn; ++i)
        if (on_handle_host(handle_, addresses_[i].bytes)) decided_ = kHandle;
      if (decided_ == kOwn && *connected) {
        say(err, "Not connected");
        return -1;
      }
    }
    if (decided_ == kHandle) return handle_;
    if (own_ < 0) {
      // The wait's own connection, made (again) once a poll.
      *connected = true;
      reason[0] = '\0';
      own_ = HYAdmin_NSConnect(host_, reason);
      if (own_ < 0) {
        own_ = -1;
        say(err, "%s", reason[0] ? reason : "Not connected");
      }
    }
    return own_;
  }

  // A request the wait's end cut short: no answer, and no time left for
  // another connection.
  static int cut(char* err) {
    say(err, "No answer from the name server within the wait's time");
    return kAdminWalkCut;
  }

  int handle_;
  const char* host_;
  const peer_addr_t* addresses_;
  int count_;
  int own_ = -1;
  int decided_ = kUndecided;
  bool failed_ = false;
};

// The addresses of a host given by name (null or empty: this host).
struct HostAddresses {
  explicit HostAddresses(const char* host)
      : count(admin_host_addresses(host, list, ADMIN_MAX_HOST_ADDRESSES)) {}
  peer_addr_t list[ADMIN_MAX_HOST_ADDRESSES];
  int count;
};

// Checks of the stop waits: -1 with its text, 0 when the call may go on.
int stop_wait_checks(int handle, char* err) {
  if (!admin_lib_initialised()) {
    put_text(err, "Library not initialized");
    return -1;
  }
  if (admin_handle_type(handle) != TYPE_NSCON) {
    put_text(err, "Connection type mismatch");
    return -1;
  }
  if (!admin_lib_privileged()) {
    put_text(err, "Permission denied");
    return -1;
  }
  return 0;
}

// Whether a search of the local entries (its result and entry) shows the
// process ended: listed in state 0, or no longer listed. A failed search
// shows nothing.
bool gone_or_down(int search, const LocalFsmEntry& entry) {
  return search == ADMIN_NOT_FOUND || (search == 0 && entry.state == FSM_STATE_DOWN);
}

bool immediate_result(int r) {
  return r == -1 || r == ADMIN_NOT_FOUND || r == ADMIN_ALREADY || r == ADMIN_NOT_CONFIGURED ||
         r == ADMIN_NOT_LOCAL || r == ADMIN_NOT_PRIMARY || r == ADMIN_HA_TIMERS;
}

// What a search of the local entries saw, in words.
std::string seen_text(int search, const LocalFsmEntry& entry, const char* reason) {
  if (search == ADMIN_NOT_FOUND) return "not listed";
  if (search != 0) return std::string("no answer (") + reason + ")";
  switch (entry.state) {
    case FSM_STATE_ACTIVE: return "active";
    case FSM_STATE_INACTIVE: return "standby";
    case FSM_STATE_DOWN: return "ended";
    default: return "in state " + std::to_string(entry.state);
  }
}

// A search of the FSM's own local entry through the watch, as one poll of
// budget (none: no limit): the search's result (kAdminWalkCut when the poll
// ran out of the budget), with the entry in *entry and what was seen in
// *seen.
int watch_search(Watch& watch, const AdminBudget* budget, const char* fsm_name,
                 LocalFsmEntry* entry, std::string* seen, char* err) {
  char reason[ADMIN_TEXT_SIZE] = "";
  std::optional<AdminPollScope> poll;
  if (budget) poll.emplace(*budget);
  int r = watch.poll(reason,
                     [&](int h) { return admin_ns_local_search(h, fsm_name, true, entry, reason); });
  if (r < 0 && reason[0] == '\0') snprintf(reason, sizeof reason, "the request failed");
  *seen = seen_text(r, *entry, reason);
  if (r < 0) put_text(err, reason);
  return r;
}

// The end of a wait whose poll failed (Watch::failed): -1, the request's
// reason in err.
int watch_failed(char* err, const char* fsm_name, const char* host, const char* reason) {
  say(err, "FSM %s on %s: %s", fsm_name, host, reason);
  return -1;
}

// The stop wait of the stop-and-wait on one FSM: passes as wait_stopped's,
// each a search through the watch, within the call's one budget. 0 stopped
// (seen ended or no longer listed, the last pass included); 8 when the
// budget ran out with the FSM seen running or the last pass cut short by
// it; -1 when the last pass had no answer, or at once when the name server
// failed a search (Watch::failed). err says what was last seen.
int wait_stopped_watch(Watch& watch, const char* fsm_name, const char* host,
                       const AdminBudget& budget, char* err) {
  std::string seen;
  for (int n = 0;; ++n) {
    if (n > 0) budget.sleep_within(kSecondUs);
    LocalFsmEntry entry{};
    char reason[ADMIN_TEXT_SIZE] = "";
    int r = watch_search(watch, &budget, fsm_name, &entry, &seen, reason);
    if (gone_or_down(r, entry)) {
      say(err, "FSM %s on %s stopped (%s)", fsm_name, host, seen.c_str());
      return 0;
    }
    if (watch.failed()) return watch_failed(err, fsm_name, host, reason);
    if (budget.over()) {
      say(err, "Timed out waiting for FSM %s on %s to stop; last seen: %s", fsm_name, host,
          seen.c_str());
      return r == -1 ? -1 : int(ADMIN_TIMED_OUT);
    }
  }
}

}  // namespace

void admin_sleep_us(uint64_t microseconds) {
  int ms = int(microseconds / 1000);
  void (*sleep)(int) = g_sleep.load();
  if (sleep) {
    t_counted_us += microseconds;
    sleep(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

uint64_t admin_wait_clock_us() { return admin_now_us() + t_counted_us; }

AdminPollScope::AdminPollScope(const AdminBudget& budget)
    : outer_(t_poll_bound_us), outer_exchange_(fsm_thread_bound()) {
  const uint64_t now = admin_wait_clock_us();
  const uint64_t grace = now + kLastPollGraceUs;
  t_poll_bound_us = budget.deadline_us() > grace ? budget.deadline_us() : grace;
  // The same bound on the transport's clock (the waits' clock runs ahead of
  // it by the sleeps a test counted), never later than an outer one.
  uint64_t exchange = usec_clock() + (t_poll_bound_us - now);
  if (outer_exchange_ != 0 && outer_exchange_ < exchange) exchange = outer_exchange_;
  fsm_thread_bound_set(exchange);
}

AdminPollScope::~AdminPollScope() {
  t_poll_bound_us = outer_;
  fsm_thread_bound_set(outer_exchange_);
}

bool admin_budget_over() {
  return t_poll_bound_us != 0 && admin_wait_clock_us() >= t_poll_bound_us;
}

extern "C" int WaitForStoppedFsm(int socket, const char* fsm_name, const char* host,
                                 int* seconds) {
  (void)host;
  int none = 0;
  if (!seconds) seconds = &none;
  // No local entry carries a longer name: never listed, it would pass for
  // stopped at once. Refused (the reason traced) before anything is asked.
  if (!admin_name_fits(fsm_name, NAME_WIRE_MAX, "File system name", nullptr, 0)) return -1;
  const AdminBudget budget(*seconds);
  int rc = wait_stopped(budget, [&] { return stopped_pass(socket, fsm_name); });
  *seconds = budget.seconds_left();
  return rc;
}

int admin_start_wait_active(int handle, const char* fsm_name, const char* host, int seconds,
                            int launch, LocalFsmEntry* out, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = '\0';
  if (!admin_lib_initialised() || admin_handle_type(handle) != TYPE_NSCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  int r = admin_start_request(host, fsm_name, launch, err);
  if (immediate_result(r)) return r;
  // A start whose answer was lost may have been carried out: the wait
  // learns it from the lists like any other start's.
  char lost[ADMIN_TEXT_SIZE] = "";
  if (r == ADMIN_OUTCOME_UNKNOWN) snprintf(lost, sizeof lost, " (its answer was lost: %s)", err);
  LocalFsmEntry local;
  if (!out) out = &local;
  const HostAddresses addresses(host);
  Watch watch(handle, host, addresses.list, addresses.count);
  const char* where = host && *host ? host : "localhost";
  // Success needs two answers in a row that show the FSM active: a poll
  // answered otherwise clears the mark, one not answered leaves it.
  bool seen_active = false;
  std::string seen;
  const AdminBudget budget(seconds);
  for (;;) {
    char reason[ADMIN_TEXT_SIZE] = "";
    int s = watch_search(watch, &budget, fsm_name, out, &seen, reason);
    if (watch.failed()) return watch_failed(err, fsm_name, where, reason);
    if (s == ADMIN_NOT_FOUND) {
      seen_active = false;
    } else if (s == 0 && out->state == FSM_STATE_ACTIVE) {
      if (seen_active) {
        say(err, "FSM %s is active on %s", fsm_name, where);
        return 0;
      }
      seen_active = true;
    }
    if (budget.over()) {
      say(err, "Timed out waiting for FSM %s on %s to become active%s; last seen: %s", fsm_name,
          where, lost, seen.c_str());
      return int(ADMIN_TIMED_OUT);
    }
    budget.sleep_within(kSecondUs);
  }
}

extern "C" int HYAdmin_FSMStartAndWait(int handle, const char* fsm_name, const char* host,
                                       int seconds, LocalFsmEntry* out, char* err) {
  return admin_start_wait_active(handle, fsm_name, host, seconds, 0, out, err);
}

int admin_stop_order(int handle, const char* fsm_name, AdminStopNode* nodes, int max,
                     char* err) {
  if (!nodes || max < 1) return -1;
  int n = 0;
  // Every FSM of the file system gets its place, or none is stopped: one
  // left out would be left running while the call reports them stopped.
  auto add = [&](const AdminStopNode& node) {
    if (n >= max) return false;
    nodes[n++] = node;
    return true;
  };
  bool have_active = false;
  AdminStopNode active;
  memset(&active, 0, sizeof active);
  bool fits = true;
  // Each walk of the list collects afresh.
  auto begin = [&] {
    n = 0;
    have_active = false;
    fits = true;
  };
  // A list that cannot be read leaves the FSMs unknown: nothing is stopped
  // on a part of it.
  const int walked = admin_walk_fsms(handle, fsm_name, [&](const FsmEntry& entry) {
    AdminStopNode node;
    memset(&node, 0, sizeof node);
    HYAdmin_GetHostFromIp(entry.address, node.host);
    node.entry = entry;
    if (entry.state == FSM_STATE_ACTIVE) {
      // The last active entry listed is stopped last; an earlier one (two
      // claim to be active while one takes over) is stopped with the others.
      if (have_active) fits = add(active);
      active = node;
      have_active = true;
    } else {
      fits = add(node);
    }
    return !fits;
  }, err, begin);
  if (walked < 0) return -1;
  if (fits && have_active) fits = add(active);
  if (!fits) {
    say(err, "More FSMs of %s are listed than one call stops (at most %d)",
        fsm_name ? fsm_name : "", max);
    return -1;
  }
  return n;
}

extern "C" int HYAdmin_FSMStopAndWait(int handle, const char* fsm_name, int seconds, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = '\0';
  if (stop_wait_checks(handle, err) != 0) return -1;
  // No FSM is listed under a longer name: refused, rather than answered with
  // nothing stopped and 0.
  if (!admin_name_fits(fsm_name, NAME_WIRE_MAX, "File system name", err, ADMIN_TEXT_SIZE))
    return -1;
  auto* nodes = static_cast<AdminStopNode*>(
      XR_ALLOC_AT("fsmpm", sizeof(AdminStopNode) * ADMIN_MAX_STOP_NODES));
  if (!nodes) {
    put_text(err, "Memory allocation failed");
    return -1;
  }
  // Rounds: each reads the list afresh and stops and waits for every FSM of
  // the file system it shows, by name and host; the call is done when a
  // fresh list shows none. An FSM the walk of an earlier round passed over
  // (the list moved under it) is stopped in the next.
  int result = 0;
  const AdminBudget budget(seconds);
  // A wait that fails leaves that FSM's end unknown: the others are still
  // stopped, and the call then fails with that wait's reason.
  bool wait_failed = false;
  char failed_text[ADMIN_TEXT_SIZE] = "";
  char last_text[ADMIN_TEXT_SIZE] = "";
  for (int round = 0;; ++round) {
    const int n = admin_stop_order(handle, fsm_name, nodes, ADMIN_MAX_STOP_NODES, err);
    if (n < 0) {
      result = -1;
      break;
    }
    if (n == 0) {
      // After stops, err says what the last wait saw of its FSM.
      if (round == 0)
        say(err, "No FSM of %s is listed", fsm_name);
      else
        put_text(err, last_text);
      break;
    }
    if (round == kStopRounds) {
      say(err, "FSM %s is still listed on %s after %d rounds of stops",
               fsm_name, nodes[0].host, kStopRounds);
      result = -1;
      break;
    }
    bool ended = false;
    for (int i = 0; i < n && !ended; ++i) {
      const AdminStopNode& node = nodes[i];
      int r = admin_fsm_stop_by_host(handle, fsm_name, node.host, err);
      // A stop whose answer was lost may have been carried out: its wait
      // tells.
      if (r == ADMIN_OUTCOME_UNKNOWN) r = 0;
      if (r == ADMIN_NOT_FOUND) {
        // Not there to stop (another administrator stopped it since the
        // list was read): stopped, when a fresh list no longer shows it on
        // that host.
        char reason[ADMIN_TEXT_SIZE] = "";
        const int listed = admin_ns_fsm_listed_at(handle, fsm_name, node.entry.address, reason);
        if (listed == 0) {
          say(last_text, "FSM %s on %s stopped (not listed)", fsm_name, node.host);
          continue;
        }
        if (listed < 0) {
          put_text(err, reason);
          r = -1;
        }
      }
      if (r != 0) {
        result = r < 0 ? -1 : r;
        ended = true;
        break;
      }
      // One budget covers every wait; a stop seen at the last pass counts.
      peer_addr_t address;
      memcpy(address.bytes, node.entry.address, sizeof address.bytes);
      Watch watch(handle, node.host, &address, 1);
      const int w = wait_stopped_watch(watch, fsm_name, node.host, budget, err);
      put_text(last_text, err);
      if (w == ADMIN_TIMED_OUT) {
        result = w;
        ended = true;
      } else if (w < 0 && !wait_failed) {
        wait_failed = true;
        snprintf(failed_text, sizeof failed_text, "%s", err);
      }
    }
    // A wait that failed ends the call after this round: the rounds after
    // it would read the list on the connection that failed.
    if (ended || wait_failed) break;
  }
  if (result == 0 && wait_failed) {
    result = -1;
    put_text(err, failed_text);
  }
  xr_free(nodes, "fsmpm", __LINE__);
  return result;
}

int admin_launch_and_wait(int handle, const char* fsm_name, const char* host, int seconds,
                          int* cancel, LocalFsmEntry* out, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = '\0';
  if (cancel) __atomic_store_n(cancel, 0, __ATOMIC_RELEASE);
  if (!admin_lib_initialised() || admin_handle_type(handle) != TYPE_NSCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  int r = admin_start_request(host, fsm_name, 1, err);
  if (immediate_result(r)) return r;
  LocalFsmEntry local;
  if (!out) out = &local;
  const HostAddresses addresses(host);
  Watch watch(handle, host, addresses.list, addresses.count);
  const char* where = host && *host ? host : "localhost";
  std::string seen;
  return [&] {
    // Phase one: the launched process shows up (active, or marked launched).
    bool ended = false;
    const AdminBudget showing(kLaunchSeconds);
    for (int poll = 0;; ++poll) {
      if (cancelled(cancel)) {
        put_text(err, "Launch Wait interrupted");
        return int(ADMIN_INTERRUPTED);
      }
      char reason[ADMIN_TEXT_SIZE] = "";
      const int s = watch_search(watch, &showing, fsm_name, out, &seen, reason);
      if (watch.failed()) return watch_failed(err, fsm_name, where, reason);
      if (s == 0 && (out->state == FSM_STATE_ACTIVE || (out->flags & LOCAL_FSM_LAUNCHED))) {
        ended = out->state == FSM_STATE_DOWN;
        break;
      }
      if (poll + 1 >= kLaunchPolls || showing.over()) {
        put_text(err, "Launch timed out");
        return kLaunchTimedOut;
      }
      showing.sleep_within(kQuarterUs);
    }
    if (ended) return 0;

    // Phase two: the process ends (its entry shows state 0, or is gone).
    // Four polls a second at first, then one; seconds 0: no limit.
    const AdminBudget budget(seconds);
    const AdminBudget* limit = seconds > 0 ? &budget : nullptr;
    for (int poll = 0;; ++poll) {
      if (cancelled(cancel)) {
        put_text(err, "Wait interrupted");
        return int(ADMIN_INTERRUPTED);
      }
      char reason[ADMIN_TEXT_SIZE] = "";
      const int s = watch_search(watch, limit, fsm_name, out, &seen, reason);
      if (watch.failed()) return watch_failed(err, fsm_name, where, reason);
      if (gone_or_down(s, *out)) return 0;
      if (limit && limit->over()) {
        put_text(err, "Wait timed out");
        return int(ADMIN_TIMED_OUT);
      }
      const uint64_t interval = poll < kFastPolls ? kQuarterUs : kSecondUs;
      if (limit)
        limit->sleep_within(interval);
      else
        admin_sleep_us(interval);
    }
  }();
}

int admin_stop_wait_search(int handle, const char* fsm_name, const char* host, int seconds,
                           int* cancel, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = '\0';
  if (cancel) __atomic_store_n(cancel, 0, __ATOMIC_RELEASE);
  if (stop_wait_checks(handle, err) != 0) return -1;
  int r = admin_stop_request(host, fsm_name, 0, 0, err);
  if (r != 0 && r != ADMIN_OUTCOME_UNKNOWN) return r;
  const HostAddresses addresses(host);
  Watch watch(handle, host, addresses.list, addresses.count);
  const char* where = host && *host ? host : "localhost";
  std::string seen;
  return [&] {
    LocalFsmEntry entry{};
    // seconds 0: no limit.
    const AdminBudget budget(seconds);
    const AdminBudget* limit = seconds > 0 ? &budget : nullptr;
    for (;;) {
      if (cancelled(cancel)) {
        put_text(err, "Wait interrupted");
        return int(ADMIN_INTERRUPTED);
      }
      char reason[ADMIN_TEXT_SIZE] = "";
      const int s = watch_search(watch, limit, fsm_name, &entry, &seen, reason);
      if (watch.failed()) return watch_failed(err, fsm_name, where, reason);
      if (gone_or_down(s, entry)) return 0;
      if (limit && limit->over()) {
        put_text(err, "Wait timed out");
        return int(ADMIN_TIMED_OUT);
      }
      if (limit)
        limit->sleep_within(kSecondUs);
      else
        admin_sleep_us(kSecondUs);
    }
  }();
}

#ifdef XRFS_TESTING
void admin_sleep_set_for_tests(void (*sleep_ms)(int ms)) { g_sleep.store(sleep_ms); }
#endif
