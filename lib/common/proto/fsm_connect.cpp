// Finding an FSM through its name server and opening the administration
// connection; see fsmreq.h.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq_impl.h"
#include "common/base/log.h"
#include "common/proto/nsreq.h"
#include "common/proto/pmap.h"
#include "winsim/status.h"

namespace {

// Status of a locate reply: the file system's FSM is on standby.
constexpr int NS_STATUS_STANDBY = 5;

void real_sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
std::atomic<void (*)(int)> g_standby_sleep{nullptr};

void standby_sleep(int ms) {
  void (*sleep)(int) = g_standby_sleep.load();
  (sleep ? sleep : real_sleep)(ms);
}

// Asks the name server on ns where the FSM runs. 0 with its address and port;
// -1 with a text in err.
int locate(int ns, const char* host, const char* fsm_name, int active_only, peer_addr_t* address,
           int* port, char* err, int err_size) {
  int older = 0;
  int budget = FSM_STANDBY_TRIES;
  // Texts name the host as the caller gave it; this host for a null one.
  const char* shown = host ? host : "127.0.0.1";
  for (;;) {
    pm_msg_t msg;
    int status =
        ns_locate_fsm(ns, fsm_name, active_only, &older, &msg, address, port, err, err_size);
    if (status < 0) return -1;  // its text is in err
    if (status == 0) return 0;
    if (status == NS_STATUS_STANDBY) {
      if (active_only && --budget > 0) {
        standby_sleep(FSM_STANDBY_WAIT_MS);
        continue;
      }
      fsm_text(err, err_size, "File System Manager \"%s\" on %s is on standby.\n", fsm_name, shown);
      return -1;
    }
    fsm_text(err, err_size, "Could not find File System Manager for \"%s\" on %s.\n", fsm_name,
             shown);
    return -1;
  }
}

}  // namespace

int FsmConnect(const char* host, const char* fsm_name, int active_only, char* err, int err_size,
               int tap, uint32_t* capabilities) {
  if (err && err_size > 0) err[0] = '\0';
  if (!fsm_name) {
    fsm_runtime_text(W_EINVAL, err, err_size);
    return -1;
  }
  int ns = FsmPmConnect(host, err, err_size);
  if (ns < 0) return -1;
  peer_addr_t address{};
  int port = 0;
  int found = locate(ns, host, fsm_name, active_only, &address, &port, err, err_size);
  close(ns);
  if (found != 0) return -1;

  int error = 0;
  int fsm = tcp_connect_addr(&address, port, &error);
  if (fsm < 0) {
    char text[256];
    win32_error_text(error, text, sizeof text);
    fsm_text(err, err_size, "Connect to FSM failed: %s", text);
    return -1;
  }
  fsm_text(err, err_size, "%d", port);

  int code = 0;
  if (tap) {
    uint32_t scratch = 0;
    if (FsmAdminTap(fsm, &code, capabilities ? capabilities : &scratch) != 0) {
      char text[256];
      win32_error_text(code, text, sizeof text);
      bool crowded = code == WSAESHUTDOWN || code == WSAECONNRESET;
      fsm_text(err, err_size, "Admin Tap Connection to FSM failed: %s%s", text,
               crowded ? "\nFSM may have too many connections active.\n" : "");
      close(fsm);
      return -1;
    }
  } else if (FsmSendConnect(fsm, &code) != 0) {
    char text[256];
    win32_error_text(code, text, sizeof text);
    fsm_text(err, err_size, "Connection to FSM failed: %s", text);
    close(fsm);
    return -1;
  }
  return fsm;
}

int FsmAdminTap(int socket, int* code, uint32_t* capabilities) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  // Body: two zero words (the buffer is zeroed).
  int rc = fsm_exchange(socket, b, FSM_ADMIN_TAP, FSM_BODY + 8, 1, 4, code);
  if (rc == 0 && capabilities) *capabilities = fsm_get_be32(b, FSM_BODY);
  fsm_buffer_put(b);
  return rc;
}

int FsmSendConnect(int socket, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  FsmMsgHeader(reinterpret_cast<fsm_msg_hdr_t*>(b), FSM_CLASS_NS, 1, 0);
  fsm_put_be32(b, 24, 4);
  fsm_put_be32(b, 28, FSM_CONNECT_VERSION);
  fsm_put_be32(b, 32, 8192);
  fsm_put_be32(b, 36, 1);
  // host_id_list_t at 40 with one id: count, padding byte, then the id text
  // in the first 16-byte slot; the rest of the record stays zero.
  b[40] = 1;
  b[41] = 0;
  memcpy(b + 42, FSM_CONNECT_HOST_ID, strlen(FSM_CONNECT_HOST_ID));
  int rc = FsmRequest(socket, b, FSM_CONNECT_SIZE, FSM_ADMIN_BUFFER, code, 1);
  fsm_buffer_put(b);
  return rc == 0 ? 0 : -1;
}

int FsmStatPing(int socket, char* err, int err_size) {
  fsm_stat_t scratch{};
  int code = 0;
  if (FsmGetStat(socket, &scratch, &code) == 0) return 0;
  // An error reply may carry code 0; the ping still failed.
  return code != 0 ? code : W_EIO;
}

#ifdef XRFS_TESTING
void fsm_standby_sleep_set_for_tests(void (*sleep_ms)(int ms)) { g_standby_sleep.store(sleep_ms); }
#endif
