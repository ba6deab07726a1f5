// Administration requests whose meaning the system does not use (9, 14, 16,
// 19, 21, 23, 26, 28); see fsmreq.h.
#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq_impl.h"
#include "winsim/status.h"

// Sends a and b_arg as two big-endian words and, on a reply whose body holds at least 8 bytes,
// hands back its words swapped: *first from the second word, *second from the first, with the
// reply text after them. Returns fsm_exchange's 0 or -1, with *code set on failure.
int FsmAdmin9(int socket, uint32_t a, uint32_t b_arg, uint32_t* first, uint32_t* second, char* text,
              int text_size, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, a);
  fsm_put_be32(b, FSM_BODY + 4, b_arg);
  int rc = fsm_exchange(socket, b, FSM_ADMIN_Q9, FSM_BODY + 8, 1, 8, code);
  if (rc == 0) {
    if (first) *first = fsm_get_be32(b, FSM_BODY + 4);
    if (second) *second = fsm_get_be32(b, FSM_BODY);
    fsm_copy_reply_text(text, text_size, b, 8, FSM_ADMIN_BUFFER);
  }
  fsm_buffer_put(b);
  return rc;
}

int FsmAdmin14(int socket, uint32_t argument, uint32_t* value, char* text, int text_size,
               int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, argument);
  // The body is two words with only the first set; the second goes out as zero because the buffer
  // comes zeroed. The timed flag is 0 here.
  int rc = fsm_exchange(socket, b, FSM_ADMIN_Q14, FSM_BODY + 8, 0, 8, code);
  if (rc == 0) {
    if (value) *value = fsm_get_be32(b, FSM_BODY);
    *code = int(fsm_get_be32(b, FSM_BODY + 4));
    fsm_copy_reply_text(text, text_size, b, 8, FSM_ADMIN_BUFFER);
  }
  fsm_buffer_put(b);
  return rc;
}

namespace {

// The text requests report 5 for an error reply that carries code 0.
int text_request(int socket, int request, int length, const uint32_t* argument, char* text,
                 int text_size, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  // Without an argument the word stays zero: FsmAdmin16 sends only the header, and FsmAdmin21
  // sends a 16-byte body whose first word is the argument and whose rest is zero.
  if (argument) fsm_put_be32(b, FSM_BODY, *argument);
  int rc = fsm_exchange(socket, b, request, length, 1, 0, code);
  if (rc == 0)
    fsm_copy_reply_text(text, text_size, b, 0, FSM_ADMIN_BUFFER);
  else if (*code == 0)
    *code = W_EIO;
  fsm_buffer_put(b);
  return rc;
}

}  // namespace

int FsmAdmin16(int socket, char* text, int text_size, int* code) {
  return text_request(socket, FSM_ADMIN_Q16, FSM_BODY, nullptr, text, text_size, code);
}

int FsmAdmin21(int socket, uint32_t argument, char* text, int text_size, int* code) {
  return text_request(socket, FSM_ADMIN_Q21, FSM_BODY + 16, &argument, text, text_size, code);
}

int FsmAdmin19(int socket, uint32_t* value, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  // Needs a 4-byte reply body; *value is left untouched on failure or when null.
  int rc = fsm_exchange(socket, b, FSM_ADMIN_Q19, FSM_BODY, 0, 4, code);
  if (rc == 0 && value) *value = fsm_get_be32(b, FSM_BODY);
  fsm_buffer_put(b);
  return rc;
}

int FsmAdmin23(int socket, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return -1;
  int rc = fsm_exchange(socket, b, FSM_ADMIN_Q23, FSM_BODY, 0, 0, code);
  fsm_buffer_put(b);
  return rc;
}

int FsmAdmin26(int socket, uint32_t values[5]) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return -1;
  int code = 0;
  // The reply must carry five words (20 bytes). The exchange's code is dropped, so callers see
  // only rc.
  int rc = fsm_exchange(socket, b, FSM_ADMIN_Q26, FSM_BODY, 1, 20, &code);
  if (rc == 0 && values)
    for (int i = 0; i < 5; ++i) values[i] = fsm_get_be32(b, FSM_BODY + 4 * i);
  fsm_buffer_put(b);
  return rc;
}

int FsmAdmin28(int socket) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return -1;
  int code = 0;
  int rc = fsm_exchange(socket, b, FSM_ADMIN_Q28, FSM_BODY, 0, 0, &code);
  fsm_buffer_put(b);
  return rc;
}
