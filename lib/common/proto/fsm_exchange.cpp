// The exchange shared by every FSM administration request; see fsmreq_impl.h.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "common/base/alloc.h"
#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq_impl.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {
std::atomic<int> g_max_rows{0};
std::atomic<int> g_max_restarts{0};
}  // namespace

uint8_t* fsm_buffer_get() {
  auto* b = static_cast<uint8_t*>(XR_ALLOC(FSM_ADMIN_BUFFER));
  // Zeroed so that every request field a caller leaves unset goes out as zero.
  if (b) memset(b, 0, FSM_ADMIN_BUFFER);
  return b;
}

void fsm_buffer_put(uint8_t* buffer) {
  if (buffer) XR_FREE(buffer);
}

int fsm_exchange(int socket, uint8_t* buffer, int request, int length, int timed, int min_body,
                 int* code, int* body_length) {
  FsmAdminHeader(reinterpret_cast<fsm_msg_hdr_t*>(buffer), request, 0);
  if (FsmRequest(socket, buffer, length, FSM_ADMIN_BUFFER, code, timed) != 0) return -1;
  // The frame length keeps only its length bits. A frame shorter than the header, or a body
  // shorter than min_body, fails with W_EINVAL even though FsmRequest succeeded.
  uint32_t total = fsm_get_be32(buffer, FSM_HDR_FRAME) & FSM_MSG_MAX_LENGTH;
  // FsmRequest refused anything longer than the buffer.
  if (total < uint32_t(FSM_MSG_HDR_SIZE) || int(total) - FSM_BODY < min_body) {
    *code = W_EINVAL;
    return -1;
  }
  // Zeroes everything past the reply, so request bytes left in the buffer are never read as reply
  // fields or text.
  memset(buffer + total, 0, FSM_ADMIN_BUFFER - total);
  if (body_length) *body_length = int(total) - FSM_BODY;
  return 0;
}

void fsm_copy_reply_text(char* out, int size, const uint8_t* buffer, int off, int max) {
  if (!out || size <= 0) return;
  // Bounds the read by max and by the bytes left after body+off, then by size - 1, and always
  // terminates: with size 1, out becomes empty.
  int room = FSM_ADMIN_BUFFER - FSM_BODY - off;
  if (max > room) max = room;
  if (max < 0) max = 0;
  const char* src = reinterpret_cast<const char*>(buffer + FSM_BODY + off);
  size_t n = strnlen(src, size_t(max));
  if (n > size_t(size) - 1) n = size_t(size) - 1;
  memcpy(out, src, n);
  out[n] = '\0';
}

void fsm_copy_reply_field(char* out, size_t field, const uint8_t* buffer, int off) {
  // Fills out with zeros and copies at most field bytes, so a text that fills the field keeps no
  // terminator; an offset past the buffer leaves it all zero.
  memset(out, 0, field);
  const size_t at = size_t(FSM_BODY + off);
  if (at >= size_t(FSM_ADMIN_BUFFER)) return;
  const size_t room = size_t(FSM_ADMIN_BUFFER) - at;
  const char* src = reinterpret_cast<const char*>(buffer + at);
  memcpy(out, src, strnlen(src, field < room ? field : room));
}

void fsm_text(char* out, int size, const char* format, ...) {
  if (!out || size <= 0) return;
  va_list args;
  va_start(args, format);
  if (xvsnprintf(out, size_t(size), format, args) < 0) out[0] = '\0';
  va_end(args);
}

void fsm_runtime_text(int code, char* out, int size) {
  if (!out || size <= 0) return;
  // Codes of 10000 and above are looked up as Windows message texts; lower codes, or ones without
  // such a text, go through the errno mapping.
  const char* text = code >= 10000 ? winsim::win_message_text(code) : nullptr;
  char buf[256];
  if (!text) text = strerror_r(winsim::linux_errno_from_crt(code), buf, sizeof buf);
  fsm_text(out, size, "%s", text ? text : "Unknown error");
}

int fsm_list_max_rows() {
  // A stored value of 0 or less means the default bound applies.
  int v = g_max_rows.load(std::memory_order_relaxed);
  return v > 0 ? v : FSM_LIST_MAX_ROWS;
}

int fsm_list_max_restarts() {
  int v = g_max_restarts.load(std::memory_order_relaxed);
  return v > 0 ? v : FSM_LIST_MAX_RESTARTS;
}

#ifdef XRFS_TESTING
void fsm_list_bounds_set_for_tests(int max_rows, int max_restarts) {
  g_max_rows.store(max_rows);
  g_max_restarts.store(max_restarts);
}
#endif
