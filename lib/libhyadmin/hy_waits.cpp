// The waits of FSM control: start and wait until active, stop and wait until
// stopped, and the two unexported launch and stop waits.
//
// The waits poll once a second (four times a second in the launch wait's
// first phase) and hold no lock while they sleep: each poll takes its slot's
// mutex for its own requests. They poll the name server of the caller's
// handle, except the stop-and-wait, which watches each FSM on the name server
// of the host it runs on: only that server lists it as a local entry.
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
// FSM is gone or stopped, 0 when it still runs, -1 when a request failed.
int stopped_pass(int socket, const char* fsm_name) {
  pm_msg_t msg;
  memset(&msg, 0, sizeof msg);
  char text[ADMIN_TEXT_SIZE];
  for (int index = 0; index < kMaxLocalWalk; ++index) {
    int rc = FsmListLocalEntry(socket, index, &msg, text, sizeof text);
    if (rc < 0) return -1;
    if (rc != 0) return 1;  // end of the list: not listed any more
    if (fsm_name && strcmp(msg.name, fsm_name) == 0) {
      ns_local_entry_t le;
      pm_local_entry_decode(&msg, &le);
      return le.state == 0 ? 1 : 0;
    }
  }
  return -1;  // a list that does not end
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
int wait_stopped_on_slot(int handle, const char* fsm_name, int* seconds) {
  return wait_stopped(seconds, [&] {
    AdminSlotGuard guard(handle, TYPE_NSCON);
    if (!guard) return -1;
    uint64_t started = admin_now_us();
    int r = stopped_pass(guard.socket(), fsm_name);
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

// The wait of one stop node, on the name server of the node's host: the
// handle's own when it is that host, else a connection to the node's host
// held for the wait (reusing one the caller holds) and dropped after it. A
// failed connection, or a failed release, is the wait's -1 (text in err).
int wait_stopped_on_node_host(int handle, const AdminStopNode& node, const char* fsm_name,
                              int* seconds, char* err) {
  if (on_handle_host(handle, node.entry.address))
    return wait_stopped_on_slot(handle, fsm_name, seconds);
  int h = HYAdmin_NSConnect(node.host, err);
  if (h < 0) return -1;
  int r = wait_stopped_on_slot(h, fsm_name, seconds);
  if (HYAdmin_NSDisconnect(h) < 0) return -1;
  return r;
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
  return wait_stopped(seconds, [&] { return stopped_pass(socket, fsm_name); });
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
  // Success needs two polls in a row that see the FSM active.
  bool seen_active = false;
  for (int i = 0;; ++i) {
    int s = HYAdmin_NSFsmSearch(handle, fsm_name, out, err);
    if (s != 0) {
      seen_active = false;
    } else if (out->state == FSM_STATE_ACTIVE) {
      if (seen_active) return 0;
      seen_active = true;
    }
    if (i >= seconds) return ADMIN_TIMED_OUT;
    admin_sleep_us(kSecondUs);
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
  bool have_active = false;
  AdminStopNode active;
  memset(&active, 0, sizeof active);
  FsmEntry entry;
  for (int k = 0;; ++k) {
    memset(&entry, 0, sizeof entry);
    int r = HYAdmin_NSListFsm(handle, k, &entry, err);
    if (r == ADMIN_ALREADY) continue;  // another kind of service
    // A list that cannot be read leaves the FSMs unknown: nothing is
    // stopped on a part of it.
    if (r < 0) return -1;
    if (r != 0) break;
    if (strncmp(entry.name, fsm_name ? fsm_name : "", sizeof entry.name) != 0) continue;
    AdminStopNode node;
    memset(&node, 0, sizeof node);
    HYAdmin_GetHostFromIp(entry.address, node.host);
    node.entry = entry;
    if (entry.state == FSM_STATE_ACTIVE) {
      active = node;  // a later active entry takes the place of an earlier one
      have_active = true;
    } else if (n < max - 1) {
      nodes[n++] = node;  // one place stays free for the active entry
    }
  }
  if (have_active) nodes[n++] = active;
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
    result = wait_stopped_on_node_host(handle, nodes[i], fsm_name, &seconds, err);
    if (seconds < 1) {
      result = ADMIN_TIMED_OUT;
      break;
    }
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

  // Phase one: the launched process shows up (active, or marked launched).
  bool seen = false;
  bool ended = false;
  for (int poll = 0;; ++poll) {
    if (cancelled(cancel)) {
      put_text(err, "Launch Wait interrupted");
      return ADMIN_INTERRUPTED;
    }
    if (HYAdmin_NSFsmSearch(handle, fsm_name, out, err) == 0 &&
        (out->state == FSM_STATE_ACTIVE || (out->flags & LOCAL_FSM_LAUNCHED))) {
      seen = true;
      ended = out->state == FSM_STATE_DOWN;
      break;
    }
    if (poll + 1 >= kLaunchPolls) {
      put_text(err, "Launch timed out");
      return kLaunchTimedOut;
    }
    admin_sleep_us(kQuarterUs);
  }
  if (seen && ended) return 0;

  // Phase two: the process ends. Four polls a second at first, then one; the
  // budget is counted in quarter seconds.
  uint64_t quarters = 0;
  for (int poll = 0;; ++poll) {
    if (cancelled(cancel)) {
      put_text(err, "Wait interrupted");
      return ADMIN_INTERRUPTED;
    }
    if (HYAdmin_NSFsmSearch(handle, fsm_name, out, err) == 0 && out->state == FSM_STATE_DOWN)
      return 0;
    bool fast = poll < kFastPolls;
    quarters += fast ? 1 : 4;
    if (seconds > 0 && quarters >= uint64_t(seconds) * 4) {
      put_text(err, "Wait timed out");
      return ADMIN_TIMED_OUT;
    }
    admin_sleep_us(fast ? kQuarterUs : kSecondUs);
  }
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
  LocalFsmEntry entry;
  for (int poll = 1;; ++poll) {
    if (cancelled(cancel)) {
      put_text(err, "Wait interrupted");
      return ADMIN_INTERRUPTED;
    }
    if (HYAdmin_NSFsmSearch(handle, fsm_name, &entry, err) == 0 && entry.state == FSM_STATE_DOWN)
      return 0;
    if (seconds > 0 && poll >= seconds) {
      put_text(err, "Wait timed out");
      return ADMIN_TIMED_OUT;
    }
    admin_sleep_us(kSecondUs);
  }
}

#ifdef XRFS_TESTING
void admin_sleep_set_for_tests(void (*sleep_ms)(int ms)) { g_sleep.store(sleep_ms); }
#endif
