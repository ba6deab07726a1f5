// FSM control: start, activate and stop of FSMs through the name servers.
//
// The handle passed in must name a name-server connection; the start,
// activate or stop request itself goes over the library's own name-server
// connection to the host that runs (or is to run) the FSM: it is opened (or
// reused) with HYAdmin_NSConnect, used for one request under its slot's
// mutex and dropped with HYAdmin_NSDisconnect. No slot mutex is held while
// another connect runs, so the lock order of hy_state.h holds.
//
// Names are checked where they enter (name_table.h): a file-system name the
// name-server record cannot carry, or a host name a connection slot cannot
// keep, is refused with -1 and its reason in err before anything is sent. A
// request whose exchange failed is -1 with its reason too: 0 would be taken
// for done. Inside the library (and for the console) a request whose answer
// was lost after it went out is told apart as ADMIN_OUTCOME_UNKNOWN, so the
// caller learns the outcome from the name server's lists. Likewise a stop
// whose look-up in the name server's list fails is -1, not an FSM that is
// not there (2).
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "common/base/name_table.h"
#include "common/net/adapters.h"
#include "common/proto/nsreq.h"
#include "common/net/peeraddr.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "winsim/status.h"

namespace {

// FsmActivate's result for status 6, "Internal use only".
constexpr int kActivateInternalOnly = 5;

// Kinds of the common request step. kActivateRefusal is the activation that
// tells a refusal (status 6) apart from an activation done.
enum RequestKind { kStart, kStop, kStop2, kLaunch, kActivate, kActivateRefusal };

void put_text(char* err, const char* text) {
  if (err) snprintf(err, ADMIN_TEXT_SIZE, "%s", text);
}

// A failed exchange (-1) stays a failure: the request may not have been
// made, and a caller told 0 would take it for done (or wait on it).
int map_launch(int result) {
  switch (result) {
    case FSM_LAUNCH_NO_FSM: return ADMIN_NOT_FOUND;
    case FSM_LAUNCH_EXISTS: return ADMIN_ALREADY;
    case FSM_LAUNCH_NOT_CONFIGURED: return ADMIN_NOT_CONFIGURED;
    case FSM_LAUNCH_NOT_LOCAL: return ADMIN_NOT_LOCAL;
    case FSM_LAUNCH_NOT_PRIMARY: return ADMIN_NOT_PRIMARY;
    case FSM_LAUNCH_HA_TIMERS: return ADMIN_HA_TIMERS;
    default: return result < 0 ? -1 : ADMIN_OK;  // success, any other status
  }
}

// Status 6, "Internal use only", is an activation done as the exported
// table has it, and a refusal when refusal is set.
int map_activate(int result, bool refusal) {
  if (result < 0) return -1;
  if (result == kActivateInternalOnly && refusal) return ADMIN_INTERNAL_ONLY;
  return result == 2 ? ADMIN_NOT_FOUND : ADMIN_OK;
}

static_assert(NAME_HOST_MAX == size_t(ADMIN_NAME_SIZE) - 1, "the name table names the slot's field");

// The file-system name a request would carry: true when the record holds it
// whole, else false with the reason in err.
bool fsm_name_ok(const char* fsm_name, char* err) {
  return admin_name_fits(fsm_name, NAME_WIRE_MAX, "File system name", err, ADMIN_TEXT_SIZE);
}

// The host a request goes to: a connection slot keeps NAME_HOST_MAX
// characters of it, and a cut host would be another host.
bool host_ok(const char* host, char* err) {
  return admin_name_fits(host, NAME_HOST_MAX, "Host name", err, ADMIN_TEXT_SIZE);
}

}  // namespace

// Connects to host's name server, sends one request there and drops the
// connection again. -1 when a name is refused (nothing is sent), the
// connection (or its release) fails or the exchange fails; otherwise the
// request's mapped result. The text is in err either way.
static int admin_request_on_host(const char* host, RequestKind kind, const char* fsm_name,
                          uint16_t port, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  if (!fsm_name_ok(fsm_name, err) || !host_ok(host, err)) return -1;
  int h = HYAdmin_NSConnect(host, err);
  if (h < 0) return -1;
  int result = -1;
  {
    AdminSlotGuard guard(h, TYPE_NSCON);
    if (!guard) {
      put_text(err, "Not connected");
    } else {
      pm_msg_t msg;
      memset(&msg, 0, sizeof msg);
      msg.port = port;
      uint64_t started = admin_now_us();
      int rc;
      switch (kind) {
        case kActivate:
        case kActivateRefusal:
          rc = FsmActivate(guard.socket(), fsm_name, 0, &msg, err, ADMIN_TEXT_SIZE);
          result = map_activate(rc, kind == kActivateRefusal);
          break;
        default: {
          int launch_kind = kind == kStart    ? FSM_LAUNCH_KIND_START
                            : kind == kStop2  ? FSM_LAUNCH_KIND_STOP2
                            : kind == kLaunch ? FSM_LAUNCH_KIND_LAUNCH
                                              : FSM_LAUNCH_KIND_STOP;
          rc = FsmLaunch(guard.socket(), launch_kind, fsm_name, &msg, err, ADMIN_TEXT_SIZE);
          result = map_launch(rc);
          break;
        }
      }
      // A refusal answered whole (an older form refused too) leaves the
      // connection in step; an answer cut short or not come does not, and
      // the request may have been carried out.
      if (rc < 0 && admin_slot_after_failure(guard.slot(), started)) result = ADMIN_OUTCOME_UNKNOWN;
    }
  }
  if (HYAdmin_NSDisconnect(h) < 0) return -1;
  return result;
}

// The exported calls' form of a result: an outcome unknown is a failure.
static int exported(int result) { return result == ADMIN_OUTCOME_UNKNOWN ? -1 : result; }

int admin_start_request(const char* host, const char* fsm_name, int launch, char* err) {
  return admin_request_on_host(host, launch ? kLaunch : kStart, fsm_name, 0, err);
}

int admin_stop_request(const char* host, const char* fsm_name, int variant, uint16_t port,
                       char* err) {
  return admin_request_on_host(host, variant ? kStop2 : kStop, fsm_name, port, err);
}

int admin_fsm_start(int handle, const char* fsm_name, const char* host, char* err) {
  if (!admin_lib_initialised() || admin_handle_type(handle) != TYPE_NSCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  return admin_request_on_host(host, kStart, fsm_name, 0, err);
}

extern "C" int HYAdmin_FSMStart(int handle, const char* fsm_name, const char* host, char* err) {
  return exported(admin_fsm_start(handle, fsm_name, host, err));
}

extern "C" int HYAdmin_FSMActivate(int handle, const char* fsm_name, const char* host,
                                   char* err) {
  if (!admin_lib_initialised() || admin_handle_type(handle) != TYPE_NSCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  return exported(admin_request_on_host(host, kActivate, fsm_name, 0, err));
}

int admin_fsm_activate(int handle, const char* fsm_name, const char* host, char* err) {
  if (!admin_lib_initialised() || admin_handle_type(handle) != TYPE_NSCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  return admin_request_on_host(host, kActivateRefusal, fsm_name, 0, err);
}

int admin_fsm_stop(int handle, const char* fsm_name, unsigned how, char* err,
                   FsmEntry* target) {
  if (target) memset(target, 0, sizeof *target);
  if (!admin_lib_initialised() || admin_handle_type(handle) != TYPE_NSCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  // A name the request cannot carry is refused before the search, which
  // would only report it as not listed.
  if (!fsm_name_ok(fsm_name, err)) return -1;
  FsmEntry entry;
  memset(&entry, 0, sizeof entry);
  // A list that cannot be read is a failure, with its reason; only a list
  // read to its end without the active FSM says it is not there.
  int found = admin_ns_fsm_locate(handle, fsm_name, -1, &entry, err);
  if (found == ADMIN_NOT_FOUND) {
    put_text(err, "No active FSM found");
    return ADMIN_NOT_FOUND;
  }
  if (found != 0) return -1;
  char host[ADMIN_TEXT_SIZE];
  HYAdmin_GetHostFromIp(entry.address, host);
  if (target) *target = entry;
  return admin_request_on_host(host, how == 1 ? kStop2 : kStop, fsm_name,
                               uint16_t(entry.port), err);
}

extern "C" int HYAdmin_FSMStop(int handle, const char* fsm_name, unsigned how, char* err) {
  return exported(admin_fsm_stop(handle, fsm_name, how, err));
}

int admin_is_local_address(const uint8_t address[16]) {
  peer_addr_t a;
  memcpy(a.bytes, address, sizeof a.bytes);
  if (addr_is_v4_mapped(&a) && a.bytes[12] == 127) return 1;
  if (addr_is_loopback(&a)) return 1;
  addr_list_t list;
  local_addrs_get(&list);
  for (const peer_addr_t& own : list.addrs) {
    if (addr_is_unspecified(&own)) break;
    if (memcmp(own.bytes, a.bytes, sizeof a.bytes) == 0) return 1;
  }
  return 0;
}

namespace {

bool is_loopback_address(const peer_addr_t& a) {
  return (addr_is_v4_mapped(&a) && a.bytes[12] == 127) || addr_is_loopback(&a);
}

// Whether an FSM listed at address runs on the host whose addresses are
// given: one of them, or this host when the entry's address is this host's
// and the host was named by a loopback address.
bool on_host(const uint8_t address[16], const peer_addr_t* addresses, int count) {
  const bool entry_local = admin_is_local_address(address) != 0;
  for (int i = 0; i < count; ++i) {
    if (memcmp(addresses[i].bytes, address, 16) == 0) return true;
    if (entry_local && is_loopback_address(addresses[i])) return true;
  }
  return false;
}

}  // namespace

int admin_walk_fsms(int handle, const char* fsm_name,
                    const std::function<bool(const FsmEntry&)>& take, char* err,
                    const std::function<void()>& begin) {
  FsmEntry entry;
  bool have_last = false;
  uint64_t last = 0;
  for (int read = 0; read < ADMIN_MAX_LIST_READS; ++read) {
    if (begin) begin();
    AdminListDigest digest;
    // The walk is bounded by the entry request, which refuses ordinals past
    // the 16-bit index field.
    for (int k = 0;; ++k) {
      memset(&entry, 0, sizeof entry);
      int rc = HYAdmin_NSListFsm(handle, k, &entry, err);
      // A service of another kind is passed over: the FSM may be listed
      // after it.
      if (rc == ADMIN_ALREADY) {
        digest.add(&rc, sizeof rc);
        continue;
      }
      // A list that cannot be read is a failure, its reason in err, not an
      // FSM that is not there.
      if (rc < 0) return rc;
      if (rc != 0) break;
      if (admin_name_is(entry.name, fsm_name) && take(entry)) return 1;
      digest.add(entry.name, strnlen(entry.name, sizeof entry.name));
      digest.add(entry.address, sizeof entry.address);
      digest.add(&entry.port, sizeof entry.port);
      digest.add(&entry.pid, sizeof entry.pid);
    }
    if (have_last && digest.value() == last) return 0;
    have_last = true;
    last = digest.value();
  }
  put_text(err, "The name server's FSM list kept changing while it was read");
  return -1;
}

int admin_ns_fsm_locate_on_host(int handle, const char* fsm_name, const char* host, int which,
                                FsmEntry* out, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = '\0';
  if (!admin_lib_initialised() || !out) {
    put_text(err, "Library not initialized");
    return -1;
  }
  if (!fsm_name_ok(fsm_name, err) || !host_ok(host, err)) return -1;
  peer_addr_t addresses[ADMIN_MAX_HOST_ADDRESSES];
  const int count = admin_host_addresses(host, addresses, ADMIN_MAX_HOST_ADDRESSES);
  if (count == 0) {
    snprintf(err, ADMIN_TEXT_SIZE, "Unknown Host %s", host ? host : "");
    return -1;
  }
  int rc = admin_walk_fsms(handle, fsm_name, [&](const FsmEntry& e) {
    const bool chosen = which == ADMIN_LOCATE_ANY ||
                        (which == ADMIN_LOCATE_ACTIVE && e.state == FSM_STATE_ACTIVE) ||
                        (which >= 0 && e.priority == uint32_t(which));
    if (!chosen || !on_host(e.address, addresses, count)) return false;
    *out = e;
    return true;
  }, err);
  if (rc < 0) return -1;
  return rc == 1 ? 0 : ADMIN_NOT_FOUND;
}

int admin_ns_fsm_listed_at(int handle, const char* fsm_name, const uint8_t address[16],
                           char* err) {
  return admin_walk_fsms(handle, fsm_name, [&](const FsmEntry& e) {
    return memcmp(e.address, address, sizeof e.address) == 0;
  }, err);
}

int admin_host_addresses(const char* host, peer_addr_t* out, int max) {
  // No host names this host, as a connection to no host reaches this host's
  // name server: a request sent there is looked for there.
  if (!host || !*host) host = "localhost";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0) return 0;
  int n = 0;
  for (addrinfo* ai = result; ai && n < max; ai = ai->ai_next) {
    peer_addr_t a{};
    int port = 0;
    if (!peer_from_sockaddr(ai->ai_addr, &a, &port)) continue;
    out[n++] = a;
  }
  freeaddrinfo(result);
  return n;
}

extern "C" int HYAdmin_FSMStopByHost(int handle, const char* fsm_name, const char* host,
                                     char* err) {
  return exported(admin_fsm_stop_by_host(handle, fsm_name, host, err));
}

int admin_fsm_stop_by_host(int handle, const char* fsm_name, const char* host, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = '\0';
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
    return ADMIN_NOT_PRIVILEGED;
  }
  if (!fsm_name_ok(fsm_name, err) || !host_ok(host, err)) return -1;
  peer_addr_t addresses[ADMIN_MAX_HOST_ADDRESSES];
  int naddr = admin_host_addresses(host, addresses, ADMIN_MAX_HOST_ADDRESSES);
  if (naddr == 0) {
    put_text(err, "Unknown Host");
    return ADMIN_NOT_FOUND;
  }
  FsmEntry entry;
  memset(&entry, 0, sizeof entry);
  int rc = admin_walk_fsms(handle, fsm_name, [&](const FsmEntry& e) {
    if (!on_host(e.address, addresses, naddr)) return false;
    entry = e;
    return true;
  }, err);
  if (rc < 0) return -1;
  if (rc == 0) {
    put_text(err, "FSM not found");
    return ADMIN_NOT_FOUND;
  }
  return admin_request_on_host(host, kStop, fsm_name, uint16_t(entry.port), err);
}
