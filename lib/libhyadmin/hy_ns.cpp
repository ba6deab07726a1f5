// The name-server family: the service list, the list of the name server's
// own host, the FSM search and locate, and the name of a service type.
//
// Every request runs under the slot's mutex (AdminSlotGuard) and is checked
// against the slot's kind there; a walk over a list takes the mutex once per
// entry, except the local search, which holds it for its whole walk. Records
// are filled in the caller's storage; texts go to the caller's 256-byte
// buffer.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/proto/fsmcomm.h"
#include "common/base/log.h"
#include "common/base/name_table.h"
#include "common/proto/nsreq.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "winsim/status.h"

namespace {

// Entries a local walk reads at most, so a list that never ends cannot hold
// the caller (and the slot) for ever (tests lower it).
constexpr int kMaxLocalWalk = 0x8000;
std::atomic<int> g_local_walk_bound{0};

int local_walk_bound() {
  const int v = g_local_walk_bound.load(std::memory_order_relaxed);
  return v > 0 ? v : kMaxLocalWalk;
}

void put_text(char* err, const char* text) {
  if (err) snprintf(err, ADMIN_TEXT_SIZE, "%s", text);
}

// Checks common to the list readers: initialised, handle in range, a
// name-server slot.
bool ns_handle_ok(int handle) {
  return admin_lib_initialised() && admin_handle_type(handle) == TYPE_NSCON;
}

}  // namespace

extern "C" int HYAdmin_NSListFsm(int handle, int ordinal, FsmEntry* out, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  if (!admin_lib_initialised()) {
    put_text(err, "HY Admin module not initialized");
    return -1;
  }
  if (handle < 0 || handle >= ADMIN_MAX_CONNECTIONS) {
    admin_trace("HYAdmin List Fsm: Max open conns (%d)\n", handle);
    put_text(err, "Too many open connections");
    return ADMIN_LIST_BAD_HANDLE;
  }
  uint32_t type = admin_handle_type(handle);
  if (type != TYPE_NSCON) {
    admin_trace("HYAdmin List Fsm: wrong conn type (%d)\n", int(type));
    put_text(err, "Wrong connection type");
    return ADMIN_LIST_WRONG_TYPE;
  }
  if (!out) {
    put_text(err, "No entry given");
    return -1;
  }
  pm_msg_t msg;
  memset(&msg, 0, sizeof msg);
  int rc;
  {
    AdminSlotGuard guard(handle, TYPE_NSCON);
    if (!guard) {
      win32_error_text(WSAENOTCONN, err, ADMIN_TEXT_SIZE);
      rc = -WSAENOTCONN;
    } else {
      uint64_t started = admin_now_us();
      rc = FsmListEntry(guard.socket(), ordinal, &msg, err, ADMIN_TEXT_SIZE);
      if (rc < 0) admin_slot_after_failure(guard.slot(), started);
    }
  }
  if (rc < 0) {
    admin_trace("HYAdmin List Fsm: %s (%d)\n", err, rc);
    return rc;
  }
  if (rc != 0) return ADMIN_END_OF_LIST;
  if (msg.command != PM_SERVICE_FSM) {
    admin_trace("HYAdmin List Fsm: Not FSM type (%d)\n", int(msg.command));
    return ADMIN_ALREADY;
  }
  admin_fill_fsm_entry(&msg, ordinal, out);
  return 0;
}

// One entry request on a name-server slot, holding the slot for the exchange.
// -1 when the slot is not a name-server connection; a failed exchange has the
// slot checked for a broken stream.
static int slot_entry_request(int handle, int (*request)(int, int, pm_msg_t*, char*, int),
                              int index, pm_msg_t* msg, char* err) {
  AdminSlotGuard guard(handle, TYPE_NSCON);
  if (!guard) return -1;
  uint64_t started = admin_now_us();
  int rc = request(guard.socket(), index, msg, err, ADMIN_TEXT_SIZE);
  if (rc < 0) admin_slot_after_failure(guard.slot(), started);
  return rc;
}

extern "C" int HYAdmin_NSListService(int handle, int ordinal, ServiceEntry* out, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  if (!ns_handle_ok(handle) || !out) return -1;
  pm_msg_t msg;
  memset(&msg, 0, sizeof msg);
  int rc = slot_entry_request(handle, FsmListEntry, ordinal, &msg, err);
  if (rc < 0) return -1;
  if (rc != 0) return ADMIN_END_OF_LIST;
  admin_fill_service_entry(&msg, ordinal, out);
  return 0;
}

extern "C" int HYAdmin_NSListLocalFsm(int handle, int index, LocalFsmEntry* out, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  if (!ns_handle_ok(handle) || !out) return -1;
  pm_msg_t msg;
  memset(&msg, 0, sizeof msg);
  int rc = slot_entry_request(handle, FsmListLocalEntry, index, &msg, err);
  if (rc < 0) return -1;
  if (rc != 0) return ADMIN_END_OF_LIST;
  if (msg.command != PM_SERVICE_FSM) return ADMIN_NOT_FOUND;
  admin_fill_local_entry(&msg, 0, out);
  return 0;
}

int admin_local_walk(int socket, const char* fsm_name, bool fsm_only, pm_msg_t* msg, char* err,
                     int err_size, uint64_t* started_us) {
  // Not found is an answer only when two walks in a row saw the same list
  // (hy_internal.h): an entry removed before the walk's place would move the
  // one looked for past it, and a wait would take it for stopped.
  bool have_last = false;
  uint64_t last = 0;
  for (int read = 0; read < ADMIN_MAX_LIST_READS; ++read) {
    AdminListDigest digest;
    // The index at the bound is asked too: a list of exactly the bound's
    // entries ends there, one that goes on is refused.
    const int bound = local_walk_bound();
    for (int index = 0;; ++index) {
      if (admin_budget_over()) return kAdminWalkCut;
      if (started_us) *started_us = admin_now_us();
      memset(msg, 0, sizeof *msg);
      int rc = FsmListLocalEntry(socket, index, msg, err, err_size);
      if (rc < 0) return -1;
      if (rc != 0) break;
      if (index == bound) {
        if (err && err_size > 0)
          snprintf(err, size_t(err_size), "The name server's list of local entries does not end");
        return -1;
      }
      const bool named = admin_name_is(msg->name, fsm_name);
      if (named && (!fsm_only || msg->command == PM_SERVICE_FSM)) return 0;
      digest.add(&msg->command, sizeof msg->command);
      digest.add(msg->name, strnlen(msg->name, sizeof msg->name));
      digest.add(msg->address.bytes, sizeof msg->address.bytes);
      digest.add(&msg->port, sizeof msg->port);
      digest.add(&msg->word36, sizeof msg->word36);
    }
    if (have_last && digest.value() == last) return ADMIN_NOT_FOUND;
    have_last = true;
    last = digest.value();
  }
  if (err && err_size > 0)
    snprintf(err, size_t(err_size), "The name server's list of local entries kept changing");
  return -1;
}

int admin_ns_local_search(int handle, const char* fsm_name, bool fsm_only, LocalFsmEntry* out,
                          char* err) {
  if (!ns_handle_ok(handle) || !out) return -1;
  memset(out, 0, sizeof *out);
  if (!fsm_name) return ADMIN_NOT_FOUND;
  // No entry carries a longer name: it is refused, not reported as not
  // listed (which a wait would take for a stopped FSM).
  if (!admin_name_fits(fsm_name, NAME_WIRE_MAX, "File system name", err, ADMIN_TEXT_SIZE))
    return -1;
  AdminSlotGuard guard(handle, TYPE_NSCON);
  if (!guard) {
    // The slot lost its connection after a failed request.
    if (err) win32_error_text(WSAENOTCONN, err, ADMIN_TEXT_SIZE);
    return -1;
  }
  pm_msg_t msg;
  char text[ADMIN_TEXT_SIZE] = "";
  // A failed read is a failure with its reason, not an FSM that is not
  // listed (which a wait would take for a stopped one).
  uint64_t started = 0;
  int rc = admin_local_walk(guard.socket(), fsm_name, fsm_only, &msg, text, sizeof text, &started);
  if (rc == kAdminWalkCut) {
    put_text(err, "No answer from the name server within the wait's time");
    return kAdminWalkCut;
  }
  if (rc < 0) {
    admin_slot_after_failure(guard.slot(), started);
    put_text(err, text);
    return -1;
  }
  if (rc == 0) admin_fill_local_entry(&msg, 1, out);
  return rc;
}

extern "C" int HYAdmin_NSFsmSearch(int handle, const char* fsm_name, LocalFsmEntry* out,
                                   char* err) {
  return admin_ns_local_search(handle, fsm_name, false, out, err);
}

extern "C" int HYAdmin_NSFsmLocate(int handle, const char* fsm_name, int which, FsmEntry* out) {
  char text[ADMIN_TEXT_SIZE];
  return admin_ns_fsm_locate(handle, fsm_name, which, out, text);
}

int admin_ns_fsm_locate(int handle, const char* fsm_name, int which, FsmEntry* out, char* err) {
  char text[ADMIN_TEXT_SIZE];
  if (!err) err = text;
  err[0] = '\0';
  if (!admin_lib_initialised()) {
    put_text(err, "HY Admin module not initialized");
    return -1;
  }
  if (!fsm_name || !out) return -1;
  // No entry carries a longer name; it is refused, not reported as not
  // listed.
  if (!admin_name_fits(fsm_name, NAME_WIRE_MAX, "File system name", err, ADMIN_TEXT_SIZE))
    return -1;
  // Services of other kinds are passed over: the FSM may be listed after
  // them. A list read to its end is read again until it holds still.
  const int rc = admin_walk_fsms(handle, fsm_name, [&](const FsmEntry& e) {
    const bool chosen = (which == -1 && e.state == FSM_STATE_ACTIVE) ||
                        (which >= 0 && e.priority == uint32_t(which));
    if (chosen) *out = e;
    return chosen;
  }, err);
  if (rc == 1) return 0;
  if (rc == 0) return ADMIN_NOT_FOUND;
  admin_trace("HYAdmin Locate: List Fsm error(%d): %s\n", rc, err);
  return rc;
}

extern "C" char* HYAdmin_NSTypeName(int service_type, char* out) {
  static const char* const kNames[] = {"Empty",   "FSM",     "FSD",        "DMIG",
                                       "xrmkfs",  "xrfsck",  "xrupdatefs", "hymetadump",
                                       "process", "daemon"};
  if (!out) return out;
  const char* name = service_type >= 0 && service_type <= 9 ? kNames[service_type] : "Unknown";
  memset(out, 0, ADMIN_TEXT_SIZE);
  memcpy(out, name, strlen(name));
  return out;
}

int admin_ns_read_entry(int handle, int ordinal, LocalFsmEntry* out, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  if (!ns_handle_ok(handle) || !out) return -1;
  pm_msg_t msg;
  memset(&msg, 0, sizeof msg);
  int rc = slot_entry_request(handle, FsmListEntry, ordinal, &msg, err);
  if (rc < 0) return -1;
  if (rc != 0) return ADMIN_END_OF_LIST;
  // The entry request leaves the block from byte 312 as it travelled; its
  // words are taken as they stand, as the local-entry reader's flags are.
  memset(out, 0, sizeof *out);
  const uint8_t* p = msg.payload;
  auto raw16 = [&](size_t off) { return uint32_t(p[off] | p[off + 1] << 8); };
  auto raw32 = [&](size_t off) { return fsm_get_le32(p, off); };
  out->service_type = msg.command;
  out->state = raw16(0);
  out->state2 = raw16(2);
  out->active = (msg.index & PM_INDEX_ACTIVE) ? 1 : 0;
  out->word16 = raw32(4);
  out->priority = msg.index & PM_INDEX_PRIORITY;
  memcpy(out->address, msg.address.bytes, sizeof out->address);
  out->port = msg.port;
  out->pid = msg.word36;
  // A name may fill its field without a terminator: copied whole, never
  // read past its field.
  admin_copy_field(out->name, msg.name);
  out->flags = raw16(8) | raw16(10) << 16;
  out->word308 = raw32(12);
  out->word312 = raw32(16);
  out->word316 = raw32(20);
  out->word320 = raw32(24);
  out->word324 = raw16(28);
  out->word328 = raw32(32);
  return 0;
}

#ifdef XRFS_TESTING
void admin_local_walk_bound_set_for_tests(int entries) { g_local_walk_bound.store(entries); }
#endif
