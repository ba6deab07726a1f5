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
// Every wait is bounded by its budget of seconds (the launch wait's first
// phase by 80 polls); the cancel flags of the unexported waits are read once
// per poll. Stop nodes come from the allocation hook (tag "fsmpm") and are
// given back before the call returns.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/base/alloc.h"
#include "common/base/name_table.h"
#include "common/proto/nsreq.h"
#include "common/net/peeraddr.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"

namespace {

constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kQuarterUs = 250000;
// Polls of the launch wait's first phase (20 seconds).
constexpr int kLaunchPolls = 80;
// Result of a launch that did not show up in time.
constexpr int kLaunchTimedOut = 7;
// Polls of the launch wait's second phase made four times a second.
constexpr int kFastPolls = 5;
// Local entries one pass of a stop wait reads at most.
constexpr int kMaxLocalWalk = 0x8000;

std::atomic<void (*)(int)> g_sleep{nullptr};

void put_text(char* err, const char* text) {
  if (err) snprintf(err, ADMIN_TEXT_SIZE, "%s", text);
}

bool cancelled(int* cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0; }

// One pass over the local entries of the name server on socket: 1 when the
// FSM is gone or stopped, 0 when it still runs, -1 when a request failed (its
// reason in err, which may be null).
int stopped_pass(int socket, const char* fsm_name, char* err) {
  pm_msg_t msg;
  memset(&msg, 0, sizeof msg);
  char text[ADMIN_TEXT_SIZE];
  for (int index = 0; index < kMaxLocalWalk; ++index) {
    int rc = FsmListLocalEntry(socket, index, &msg, text, sizeof text);
    if (rc < 0) {
      put_text(err, text);
      return -1;
    }
    if (rc != 0) return 1;  // end of the list: not listed any more
    if (admin_name_is(msg.name, fsm_name)) {
      ns_local_entry_t le;
      pm_local_entry_decode(&msg, &le);
      return le.state == 0 ? 1 : 0;
    }
  }
  put_text(err, "The name server's list of local entries does not end");
  return -1;
}

// The passes of a stop wait: the first at once, every later one after a
// second's sleep that takes one second off *seconds. pass() gives 1 stopped,
// 0 still running, -1 failed. 0, 8 timed out, -1.
template <typename Pass>
int wait_stopped(int* seconds, Pass pass) {
  for (int n = 0;; ++n) {
    if (n > 0) {
      admin_sleep_us(kSecondUs);
      *seconds -= 1;
    }
    int r = pass();
    if (r < 0) return -1;
    if (r == 1) return 0;
    if (*seconds <= 0) return ADMIN_TIMED_OUT;
  }
}

// WaitForStoppedFsm on a slot: the slot's mutex is taken for each pass only,
// never across the sleep between passes.
int wait_stopped_on_slot(int handle, const char* fsm_name, int* seconds, char* err) {
  return wait_stopped(seconds, [&] {
    AdminSlotGuard guard(handle, TYPE_NSCON);
    if (!guard) {
      put_text(err, "Not connected");
      return -1;
    }
    uint64_t started = admin_now_us();
    int r = stopped_pass(guard.socket(), fsm_name, err);
    if (r < 0) admin_slot_after_failure(guard.slot(), started);
    return r;
  });
}

// Whether address is the host of the name server behind handle: that server's
// own address, or this host when the server runs here. A handle without a
// connection counts as that host, so its wait fails as it always did.
bool on_handle_host(int handle, const uint8_t address[16]) {
  peer_addr_t server{};
  int port = 0;
  {
    AdminSlotGuard guard(handle, TYPE_NSCON);
    if (!guard || sock_peer_addr(guard.socket(), &server, &port) != 0) return true;
  }
  if (memcmp(server.bytes, address, sizeof server.bytes) == 0) return true;
  return admin_is_local_address(address) && admin_is_local_address(server.bytes);
}

// Runs watch(h) with h the name server of the host that runs an FSM: host
// (a name or address text; null or empty: this host) and its addresses.
// That is handle when one of the addresses is the host of handle's server;
// else a connection to host, held for the watch (reusing one the caller
// holds) and dropped after it. A failed connection, or a failed release, is
// -1 with its text in err; otherwise watch's result.
template <typename Watch>
int on_host_server(int handle, const char* host, const peer_addr_t* addresses, int count,
                   char* err, Watch watch) {
  for (int i = 0; i < count; ++i)
    if (on_handle_host(handle, addresses[i].bytes)) return watch(handle);
  int h = HYAdmin_NSConnect(host, err);
  if (h < 0) return -1;
  int r = watch(h);
  if (HYAdmin_NSDisconnect(h) < 0) return -1;
  return r;
}

// The same for a host given by name: every address it resolves to counts.
template <typename Watch>
int on_named_host_server(int handle, const char* host, char* err, Watch watch) {
  peer_addr_t addresses[ADMIN_MAX_HOST_ADDRESSES];
  int count = admin_host_addresses(host && *host ? host : "localhost", addresses,
                                   ADMIN_MAX_HOST_ADDRESSES);
  return on_host_server(handle, host, addresses, count, err, watch);
}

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

}  // namespace

void admin_sleep_us(uint64_t microseconds) {
  int ms = int(microseconds / 1000);
  void (*sleep)(int) = g_sleep.load();
  if (sleep)
    sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

extern "C" int WaitForStoppedFsm(int socket, const char* fsm_name, const char* host,
                                 int* seconds) {
  (void)host;
  int none = 0;
  if (!seconds) seconds = &none;
  // No local entry carries a longer name: never listed, it would pass for
  // stopped at once. Refused (the reason traced) before anything is asked.
  if (!admin_name_fits(fsm_name, NAME_WIRE_MAX, "File system name", nullptr, 0)) return -1;
  return wait_stopped(seconds, [&] { return stopped_pass(socket, fsm_name, nullptr); });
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
  LocalFsmEntry local;
  if (!out) out = &local;
  return on_named_host_server(handle, host, err, [&](int watch) {
    // Success needs two polls in a row that see the FSM active.
    bool seen_active = false;
    for (int i = 0;; ++i) {
      int s = HYAdmin_NSFsmSearch(watch, fsm_name, out, err);
      if (s != 0) {
        seen_active = false;
      } else if (out->state == FSM_STATE_ACTIVE) {
        if (seen_active) return 0;
        seen_active = true;
      }
      if (i >= seconds) return int(ADMIN_TIMED_OUT);
      admin_sleep_us(kSecondUs);
    }
  });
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
  FsmEntry entry;
  for (int k = 0; fits; ++k) {
    memset(&entry, 0, sizeof entry);
    int r = HYAdmin_NSListFsm(handle, k, &entry, err);
    if (r == ADMIN_ALREADY) continue;  // another kind of service
    // A list that cannot be read leaves the FSMs unknown: nothing is
    // stopped on a part of it.
    if (r < 0) return -1;
    if (r != 0) break;
    if (!admin_name_is(entry.name, fsm_name)) continue;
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
  }
  if (fits && have_active) fits = add(active);
  if (!fits) {
    if (err)
      snprintf(err, ADMIN_TEXT_SIZE, "More FSMs of %s are listed than one call stops (at most %d)",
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
  int n = admin_stop_order(handle, fsm_name, nodes, ADMIN_MAX_STOP_NODES, err);
  int result = n < 0 ? -1 : 0;
  // A wait that fails leaves that FSM's end unknown: the others are still
  // stopped, and the call then fails with that wait's reason.
  bool wait_failed = false;
  char failed_text[ADMIN_TEXT_SIZE] = "";
  for (int i = 0; i < n; ++i) {
    int r = HYAdmin_FSMStopByHost(handle, fsm_name, nodes[i].host, err);
    if (r < 0) {
      result = -1;
      break;
    }
    if (r > 0) {
      result = r;
      break;
    }
    // One budget covers every wait.
    const AdminStopNode& node = nodes[i];
    peer_addr_t address;
    memcpy(address.bytes, node.entry.address, sizeof address.bytes);
    result = on_host_server(handle, node.host, &address, 1, err, [&](int watch) {
      return wait_stopped_on_slot(watch, fsm_name, &seconds, err);
    });
    if (result < 0 && !wait_failed) {
      wait_failed = true;
      snprintf(failed_text, sizeof failed_text, "%s", err);
    }
    if (seconds < 1) {
      result = ADMIN_TIMED_OUT;
      break;
    }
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
  return on_named_host_server(handle, host, err, [&](int watch) {
    // Phase one: the launched process shows up (active, or marked launched).
    bool ended = false;
    for (int poll = 0;; ++poll) {
      if (cancelled(cancel)) {
        put_text(err, "Launch Wait interrupted");
        return int(ADMIN_INTERRUPTED);
      }
      if (HYAdmin_NSFsmSearch(watch, fsm_name, out, err) == 0 &&
          (out->state == FSM_STATE_ACTIVE || (out->flags & LOCAL_FSM_LAUNCHED))) {
        ended = out->state == FSM_STATE_DOWN;
        break;
      }
      if (poll + 1 >= kLaunchPolls) {
        put_text(err, "Launch timed out");
        return kLaunchTimedOut;
      }
      admin_sleep_us(kQuarterUs);
    }
    if (ended) return 0;

    // Phase two: the process ends (its entry shows state 0, or is gone).
    // Four polls a second at first, then one; the budget is counted in
    // quarter seconds.
    uint64_t quarters = 0;
    for (int poll = 0;; ++poll) {
      if (cancelled(cancel)) {
        put_text(err, "Wait interrupted");
        return int(ADMIN_INTERRUPTED);
      }
      if (gone_or_down(HYAdmin_NSFsmSearch(watch, fsm_name, out, err), *out)) return 0;
      bool fast = poll < kFastPolls;
      quarters += fast ? 1 : 4;
      if (seconds > 0 && quarters >= uint64_t(seconds) * 4) {
        put_text(err, "Wait timed out");
        return int(ADMIN_TIMED_OUT);
      }
      admin_sleep_us(fast ? kQuarterUs : kSecondUs);
    }
  });
}

int admin_stop_wait_search(int handle, const char* fsm_name, const char* host, int seconds,
                           int* cancel, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = '\0';
  if (cancel) __atomic_store_n(cancel, 0, __ATOMIC_RELEASE);
  if (stop_wait_checks(handle, err) != 0) return -1;
  int r = admin_stop_request(host, fsm_name, 0, 0, err);
  if (r != 0) return r;
  return on_named_host_server(handle, host, err, [&](int watch) {
    LocalFsmEntry entry;
    for (int poll = 1;; ++poll) {
      if (cancelled(cancel)) {
        put_text(err, "Wait interrupted");
        return int(ADMIN_INTERRUPTED);
      }
      if (gone_or_down(HYAdmin_NSFsmSearch(watch, fsm_name, &entry, err), entry)) return 0;
      if (seconds > 0 && poll >= seconds) {
        put_text(err, "Wait timed out");
        return int(ADMIN_TIMED_OUT);
      }
      admin_sleep_us(kSecondUs);
    }
  });
}

#ifdef XRFS_TESTING
void admin_sleep_set_for_tests(void (*sleep_ms)(int ms)) { g_sleep.store(sleep_ms); }
#endif
