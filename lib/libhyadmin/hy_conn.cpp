// The connection table: opening, reusing and closing name-server and FSM
// connections, and the lookups between handles and names.
//
// A connect finds or takes its slot under con_list_lock and pins it there
// (pending), then pings or connects holding the slot's mutex alone: a second
// connect to the same pair waits on that mutex and reuses what the first
// made, while connects to other hosts, lookups, disconnects and teardown go
// on. The reference is taken when the connect succeeds; a slot no connect
// holds or pins is emptied. The network waits are bounded by the protocol
// layer's time-outs. See hy_state.h for the locks.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/proto/fsmreq.h"
#include "common/base/log.h"
#include "common/base/name_table.h"
#include "common/proto/nsreq.h"
#include "common/net/peeraddr.h"
#include "common/proto/pmap.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "libhyadmin/hyadmin.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// Result numbers of admin_connect.
constexpr int kNotReady = 22;
constexpr int kTableFull = 23;
constexpr int kConnectFailed = 113;

bool same_text(const char* stored, const char* given) {
  if (!given) given = "";
  return strncmp(stored, given, ADMIN_NAME_SIZE) == 0;
}

static_assert(NAME_HOST_MAX == size_t(ADMIN_NAME_SIZE) - 1 &&
                  NAME_WIRE_MAX == size_t(ADMIN_NAME_SIZE) - 1,
              "a slot keeps every host and FSM name a connect accepts");

// A name into a slot field, zero-padded; admin_connect has made sure it fits.
void copy_name(char* out, const char* text) {
  memset(out, 0, ADMIN_NAME_SIZE);
  if (text) memcpy(out, text, strnlen(text, ADMIN_NAME_SIZE - 1));
}

void set_text(char* err, int err_size, const char* text) {
  if (!err || err_size <= 0) return;
  size_t n = strnlen(text, size_t(err_size) - 1);
  memcpy(err, text, n);
  err[n] = '\0';
}

// Whether the name server of the slot's host lists an FSM of the slot's
// file system at the slot's entry address and port: 1 with the address it
// is listed at in *listed, 0 (the text in err), -1 when the list cannot be
// read.
int entry_listed(const AdminConnection* slot, peer_addr_t* listed, char* err, int err_size) {
  int ns = FsmPmConnect(slot->host, err, err_size);
  if (ns < 0) return -1;
  int result = 0;
  pm_msg_t msg;
  // The walk is bounded by the entry request, which refuses indexes past
  // its 16-bit field.
  for (int index = 0; result == 0; ++index) {
    memset(&msg, 0, sizeof msg);
    int rc = FsmListEntry(ns, index, &msg, err, err_size);
    if (rc < 0) result = -1;
    if (rc != 0) break;
    // An address of this host stands for any other of this host's.
    const bool same_host =
        memcmp(msg.address.bytes, slot->fsm_address, sizeof slot->fsm_address) == 0 ||
        (admin_is_local_address(msg.address.bytes) && admin_is_local_address(slot->fsm_address));
    if (msg.command == PM_SERVICE_FSM && msg.port == slot->fsm_port && same_host &&
        strnlen(msg.name, sizeof msg.name) == strnlen(slot->fsm_name, ADMIN_NAME_SIZE) &&
        strncmp(msg.name, slot->fsm_name, sizeof msg.name) == 0) {
      *listed = msg.address;
      result = 1;
    }
  }
  ::close(ns);
  if (result == 0 && err && err_size > 0)
    snprintf(err, size_t(err_size), "Could not find File System Manager for \"%s\" on %s.\n",
             slot->fsm_name, slot->host);
  return result;
}

// The administration connection to the FSM at the slot's entry address and
// port, once the host's name server lists that FSM there: a socket, or -1
// with the text in err.
int connect_entry(AdminConnection* slot, uint32_t* capabilities, char* err, int err_size) {
  peer_addr_t address;
  if (entry_listed(slot, &address, err, err_size) != 1) return -1;
  int error = 0;
  int s = tcp_connect_addr(&address, int(slot->fsm_port), &error);
  char text[ADMIN_TEXT_SIZE];
  if (s < 0) {
    win32_error_text(error, text, sizeof text);
    if (err && err_size > 0) snprintf(err, size_t(err_size), "Connect to FSM failed: %s", text);
    return -1;
  }
  int code = 0;
  if (FsmAdminTap(s, &code, capabilities) != 0) {
    win32_error_text(code, text, sizeof text);
    if (err && err_size > 0)
      snprintf(err, size_t(err_size), "Admin Tap Connection to FSM failed: %s", text);
    ::close(s);
    return -1;
  }
  return s;
}

// A slot a caller holds a handle of: connected at least once, not released.
// (Caller holds con_list_lock.)
bool live(const AdminConnection& slot) { return slot.ref_count > 0 && !slot.released.load(); }

// Connects the slot (its mutex held). 0, or -1 with the text in err.
int connect_slot(AdminConnection* slot, char* err, int err_size) {
  int s;
  if (slot->type.load() == TYPE_FSMCON) {
    uint32_t capabilities = 0;
    s = slot->fsm_port != 0
            ? connect_entry(slot, &capabilities, err, err_size)
            : FsmConnect(slot->host, slot->fsm_name, 0, err, err_size, 1, &capabilities);
    if (s >= 0) slot->capabilities = capabilities;
  } else {
    s = FsmPmConnect(slot->host[0] ? slot->host : nullptr, err, err_size);
  }
  slot->socket.store(s < 0 ? -1 : s);
  if (s >= 0) slot->last_failure.store(0);
  return s < 0 ? -1 : 0;
}

// Drops one reference (caller holds con_list_lock); the last one releases
// the slot unless a connect pins it (that connect then keeps it or empties
// it). A request in progress on it is not cut short: it ends first.
void release_reference(AdminConnection* slot) {
  if (slot->ref_count >= 2) {
    slot->ref_count -= 1;
    return;
  }
  slot->ref_count = 0;
  if (slot->pending == 0) admin_slot_give_up(slot, false);
}

}  // namespace

int admin_conn_matches(const AdminConnection* slot, const char* host, const char* fsm_name) {
  // A released slot is on its way out: a connect takes another.
  if (slot->type.load() == TYPE_FREE || slot->released.load()) return 0;
  return same_text(slot->host, host) && same_text(slot->fsm_name, fsm_name) ? 1 : 0;
}

int admin_find_conn(const char* host, const char* fsm_name, AdminConnection** slot, int* index,
                    char* err, int err_size) {
  for (int i = 0; i < ADMIN_MAX_CONNECTIONS; ++i) {
    if (admin_conn_matches(&admin_connections[i], host, fsm_name)) {
      *slot = &admin_connections[i];
      *index = i;
      return 0;
    }
  }
  *slot = nullptr;
  *index = -1;
  return 2;
}

int admin_connect(const char* host, const char* fsm_name, int* handle, char* err, int err_size,
                  const FsmEntry* entry) {
  *handle = -1;
  if (fsm_name && !*fsm_name) fsm_name = nullptr;
  if (!fsm_name) entry = nullptr;
  // The FSM the entry names: its address and port (a port that does not
  // fit 16 bits names no FSM and is not used).
  const bool by_entry = entry && entry->port != 0 && entry->port <= 0xffff;
  if (!admin_lib_ready() || !admin_lib_initialised()) {
    admin_trace("HyAdmin 'connect' library not ready.\n");
    set_text(err, err_size, "library not initialized");
    return kNotReady;
  }
  // A slot keeps the host and FSM names whole or not at all: a name cut to
  // fit would be another host or file system, connected to and found under
  // the cut name. Refused before a slot is looked for or anything is sent.
  if (!admin_name_fits(host, NAME_HOST_MAX, "Host name", err, err_size) ||
      !admin_name_fits(fsm_name, NAME_WIRE_MAX, "File system name", err, err_size))
    return W_ENAMETOOLONG;
  mutex_lock(&con_list_lock);
  if (!admin_lib_initialised()) {
    mutex_unlock(&con_list_lock);
    admin_trace("HyAdmin 'connect' library not ready.\n");
    set_text(err, err_size, "library not initialized");
    return kNotReady;
  }
  AdminConnection* slot = nullptr;
  int index = -1;
  // A new slot is set up holding its mutex (a free slot's mutex is at most
  // held for a moment by a request that finds it free).
  bool locked = false;
  if (admin_find_conn(host, fsm_name, &slot, &index, err, err_size) != 0) {
    for (int i = 0; i < ADMIN_MAX_CONNECTIONS && !slot; ++i) {
      AdminConnection* free_slot = &admin_connections[i];
      if (free_slot->type.load() != TYPE_FREE) continue;
      if (!free_slot->mutex_ready.load()) {
        int rc = pthread_mutex_init(&free_slot->mutex, nullptr);
        if (rc != 0) {
          mutex_unlock(&con_list_lock);
          admin_trace("HyAdmin 'connect' couldn't initialize mutex\n");
          int number = winsim::crt_errno_from_linux(rc);
          set_text(err, err_size, "couldn't initialize mutex");
          return number > 0 ? number : W_ENOMEM;
        }
        free_slot->mutex_ready.store(1);
      }
      if (pthread_mutex_trylock(&free_slot->mutex) != 0) continue;
      slot = free_slot;
      index = i;
      locked = true;
    }
    if (!slot) {
      mutex_unlock(&con_list_lock);
      admin_trace("HyAdmin 'connect' too many open connections.\n");
      set_text(err, err_size, "too many open connections");
      return kTableFull;
    }
    admin_slot_clear(slot);
    copy_name(slot->host, host);
    copy_name(slot->fsm_name, fsm_name);
    slot->type.store(fsm_name ? TYPE_FSMCON : TYPE_NSCON);
    if (by_entry) {
      memcpy(slot->fsm_address, entry->address, sizeof slot->fsm_address);
      slot->fsm_port = entry->port;
    }
  }
  slot->pending += 1;
  mutex_unlock(&con_list_lock);

  // Waits for a request in progress on the slot, or another connect to it.
  if (!locked) mutex_lock(&slot->mutex);
  int result = 0;
  if (slot->released.load()) {
    set_text(err, err_size, "library not initialized");
    result = kNotReady;
  } else {
    int s = slot->socket.load();
    if (by_entry && (slot->fsm_port != entry->port ||
                     memcmp(slot->fsm_address, entry->address, sizeof slot->fsm_address) != 0)) {
      // The FSM of this host and file system now listed at another port (it
      // was restarted): the slot follows the entry.
      memcpy(slot->fsm_address, entry->address, sizeof slot->fsm_address);
      slot->fsm_port = entry->port;
      if (s >= 0) {
        s = admin_slot_take_socket(slot);
        if (s >= 0) ::close(s);
        s = -1;
      }
    }
    if (s >= 0) {
      int status = slot->type.load() == TYPE_FSMCON ? FsmStatPing(s, err, err_size)
                                                     : FsmPing(s, err, err_size);
      if (status != 0) {
        bool named = slot->fsm_name[0] != '\0';
        admin_trace("HyAdmin 'connect' error %d pinging %s%s%s on fd %d\n", status, slot->host,
                    named ? " FSM=" : "", named ? slot->fsm_name : "", s);
        s = admin_slot_take_socket(slot);
        if (s >= 0) ::close(s);
        s = -1;
      }
    }
    if (s < 0 && connect_slot(slot, err, err_size) != 0) result = kConnectFailed;
  }
  mutex_lock(&con_list_lock);
  slot->pending -= 1;
  if (result == 0 && (slot->released.load() || !admin_lib_initialised())) {
    // Torn down meanwhile: the connection made is given back with the slot.
    set_text(err, err_size, "library not initialized");
    result = kNotReady;
  }
  if (result == 0) slot->ref_count += 1;
  if ((slot->released.load() || slot->ref_count <= 0) && slot->pending == 0)
    admin_slot_clear(slot);
  mutex_unlock(&con_list_lock);
  mutex_unlock(&slot->mutex);
  if (result == 0) *handle = index;
  return result;
}

int admin_slot_reconnect(int handle, uint32_t type, char* err, int err_size) {
  if (handle < 0 || handle >= ADMIN_MAX_CONNECTIONS || !admin_lib_ready()) {
    set_text(err, err_size, "not connected");
    return -1;
  }
  // As a connect to the slot's pair: pinned under the table lock, connected
  // under the slot's mutex.
  AdminConnection* slot = &admin_connections[handle];
  mutex_lock(&con_list_lock);
  const bool usable = admin_lib_initialised() && slot->type.load() != TYPE_FREE &&
                      !slot->released.load() &&
                      (type == TYPE_FREE || slot->type.load() == type);
  if (usable) slot->pending += 1;
  mutex_unlock(&con_list_lock);
  if (!usable) {
    set_text(err, err_size, "not connected");
    return -1;
  }
  mutex_lock(&slot->mutex);
  int result = -1;
  if (slot->released.load())
    set_text(err, err_size, "not connected");
  else
    // Another caller may have reconnected it meanwhile.
    result = slot->socket.load() >= 0 ? 0 : connect_slot(slot, err, err_size);
  mutex_lock(&con_list_lock);
  slot->pending -= 1;
  if ((slot->released.load() || slot->ref_count <= 0) && slot->pending == 0) {
    admin_slot_clear(slot);
    result = -1;
  }
  mutex_unlock(&con_list_lock);
  mutex_unlock(&slot->mutex);
  return result;
}

int admin_ns_name2handle(const char* host) {
  if (!admin_lib_initialised() || !host) return -1;
  for (int i = 0; i < ADMIN_MAX_CONNECTIONS; ++i) {
    const AdminConnection& slot = admin_connections[i];
    if (slot.type.load() == TYPE_NSCON && live(slot) && same_text(slot.host, host)) return i;
  }
  return -1;
}

int admin_fsm_name2handle(const char* fsm_name) {
  if (!admin_lib_initialised() || !fsm_name) return -1;
  int without_socket = -1;
  for (int i = 0; i < ADMIN_MAX_CONNECTIONS; ++i) {
    const AdminConnection& slot = admin_connections[i];
    if (slot.type.load() != TYPE_FSMCON || !live(slot) || !same_text(slot.fsm_name, fsm_name))
      continue;
    if (slot.socket.load() >= 0) return i;
    without_socket = i;
  }
  return without_socket;
}

extern "C" int HYAdmin_NSConnect(const char* host, char* err) {
  char scratch[ADMIN_CONNECT_TEXT_SIZE];
  if (!err) err = scratch;
  int handle = -1;
  int rc = admin_connect(host, nullptr, &handle, err, ADMIN_CONNECT_TEXT_SIZE);
  return rc != 0 ? -rc : handle;
}

int admin_fsm_connect(const FsmEntry* entry, char* reason) {
  char text[ADMIN_CONNECT_TEXT_SIZE] = "";
  int result;
  if (!admin_lib_ready() || !admin_lib_initialised()) {
    set_text(text, sizeof text, "HYAdmin connect - library is not initialized.\n");
    result = -1;
  } else if (!entry) {
    set_text(text, sizeof text, "HYAdmin connect - no FSM entry given.\n");
    result = -1;
  } else {
    char host[ADMIN_NAME_SIZE];
    HYAdmin_GetHostFromIp(entry->address, host);
    // The entry's name may fill its field without a terminator: that name is
    // longer than any request carries, and is refused like a longer one.
    char name[ADMIN_NAME_SIZE + 1];
    memcpy(name, entry->name, sizeof entry->name);
    name[sizeof entry->name] = '\0';
    int handle = -1;
    int rc = admin_connect(host, name, &handle, text, sizeof text, entry);
    if (rc == 0) {
      mutex_lock(&con_list_lock);
      admin_connections[handle].priority = entry->priority;
      mutex_unlock(&con_list_lock);
      if (reason) reason[0] = '\0';
      return handle;
    }
    result = -rc;
  }
  admin_trace("HYAdmin_FSMConnect: %s\n", text);
  if (reason) set_text(reason, ADMIN_CONNECT_TEXT_SIZE, text);
  return result;
}

extern "C" int HYAdmin_FSMConnect(int ignored, const FsmEntry* entry) {
  (void)ignored;
  return admin_fsm_connect(entry, nullptr);
}

extern "C" int HYAdmin_NSDisconnect(int handle) {
  if (!admin_lib_ready() || handle < 0) return -1;
  // What is traced is traced once the table lock is let go: the trace log's
  // writer may rotate its file, and no table call waits for that.
  enum { kNone, kNotReady, kBadHandle, kNotNs, kBadRefCount } refusal = kNone;
  int detail = 0;
  mutex_lock(&con_list_lock);
  int result = 0;
  if (!admin_lib_initialised()) {
    refusal = kNotReady;
    result = -1;
  } else if (handle >= ADMIN_MAX_CONNECTIONS) {
    refusal = kBadHandle;
    result = -2;
  } else {
    AdminConnection* slot = &admin_connections[handle];
    uint32_t type = slot->type.load();
    if (type != TYPE_NSCON) {
      refusal = kNotNs;
      detail = int(type);
      result = -3;
    } else {
      if (slot->ref_count <= 0) {
        refusal = kBadRefCount;
        detail = slot->ref_count;
        slot->ref_count = 1;
      }
      release_reference(slot);
    }
  }
  mutex_unlock(&con_list_lock);
  switch (refusal) {
    case kNone: break;
    case kNotReady: admin_trace("HYAdmin_NSDisconnect not ready.\n"); break;
    case kBadHandle: admin_trace("HYAdmin_NSDisconnect bad handle (%d).\n", handle); break;
    case kNotNs: admin_trace("HYAdmin_NSDisconnect not TYPE_NSCON(%d).\n", detail); break;
    case kBadRefCount:
      admin_trace("HYAdmin_NSDisconnect bad ref count (%d).\n", detail);
      break;
  }
  return result;
}

extern "C" int HYAdmin_FSMDisconnect(int handle) {
  if (handle < 0 || !admin_lib_ready()) return -1;
  mutex_lock(&con_list_lock);
  int result = -1;
  if (admin_lib_initialised() && handle < ADMIN_MAX_CONNECTIONS) {
    AdminConnection* slot = &admin_connections[handle];
    // The slot's type is not tested: any slot in use loses one reference. A
    // free slot has nothing to release and answers 0 as well.
    if (slot->type.load() != TYPE_FREE) {
      if (slot->ref_count <= 0) slot->ref_count = 1;
      release_reference(slot);
    }
    result = 0;
  }
  mutex_unlock(&con_list_lock);
  return result;
}

extern "C" char* HYAdmin_GetHostFromIp(const uint8_t address[16], char* out) {
  if (!out) return out;
  char text[ADDR_TEXT_SIZE];
  peer_addr_t a{};
  if (address) memcpy(a.bytes, address, sizeof a.bytes);
  addr_to_text(&a, text);
  snprintf(out, ADMIN_NAME_SIZE, "%s", text);
  return out;
}

extern "C" int HYAdmin_NSName2Handle(const char* host) {
  if (!admin_lib_ready()) return -1;
  mutex_lock(&con_list_lock);
  int handle = admin_ns_name2handle(host);
  mutex_unlock(&con_list_lock);
  return handle;
}

extern "C" int HYAdmin_FSMName2Handle(const char* fsm_name) {
  if (!admin_lib_ready()) return -1;
  mutex_lock(&con_list_lock);
  int handle = admin_fsm_name2handle(fsm_name);
  mutex_unlock(&con_list_lock);
  return handle;
}

extern "C" int HYAdmin_FSMHandle2Name(int handle, char* out) {
  if (!admin_lib_ready() || !out || handle < 0 || handle >= ADMIN_MAX_CONNECTIONS) return -1;
  mutex_lock(&con_list_lock);
  int result = -1;
  const AdminConnection& slot = admin_connections[handle];
  if (admin_lib_initialised() && slot.type.load() == TYPE_FSMCON && !slot.released.load()) {
    memcpy(out, slot.fsm_name, ADMIN_NAME_SIZE);
    result = 0;
  }
  mutex_unlock(&con_list_lock);
  return result;
}

extern "C" int HYAdmin_FSMHostname(int handle, char* out) {
  if (!admin_lib_ready() || !out || handle < 0 || handle >= ADMIN_MAX_CONNECTIONS) return -1;
  mutex_lock(&con_list_lock);
  int result = -1;
  const AdminConnection& slot = admin_connections[handle];
  if (slot.type.load() == TYPE_FSMCON && !slot.released.load()) {
    memcpy(out, slot.host, ADMIN_NAME_SIZE);
    result = 0;
  }
  mutex_unlock(&con_list_lock);
  return result;
}
