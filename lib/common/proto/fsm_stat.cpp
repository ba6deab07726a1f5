// FSM status, FSM disks and stripe-group quality of service; see fsmreq.h.
#include <cstring>

#include "common/proto/fsmcomm.h"
#include "common/proto/fsmreq_impl.h"
#include "winsim/status.h"

namespace {

// Reply body sizes of the fixed records.
constexpr int STAT_BODY = 72;
// The QoS reply holds eleven 32-bit words, at offsets 0 through 40.
constexpr int QOS_BODY = 44;
// The numbers take offsets 0 to 31. The texts then start at 32, 288 and 544, 256 bytes apart.
constexpr int DISK_NUMBERS = 32;  // the texts that follow may be cut short

}  // namespace

// The request is the header alone. The flags decoded here are the ones FsmSgStat tests to choose
// between its two request forms.
int FsmGetStat(int socket, fsm_stat_t* out, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  int rc = fsm_exchange(socket, b, FSM_ADMIN_STAT, FSM_BODY, 1, STAT_BODY, code);
  if (rc == 0) {
    const uint8_t* p = b + FSM_BODY;
    out->flags = fsm_get_be16(p, 0);
    out->clients = fsm_get_be16(p, 2);
    out->sg_count = fsm_get_be16(p, 4);
    out->disk_count = fsm_get_be16(p, 6);
    out->block_size = fsm_get_be32(p, 8);
    out->half12 = fsm_get_be16(p, 12);
    out->half14 = fsm_get_be16(p, 14);
    out->half16 = fsm_get_be16(p, 16);
    out->half18 = fsm_get_be16(p, 18);
    out->msg_buffer = fsm_get_be32(p, 20);
    // value24 and value40 are not taken.
    out->value32 = fsm_get_be64(p, 32);
    out->value48 = fsm_get_be64(p, 48);
    out->total_blocks = fsm_get_be64(p, 56);
    out->free_blocks = fsm_get_be64(p, 64);
  }
  fsm_buffer_put(b);
  return rc;
}

// Only the 32 bytes of numbers are required. Each text is copied from its fixed offset, and the
// copy is limited by the size of its destination field.
int FsmGetDisk(int socket, int index, fsm_disk_t* out, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(index));
  int rc = fsm_exchange(socket, b, FSM_ADMIN_DISK, FSM_BODY + 8, 1, DISK_NUMBERS, code);
  if (rc == 0) {
    const uint8_t* p = b + FSM_BODY;
    out->value0 = fsm_get_be64(p, 0);
    out->value8 = fsm_get_be64(p, 8);
    out->word16 = fsm_get_be32(p, 16);
    out->word20 = fsm_get_be32(p, 20);
    out->word24 = fsm_get_be32(p, 24);
    out->word28 = fsm_get_be32(p, 28);
    fsm_copy_reply_field(out->text32, sizeof out->text32, b, 32);
    fsm_copy_reply_field(out->text288, sizeof out->text288, b, 288);
    fsm_copy_reply_field(out->text544, sizeof out->text544, b, 544);
  }
  fsm_buffer_put(b);
  return rc;
}

// The request carries the stripe-group index followed by two fixed words. The reply's eleven words
// are decoded at fixed offsets, except for offset 12, which is skipped.
int FsmQosStat(int socket, int index, fsm_qos_t* out, int* code) {
  uint8_t* b = fsm_buffer_get();
  if (!b) return *code = W_ENOMEM, -1;
  fsm_put_be32(b, FSM_BODY, uint32_t(index));
  fsm_put_be32(b, FSM_BODY + 4, 2);
  fsm_put_be32(b, FSM_BODY + 8, 1);
  int rc = fsm_exchange(socket, b, FSM_ADMIN_QOS, FSM_BODY + 16, 1, QOS_BODY, code);
  if (rc == 0) {
    const uint8_t* p = b + FSM_BODY;
    out->rt_limit_ios = fsm_get_be32(p, 0);
    out->rt_committed_ios = fsm_get_be32(p, 4);
    out->nrt_reserve_ios = fsm_get_be32(p, 8);
    // P+12 is not taken.
    out->nrt_hint_ios = fsm_get_be32(p, 16);
    out->nrt_clients = fsm_get_be32(p, 20);
    out->rt_limit_mbs = fsm_get_be32(p, 24);
    out->word28 = fsm_get_be32(p, 28);
    out->word32 = fsm_get_be32(p, 32);
    out->word36 = fsm_get_be32(p, 36);
    out->word40 = fsm_get_be32(p, 40);
  }
  fsm_buffer_put(b);
  return rc;
}
