// Debug flags and the I/O test; see fsmreq.h.
#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq_impl.h"
#include "winsim/status.h"

int FsmDebug(int socket, int operation, uint32_t value, uint32_t* flags, char* text, int text_size,
             int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(operation));
  fsm_put_be32(b, FSM_BODY + 4, value);
  // Sends the operation and value; the reply's first word is the FSM's current mask, and any text
  // follows at body offset 8.
  int rc = fsm_exchange(socket, b, FSM_ADMIN_DEBUG, FSM_BODY + 8, 1, 4, code);
  if (rc == 0) {
    uint32_t mask = fsm_get_be32(b, FSM_BODY);
    if (flags) *flags = mask;
    // For operation 1 the reported mask must equal value. *flags still gets the mask the FSM
    // reports, and no text is copied then.
    if (operation == 1 && mask != value) {
      // The FSM did not take the new mask.
      *code = W_ENOSYS;
      rc = -1;
    } else {
      fsm_copy_reply_text(text, text_size, b, 8, FSM_ADMIN_BUFFER);
    }
  }
  fsm_buffer_put(b);
  return rc;
}

int StartIoTest(int socket, uint32_t capabilities, uint32_t ordinal, int count, char* err,
                int err_size) {
  if (!(capabilities & FSM_CAP_IO_TEST)) {
    fsm_text(err, err_size, "FSM does not support I/O testing");
    return -1;
  }
  uint8_t* b = fsm_buffer_get();
  if (!b) {
    fsm_text(err, err_size, "StartIoTest failed - out of memory");
    return -1;
  }
  // Clamps the count to 2..10: 0 or -3 become 2, and 15 becomes 10.
  if (count <= 0) count = 2;
  if (count > 10) count = 10;
  fsm_put_be32(b, FSM_BODY, ordinal);
  fsm_put_be32(b, FSM_BODY + 4, uint32_t(count));
  int code = 0;
  int rc = fsm_exchange(socket, b, FSM_ADMIN_IO_TEST, FSM_BODY + 16, 1, 0, &code);
  // The buffer is returned before the error text is built, since that text needs only code.
  fsm_buffer_put(b);
  if (rc != 0) {
    char text[256];
    fsm_runtime_text(code, text, sizeof text);
    fsm_text(err, err_size, "StartIoTest failed - %s", text);
    return -1;
  }
  return 0;
}
