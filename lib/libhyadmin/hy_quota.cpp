// Quotas on an FSM handle: the enforcement state, one user's or group's
// quota, setting it, and the list of users (and groups).
//
// Byte values are the FSM's block counts times the file system's block size,
// read first with HYAdmin_FSMStat (which takes the slot's mutex by itself);
// the quota request then holds the mutex alone. A block size of 0 is refused
// (-1) rather than divided by, and an answer whose byte values do not fit 64
// bits is refused (W_ERANGE) with the caller's record left as it was, rather
// than wrapped to smaller figures.
//
// The quota-state request is sent here with the transport's time-out
// (admin_fsm_timed_request): the protocol layer's form waits for the reply
// without limit, and a silent FSM would then hold the slot, and every connect
// or disconnect waiting for it, for ever.
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/name_table.h"
#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "winsim/status.h"

namespace {

// Quota operations of the quota request.
enum { kGetUser = 0, kGetGroup = 1, kSetUser = 2, kSetGroup = 3, kNextUser = 4, kNextGroup = 5 };
constexpr int kRecordStatus = 1;   // the reply carries a record
constexpr int kNoRecord = 22;      // the record's error word: no quota record
constexpr int kEndOfList = 2;      // the FSM's error at the end of a list

// Body offset of the request and reply.
constexpr size_t kBody = FSM_MSG_HDR_SIZE;

}  // namespace

int admin_fsm_timed_request(int socket, uint8_t* buffer, int request, int length, int min_body,
                            int* code) {
  FsmAdminHeader(reinterpret_cast<fsm_msg_hdr_t*>(buffer), request, 0);
  if (FsmRequest(socket, buffer, length, FSM_ADMIN_BUFFER, code, 1) != 0) return -1;
  uint32_t total = fsm_get_be32(buffer, FSM_HDR_FRAME) & FSM_MSG_MAX_LENGTH;
  if (total < kBody || total - kBody < uint32_t(min_body)) {
    *code = W_EINVAL;  // too short for the fields the caller reads
    return -1;
  }
  // Nothing of an earlier content is taken for part of this reply.
  memset(buffer + total, 0, FSM_ADMIN_BUFFER - total);
  return 0;
}

namespace {

// Quota-state request (12): operation 0 reads, 1 sets value. 0 with *state,
// or -1 with *code.
int quotas_state_exchange(int socket, uint32_t operation, uint32_t value, uint32_t* state,
                          int* code) {
  auto* b = static_cast<uint8_t*>(XR_ALLOC_AT("fsmpm", FSM_ADMIN_BUFFER));
  if (!b) {
    *code = W_ENOMEM;
    return -1;
  }
  memset(b, 0, FSM_ADMIN_BUFFER);
  fsm_put_be32(b, kBody, operation);
  fsm_put_be32(b, kBody + 4, value);
  int rc = admin_fsm_timed_request(socket, b, FSM_ADMIN_QUOTAS_STATE, int(kBody + 8), 4, code);
  if (rc == 0) *state = fsm_get_be32(b, kBody);
  xr_free(b, "fsmpm", __LINE__);
  return rc;
}

int quotas_state(int handle, uint32_t operation, uint32_t value) {
  AdminSlotGuard guard(handle, TYPE_FSMCON);
  if (!guard) return -1;
  uint32_t state = 0;
  int code = 0;
  uint64_t started = admin_now_us();
  if (quotas_state_exchange(guard.socket(), operation, value, &state, &code) != 0) {
    admin_slot_after_failure(guard.slot(), started);
    return -1;
  }
  return state == 1 ? 1 : 0;
}

// The block size of the FSM, or 0 when it cannot be read.
uint32_t block_size(int handle) {
  FsmStat stat;
  if (HYAdmin_FSMStat(handle, &stat) != 0) return 0;
  return stat.block_size;
}

struct QuotaReply {
  char name[256];
  uint64_t hard = 0, soft = 0, in_use = 0;
  uint32_t time_limit = 0, word = 0;
  int status = 0;  // 1: a record
  int code = 0;    // the request's error, or the record's error word
};

static_assert(NAME_QUOTA_MAX == sizeof(QuotaReply::name) - 1 &&
                  NAME_QUOTA_MAX == sizeof(QuotaInfo::name) - 1,
              "a quota request and record carry every name the calls accept");

// Whether a user or group name fits the quota request whole; a name cut to
// fit would be another user's or group's, read or set in its place. The
// calls refuse a longer one with W_ENAMETOOLONG (the reason traced) before
// anything is sent.
bool quota_name_ok(const char* name) {
  return admin_name_fits(name, NAME_QUOTA_MAX, "User or group name", nullptr, 0);
}

// One quota request under the slot's mutex: 0 after a complete exchange
// (reply->status, reply->code), -1 with reply->code when it failed. name has
// passed quota_name_ok. With for_name, a record must be name's own: a record
// of another user or group answers another request (the stream is out of
// step), so it is refused (W_EINVAL) and the connection given up.
int quota_exchange(int handle, int operation, const char* name, bool for_name,
                   QuotaReply* reply) {
  memset(reply->name, 0, sizeof reply->name);
  if (name) memcpy(reply->name, name, strnlen(name, sizeof reply->name - 1));
  AdminSlotGuard guard(handle, TYPE_FSMCON);
  if (!guard) {
    reply->code = WSAENOTCONN;
    return -1;
  }
  uint64_t started = admin_now_us();
  int rc = FsmQuota(guard.socket(), operation, reply->name, &reply->hard, &reply->soft,
                    &reply->time_limit, &reply->word, &reply->in_use, &reply->status, &reply->code);
  if (rc != 0) {
    admin_slot_after_failure(guard.slot(), started);
    if (reply->code == 0) reply->code = W_EIO;
    return -1;
  }
  if (for_name && reply->status == kRecordStatus && !admin_name_is(reply->name, name ? name : "")) {
    admin_trace("HYAdmin quota: the FSM answered for \"%.*s\" when asked for \"%s\"\n",
                int(sizeof reply->name), reply->name, name ? name : "");
    admin_slot_drop(guard.slot(), W_EINVAL);
    reply->code = W_EINVAL;
    return -1;
  }
  return 0;
}

// The FSM's three block counts in bytes: false when one does not fit 64 bits.
struct QuotaBytes {
  uint64_t in_use, hard, soft;
};
bool quota_bytes(const QuotaReply& r, uint32_t block_size, QuotaBytes* out) {
  return !__builtin_mul_overflow(r.in_use, uint64_t{block_size}, &out->in_use) &&
         !__builtin_mul_overflow(r.hard, uint64_t{block_size}, &out->hard) &&
         !__builtin_mul_overflow(r.soft, uint64_t{block_size}, &out->soft);
}

// The answer's values into the caller's record.
void put_values(const QuotaReply& r, const QuotaBytes& bytes, QuotaInfo* q) {
  q->in_use = bytes.in_use;
  q->hard_limit = bytes.hard;
  q->soft_limit = bytes.soft;
  q->time_limit = r.time_limit;
  q->quota_word = r.word;
}

int get_quota(int handle, int operation, uint32_t kind, const char* name, QuotaInfo* out) {
  if (!out || admin_handle_type(handle) != TYPE_FSMCON) return -1;
  if (!quota_name_ok(name)) return W_ENAMETOOLONG;
  uint32_t bs = block_size(handle);
  if (bs == 0) return -1;
  QuotaReply r;
  if (quota_exchange(handle, operation, name, true, &r) != 0) return r.code;
  if (r.status != kRecordStatus || r.code == kNoRecord) return ADMIN_NOT_FOUND;
  if (r.code != 0) return r.code;
  QuotaBytes bytes;
  if (!quota_bytes(r, bs, &bytes)) return W_ERANGE;
  put_values(r, bytes, out);
  // The record's name is the name asked (checked above); copied from the
  // reply, so a caller that passed out->name as the name keeps it.
  static_assert(sizeof out->name == sizeof r.name, "the record keeps the name whole");
  memcpy(out->name, r.name, sizeof out->name);
  out->kind = kind;
  return 0;
}

int set_quota(int handle, int operation, const char* name, QuotaInfo* q) {
  if (!q || admin_handle_type(handle) != TYPE_FSMCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  if (!quota_name_ok(name)) return W_ENAMETOOLONG;
  uint32_t bs = block_size(handle);
  if (bs == 0) return -1;
  QuotaReply r;
  r.hard = q->hard_limit / bs;
  r.soft = q->soft_limit / bs;
  r.time_limit = q->time_limit;
  r.in_use = 0;
  if (quota_exchange(handle, operation, name, true, &r) != 0) return r.code;
  if (r.status != kRecordStatus || r.code == kNoRecord) return ADMIN_NOT_FOUND;
  if (r.code != 0) return r.code;
  QuotaBytes bytes;
  if (!quota_bytes(r, bs, &bytes)) return W_ERANGE;
  put_values(r, bytes, q);
  return 0;
}

int list_quotas(int handle, int operation, uint32_t kind, QuotaInfo* q) {
  if (!q || admin_handle_type(handle) != TYPE_FSMCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  // The position is the name in the record, which may fill its field without
  // a terminator: longer than the request carries, so refused like the get
  // and set of such a name.
  char position[sizeof q->name + 1];
  memcpy(position, q->name, sizeof q->name);
  position[sizeof q->name] = '\0';
  if (!quota_name_ok(position)) return W_ENAMETOOLONG;
  uint32_t bs = block_size(handle);
  if (bs == 0) return -1;
  QuotaReply r;
  if (quota_exchange(handle, operation, position, false, &r) != 0) {
    // An FSM that ends the list with an error reply says "no more".
    return r.code == kEndOfList ? ADMIN_END_OF_LIST : r.code;
  }
  int error = r.status != kRecordStatus ? kEndOfList : r.code;
  if (error != 0) return error == kEndOfList ? ADMIN_END_OF_LIST : error;
  QuotaBytes bytes;
  if (!quota_bytes(r, bs, &bytes)) return W_ERANGE;
  put_values(r, bytes, q);
  q->kind = kind;
  memset(q->name, 0, sizeof q->name);
  if (r.name[0] == '\0') {
    memcpy(q->name, "????", 4);
    return W_EINVAL;
  }
  memcpy(q->name, r.name, strnlen(r.name, sizeof q->name - 1));
  return 0;
}

}  // namespace

extern "C" int HYAdmin_GetQuotasState(int handle) { return quotas_state(handle, 0, 0); }

extern "C" int HYAdmin_SetQuotasState(int handle, int on) {
  if (admin_handle_type(handle) != TYPE_FSMCON) return -1;
  if (!admin_lib_privileged()) return ADMIN_NOT_PRIVILEGED;
  return quotas_state(handle, 1, on ? 1 : 0);
}

extern "C" int HYAdmin_GetUserQuota(int handle, const char* name, QuotaInfo* out) {
  return get_quota(handle, kGetUser, 1, name, out);
}

extern "C" int HYAdmin_GetGroupQuota(int handle, const char* name, QuotaInfo* out) {
  return get_quota(handle, kGetGroup, 2, name, out);
}

extern "C" int HYAdmin_SetUserQuota(int handle, const char* name, QuotaInfo* in_out) {
  return set_quota(handle, kSetUser, name, in_out);
}

extern "C" int HYAdmin_SetGroupQuota(int handle, const char* name, QuotaInfo* in_out) {
  return set_quota(handle, kSetGroup, name, in_out);
}

extern "C" int HYAdmin_ListUserQuotas(int handle, QuotaInfo* in_out) {
  return list_quotas(handle, kNextUser, 1, in_out);
}

int admin_list_group_quotas(int handle, QuotaInfo* in_out) {
  return list_quotas(handle, kNextGroup, 2, in_out);
}
