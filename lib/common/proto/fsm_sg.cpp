// Stripe-group status, affinity keys and up/down; see fsmreq.h.
#include <arpa/inet.h>

#include <cstring>

#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq_impl.h"
#include "winsim/status.h"

namespace {

// Body offset of the name in each form; the fixed fields end there.
constexpr int SG_NAME_V2 = 88;
// The older form has no third_blocks field, so every fixed field from body offset 16 on sits 8
// bytes earlier and the name starts at 80 rather than 88.
constexpr int SG_NAME_V1 = 80;
// The key array starts at body offset 8. The 32-bit count is at offset 0, and the four bytes after
// it are not read.
constexpr int KEYS_AT = 8;

}  // namespace

// Picks the request form from the FSM_STAT_SG_STAT_V2 flag of an earlier FsmGetStat result. A null
// stat selects the older form. Every reply field is decoded at the offsets of the chosen form, and
// the name is copied from where that form's fixed fields end.
int FsmSgStat(int socket, int index, fsm_sg_stat_t* out, const fsm_stat_t* stat, int* code) {
  bool newer = stat && (stat->flags & FSM_STAT_SG_STAT_V2);
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(index));
  int rc = fsm_exchange(socket, b, newer ? FSM_ADMIN_SG_STAT : FSM_ADMIN_SG_STAT_V1, FSM_BODY + 8,
                        1, newer ? SG_NAME_V2 : SG_NAME_V1, code);
  if (rc == 0) {
    const uint8_t* p = b + FSM_BODY;
    out->status = fsm_get_be32(p, 0);
    out->word4 = fsm_get_be32(p, 4);
    out->total_blocks = fsm_get_be64(p, 8);
    if (newer) {
      out->third_blocks = fsm_get_be64(p, 16);
      out->free_blocks = fsm_get_be64(p, 24);
      out->affinity_set = fsm_get_be64(p, 32);
      out->value40 = fsm_get_be64(p, 40);
      out->value48 = fsm_get_be64(p, 48);
      out->stripe_depth = fsm_get_be32(p, 56);
      out->flags = fsm_get_be32(p, 64);
      out->method = fsm_get_be16(p, 68);
      out->stripe_breadth = fsm_get_be32(p, 72);
      out->key_count = fsm_get_be32(p, 76);
      out->word80 = fsm_get_be32(p, 80);
    } else {
      out->third_blocks = 0;
      out->free_blocks = fsm_get_be64(p, 16);
      out->affinity_set = fsm_get_be64(p, 24);
      out->value40 = fsm_get_be64(p, 32);
      out->value48 = fsm_get_be64(p, 40);
      out->stripe_depth = fsm_get_be32(p, 48);
      out->flags = fsm_get_be32(p, 56);
      out->method = fsm_get_be16(p, 60);
      out->stripe_breadth = fsm_get_be32(p, 64);
      out->key_count = fsm_get_be32(p, 68);
      out->word80 = fsm_get_be32(p, 72);
    }
    // Not taken from the reply: one_net is set locally to 1 in network byte order, and zero is
    // cleared.
    out->one_net = htonl(1);
    out->zero = 0;
    fsm_copy_reply_field(out->name, sizeof out->name, b, newer ? SG_NAME_V2 : SG_NAME_V1);
  }
  fsm_buffer_put(b);
  return rc;
}

// Returns the number of 8-byte keys copied, which is the smaller of the claimed count and
// max_keys. With a null keys or max_keys <= 0 it still checks the reply and then returns 0.
int FsmSgAffinities(int socket, int index, uint8_t (*keys)[8], int max_keys, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(index));
  int body = 0;
  int rc = fsm_exchange(socket, b, FSM_ADMIN_SG_AFFINITIES, FSM_BODY + 8, 1, 4, code, &body);
  if (rc != 0) {
    fsm_buffer_put(b);
    return -1;
  }
  // The check divides instead of multiplying, so a huge count cannot overflow. Example: a 40-byte
  // body holds (40 - 8) / 8 = 4 keys, so a count of 5 is rejected with W_EINVAL.
  uint32_t count = fsm_get_be32(b, FSM_BODY);
  // The keys the reply claims must be in it.
  if (count > 0 && (body < KEYS_AT || count > uint32_t(body - KEYS_AT) / 8)) {
    fsm_buffer_put(b);
    *code = W_EINVAL;
    return -1;
  }
  int copied = 0;
  if (keys && max_keys > 0) {
    // Keys beyond max_keys are dropped without notice. Example: count 10 with max_keys 4 copies 4
    // keys and returns 4.
    copied = count < uint32_t(max_keys) ? int(count) : max_keys;
    memcpy(keys, b + FSM_BODY + KEYS_AT, size_t(copied) * 8);
  }
  fsm_buffer_put(b);
  return copied;
}

// Sends a 16-byte body: index, state, flags, then the 16-bit method followed by two zero bytes
// that pad it to 16. It returns fsm_exchange's result.
int FsmSgUpDown(int socket, int index, uint32_t state, uint32_t flags, uint16_t method, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(index));
  fsm_put_be32(b, FSM_BODY + 4, state);
  fsm_put_be32(b, FSM_BODY + 8, flags);
  fsm_put_be16(b, FSM_BODY + 12, method);
  fsm_put_be16(b, FSM_BODY + 14, 0);
  int rc = fsm_exchange(socket, b, FSM_ADMIN_SG_UPDOWN, FSM_BODY + 16, 1, 0, code);
  fsm_buffer_put(b);
  return rc;
}
