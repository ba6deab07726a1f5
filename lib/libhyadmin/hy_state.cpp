// Library start and stop, the process-wide flags and the slot access of every
// request; see hy_state.h for the locks and what they guard.
#include "libhyadmin/hy_state.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/base/name_table.h"
#include "common/proto/fsmcomm.h"
#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "common/base/tracelog.h"
#include "winsim/errors.h"
#include "winsim/fork_hooks.h"
#include "winsim/status.h"

AdminConnection admin_connections[ADMIN_MAX_CONNECTIONS];
pthread_mutex_t con_list_lock;
pthread_mutex_t parser_lock;

namespace {

std::atomic<int> g_initialised{0};
std::atomic<int> g_privileged{0};
std::atomic<int> g_locks_ready{0};
// Set once a start of this copy of the library opened the trace log.
std::atomic<int> g_opened_log{0};
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Debug module 3 of the trace log.
constexpr int kDebugModule = 3;
const dbg_flag_t kDebugFlags[] = {
    {0, "general", "General Information"},
    {1, "api", "API Library tracing"},
    {0, nullptr, nullptr},
};

constexpr int kLogLimit = 1048576;
constexpr int kLogRotations = 10000;
// Trace letter 'E' of "DIWEFC".
constexpr int kTraceError = 3;

}  // namespace

int admin_lib_initialised() { return g_initialised.load(); }
int admin_lib_privileged() { return g_privileged.load(); }
int admin_lib_ready() { return g_locks_ready.load(); }

namespace {

// A fork is made with the table still (no connect or release half done) and
// no configuration parse under way; the child then owns no connection and
// no lock of its parent's threads (hy_state.h).
void fork_prepare() {
  mutex_lock(&parser_lock);
  mutex_lock(&con_list_lock);
}

void fork_parent() {
  mutex_unlock(&con_list_lock);
  mutex_unlock(&parser_lock);
}

void fork_child() {
  // The forking thread holds both library locks; a slot's mutex may be held
  // by a thread the child does not have, so each is made anew.
  mutex_unlock(&con_list_lock);
  mutex_unlock(&parser_lock);
  for (AdminConnection& slot : admin_connections) {
    if (slot.mutex_ready.load()) pthread_mutex_init(&slot.mutex, nullptr);
    // The child's copy of the parent's socket is closed with every other
    // connection the protocol client made (common/net/owned_sockets.h),
    // those being made included; the parent's connection stays as it is.
    slot.socket.store(-1);
    // Connects in progress were the parent's threads'.
    slot.pending = 0;
    if (slot.type.load() != TYPE_FREE && (slot.released.load() || slot.ref_count <= 0))
      admin_slot_clear(&slot);
  }
}

}  // namespace

void admin_once_init() {
  if (pthread_mutex_init(&con_list_lock, nullptr) != 0) {
    assert_fail("ASSERT failed ", "hyadminlib: failed to initialize con_list_lock mutex", 1,
                "hyadminlib", 57);
    abort();
  }
  if (pthread_mutex_init(&parser_lock, nullptr) != 0) {
    assert_fail("ASSERT failed ", "hyadminlib: failed to initialize parser_lock mutex", 1,
                "hyadminlib", 59);
    abort();
  }
  if (winsim::fork_hooks_set(winsim::FORK_ADMIN_STATE, fork_prepare, fork_parent, fork_child) !=
      0) {
    assert_fail("ASSERT failed ", "hyadminlib: failed to register the fork handlers", 1,
                "hyadminlib", 61);
    abort();
  }
  g_locks_ready.store(1);
}

void admin_trace(const char* format, ...) {
  char text[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  xvsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text may hold peer words: it is handed on as data, never as a format.
  lib_hooks.trace_hook(kTraceError, "%s", text);
}

bool admin_name_fits(const char* name, size_t max, const char* what, char* err, int err_size) {
  if (name_fits(name ? name : "", max)) return true;
  const std::string reason = name_too_long_text(what, max);
  if (err && err_size > 0) snprintf(err, size_t(err_size), "%s", reason.c_str());
  admin_trace("HyAdmin: %s\n", reason.c_str());
  return false;
}

void admin_slot_clear(AdminConnection* slot) {
  int s = slot->socket.exchange(-1);
  if (s >= 0) close(s);
  slot->type.store(TYPE_FREE);
  slot->pending = 0;
  slot->released.store(0);
  memset(slot->host, 0, sizeof slot->host);
  memset(slot->fsm_name, 0, sizeof slot->fsm_name);
  slot->priority = 0;
  slot->ref_count = 0;
  slot->capabilities = 0;
  memset(slot->fsm_address, 0, sizeof slot->fsm_address);
  slot->fsm_port = 0;
  slot->last_failure.store(0);
}

void admin_slot_give_up(AdminConnection* slot, bool wake) {
  if (slot->type.load() == TYPE_FREE) return;
  if (slot->pending == 0 && pthread_mutex_trylock(&slot->mutex) == 0) {
    admin_slot_clear(slot);
    mutex_unlock(&slot->mutex);
    return;
  }
  slot->released.store(1);
  // The socket stays open until its holder lets go (its close needs the
  // table lock, held here): the shutdown reaches this connection only.
  const int s = slot->socket.load();
  if (wake && s >= 0) shutdown(s, SHUT_RDWR);
}

int admin_slot_take_socket(AdminConnection* slot) {
  mutex_lock(&con_list_lock);
  const int s = slot->socket.exchange(-1);
  mutex_unlock(&con_list_lock);
  return s;
}

extern "C" int HYAdmin_Init(void) {
  libutil_init_light();
  pthread_once(&g_once, admin_once_init);
  if (!g_locks_ready.load()) return 0;

  // What the start reads from the host (the privilege, the brand strings) is
  // read before the table lock is taken, which is held for table steps only.
  // A teardown left no slot in use but those still held by a thread, which
  // that thread empties (hy_state.h), so the table needs no clearing here.
  if (g_initialised.load()) {
    libutil_refresh_auth();
    return 0;
  }
  const int privileged = has_admin_privilege();
  brand_load();
  mutex_lock(&con_list_lock);
  if (g_initialised.load()) {
    mutex_unlock(&con_list_lock);
    libutil_refresh_auth();
    return 0;
  }
  g_privileged.store(privileged);
  g_initialised.store(1);
  mutex_unlock(&con_list_lock);

  int opened = 0;
  log_file_settings(&opened, nullptr, nullptr, nullptr, nullptr);
  dbg_module_register(kDebugModule, "hyadmin API", kDebugFlags);
  if (opened) return 0;

  log_default_sink();
  lib_hooks.trace_hook = log_to_file;
  lib_hooks.trace_hook_aux = log_to_file;
  // Built whole: a path cut to a buffer would open some other file as the log.
  const std::string path = std::string(get_install_root()) + "/debug/hyadmin.log";
  log_file_open(path.c_str(), kLogLimit, kLogRotations);
  g_opened_log.store(1);
  return 0;
}

extern "C" int HYAdmin_Teardown(void) {
  if (!g_locks_ready.load()) return 0;
  // Requests in progress are not waited for: their sockets are shut down,
  // so they end at once, and each slot is emptied by the last thread to let
  // go of it.
  mutex_lock(&con_list_lock);
  if (g_initialised.load()) {
    for (AdminConnection& slot : admin_connections) admin_slot_give_up(&slot, true);
    g_initialised.store(0);
  }
  mutex_unlock(&con_list_lock);
  return 0;
}

int admin_lib_opened_log() { return g_opened_log.load(); }

uint32_t admin_handle_type(int handle) {
  if (handle < 0 || handle >= ADMIN_MAX_CONNECTIONS) return TYPE_FREE;
  return admin_connections[handle].type.load();
}

AdminConnection* admin_slot_acquire(int handle, uint32_t type) {
  if (handle < 0 || handle >= ADMIN_MAX_CONNECTIONS) return nullptr;
  AdminConnection* slot = &admin_connections[handle];
  if (!slot->mutex_ready.load()) return nullptr;  // never taken: not in use
  mutex_lock(&slot->mutex);
  uint32_t t = slot->type.load();
  bool ok = t != TYPE_FREE && (type == TYPE_FREE || t == type) && slot->socket.load() >= 0 &&
            !slot->released.load();
  if (!ok) {
    admin_slot_release(slot);
    return nullptr;
  }
  return slot;
}

void admin_slot_release(AdminConnection* slot) {
  if (slot->released.load()) {
    mutex_lock(&con_list_lock);
    if (slot->released.load() && slot->pending == 0) admin_slot_clear(slot);
    mutex_unlock(&con_list_lock);
  }
  mutex_unlock(&slot->mutex);
}

uint64_t admin_now_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

bool admin_slot_after_failure(AdminConnection* slot, uint64_t started_us, int code) {
  // A failure without a status code of its own (a refusal decoded above the
  // exchange) is kept as an invalid reply.
  slot->last_failure.store(code != 0 ? code : W_EINVAL);
  int s = slot->socket.load();
  if (s < 0) return true;
  bool broken = false;
  // A request that used up the time-out may still be answered later; that
  // late reply would be taken for the next request's. (A margin covers the
  // clock's granularity.)
  uint64_t limit_us = uint64_t(fsm_timedwait_seconds()) * 1000000u;
  if (admin_now_us() - started_us + 20000u >= limit_us) broken = true;
  if (!broken) {
    // Bytes already waiting, the peer's close or a socket error all mean the
    // stream is no longer at a message boundary.
    char probe;
    ssize_t r = recv(s, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r >= 0) {
      broken = true;
    } else {
      int e = winsim::wsa_from_errno(errno);
      broken = !(e == WSAEWOULDBLOCK || e == WSAEINTR);
    }
  }
  if (broken) admin_slot_drop(slot, code);
  return broken;
}

void admin_slot_drop(AdminConnection* slot, int code) {
  slot->last_failure.store(code != 0 ? code : W_EINVAL);
  int s = slot->socket.load();
  if (s < 0) return;
  admin_trace("HyAdmin dropping connection to %s%s%s on fd %d after a failed request\n",
              slot->host, slot->fsm_name[0] ? " FSM=" : "", slot->fsm_name, s);
  s = admin_slot_take_socket(slot);
  if (s >= 0) close(s);
}

void admin_failure_text(int handle, char* out, int size) {
  if (!out || size <= 0) return;
  out[0] = '\0';
  if (handle < 0 || handle >= ADMIN_MAX_CONNECTIONS ||
      admin_connections[handle].type.load() == TYPE_FREE) {
    snprintf(out, size_t(size), "not connected");
    return;
  }
  const AdminConnection& slot = admin_connections[handle];
  const int code = slot.last_failure.load();
  char reason[ADMIN_TEXT_SIZE] = "";
  if (code != 0) win32_error_text(code, reason, sizeof reason);
  if (slot.socket.load() < 0)
    snprintf(out, size_t(size), "the connection was lost%s%s%s", reason[0] ? " (" : "", reason,
             reason[0] ? ")" : "");
  else
    snprintf(out, size_t(size), "%s", reason);
}

#ifdef XRFS_TESTING
void admin_reset_for_tests() {
  HYAdmin_Teardown();
  g_initialised.store(0);
  g_privileged.store(0);
}
#endif
