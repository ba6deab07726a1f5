// Quotas, their enforcement state and the byte-range-lock state; see fsmreq.h.
#include <cstring>

#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq_impl.h"
#include "winsim/status.h"

namespace {

constexpr int QUOTA_REQUEST_LENGTH = 304;
constexpr int QUOTA_NAME = 24;       // request body offset of the name
constexpr int QUOTA_NAME_MAX = 256;  // bytes up to the end of the request
constexpr int QUOTA_RECORD = 40;     // reply fields before the name
constexpr int QUOTA_REPLY_NAME = 40;
constexpr uint32_t QUOTA_STATUS_RECORD = 1;

}  // namespace

int FsmQuotasState(int socket, int operation, uint32_t value, uint32_t* state, char* text,
                   int text_size, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(operation));
  fsm_put_be32(b, FSM_BODY + 4, value);
  // The FSM may take its time over a change of the quota state: no limit.
  int rc = fsm_exchange(socket, b, FSM_ADMIN_QUOTAS_STATE, FSM_BODY + 8, 0, 4, code);
  if (rc == 0) {
    if (state) *state = fsm_get_be32(b, FSM_BODY);
    fsm_copy_reply_text(text, text_size, b, 8, FSM_ADMIN_BUFFER);
  }
  fsm_buffer_put(b);
  return rc;
}

int FsmQuota(int socket, int operation, char name[256], uint64_t* hard, uint64_t* soft,
             uint32_t* time_limit, uint32_t* word, uint64_t* in_use, int* status, int* code) {
  // A name is carried whole or not at all: one that does not end within its
  // field would go out cut, as another user's or group's.
  if (name && strnlen(name, QUOTA_NAME_MAX) >= size_t(QUOTA_NAME_MAX))
    return *code = W_ENAMETOOLONG, -1;
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(operation));
  if (operation == 2 || operation == 3) {
    fsm_put_be32(b, FSM_BODY + 4, time_limit ? *time_limit : 0);
    fsm_put_be64(b, FSM_BODY + 8, hard ? *hard : 0);
    fsm_put_be64(b, FSM_BODY + 16, soft ? *soft : 0);
  }
  // The name field runs to the end of the request; the name sent ends within
  // it.
  if (name) memcpy(b + FSM_BODY + QUOTA_NAME, name, strlen(name));
  int body = 0;
  int rc = fsm_exchange(socket, b, FSM_ADMIN_QUOTA, QUOTA_REQUEST_LENGTH, 1, 4, code, &body);
  if (rc != 0) {
    fsm_buffer_put(b);
    return -1;
  }
  const uint8_t* p = b + FSM_BODY;
  uint32_t reply_status = fsm_get_be32(p, 0);
  if (reply_status == QUOTA_STATUS_RECORD && body < QUOTA_RECORD) {
    fsm_buffer_put(b);
    *code = W_EINVAL;
    return -1;
  }
  // The record's name replaces the caller's; one that fills its field
  // without a terminator cannot be handed back whole, and a cut one would be
  // another user's or group's (a walk would go on from it).
  if (reply_status == QUOTA_STATUS_RECORD && name &&
      strnlen(reinterpret_cast<const char*>(p + QUOTA_REPLY_NAME), QUOTA_NAME_MAX) >=
          size_t(QUOTA_NAME_MAX)) {
    fsm_buffer_put(b);
    *code = W_ENAMETOOLONG;
    return -1;
  }
  if (status) *status = int(reply_status);
  if (reply_status == QUOTA_STATUS_RECORD) {
    if (hard) *hard = fsm_get_be64(p, 8);
    if (soft) *soft = fsm_get_be64(p, 16);
    if (time_limit) *time_limit = fsm_get_be32(p, 4);
    if (word) *word = fsm_get_be32(p, 36);
    if (in_use) *in_use = fsm_get_be64(p, 24);
    *code = int(fsm_get_be32(p, 32));
    if (name) fsm_copy_reply_text(name, QUOTA_NAME_MAX, b, QUOTA_REPLY_NAME, QUOTA_NAME_MAX);
  }
  fsm_buffer_put(b);
  return 0;
}

int FsmBrlsState(int socket, int operation, uint32_t value, uint32_t* state, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(operation));
  fsm_put_be32(b, FSM_BODY + 4, value);
  int rc = fsm_exchange(socket, b, FSM_ADMIN_BRLS, FSM_BODY + 8, 1, 4, code);
  if (rc == 0 && state) *state = fsm_get_be32(b, FSM_BODY);
  fsm_buffer_put(b);
  return rc;
}
