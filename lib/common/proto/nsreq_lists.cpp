// Name-server list requests: service entries, local entries and the local
// search, proxy connections; see nsreq.h.
#include <cstring>

#include "common/base/log.h"
#include "common/proto/fsmio.h"
#include "common/proto/nsreq.h"
#include "common/proto/nsreq_impl.h"
#include "winsim/status.h"

namespace {

// Highest index the 16-bit index field carries.
constexpr int kMaxIndex = 0xFFFF;
// The local search ends after this many entries, so a name server whose list
// never ends cannot hold the caller for ever.
constexpr int kMaxLocalEntries = 0x8000;

// A list is read one reply a request: bytes already waiting behind a reply
// are a reply not asked for (one sent twice), and whatever the next request
// read would be another's. True then, with the text in err; the connection
// is given up. (A peer that closed after its reply leaves the reply whole.)
bool out_of_step(int socket, char* err, int err_size) {
  if (fsm_stream_check(socket) != W_EINVAL) return false;
  ns_text(err, err_size,
          "Name server reply followed by bytes not asked for: the list is refused and the "
          "connection given up");
  return true;
}

void zero_entry_fields(pm_msg_t* msg, uint16_t command, int index) {
  msg->command = command;
  msg->index = static_cast<uint16_t>(index);
  msg->port = 0;
  msg->status = 0;
  msg->word32 = 0;
  msg->word36 = 0;
  memset(&msg->address, 0, sizeof msg->address);
  memset(msg->name, 0, sizeof msg->name);
}

}  // namespace

int FsmListEntry(int socket, int index, pm_msg_t* msg, char* err, int err_size) {
  static constexpr uint16_t kForms[] = {PM_MSG_ENTRY, PM_MSG_ENTRY_V2, PM_MSG_ENTRY_V1};
  constexpr int kOldest = 2;
  if (index < 0 || index > kMaxIndex) {
    win32_error_text(W_EINVAL, err, err_size);
    return -W_EINVAL;
  }
  zero_entry_fields(msg, kForms[0], index);
  int form = 0;
  for (;;) {
    int code = 0;
    int r = ns_request(socket, msg, &code);
    if (r == NS_REPLY_OK) break;
    if (r == NS_REPLY_UNSUPPORTED) {
      if (form == kOldest) {
        ns_text(err, err_size, "unsupported message");
        return -W_EINVAL;
      }
      // The next older form of the same request.
      msg->command = kForms[++form];
      msg->status = 0;
      continue;
    }
    if (code == WSAETIMEDOUT)
      ns_text(err, err_size, "Timeout communicating with Name Server");
    else
      win32_error_text(code, err, err_size);
    return -code;
  }
  if (out_of_step(socket, err, err_size)) return -W_EINVAL;
  if (form > 0) msg->command = PM_SERVICE_FSM;  // older forms list FSMs only
  if (form == kOldest) {
    // The oldest form carries an IPv4 address at 32, in network order.
    uint8_t v4[4];
    fsm_put_be32(v4, 0, msg->word32);
    msg->address = addr_from_v4(v4);
  }
  ns_clear(err, err_size);
  return msg->status != 0 ? 2 : 0;
}

int FsmListLocalEntry(int socket, int index, pm_msg_t* msg, char* err, int err_size) {
  if (index < 0 || index > kMaxIndex) {
    win32_error_text(W_EINVAL, err, err_size);
    return -1;
  }
  zero_entry_fields(msg, PM_MSG_LOCAL_ENTRY, index);
  if (ns_request_text(socket, msg, err, err_size) != 0) return -1;
  if (out_of_step(socket, err, err_size)) return -1;
  ns_clear(err, err_size);
  return msg->status != 0 ? 2 : 0;
}

int FsmSearchLocal(int socket, const char* name, pm_msg_t* msg) {
  if (!name) return 0;
  char err[256];
  for (int index = 0; index < kMaxLocalEntries; ++index) {
    if (FsmListLocalEntry(socket, index, msg, err, sizeof err) != 0) return 0;
    // A listed name may fill its field without a terminator.
    if (strncmp(msg->name, name, PM_NAME_SIZE) == 0) return 1;
  }
  return 0;
}

int FsmGetProxyConnections(int socket, int index, pm_msg_t* msg, char* err, int err_size) {
  if (index < 0 || index > kMaxIndex) {
    win32_error_text(W_EINVAL, err, err_size);
    return -1;
  }
  msg->command = PM_MSG_PROXY_CONN;
  msg->index = static_cast<uint16_t>(index);
  msg->status = 0;
  if (ns_request_text(socket, msg, err, err_size) != 0) return -1;
  if (out_of_step(socket, err, err_size)) return -1;
  // An entry names the index it answers: another index is an earlier
  // request's answer (one sent twice, its copies paced one a request), and
  // every reply after it would be another's too.
  if (msg->status == 0 && msg->index != uint16_t(index)) {
    fsm_stream_give_up(socket);
    ns_text(err, err_size,
            "Name server reply answers another request (entry %d for %d): the list is refused "
            "and the connection given up",
            int(msg->index), index);
    return -1;
  }
  switch (msg->status) {
    case 0:
      ns_clear(err, err_size);
      return 0;
    case 1:
      ns_clear(err, err_size);
      return 2;
    case 8:
      ns_clear(err, err_size);
      return 1;
    default:
      ns_text(err, err_size, "Unknown status %d", msg->status);
      return -1;
  }
}
