// Copying a committing transaction into the log buffers: the start record,
// each changed item's operation record (continuing in a fresh buffer when a
// record does not fit), and the commit record whose buffer carries the
// transaction's callback.
#include <cinttypes>
#include <cstdio>

#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/transaction.h"
#include "server/cfgtables.h"

namespace {

// Closes the buffer's share of the transaction: one more operation and the
// offset actually used.
void account(ic_journal_t* ic, uint32_t offset, bool set_offset) {
  xrfs_journal_t* j = xrfs_journal;
  mutex_lock(&j->j_lock);
  ++ic->ic_buf_hdr.jbh_num_ops;
  if (set_offset) ic->ic_offset = offset;
  mutex_unlock(&j->j_lock);
}

}  // namespace

int trans_write(trans_t* tp, uint32_t size, uint16_t flags, uint64_t* lsn, uint32_t count,
                ic_journal_t** bufp) {
  journal_trans_header_t th{};
  th.jth_std_hdr = {JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_TRANS, 0};
  th.jth_tid = tp->t_tid;
  th.jth_flags = (flags & TRANS_COMMIT_RECORD) ? JTH_FLAG_COMMIT : JTH_FLAG_START;
  th.jth_num_ops = count;

  ic_journal_t* ic = nullptr;
  uint32_t offset = 0;
  int r = ic_journal_get_buf(tp, size, &ic, &offset);
  if (r != 0) return r;
  th.jth_std_hdr.next = offset + JOURNAL_TRANS_HEADER_SIZE;
  J_ASSERT_TXT(ic->ic_size - offset >= JOURNAL_TRANS_HEADER_SIZE + JOURNAL_OP_HEADER_SIZE,
               "(iclog->ic_size - offset) >= (sizeof(journal_trans_header_t) + "
               "sizeof(journal_op_header_t))");
  journal_trans_header_encode(&th, ic->ic_buf, offset);
  offset += JOURNAL_TRANS_HEADER_SIZE;
  uint32_t used = JOURNAL_TRANS_HEADER_SIZE;
  uint32_t needed = size - JOURNAL_TRANS_HEADER_SIZE;
  if (*lsn == 0) *lsn = ic->ic_buf_hdr.jbh_lsn;
  ttrace("trans_write: tp/0x%lx tid/%" PRIu64 " flags/0x%x lsn/0x%" PRIx64 " size/%u\n",
         reinterpret_cast<unsigned long>(tp), tp->t_tid, flags, *lsn, size);

  if (flags & TRANS_COMMIT_RECORD) {
    *bufp = ic;
    return 0;
  }

  const uint32_t buf_size = static_cast<uint32_t>(Journal_ic_size) << FsBlockShift;
  for (trans_item_rec_t* rec = tp->t_recs; rec && rec != tp->t_rec_free; rec = rec->tir_next) {
    if (!(rec->tir_flags & TIR_DIRTY) || !rec->tir_item) continue;
    trans_item_t* item = rec->tir_item;
    J_ASSERT_TXT(ic->ic_size > offset, "iclog->ic_size > offset");
    uint16_t split = 0;
    uint32_t split_offset = 0;
    for (;;) {
      int new_buffer = 0;
      if (item->ti_ops->format(item, ic, offset, tp->t_tid, split, &split_offset, &new_buffer) ==
          0)
        break;
      J_ASSERT_TXT(rec->tir_log_space < buf_size,
                   "tirp->tir_log_space < (Journal_ic_size << FsBlockShift)");
      if (new_buffer && offset == IC_EMPTY_OFFSET) {
        // Refused by an empty buffer: every fresh buffer would refuse it
        // again, each one closed and written without a reservation.
        char text[160];
        snprintf(text, sizeof text,
                 "trans_write: record of %u bytes for type %d does not fit in a log buffer.\n",
                 rec->tir_log_space, tp->t_type);
        J_PANIC(text);
      }
      if (!new_buffer) {
        // The record was cut; the rest follows in the next buffer.
        split = 1;
        needed -= rec->tir_log_space - split_offset;
      }
      account(ic, offset, true);
      if ((r = ic_journal_write(ic)) != 0) return r;
      if ((r = ic_journal_get_buf(tp, needed, &ic, &offset)) != 0) return r;
      // A refused record starts the next buffer (ic_journal_get_buf): it is
      // refused once at most, and the room it leaves is what the grant pays.
      if (new_buffer)
        J_ASSERT_TXT(offset == IC_EMPTY_OFFSET, "refused record starts the next buffer");
    }
    J_ASSERT_TXT(needed >= rec->tir_log_space, "bytes_needed >= tirp->tir_log_space");
    offset += rec->tir_log_space;
    used += rec->tir_log_space;
    needed -= rec->tir_log_space;
    if (ic->ic_size - offset < JOURNAL_OP_HEADER_SIZE) {
      account(ic, offset, true);
      ic_journal_want_write(ic);
      if ((r = ic_journal_write(ic)) != 0) return r;
      ic = nullptr;
      // Nothing left to place: no empty buffer is opened for it.
      if (needed == 0) break;
      if ((r = ic_journal_get_buf(tp, needed, &ic, &offset)) != 0) return r;
    } else {
      account(ic, offset, false);
    }
  }
  if (used > tp->t_rsvq_request) {
    char text[160];
    snprintf(text, sizeof text,
             "trans_write: space reservation too small for type %d, requested %d but used %d.\n",
             tp->t_type, static_cast<int>(tp->t_rsvq_request), static_cast<int>(used));
    J_PANIC(text);
  }
  return ic ? ic_journal_write(ic) : 0;
}

uint64_t trans_log_need(const trans_t* tp) {
  const uint32_t size = journal_max_buf();
  const uint64_t block = JournalBlkSize;
  auto rounded = [block](uint64_t n) { return (n + block - 1) / block * block; };
  // A buffer with the commit record alone: header, record, trailer.
  const uint64_t commit_alone =
      rounded(IC_EMPTY_OFFSET + JOURNAL_TRANS_HEADER_SIZE + JOURNAL_BUF_TRAILER_SIZE);
  uint64_t closed = 0;  // the buffers closed full
  uint32_t offset = IC_EMPTY_OFFSET + JOURNAL_TRANS_HEADER_SIZE;  // behind the start record
  for (const trans_item_rec_t* rec = tp->t_recs; rec && rec != tp->t_rec_free; rec = rec->tir_next) {
    if (!(rec->tir_flags & TIR_DIRTY) || !rec->tir_item) continue;
    const uint64_t len = rec->tir_log_space;
    if (len > journal_record_room()) return UINT64_MAX;
    // A record goes where it and the trailer fit, else it starts the next
    // buffer and the room it leaves stays unused.
    if (size - offset < len + JOURNAL_BUF_TRAILER_SIZE) {
      closed += size;
      offset = IC_EMPTY_OFFSET;
    }
    offset += static_cast<uint32_t>(len);
    // Too little room for another record: the buffer is closed.
    if (size - offset < JOURNAL_OP_HEADER_SIZE) {
      closed += size;
      offset = IC_EMPTY_OFFSET;
    }
  }
  if (offset == IC_EMPTY_OFFSET) return closed + commit_alone;
  // The commit record follows the records (in the next buffer when fewer
  // than IC_MIN_ROOM bytes are left, which the rounding below then counts
  // whole); a force that closes the buffer first leaves it to one of its own.
  return closed + rounded(offset + JOURNAL_BUF_TRAILER_SIZE) + commit_alone;
}

int trans_done(trans_t* tp, uint64_t* lsn) {
  ic_journal_t* ic = nullptr;
  int r = trans_write(tp, JOURNAL_TRANS_HEADER_SIZE, TRANS_COMMIT_RECORD, lsn, 0, &ic);
  if (r != 0) return r;
  // Its records and its commit record are placed: others may write again.
  if (tp->t_alone) ic_journal_alone_done(tp);
  ic_journal_unreserve(tp);
  int aborted = 0;
  int flushed = ic_journal_is_lsn_written(tp, *lsn, &aborted);
  J_ASSERT_TXT(!flushed, "!lsn_flushed");
  return ic_journal_write(ic);
}
