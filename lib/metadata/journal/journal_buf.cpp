// Log-buffer room and release: handing writers room in the current buffer,
// closing buffers (which advances the journal head), dropping references,
// formatting closed buffers and queueing them for the worker in LSN order.
#include <cinttypes>
#include <cstring>

#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/transaction.h"
#include "server/cfgtables.h"
#include "server/srvruntime.h"
#include "winsim/status.h"

namespace {

// A whole buffer fits between the head and the tail (j_lock held): the
// buffer that takes the next LSN may be closed full and must not reach the
// block of the tail.
bool buffer_fits(xrfs_journal_t* j) {
  mutex_lock(&j->j_rsvq_lock);
  uint64_t size = j->j_size_blocks;
  uint64_t head = uint64_t{j->j_current_seq} * size + j->j_current_block;
  uint64_t tail = uint64_t{TRANS_LSN_SEQ(j->j_tail_lsn)} * size + TRANS_LSN_BLOCK(j->j_tail_lsn);
  mutex_unlock(&j->j_rsvq_lock);
  uint64_t buf = journal_max_buf() >> JournalBlkShift;
  return head + buf < tail + size;
}

// Waits (j_lock held, released while waiting) until the tail may have moved:
// the tail is recomputed and the pusher asked to write items in place.
void wait_for_tail(xrfs_journal_t* j) {
  ++j->j_space_waiters;
  ++j->j_space_waits;
  jtrace("ic_journal_get_buf: waiting for the tail to move\n");
  mutex_unlock(&j->j_lock);
  journal_tail_update(nullptr);
  journal_wake_pusher();
  mutex_lock(&j->j_lock);
  if (!buffer_fits(j) && !FSM_Shutdown.load()) THREAD_COND_WAIT(&j->j_ic_cond, &j->j_lock);
  --j->j_space_waiters;
}

}  // namespace

uint32_t journal_record_room() {
  return journal_max_buf() - IC_EMPTY_OFFSET - JOURNAL_BUF_TRAILER_SIZE;
}

int ic_journal_get_buf(trans_t* tp, uint32_t size, ic_journal_t** out, uint32_t* offset_out) {
  J_ASSERT_TXT((size & 7) == 0, "(size & (sizeof(int64_t) - 1)) == 0");
  xrfs_journal_t* j = xrfs_journal;
  jtrace("ic_journal_get_buf: tp/0x%lx size/0x%x\n", ptr(tp), size);
  ic_journal_callbacks(nullptr, 0);
  for (;;) {
    mutex_lock(&j->j_lock);
    if (FSM_Shutdown.load()) {
      mutex_unlock(&j->j_lock);
      journal_park_forever();
    }
    ic_journal_t* ic = j->j_ic_journal;
    // (A transaction writing alone holds the buffers until its commit
    // record is placed; a writer whose record a buffer refused has the
    // next buffer's first room.)
    while (ic->ic_state != IC_AVAILABLE || (j->j_alone && j->j_alone != tp) ||
           (j->j_refused && j->j_refused != tp)) {
      ++j->j_ic_waiters;
      THREAD_COND_WAIT(&j->j_ic_cond, &j->j_lock);
      --j->j_ic_waiters;
      ic = j->j_ic_journal;
      if (FSM_Shutdown.load()) {
        mutex_unlock(&j->j_lock);
        journal_park_forever();
      }
    }
    if (tp && tp->t_alone && j->j_alone != tp) {
      // Its records are laid out from the start of an empty buffer, as
      // trans_log_need counted them: the buffer holding other records is
      // closed first.
      j->j_alone = tp;
      if (!ic->ic_lsn_needed) {
        journal_force_close(j, ic);  // releases j_lock
        continue;
      }
    }
    if (ic->ic_lsn_needed && !buffer_fits(j)) {
      // The head may never pass the tail: wait for it to move.
      wait_for_tail(j);
      mutex_unlock(&j->j_lock);
      continue;
    }
    ++ic->ic_refcnt;
    if (ic->ic_lsn_needed) {
      // Head fields change only under j_lock (and j_rsvq_lock), which we hold.
      uint64_t lsn = TRANS_LSN_MAKE(j->j_current_seq, j->j_current_block);
      ic->ic_buf_hdr.jbh_lsn = lsn;
      ic->ic_trailer.jbt_lsn = lsn;
      ic->ic_lsn_needed = 0;
      ic->ic_pad = 0;
    }
    if (ic->ic_size - ic->ic_offset < IC_MIN_ROOM) {
      ic_journal_switch(ic, 1);
      if (ic->ic_refcnt == 1) {
        mutex_unlock(&j->j_lock);
        ic_journal_write(ic);
      } else {
        J_ASSERT_TXT(ic->ic_refcnt > 0, "tmp_iclog->ic_refcnt > 0");
        --ic->ic_refcnt;
        mutex_unlock(&j->j_lock);
      }
      continue;
    }
    *out = ic;
    *offset_out = ic->ic_offset;
    // From its first record on, the transaction holds the tail at this buffer.
    if (tp) journal_hold_tail(tp, ic->ic_buf_hdr.jbh_lsn);
    if (j->j_refused == tp && tp) {
      j->j_refused = nullptr;
      if (j->j_ic_waiters) THREAD_COND_BROADCAST(&j->j_ic_cond);
    }
    if (static_cast<int64_t>(ic->ic_size) - ic->ic_offset - JOURNAL_BUF_TRAILER_SIZE <
        static_cast<int64_t>(size)) {
      // Short room: the caller continues in another buffer, from its start.
      // Were another writer's records to go there first, the record this one
      // refuses could be refused again, and again, each time closing a
      // buffer nearly unused: more log than the grant pays for, while the
      // transaction's first buffer holds the tail.
      ic_journal_switch(ic, 1);
      if (tp) j->j_refused = tp;
    } else {
      ic->ic_offset += size;
    }
    J_ASSERT_TXT(ic->ic_size >= ic->ic_offset + JOURNAL_BUF_TRAILER_SIZE,
                 "tmp_iclog->ic_size >= (tmp_iclog->ic_offset + sizeof(journal_buf_trailer_t))");
    mutex_unlock(&j->j_lock);
    return 0;
  }
}

void ic_journal_alone_done(trans_t* tp) {
  xrfs_journal_t* j = xrfs_journal;
  mutex_lock(&j->j_lock);
  if (j->j_alone == tp) {
    j->j_alone = nullptr;
    if (j->j_ic_waiters) THREAD_COND_BROADCAST(&j->j_ic_cond);
  }
  mutex_unlock(&j->j_lock);
}

void ic_journal_switch(ic_journal_t* ic, int how) {
  xrfs_journal_t* j = xrfs_journal;
  J_ASSERT_TXT(ic->ic_size >= ic->ic_offset + JOURNAL_BUF_TRAILER_SIZE,
               "iclog->ic_size >= (iclog->ic_offset + sizeof(journal_buf_trailer_t))");
  J_ASSERT_TXT(ic->ic_state == IC_AVAILABLE, "iclog->ic_state == IC_AVAILABLE");
  J_ASSERT_TXT(ic == j->j_ic_journal, "iclog == xrfs_journal->j_ic_journal");
  J_ASSERT_HELD(&j->j_lock, "THREAD_MUTEX_TRYLOCK(&xrfs_journal->j_lock)");
  ic->ic_state = IC_WANT_WRITE;
  mutex_lock(&j->j_rsvq_lock);
  if (how == 1) {
    j->j_current_block += ic->ic_size >> JournalBlkShift;
    ic->ic_trailer.jbt_std_hdr.next = ic->ic_size;
  } else if (how == 2) {
    uint32_t used = ic->ic_offset + JOURNAL_BUF_TRAILER_SIZE;
    used = (used + JournalBlkSize - 1) & ~(JournalBlkSize - 1);
    j->j_current_block += used >> JournalBlkShift;
  } else {
    mutex_unlock(&j->j_rsvq_lock);
    J_PANIC("ic_journal_switch: improper flags!");
  }
  if (j->j_current_block >= j->j_size_blocks) {
    jtrace("ic_journal_switch: LOG WRAPPED! iclog/0x%lx j_current_seq/0x%x j_current_block/0x%x\n",
           ptr(ic), j->j_current_seq, j->j_current_block);
    ++j->j_current_seq;
    j->j_current_block -= j->j_size_blocks;
  }
  mutex_unlock(&j->j_rsvq_lock);
  j->j_ic_journal = ic->ic_next;
}

void ic_journal_want_write(ic_journal_t* ic) {
  xrfs_journal_t* j = xrfs_journal;
  mutex_lock(&j->j_lock);
  if (ic->ic_state == IC_AVAILABLE)
    ic_journal_switch(ic, 2);
  else
    J_ASSERT_TXT(ic->ic_state & (IC_WANT_WRITE | IC_IOERROR),
                 "iclog->ic_state & (IC_WANT_WRITE | IC_IOERROR)");
  mutex_unlock(&j->j_lock);
}

namespace {

// The oldest closed buffer still waiting to be written (j_lock held), or null.
ic_journal_t* oldest_closed(xrfs_journal_t* j) {
  ic_journal_t* oldest = nullptr;
  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next)
    if (ic->ic_state == IC_WANT_WRITE &&
        (!oldest || lsn_above(oldest->ic_buf_hdr.jbh_lsn, ic->ic_buf_hdr.jbh_lsn)))
      oldest = ic;
  return oldest;
}

// A closed buffer whose last reference is gone becomes IC_WRITING (j_lock
// held): the tail stamped, the header and trailer formatted, and its turn
// with the worker taken.
void start_writing(xrfs_journal_t* j, ic_journal_t* ic) {
  ic->ic_state = IC_WRITING;
  mutex_lock(&j->j_rsvq_lock);
  ic->ic_trailer.jbt_tail_lsn = j->j_tail_lsn;
  ic->ic_buf_hdr.jbh_tail_lsn = j->j_tail_lsn;
  mutex_unlock(&j->j_rsvq_lock);
  uint64_t head = ic->ic_buf_hdr.jbh_lsn, tail = ic->ic_buf_hdr.jbh_tail_lsn;
  uint32_t head_seq = TRANS_LSN_SEQ(head), tail_seq = TRANS_LSN_SEQ(tail);
  J_ASSERT_TXT(head_seq - tail_seq <= 1, "(head_seq - tail_seq) <= 1");
  if (head_seq != tail_seq)
    J_ASSERT_TXT(TRANS_LSN_BLOCK(head) < TRANS_LSN_BLOCK(tail), "head_block < tail_block");
  ic_journal_format_buf(ic);
  ic->ic_write_seq = j->j_write_seq++;
}

}  // namespace

int ic_journal_write(ic_journal_t* ic) {
  xrfs_journal_t* j = xrfs_journal;
  journal_writeq_t* q = journal_writeq;
  journal_assign_tail(ic);
  mutex_lock(&j->j_lock);
  J_ASSERT_TXT(ic->ic_refcnt > 0, "iclog->ic_refcnt > 0");
  --ic->ic_refcnt;
  if (ic->ic_state & IC_IOERROR) {
    mutex_unlock(&j->j_lock);
    return W_EIO;
  }
  if (ic->ic_state != IC_WANT_WRITE || ic->ic_refcnt != 0) {
    mutex_unlock(&j->j_lock);
    return 0;
  }
  // Buffers reach the device in LSN order: a closed buffer goes only after
  // every older one, so a buffer a writer still fills holds the newer ones
  // back, and the release that lets it go sends them along behind it.
  // Without that a newer buffer could be on disk while an older one is not:
  // recovery would replay transactions past a hole in the log.
  ic_journal_t* first = nullptr;
  ic_journal_t* last = nullptr;
  for (ic_journal_t* next = oldest_closed(j); next && next->ic_refcnt == 0;
       next = oldest_closed(j)) {
    start_writing(j, next);
    next->ic_wq_next = nullptr;
    if (last)
      last->ic_wq_next = next;
    else
      first = next;
    last = next;
  }
  mutex_unlock(&j->j_lock);
  if (!first) return 0;

  mutex_lock(&q->jwq_lock);
  if (!q->jwq_head) {
    J_ASSERT_TXT(q->jwq_tail == nullptr, "journal_writeq->jwq_tail == NULL");
    q->jwq_head = first;
  } else {
    q->jwq_tail->ic_wq_next = first;
  }
  q->jwq_tail = last;
  if (q->jwq_waiter) THREAD_COND_SIGNAL(&q->jwq_cond);
  mutex_unlock(&q->jwq_lock);
  return 0;
}

void ic_journal_format_buf(ic_journal_t* ic) {
  J_ASSERT_TXT(ic->ic_size >= ic->ic_offset + JOURNAL_BUF_TRAILER_SIZE,
               "iclog->ic_size >= (iclog->ic_offset + sizeof(journal_buf_trailer_t))");
  ic->ic_buf_hdr.jbh_std_hdr.signature = JOURNAL_LOG_SIGNATURE;
  ic->ic_buf_hdr.jbh_std_hdr.type = JOURNAL_TYPE_REC_HEADER;
  ic->ic_buf_hdr.jbh_std_hdr.next = JOURNAL_BUF_HEADER_SIZE;
  ic->ic_trailer.jbt_std_hdr.signature = JOURNAL_LOG_SIGNATURE;
  ic->ic_trailer.jbt_std_hdr.type = JOURNAL_TYPE_REC_TRAILER;
  ic->ic_trailer.jbt_checksum = 0;
  journal_buf_trailer_encode(&ic->ic_trailer, ic->ic_buf, ic->ic_offset);
  ic->ic_offset += JOURNAL_BUF_TRAILER_SIZE;
  ic->ic_buf_hdr.jbh_len = ic->ic_offset;
  ic->ic_buf_hdr.jbh_checksum = 0;
  journal_buf_header_encode(&ic->ic_buf_hdr, ic->ic_buf, 0);
  uint32_t sum = journal_buf_set_checksum(ic->ic_buf, ic->ic_offset);
  ic->ic_buf_hdr.jbh_checksum = sum;
  ic->ic_trailer.jbt_checksum = sum;
}
