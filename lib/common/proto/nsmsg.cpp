// The name-server record's codec, payload decoders and the exchange shared by
// every request; see nsreq.h.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/base/alloc.h"
#include "common/proto/fsmcomm.h"
#include "common/base/log.h"
#include "common/proto/nsreq.h"
#include "common/proto/nsreq_impl.h"
#include "common/sysutil/sysutil.h"
#include "winsim/errors.h"
#include "winsim/status.h"

void pm_msg_encode(const pm_msg_t* msg, uint8_t wire[PM_MSG_SIZE]) {
  memcpy(wire, &msg->hdr, FSM_MSG_HDR_SIZE);
  fsm_put_be16(wire, PM_OFF_COMMAND, msg->command);
  fsm_put_be16(wire, PM_OFF_PORT, msg->port);
  fsm_put_be16(wire, PM_OFF_STATUS, msg->status);
  fsm_put_be16(wire, PM_OFF_INDEX, msg->index);
  fsm_put_be32(wire, PM_OFF_WORD32, msg->word32);
  fsm_put_be32(wire, PM_OFF_WORD36, msg->word36);
  memcpy(wire + PM_OFF_NAME, msg->name, PM_NAME_SIZE);
  memcpy(wire + PM_OFF_ADDRESS, msg->address.bytes, 16);
  memcpy(wire + PM_OFF_PAYLOAD, msg->payload, PM_PAYLOAD_SIZE);
}

void pm_msg_decode(const uint8_t wire[PM_MSG_SIZE], pm_msg_t* msg) {
  memcpy(&msg->hdr, wire, FSM_MSG_HDR_SIZE);
  msg->command = fsm_get_be16(wire, PM_OFF_COMMAND);
  msg->port = fsm_get_be16(wire, PM_OFF_PORT);
  msg->status = fsm_get_be16(wire, PM_OFF_STATUS);
  msg->index = fsm_get_be16(wire, PM_OFF_INDEX);
  msg->word32 = fsm_get_be32(wire, PM_OFF_WORD32);
  msg->word36 = fsm_get_be32(wire, PM_OFF_WORD36);
  // A name that fills its field is carried whole: cut to 255 bytes it would
  // be another file system's name.
  memcpy(msg->name, wire + PM_OFF_NAME, PM_NAME_SIZE);
  memcpy(msg->address.bytes, wire + PM_OFF_ADDRESS, 16);
  memcpy(msg->payload, wire + PM_OFF_PAYLOAD, PM_PAYLOAD_SIZE);
}

namespace {

// Payload offsets are given as record offsets; p is the payload.
constexpr size_t P(size_t record_offset) { return record_offset - PM_OFF_PAYLOAD; }

uint16_t get_le16(const uint8_t* b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }

}  // namespace

void pm_local_entry_decode(const pm_msg_t* msg, ns_local_entry_t* out) {
  const uint8_t* p = msg->payload;
  *out = ns_local_entry_t{};
  out->state = fsm_get_be16(p, P(312));
  out->state2 = fsm_get_be16(p, P(314));
  out->word316 = fsm_get_be32(p, P(316));
  out->flags = fsm_get_be16(p, P(320));
  out->flags_raw = get_le16(p, P(322));
  out->word324 = fsm_get_be32(p, P(324));
  out->word328 = fsm_get_be32(p, P(328));
  out->word332 = fsm_get_be32(p, P(332));
  out->word336 = fsm_get_be32(p, P(336));
  out->word340 = fsm_get_be16(p, P(340));
  out->word344 = fsm_get_be32(p, P(344));
}

void pm_proxy_conn_decode(const pm_msg_t* msg, ns_proxy_conn_t* out) {
  const uint8_t* p = msg->payload;
  *out = ns_proxy_conn_t{};
  memcpy(out->words, p + P(312), 16);
  memcpy(out->address.bytes, p + P(328), 16);
  out->word344 = fsm_get_be16(p, P(344));
  out->word348 = fsm_get_be32(p, P(348));
  out->value360 = fsm_get_be64(p, P(360));
  out->value368 = fsm_get_be64(p, P(368));
  memcpy(out->name, p + P(376), PM_NAME_SIZE);
  out->name[PM_NAME_SIZE] = '\0';
}

int ns_request(int socket, pm_msg_t* msg, int* code) {
  uint8_t wire[PM_MSG_SIZE];
  memset(&msg->hdr, 0, sizeof msg->hdr);
  pm_msg_encode(msg, wire);
  int rc = FsmRequest(socket, wire, PM_MSG_SIZE, PM_MSG_SIZE, code, 1);
  if (rc == 0) {
    // A reply shorter than the record would leave the request's own bytes to
    // be read as the reply (status 0, the fields as sent): a protocol error.
    uint32_t total = fsm_get_be32(wire, FSM_HDR_FRAME) & FSM_MSG_MAX_LENGTH;
    if (total < uint32_t(PM_MSG_SIZE)) {
      *code = W_EINVAL;
      return NS_REPLY_FAILED;
    }
    pm_msg_decode(wire, msg);
    return NS_REPLY_OK;
  }
  // An error reply is complete when FsmRequest hands back its error code; a
  // transport failure never carries code 1. The request stays in msg, so the
  // retry with an older command asks for the same thing whatever the refusal
  // carried in its fields.
  if (*code == FSM_MSG_UNSUPPORTED && wire[FSM_HDR_ERROR_FLAG] == FSM_MSG_ERROR_FLAG)
    return NS_REPLY_UNSUPPORTED;
  // An error reply carrying code 0 is still a failure.
  if (*code == 0) *code = W_EINVAL;
  return NS_REPLY_FAILED;
}

int ns_request_text(int socket, pm_msg_t* msg, char* err, int err_size) {
  int code = 0;
  int r = ns_request(socket, msg, &code);
  if (r == NS_REPLY_UNSUPPORTED) {
    ns_text(err, err_size, "unsupported message");
    return -1;
  }
  if (r == NS_REPLY_FAILED) {
    win32_error_text(code, err, err_size);
    return -1;
  }
  return 0;
}

void ns_text(char* err, int err_size, const char* format, ...) {
  if (!err || err_size <= 0) return;
  va_list args;
  va_start(args, format);
  xvsnprintf(err, size_t(err_size), format, args);
  va_end(args);
}

void ns_clear(char* err, int err_size) {
  if (err && err_size > 0) err[0] = '\0';
}

void ns_copy_text(char* out, int size, const char* text) {
  if (size > 0) xstrcopy(out, size_t(size), text);
}

void ns_runtime_text(int code, char* err, int err_size) {
  if (!err || err_size <= 0) return;
  // Error numbers of the runtime have its text; the transport's Windows
  // Sockets numbers (10060 and the like) have their message text.
  const char* text = code >= 10000 ? winsim::win_message_text(code) : nullptr;
  char buf[256];
  if (!text) text = strerror_r(winsim::linux_errno_from_crt(code), buf, sizeof buf);
  ns_copy_text(err, err_size, text ? text : "Unknown error");
}

void ns_fail_code(int code, char* err, int err_size) {
  errno = code;
  SetLastError(static_cast<DWORD>(errno_to_win32(code)));
  ns_runtime_text(code, err, err_size);
}
