// The restore-journal transaction item: creation, marking, and the eleven
// operations of its kind (only format, flush and size do real work).
#include "metadata/journal/trans_dr_journal.h"

#include <cinttypes>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/transaction.h"

// The entries follow the slot order of trans_item_ops_t, which the transaction layer calls through
// ti_ops; most of them only trace, since the item has no block to pin or lock.
const trans_item_ops_t trans_dr_ops = {
    trans_dr_pin,       trans_dr_unpin, trans_dr_trylock,  trans_dr_unlock,
    trans_dr_committed, trans_dr_setcommitlsn, trans_dr_format, trans_dr_flush,
    trans_dr_flushbuf,  trans_dr_abort, trans_dr_size,
};

// The cast holds because dr_item is the first member of dr_item_t, so an item of this kind starts
// at the same address as its dr_item_t; use it only on items whose ti_type is TRANS_ITEM_TYPE_DR.
static dr_item_t* dr_of(trans_item_t* item) { return reinterpret_cast<dr_item_t*>(item); }

static void dr_free(dr_item_t* drp) {
  XR_FREE(drp->dr_data);
  XR_FREE(drp);
}

dr_item_t* Trans_journal_dr_new_item(trans_t* tp, uint32_t bytes) {
  // An item whose record no log buffer takes could never be written (and
  // its length would wrap in the rounding): none is made.
  if (bytes > trans_dr_room()) return nullptr;
  // Rounds up to a multiple of 8, so 13 bytes become 16 and 16 stays 16; the room check above
  // keeps bytes small enough that adding 7 cannot wrap.
  uint32_t len = (bytes + 7u) & ~7u;
  auto* drp = static_cast<dr_item_t*>(XR_ALLOC(sizeof(dr_item_t)));
  if (!drp) return nullptr;
  std::memset(drp, 0, sizeof *drp);
  // A request of 0 bytes still gets an 8-byte buffer, so dr_data is never null, while dr_len stays
  // 0.
  drp->dr_data = static_cast<uint8_t*>(XR_ALLOC(len ? len : 8));
  if (!drp->dr_data) {
    XR_FREE(drp);
    return nullptr;
  }
  std::memset(drp->dr_data, 0, len ? len : 8);
  drp->dr_len = len;
  drp->dr_item.ti_trans = tp;
  drp->dr_item.ti_type = TRANS_ITEM_TYPE_DR;
  drp->dr_item.ti_ops = &trans_dr_ops;
  ttrace("Trans_journal_dr_new_item: tp(0x%lx) tip(0x%lx) data(0x%lx) len(%u)\n", ptr(tp),
         ptr(drp), ptr(drp->dr_data), len);
  return drp;
}

void Trans_journal_dr(dr_item_t* drp) {
  trans_t* tp = drp->dr_item.ti_trans;
  ttrace("Trans_journal_dr: tp(0x%lx) tip(0x%lx)\n", ptr(tp), ptr(drp));
  XR_ASSERT(tp != nullptr && drp->dr_item.ti_tirp != nullptr);
  // Trans_commit panics on a transaction without TRANS_STATE_DIRTY and sizes and writes only
  // records flagged TIR_DIRTY, so both marks are needed for the payload to reach the log.
  tp->t_state |= TRANS_STATE_DIRTY;
  drp->dr_item.ti_tirp->tir_flags |= TIR_DIRTY;
}

// The room left in an empty buffer after the 40-byte operation header, rounded down to 8 so that a
// payload rounded up never passes it: a room of 1003 gives 963 & ~7 = 960.
uint32_t trans_dr_room() { return (journal_record_room() - JOURNAL_OP_HEADER_SIZE) & ~7u; }

void trans_dr_take_out(trans_t* tp, uint32_t* log_space, uint32_t* records) {
  *log_space = *records = 0;
  // Only records from t_recs up to t_rec_free are in use; the rest are free.
  for (trans_item_rec_t* r = tp->t_recs; r && r != tp->t_rec_free; r = r->tir_next) {
    trans_item_t* item = r->tir_item;
    if (!item || item->ti_type != TRANS_ITEM_TYPE_DR || !(r->tir_flags & TIR_DIRTY)) continue;
    *log_space += r->tir_log_space;
    ++*records;
    // Clearing the record first leaves tir_item null, so the later passes of the commit skip it
    // once the item is freed.
    Trans_remove_record(tp, r);
    r->tir_log_space = 0;
    dr_free(dr_of(item));
  }
}

void trans_dr_pin(trans_item_t* item) { ttrace("trans_dr_pin: tip(0x%lx)\n", ptr(item)); }
void trans_dr_unpin(trans_item_t* item) { ttrace("trans_dr_unpin: tip(0x%lx)\n", ptr(item)); }

int trans_dr_trylock(trans_item_t* item) {
  ttrace("trans_dr_trylock: tip(0x%lx), returning %d\n", ptr(item), TRANS_ITEM_SUCCESS);
  return TRANS_ITEM_SUCCESS;
}

void trans_dr_unlock(trans_item_t* item) { ttrace("trans_dr_unlock: tip(0x%lx)\n", ptr(item)); }

uint64_t trans_dr_committed(trans_item_t* item, uint64_t lsn) {
  ttrace("trans_dr_committed: tip(0x0x%lx) lsn(0x0x%" PRIx64 ")\n", ptr(item), lsn);
  // The lsn comes back unchanged, so Trans_committed lists the item in the AIL at its
  // transaction's own LSN.
  return lsn;
}

void trans_dr_setcommitlsn(trans_item_t* item, uint64_t lsn) {
  ttrace("trans_dr_setcommitlsn: tip(0x%lx) lsn(0x%" PRIx64 ")\n", ptr(item), lsn);
  item->ti_commit_lsn = lsn;
}

int trans_dr_format(trans_item_t* item, ic_journal_t* iclog, uint32_t offset, uint64_t tid,
                    uint16_t split, uint32_t* split_offset, int* new_buffer) {
  dr_item_t* drp = dr_of(item);
  ttrace("trans_dr_format: tip(0x%lx) iclog(0x%lx) offset(%u) tid(%" PRIu64 ")\n", ptr(item),
         ptr(iclog), offset, tid);
  // The record (40-byte header and payload) and the buffer's trailer must
  // both fit behind offset.
  uint64_t need = uint64_t{drp->dr_len} + JOURNAL_OP_HEADER_SIZE + JOURNAL_BUF_TRAILER_SIZE;
  // Testing offset first keeps the subtraction from wrapping; with ic_size 4096, offset 4000 and a
  // 64-byte payload, need exceeds the 96 bytes left, so a new buffer is asked for and the record
  // is never split.
  if (offset > iclog->ic_size || iclog->ic_size - offset < need) {
    *new_buffer = 1;
    return 1;
  }
  XR_ASSERT((split == 0) && (*split_offset == 0));
  journal_op_header_t op{};
  // The header's third field is the offset just past this record.
  op.jop_std_hdr = {JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP,
                    offset + JOURNAL_OP_HEADER_SIZE + drp->dr_len};
  op.jop_tid = tid;
  op.jop_type = JOURNAL_OP_DR;
  op.jop_len = drp->dr_len;
  journal_op_header_encode(&op, iclog->ic_buf, offset);
  std::memcpy(iclog->ic_buf + offset + JOURNAL_OP_HEADER_SIZE, drp->dr_data, drp->dr_len);
  return 0;
}

void trans_dr_flush(trans_item_t* item) {
  dr_item_t* drp = dr_of(item);
  ttrace("trans_dr_flush: tip(0x%lx)\n", ptr(item));
  XR_ASSERT(drp != NULL);
  mutex_lock(&xrfs_journal->j_ail_lock);
  // Removal happens with j_ail_lock held, which this function takes but does not release itself.
  Trans_ail_delete(item);
  dr_free(drp);
}

void trans_dr_flushbuf(trans_item_t* item) {
  ttrace("trans_dr_flushbuf: tip(0x%lx)\n", ptr(item));
  // The item has no buffer of its own, so reaching this slot stops the journal.
  journal_fatal("trans_dr_journal", "trans_dr_flushbuf called - should never be called!", __LINE__);
}

// An aborted transaction's item is never committed nor listed: nothing else
// will free it.
void trans_dr_abort(trans_item_t* item) {
  ttrace("trans_dr_abort: tip(0x%lx)\n", ptr(item));
  // An item already listed in the AIL is freed by its flush, not here.
  if (item->ti_state & TRANS_ITEM_IN_AIL) return;
  dr_free(dr_of(item));
}

uint32_t trans_dr_size(trans_item_t* item) {
  // The size counted at commit is the header plus the payload: a 64-byte payload counts 104 bytes,
  // and the buffer trailer is not included.
  uint32_t size = dr_of(item)->dr_len + JOURNAL_OP_HEADER_SIZE;
  ttrace("trans_dr_size: tip(0x%lx), returning %d\n", ptr(item), static_cast<int>(size));
  return size;
}
