// Name-server requests about FSMs: start, stop and launch, activate (the one
// bare request) and locate; see nsreq.h.
#include <cstring>

#include "common/base/log.h"
#include "common/base/name_table.h"
#include "common/proto/fsmio.h"
#include "common/proto/nsreq.h"
#include "common/proto/nsreq_impl.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// 127.0.0.1 as a host-order word (sent big-endian, so in network order).
constexpr uint32_t kLoopbackV4 = 0x7F000001u;

static_assert(NAME_WIRE_MAX == size_t(PM_NAME_SIZE) - 1, "the name table names the record's field");

// The FSM name at 40, as its bytes, zero-padded. False for a missing name or
// one that the 256-byte field cannot hold with its terminator: a name cut to
// fit would name another file system. The administration library refuses
// such a name before it gets here (name_table.h); this is the last guard.
bool put_name(pm_msg_t* msg, const char* name) {
  if (!name_fits(name, NAME_WIRE_MAX)) return false;
  memset(msg->name, 0, sizeof msg->name);
  memcpy(msg->name, name, strlen(name));
  return true;
}

// Why put_name refused a name, in err.
void name_refused(const char* name, char* err, int err_size) {
  if (!name)
    win32_error_text(W_EINVAL, err, err_size);
  else
    ns_text(err, err_size, "%s", name_too_long_text("File system name", NAME_WIRE_MAX).c_str());
}

struct LaunchForms {
  uint16_t form[3];
  int count;
};

LaunchForms launch_forms(int kind) {
  switch (kind) {
    case FSM_LAUNCH_KIND_START:
      return {{PM_MSG_START, PM_MSG_START_V2, PM_MSG_START_V1}, 3};
    case FSM_LAUNCH_KIND_STOP2:
      return {{PM_MSG_STOP2, PM_MSG_STOP2_V2, PM_MSG_STOP2_V1}, 3};
    case FSM_LAUNCH_KIND_LAUNCH:
      return {{PM_MSG_LAUNCH, 0, 0}, 1};
    default:
      return {{PM_MSG_STOP, PM_MSG_STOP_V2, PM_MSG_STOP_V1}, 3};
  }
}

}  // namespace

int FsmLaunch(int socket, int kind, const char* fsm_name, pm_msg_t* msg, char* err, int err_size) {
  if (!put_name(msg, fsm_name)) {
    name_refused(fsm_name, err, err_size);
    return -1;
  }
  LaunchForms forms = launch_forms(kind);
  int form = 0;
  msg->command = forms.form[0];
  msg->index = 0;
  msg->status = 0;
  msg->word36 = 0;
  msg->address = PEER_LOOPBACK_V4;
  for (;;) {
    int code = 0;
    int r = ns_request(socket, msg, &code);
    if (r == NS_REPLY_OK) break;
    if (r == NS_REPLY_FAILED) {
      win32_error_text(code, err, err_size);
      return -1;
    }
    if (form + 1 >= forms.count) {
      ns_text(err, err_size, "unsupported message");
      return -1;
    }
    // Older forms name the host by its IPv4 address at 32.
    msg->word32 = kLoopbackV4;
    msg->command = forms.form[++form];
    msg->status = 0;
  }
  switch (msg->status) {
    case 1:
      ns_text(err, err_size, "No FSM found");
      return FSM_LAUNCH_NO_FSM;
    case 2:
      ns_text(err, err_size, "FSM already exists");
      return FSM_LAUNCH_EXISTS;
    case 3:
      ns_text(err, err_size, "FSM not configured");
      return FSM_LAUNCH_NOT_CONFIGURED;
    case 4:
      ns_text(err, err_size, "FSM not local");
      return FSM_LAUNCH_NOT_LOCAL;
    case 11:
      ns_text(err, err_size, "HA timers mis-configured");
      return FSM_LAUNCH_HA_TIMERS;
    case 10:
      ns_text(err, err_size, "FSM cannot start on non-Primary server");
      return FSM_LAUNCH_NOT_PRIMARY;
    default:
      ns_text(err, err_size, "Success");
      return FSM_LAUNCH_SUCCESS;
  }
}

int FsmActivate(int socket, const char* fsm_name, uint32_t ipv4, pm_msg_t* msg, char* err,
                int err_size) {
  if (!put_name(msg, fsm_name)) {
    name_refused(fsm_name, err, err_size);
    return -1;
  }
  char name[PM_NAME_SIZE];
  memcpy(name, msg->name, sizeof name);
  msg->command = ipv4 != 0 ? PM_MSG_ACTIVATE_IP : PM_MSG_ACTIVATE;
  msg->word32 = ipv4;
  bool tried_older = false;
  for (;;) {
    // A bare record: the first 24 bytes are zero (no magic, no frame word).
    memset(&msg->hdr, 0, sizeof msg->hdr);
    msg->index = 0;
    msg->port = 0;
    msg->status = 0;
    msg->word36 = 0;
    memset(&msg->address, 0, sizeof msg->address);
    memcpy(msg->name, name, sizeof name);
    uint8_t wire[PM_MSG_SIZE];
    pm_msg_encode(msg, wire);
    // Sends and receives are whole, and the exchange is bounded by the
    // request time-out, so a silent name server cannot hold the caller.
    uint64_t deadline = fsm_deadline_after(fsm_timedwait_seconds());
    // Its answer is the first record after it: nothing may be waiting.
    int status = fsm_stream_check(socket);
    if (status == 0) status = fsm_send_all(socket, wire, sizeof wire, deadline);
    if (status != 0) {
      SetLastError(static_cast<DWORD>(status));
      last_error_text(err, err_size);
      return -1;
    }
    status = fsm_recv_exact(socket, wire, sizeof wire, deadline);
    // A record cut short or still to come leaves the stream out of step.
    if (status != 0) fsm_stream_give_up(socket);
    if (status == WSAECONNRESET) {
      ns_text(err, err_size, "Connection reset");
      return -1;
    }
    if (status != 0) {
      SetLastError(static_cast<DWORD>(status));
      last_error_text(err, err_size);
      return -1;
    }
    pm_msg_decode(wire, msg);
    bool flagged = wire[FSM_HDR_ERROR_FLAG] != 0;
    int error_code = fsm_get_be16(wire, FSM_HDR_ERROR_CODE);
    if (flagged && error_code == FSM_MSG_UNSUPPORTED && !tried_older) {
      tried_older = true;
      msg->command = ipv4 != 0 ? PM_MSG_ACTIVATE_IP_V1 : PM_MSG_ACTIVATE_V1;
      msg->word32 = ipv4;
      continue;
    }
    // A refusal is never taken for an activation, whatever its status says.
    if (flagged && error_code == FSM_MSG_UNSUPPORTED) {
      ns_text(err, err_size, "unsupported message");
      return -1;
    }
    if (flagged) {
      win32_error_text(error_code != 0 ? error_code : W_EINVAL, err, err_size);
      return -1;
    }
    break;
  }
  switch (msg->status) {
    case 1:
      ns_text(err, err_size, "FSM Not found");
      return 2;
    case 6:
      ns_text(err, err_size, "Internal use only");
      return 5;
    default:
      ns_text(err, err_size, "FSM Activated");
      return 0;
  }
}

int ns_locate_fsm(int socket, const char* fsm_name, int active_only, int* older, pm_msg_t* msg,
                  peer_addr_t* address, int* port, char* err, int err_size) {
  int scratch = 0;
  if (!older) older = &scratch;
  memset(msg, 0, sizeof *msg);
  if (!put_name(msg, fsm_name)) {
    name_refused(fsm_name, err, err_size);
    return -1;
  }
  char name[PM_NAME_SIZE];
  memcpy(name, msg->name, sizeof name);
  for (;;) {
    if (active_only)
      msg->command = *older ? PM_MSG_LOCATE_ACTIVE_V1 : PM_MSG_LOCATE_ACTIVE;
    else
      msg->command = *older ? PM_MSG_LOCATE_V1 : PM_MSG_LOCATE;
    msg->status = 0;
    memcpy(msg->name, name, sizeof name);
    int code = 0;
    int r = ns_request(socket, msg, &code);
    if (r == NS_REPLY_OK) break;
    if (r == NS_REPLY_FAILED) {
      char text[256];
      win32_error_text(code, text, sizeof text);
      ns_text(err, err_size, "fsmportmapper request failed: %s", text);
      return -1;
    }
    if (*older) {
      ns_text(err, err_size, "unsupported request");
      return -1;
    }
    *older = 1;
  }
  ns_clear(err, err_size);
  if (msg->status != 0) return msg->status;
  if (*older) {
    uint8_t v4[4];
    fsm_put_be32(v4, 0, msg->word32);
    if (address) *address = addr_from_v4(v4);
  } else if (address) {
    *address = msg->address;
  }
  if (port) *port = msg->port;
  return 0;
}
