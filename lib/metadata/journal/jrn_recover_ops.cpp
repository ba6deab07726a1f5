// Recovery's transactions and operations: the list of transactions found in
// the log, their operations, and the writes that replay them through the
// block cache.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/jrn_recover_int.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/status.h"

using md::get_be32;
using md::get_be64;

jrnrec_trans_t* jr_trans_head = nullptr;
jrnrec_trans_t* jr_trans_tail = nullptr;
int (*jrnrec_write_dr_hook)(const jrnrec_op_t* op, jrnrec_trans_t* trans) = nullptr;
void (*jrnrec_dr_view_free_hook)(void* view) = nullptr;
void (*jrnrec_replay_sync_hook)() = nullptr;
void (*jrnrec_replay_done_hook)(uint64_t next_lsn) = nullptr;

// ---- Operation store ----

// Transactions, operations and the payloads that are not left in the log
// are carved from large chunks instead of an allocation each: a full
// journal holds tens of thousands of them, and the allocator's per-call cost
// dominated the walk. They live until the list is empty (the replay frees it
// from the head to the end), so the chunks are released together then.
struct op_chunk_t {
  op_chunk_t* next;
  size_t used;
  size_t size;
};
constexpr size_t OP_CHUNK_BYTES = size_t{1} << 20;
constexpr size_t OP_CHUNK_HDR = (sizeof(op_chunk_t) + 7) & ~size_t{7};
static op_chunk_t* op_chunks = nullptr;

// len bytes, 8-aligned, from the current chunk or a new one; null when no
// memory is left.
static void* op_store_take(size_t len) {
  len = (len + 7) & ~size_t{7};
  op_chunk_t* c = op_chunks;
  if (!c || c->size - c->used < len) {
    size_t size = len > OP_CHUNK_BYTES ? len : OP_CHUNK_BYTES;
    c = static_cast<op_chunk_t*>(XR_ALLOC(OP_CHUNK_HDR + size));
    if (!c) return nullptr;
    jr_prefault(c, OP_CHUNK_HDR + size);  // one call, not a fault per page
    c->next = op_chunks;
    c->used = 0;
    c->size = size;
    op_chunks = c;
  }
  void* p = reinterpret_cast<uint8_t*>(c) + OP_CHUNK_HDR + c->used;
  c->used += len;
  return p;
}

// Scratch memory for the payloads of the transaction being replayed.
static uint8_t* op_scratch = nullptr;
static size_t op_scratch_size = 0;

static bool in_log(const jrnrec_op_t* op) {
  return op->jro_in_log && op->jro_len && !op->jro_data;
}

// The payloads of the transaction being replayed are in the window or the
// scratch memory already (jro_data set) and stay there; the others are read
// past the window so that the window under the replayed ones stays put.
int jrnrec_payloads_pin() {
  for (jrnrec_trans_t* t = jr_trans_head; t; t = t->jrt_next)
    for (jrnrec_op_t* op = t->jrt_ops_head; op; op = op->jro_next) {
      if (!in_log(op)) continue;
      auto* data = static_cast<uint8_t*>(op_store_take(op->jro_len));
      if (!data) {
        jr_msg(MSG_ERROR, "jrnrec_add_op: Cannot allocate memory for operation payload- (%s)\n",
               winsim::crt_strerror(W_ENOMEM));
        return W_ENOMEM;
      }
      if (int rc = jr_log_copy(op->jro_logbyte, data, op->jro_len, false); rc != 0) return rc;
      op->jro_data = data;
      op->jro_in_log = 0;
    }
  return 0;
}

// Reads the payloads of trans that are still in the log into the scratch
// memory. 0, or an errno.
static int payloads_load(jrnrec_trans_t* trans) {
  size_t need = 0;
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const jrnrec_op_t* op = trans->jrt_ops_head; op; op = op->jro_next)
    if (in_log(op)) {
      need += (size_t{op->jro_len} + 7) & ~size_t{7};
      lo = std::min(lo, op->jro_logbyte);
      hi = std::max(hi, op->jro_logbyte + op->jro_len);
    }
  if (need == 0) return 0;
  // Usually every payload lies in one stretch of the window: used in place.
  const uint8_t* view = nullptr;
  if (int rc = jr_log_view(lo, hi - lo, &view); rc != 0) return rc;
  if (view) {
    for (jrnrec_op_t* op = trans->jrt_ops_head; op; op = op->jro_next)
      if (in_log(op)) op->jro_data = const_cast<uint8_t*>(view + (op->jro_logbyte - lo));
    return 0;
  }
  if (need > op_scratch_size) {
    if (op_scratch) XR_FREE(op_scratch);
    op_scratch_size = 0;
    op_scratch = static_cast<uint8_t*>(XR_ALLOC(need));
    if (!op_scratch) {
      jr_msg(MSG_ERROR, "jrnrec_add_op: Cannot allocate memory for operation payload- (%s)\n",
             winsim::crt_strerror(W_ENOMEM));
      return W_ENOMEM;
    }
    op_scratch_size = need;
  }
  size_t at = 0;
  for (jrnrec_op_t* op = trans->jrt_ops_head; op; op = op->jro_next) {
    if (!in_log(op)) continue;
    if (int rc = jr_log_copy(op->jro_logbyte, op_scratch + at, op->jro_len, true); rc != 0) {
      jr_msg(MSG_ERROR, "jrnrec_trans_exec: TID[%" PRId64 "] cannot read its payload from the log\n",
             static_cast<int64_t>(op->jro_tid));
      return rc;
    }
    op->jro_data = op_scratch + at;
    at += (size_t{op->jro_len} + 7) & ~size_t{7};
  }
  return 0;
}

void jr_payloads_prefetch(const jrnrec_trans_t* trans) {
  if (!trans->jrt_committed) return;
  for (const jrnrec_op_t* op = trans->jrt_ops_head; op; op = op->jro_next) {
    const uint8_t* p = op->jro_data;
    if (!p && in_log(op)) p = jr_image_at(op->jro_logbyte, op->jro_len);
    if (!p) continue;
    // Of a payload not copied, only a BUF operation's first patch header is read.
    const uint32_t used = op->jro_overwritten ? (op->jro_type == JOURNAL_OP_BUF ? 1 : 0) : op->jro_len;
    for (uint32_t off = 0; off < used; off += 64) __builtin_prefetch(p + off);
  }
}

// Drops the scratch copies again: the payloads are back in the log only.
static void payloads_unload(jrnrec_trans_t* trans) {
  for (jrnrec_op_t* op = trans->jrt_ops_head; op; op = op->jro_next)
    if (op->jro_in_log) op->jro_data = nullptr;
}

static void op_store_release() {
  if (op_scratch) XR_FREE(op_scratch);
  op_scratch = nullptr;
  op_scratch_size = 0;
  while (op_chunks) {
    op_chunk_t* next = op_chunks->next;
    XR_FREE(op_chunks);
    op_chunks = next;
  }
}

// ---- Transactions ----

int jrnrec_trans(const uint8_t* record, uint64_t lsn, int first) {
  journal_trans_header_t th;
  journal_trans_header_decode(record, JOURNAL_TRANS_HEADER_SIZE, 0, &th);
  jr_trace("jrnrec_trans bthp/0x%lx tid[%" PRId64 "]\n", reinterpret_cast<unsigned long>(record),
           static_cast<int64_t>(th.jth_tid));
  if (th.jth_flags == JTH_FLAG_COMMIT) return jrnrec_committed_trans(th.jth_tid, first);
  if (th.jth_flags == JTH_FLAG_START) return jrnrec_new_trans(th.jth_tid, lsn, th.jth_num_ops);
  return 0;
}

int jrnrec_new_trans(uint64_t tid, uint64_t lsn, uint32_t numops) {
  jr_trace("jrnrec_new_trans: START f_tid/%" PRId64 " f_numops/0x%x\n", static_cast<int64_t>(tid),
           numops);
  auto* t = static_cast<jrnrec_trans_t*>(op_store_take(sizeof(jrnrec_trans_t)));
  if (!t) {
    jr_msg(MSG_ERROR, "jrnrec_new_trans: Cannot allocate memory for trans_header buffer - %s\n",
           winsim::crt_strerror(W_ENOMEM));
    return W_ENOMEM;
  }
  std::memset(t, 0, sizeof *t);
  t->jrt_lsn = lsn;
  t->jrt_tid = tid;
  t->jrt_numops = static_cast<int>(numops);
  if (jr_trans_head) {
    XR_ASSERT(jr_trans_tail);
    t->jrt_prev = jr_trans_tail;
    jr_trans_tail->jrt_next = t;
    jr_trans_tail = t;
  } else {
    jr_trans_head = jr_trans_tail = t;
  }
  return 0;
}

jrnrec_trans_t* jrnrec_find_trans(uint64_t tid) {
  for (jrnrec_trans_t* t = jr_trans_tail; t; t = t->jrt_prev)
    if (t->jrt_tid == tid) return t;
  return nullptr;
}

int jrnrec_committed_trans(uint64_t tid, int first) {
  jr_trace("jrnrec_committed_trans f_tid[%" PRId64 "]\n", static_cast<int64_t>(tid));
  jrnrec_trans_t* t = jrnrec_find_trans(tid);
  if (!t) {
    // A transaction that started before the tail is expected in the first buffer.
    if (!first)
      jr_msg(MSG_ERROR, "jrnrec_committed_trans: Cannot find my TID! (%" PRId64 ")\n",
             static_cast<int64_t>(tid));
    return 0;
  }
  if (t->jrt_opcount == t->jrt_numops) {
    t->jrt_committed = 1;
  } else {
    jr_msg(MSG_ERROR, "jrnrec_committed_trans: TID[%" PRId64 "] Ops discrepancy! expected/%d received/%d\n",
           static_cast<int64_t>(tid), t->jrt_numops, t->jrt_opcount);
  }
  return 0;
}

// Whether the operation writes every byte of its block in one piece: an
// INODE or SB image of a whole block, or a BUF operation whose first patch
// is the whole block (its payload follows the record).
static bool writes_whole_block(const journal_op_header_t& oh, const uint8_t* payload) {
  const uint32_t bs = static_cast<uint32_t>(FsBlockSize);
  if (FsBlockSize <= 0 || oh.jop_offset != 0) return false;
  switch (oh.jop_type) {
    case JOURNAL_OP_INODE:
    case JOURNAL_OP_SB: return oh.jop_len == bs;
    case JOURNAL_OP_BUF:
      return oh.jop_len >= JOURNAL_BUF_PATCH_HDR && oh.jop_len - JOURNAL_BUF_PATCH_HDR >= bs &&
             get_be32(payload, 0) == 0 && get_be32(payload, 4) == bs;
    default: return false;
  }
}

int jrnrec_add_op(const uint8_t* record, int first) {
  journal_op_header_t oh;
  journal_op_header_decode(record, JOURNAL_OP_HEADER_SIZE, 0, &oh);
  jr_trace("jrnrec_add_op jtop/0x%lx tid[%" PRId64 "]\n", reinterpret_cast<unsigned long>(record),
           static_cast<int64_t>(oh.jop_tid));
  jrnrec_trans_t* t = jrnrec_find_trans(oh.jop_tid);
  if (!t) {
    if (!first)
      jr_msg(MSG_ERROR, "jrnrec_add_op: Cannot find my TID! (%" PRId64 ")\n",
             static_cast<int64_t>(oh.jop_tid));
    return 0;
  }
  if (t->jrt_committed) {
    jr_msg(MSG_ERROR, "jrnrec_add_op: TID[%" PRId64 "] has an op past the commit! \n",
           static_cast<int64_t>(oh.jop_tid));
    return 0;
  }
  if (t->jrt_opcount == t->jrt_numops) {
    jr_msg(MSG_ERROR, "jrnrec_add_op: TID[%" PRId64 "] too many Ops! numops/%d\n",
           static_cast<int64_t>(oh.jop_tid), t->jrt_numops);
    return 0;
  }
  auto* op = static_cast<jrnrec_op_t*>(op_store_take(sizeof(jrnrec_op_t)));
  if (!op) {
    jr_msg(MSG_ERROR, "jrnrec_add_op: Cannot allocate memory for operation header - (%s)\n",
           winsim::crt_strerror(W_ENOMEM));
    return W_ENOMEM;
  }
  new (op) jrnrec_op_t{};
  op->jro_tid = oh.jop_tid;
  op->jro_type = oh.jop_type;
  op->jro_sg = oh.jop_sg;
  op->jro_physblk = oh.jop_physblk;
  op->jro_offset = oh.jop_offset;
  op->jro_len = oh.jop_len;
  op->jro_whole = writes_whole_block(oh, record + JOURNAL_OP_HEADER_SIZE) ? 1 : 0;
  if (oh.jop_len) {
    // A payload inside the buffer being walked stays in the log.
    op->jro_in_log =
        jr_walk_byte(record + JOURNAL_OP_HEADER_SIZE, oh.jop_len, &op->jro_logbyte) ? 1 : 0;
    if (!op->jro_in_log) {
      op->jro_data = static_cast<uint8_t*>(op_store_take(oh.jop_len));
      if (!op->jro_data) {
        jr_msg(MSG_ERROR, "jrnrec_add_op: Cannot allocate memory for operation payload- (%s)\n",
               winsim::crt_strerror(W_ENOMEM));
        return W_ENOMEM;
      }
      std::memcpy(op->jro_data, record + JOURNAL_OP_HEADER_SIZE, oh.jop_len);
    }
  }
  if (t->jrt_ops_tail)
    t->jrt_ops_tail->jro_next = op;
  else
    t->jrt_ops_head = op;
  t->jrt_ops_tail = op;
  ++t->jrt_opcount;
  return 0;
}

static int exec_ops(jrnrec_trans_t* trans);

int jrnrec_trans_exec(jrnrec_trans_t* trans) {
  jr_trace("jrnrec_trans_exec jrtp/0x%lx jrt_tid[%" PRId64 "]\n",
           reinterpret_cast<unsigned long>(trans), static_cast<int64_t>(trans->jrt_tid));
  if (int rc = payloads_load(trans); rc != 0) return rc;
  int rc = exec_ops(trans);
  jrnrec_dr_view_release(trans);
  payloads_unload(trans);
  return rc;
}

void jrnrec_dr_view_release(const jrnrec_trans_t* trans) {
  if (!trans->jrt_dr_view) return;
  if (jrnrec_dr_view_free_hook) jrnrec_dr_view_free_hook(trans->jrt_dr_view);
  trans->jrt_dr_view = nullptr;
}

static int exec_ops(jrnrec_trans_t* trans) {
  int opcount = 0;
  for (jrnrec_op_t* op = trans->jrt_ops_head; op; op = op->jro_next) {
    XR_ASSERT(op->jro_tid == trans->jrt_tid);
    ++opcount;
    int rc = 0;
    switch (op->jro_type) {
      case JOURNAL_OP_INODE:
      case JOURNAL_OP_SB: rc = jrnrec_write_buf(op); break;
      case JOURNAL_OP_ABM: rc = jrnrec_write_abm(op); break;
      case JOURNAL_OP_BUF: rc = jrnrec_write_subop_buf(op); break;
      case JOURNAL_OP_DR:
        // The hook replays the items while the restore journal is on, and
        // notes what goes unrecorded while it is off.
        if (jrnrec_write_dr_hook) (void)jrnrec_write_dr_hook(op, trans);
        break;
      default: break;
    }
    if (rc != 0) return rc;
  }
  XR_ASSERT(opcount == trans->jrt_numops);
  return 0;
}

void jrnrec_trans_free(jrnrec_trans_t* trans) {
  jr_trace("jrnrec_trans_free jrtp/0x%lx jrt_tid[%" PRId64 "]\n",
           reinterpret_cast<unsigned long>(trans), static_cast<int64_t>(trans->jrt_tid));
  XR_ASSERT(trans == jr_trans_head);
  jrnrec_dr_view_release(trans);
  jr_trans_head = trans->jrt_next;
  if (jr_trans_head) {
    jr_trans_head->jrt_prev = nullptr;
  } else {
    jr_trans_tail = nullptr;
    op_store_release();  // every transaction freed so far, with its operations
  }
}

// ---- Writes ----

// jrnrec_write, but the bytes are copied into the block only with `copy`
// (an operation the replay writes over later leaves them out).
static int write_block(int sg, uint64_t physblk, int offset, const void* bytes, int len, bool copy) {
  jr_trace("jrnrec_write: f_sg/0x%x f_physblk/0x%" PRIx64 " f_offset/0x%x f_buf/0x%lx f_len/0x%x\n",
           static_cast<unsigned>(sg), physblk, static_cast<unsigned>(offset),
           reinterpret_cast<unsigned long>(bytes), static_cast<unsigned>(len));
  // The bytes must lie inside the one target block.
  if (offset < 0 || len < 0 || int64_t{offset} + len > FsBlockSize) return W_EINVAL;
  int err = 0;
  ssbc_t* e = ssbc_cache(sg, physblk, SSBC_READ, &err);
  if (!e) return err;
  if (len && copy) std::memcpy(e->buf + offset, bytes, static_cast<size_t>(len));
  return ssbc_wrcache(e);
}

int jrnrec_write(int sg, uint64_t physblk, int offset, const void* bytes, int len) {
  return write_block(sg, physblk, offset, bytes, len, true);
}

// A payload that cannot lie inside one block is refused before it reaches
// the int arguments of jrnrec_write.
static bool in_block(uint64_t offset, uint64_t len) {
  return FsBlockSize > 0 && offset <= uint64_t(FsBlockSize) && len <= uint64_t(FsBlockSize) - offset;
}

int jrnrec_write_buf(const jrnrec_op_t* op) {
  jr_trace("jrnrec_write_buf jrop/0x%lx tid[%" PRId64 "]\n", reinterpret_cast<unsigned long>(op),
           static_cast<int64_t>(op->jro_tid));
  if (!in_block(op->jro_offset, op->jro_len) || op->jro_sg > INT32_MAX) {
    jr_msg(MSG_ERROR, "jrnrec_write_buf: TID[%" PRId64 "] payload outside its block (offset 0x%x len 0x%x)\n",
           static_cast<int64_t>(op->jro_tid), op->jro_offset, op->jro_len);
    return W_EINVAL;
  }
  return write_block(static_cast<int>(op->jro_sg), op->jro_physblk,
                     static_cast<int>(op->jro_offset), op->jro_data,
                     static_cast<int>(op->jro_len), !op->jro_overwritten);
}

int jrnrec_write_subop_buf(const jrnrec_op_t* op) {
  jr_trace("jrnrec_write_subop_buf jrop/0x%lx tid[%" PRId64 "]\n",
           reinterpret_cast<unsigned long>(op), static_cast<int64_t>(op->jro_tid));
  if (op->jro_offset != 0 || op->jro_sg > INT32_MAX) {
    jr_msg(MSG_ERROR, "jrnrec_write_subop_buf: TID[%" PRId64 "] bad target (offset 0x%x)\n",
           static_cast<int64_t>(op->jro_tid), op->jro_offset);
    return W_EINVAL;
  }
  uint32_t pos = 0;
  while (pos < op->jro_len) {
    uint32_t left = op->jro_len - pos;
    // Fewer bytes than a patch header are the record's padding.
    if (left < JOURNAL_BUF_PATCH_HDR) break;
    uint32_t off = get_be32(op->jro_data, pos);
    uint32_t len = get_be32(op->jro_data, pos + 4);
    if (len > left - JOURNAL_BUF_PATCH_HDR || !in_block(off, len)) {
      jr_msg(MSG_ERROR, "jrnrec_write_subop_buf: TID[%" PRId64 "] bad patch (offset 0x%x len 0x%x)\n",
             static_cast<int64_t>(op->jro_tid), off, len);
      return W_EINVAL;
    }
    int rc = write_block(static_cast<int>(op->jro_sg), op->jro_physblk, static_cast<int>(off),
                         op->jro_data + pos + JOURNAL_BUF_PATCH_HDR, static_cast<int>(len),
                         !op->jro_overwritten);
    if (rc != 0) return rc;
    pos += JOURNAL_BUF_PATCH_HDR + len;
  }
  return 0;
}

// ---- Allocation bitmap ----

// Bitmap places learnt during this recovery, by stripe group.
static jrnrec_abm_place_t abm_places[512];

void jrnrec_abm_places_clear() { std::memset(abm_places, 0, sizeof abm_places); }

int jrnrec_abm_locate(int group, jrnrec_abm_place_t* place) {
  if (!icb_incore || FsBlockShift <= 0 || FsBlockShift >= 32) return W_EINVAL;
  uint64_t parti = get_be32(icb_incore, ICB_PARTI_OFFS_OFF);
  uint64_t byte = (parti << FsBlockShift) + uint64_t(group) * 512;
  uint64_t physblk = byte >> FsBlockShift;
  uint32_t off = static_cast<uint32_t>(byte & uint64_t(FsBlockSize - 1));
  int err = 0;
  ssbc_t* e = ssbc_cache(meta_sg_index, physblk, SSBC_READ, &err);
  if (!e) return err;
  place->bitmap_start = md::get_be64(e->buf, off + 32);
  place->word40 = md::get_be64(e->buf, off + 40);
  place->bitmap_sg = get_be32(e->buf, off + 64);
  // The entry may be reused at once, unless a replayed change waits in it.
  if (!(e->ssbc_flags & SSBC_DIRTY)) e->ssbc_flags = 0;
  return 0;
}

static void abm_bit(uint8_t* b, uint64_t bit_in_block, bool set) {
  uint8_t mask = static_cast<uint8_t>(1u << (7 - (bit_in_block & 7)));
  if (set)
    b[bit_in_block >> 3] |= mask;
  else
    b[bit_in_block >> 3] &= static_cast<uint8_t>(~mask);
}

static int abm_run(const jrnrec_abm_place_t& place, uint64_t first, uint64_t last, bool set) {
  const uint64_t bits_per_block = uint64_t(FsBlockSize) * 8;
  uint64_t k = first;
  while (true) {
    uint64_t blk = k / bits_per_block;
    uint64_t blk_last = std::min(last, (blk + 1) * bits_per_block - 1);
    bool whole = (k % bits_per_block) == 0 && last - k + 1 >= bits_per_block;
    int err = 0;
    ssbc_t* e = ssbc_cache(static_cast<int>(place.bitmap_sg), place.bitmap_start + blk,
                           whole ? SSBC_NOREAD : SSBC_READ, &err);
    if (!e) return err;
    int rc = ssbc_wrcache(e);
    if (rc != 0) return rc;
    uint64_t b = k - blk * bits_per_block;           // bit within the block
    uint64_t end = blk_last - blk * bits_per_block;  // last bit within the block
    while (b <= end && (b & 7) != 0) abm_bit(e->buf, b++, set);
    while (b + 7 <= end) {
      e->buf[b >> 3] = set ? 0xFF : 0x00;
      b += 8;
    }
    while (b <= end) abm_bit(e->buf, b++, set);
    if (blk_last == last) return 0;
    k = blk_last + 1;
  }
}

int jrnrec_write_abm(const jrnrec_op_t* op) {
  jr_trace("jrnrec_write_abm START: jrop/0x%lx jro_tid[%" PRId64 "]\n",
           reinterpret_cast<unsigned long>(op), static_cast<int64_t>(op->jro_tid));
  int error = 0;
  uint32_t n = op->jro_len / JOURNAL_ABM_ENTRY_SIZE;
  for (uint32_t i = 0; i < n && error == 0; ++i) {
    const uint8_t* p = op->jro_data + size_t(i) * JOURNAL_ABM_ENTRY_SIZE;
    uint32_t flags = get_be32(p, 0);
    uint32_t sg = get_be32(p, 4);
    uint64_t first = get_be64(p, 8);
    uint64_t last = get_be64(p, 16);
    if (flags == JOURNAL_ABM_IGNORE) continue;
    if (flags != JOURNAL_ABM_CLEAR && flags != JOURNAL_ABM_SET) {
      jr_msg(MSG_ERROR, "jrnrec_write_abm - unrecognized abm_flags 0x%x\n", flags);
      error = W_EINVAL;
      break;
    }
    int group = static_cast<int>(sg & 0x1FF);
    if (last < first || !PartTable || group >= NumParts) {
      jr_msg(MSG_ERROR, "jrnrec_write_abm: bad run sg/0x%x blocks 0x%" PRIx64 "-0x%" PRIx64 "\n",
             sg, first, last);
      error = W_EINVAL;
      break;
    }
    jrnrec_abm_place_t& place = abm_places[group];
    if (place.bitmap_start == 0) {
      error = jrnrec_abm_locate(group, &place);
      if (error) break;
    }
    // The run must lie inside the group's bitmap, and the bitmap must be known:
    // a bitmap start of 0 would put the bits over the group's first block.
    if (place.bitmap_start == 0 || last >= PartTable[group].total_blocks) {
      jr_msg(MSG_ERROR, "jrnrec_write_abm: run outside the bitmap sg/0x%x blocks 0x%" PRIx64 "-0x%" PRIx64 "\n",
             sg, first, last);
      error = W_EINVAL;
      break;
    }
    error = abm_run(place, first, last, flags == JOURNAL_ABM_SET);
  }
  if (error == 0) error = ssbc_flush();
  jr_trace("jrnrec_write_abm END: jrop 0x%lx jro_tid %" PRId64 " error 0x%x\n",
           reinterpret_cast<unsigned long>(op), static_cast<int64_t>(op->jro_tid),
           static_cast<unsigned>(error));
  return error;
}
