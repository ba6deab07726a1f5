// Journal space: free bytes between head and tail, reservations granted in
// arrival order (a waiter sleeps on its own condition), their release, and
// the tail: the oldest of the AIL's oldest item and the first LSN of the
// transactions still writing their records, or the sync LSN.
#include <cinttypes>
#include <cstdio>

#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/restorejournal/rj_files.h"
#include "metadata/journal/transaction.h"
#include "server/srvruntime.h"

uint32_t journal_space_free() {
  xrfs_journal_t* j = xrfs_journal;
  J_ASSERT_HELD(&j->j_rsvq_lock, "THREAD_MUTEX_TRYLOCK(&xrfs_journal->j_rsvq_lock)");
  // Positions in 64 bits: the head's place plus the grants may pass 2 GiB in
  // a journal of more than 1 GiB, where 32 bits would wrap them negative.
  uint32_t tail_seq = TRANS_LSN_SEQ(j->j_tail_lsn);
  int64_t tail_bytes = int64_t{TRANS_LSN_BLOCK(j->j_tail_lsn)} << JournalBlkShift;
  uint32_t head_seq = j->j_current_seq;
  int64_t grants = (int64_t{j->j_rsvq_bytes} + JournalBlkSize - 1) & ~int64_t{JournalBlkSize - 1};
  int64_t head_bytes = (int64_t{j->j_current_block} << JournalBlkShift) + grants;
  int64_t size = j->j_size_bytes;
  if (head_bytes >= size) {
    ++head_seq;
    head_bytes -= size;
  }
  if (tail_seq == head_seq) {
    if (tail_bytes > head_bytes) assert_fail("ASSERT failed ", "tail_seq != head_seq", 1, "journal", __LINE__);
    return static_cast<uint32_t>(size - (head_bytes - tail_bytes));
  }
  if (head_seq == tail_seq + 1 && head_bytes <= tail_bytes)
    return static_cast<uint32_t>(tail_bytes - head_bytes);
  return 0;
}

namespace {

// Space never granted: two log buffers and a block. A transaction gives its
// grant back once its commit record is copied, before the buffer holding it
// is closed: such records in the current buffer are paid for by no grant
// until the head moves over them, and a grant made meanwhile may take the
// room they leave, so one buffer is kept for them. The buffer that takes the
// next LSN must fit whole strictly before the tail's block: one buffer and
// one block more.
uint32_t journal_slack() { return 2 * journal_max_buf() + JournalBlkSize; }

// Space a reservation may be granted from.
uint32_t journal_space_grantable() {
  uint32_t free = journal_space_free();
  uint32_t slack = journal_slack();
  return free > slack ? free - slack : 0;
}

bool self_linked(const trans_t* tp) { return tp->t_rsvq_next == tp && tp->t_rsvq_prev == tp; }

// Wakes the writers waiting for the tail to move.
void wake_space_waiters(xrfs_journal_t* j) {
  mutex_lock(&j->j_lock);
  if (j->j_space_waiters) THREAD_COND_BROADCAST(&j->j_ic_cond);
  mutex_unlock(&j->j_lock);
}

// Grants the queued reservations that fit, in arrival order (j_rsvq_lock
// held): the first that does not fit stops the loop, so no later, smaller
// request overtakes it.
void serve_queue(xrfs_journal_t* j) {
  while (j->j_rsvq_head && journal_space_grantable() >= j->j_rsvq_head->t_rsvq_grant) {
    trans_t* tp = j->j_rsvq_head;
    J_ASSERT_TXT(tp->t_rsvq_prev == nullptr, "(tp)-> t_rsvq_prev == NULL");
    J_ASSERT_TXT(tp->t_rsvq_next != tp, "((tp)-> t_rsvq_next != (tp)) && ((tp)-> t_rsvq_prev != (tp))");
    j->j_rsvq_head = tp->t_rsvq_next;
    if (j->j_rsvq_head)
      j->j_rsvq_head->t_rsvq_prev = nullptr;
    else
      j->j_rsvq_tail = nullptr;
    tp->t_rsvq_next = tp->t_rsvq_prev = tp;
    j->j_rsvq_bytes += tp->t_rsvq_grant;
    THREAD_COND_SIGNAL(&tp->t_rsvq_cond);
  }
}

}  // namespace

uint32_t journal_grant_limit() {
  // The tail never passes the newest buffer written, which may be a whole
  // buffer: more than this is not free to be granted whatever the pusher does.
  uint32_t keep = journal_slack() + journal_max_buf();
  return xrfs_journal->j_size_bytes > keep ? xrfs_journal->j_size_bytes - keep : 0;
}

uint32_t journal_need_limit() {
  uint32_t keep = 3 * journal_max_buf();
  return xrfs_journal->j_size_bytes > keep ? xrfs_journal->j_size_bytes - keep : 0;
}

uint32_t journal_grant_bytes(uint32_t bytes) {
  uint32_t most = journal_grant_limit();
  uint64_t twice = uint64_t{bytes} * 2;
  if (twice < most) return static_cast<uint32_t>(twice);
  // Never less than the request: a writer must not wait on room that its
  // own transaction's records hold.
  return most > bytes ? most : bytes;
}

uint64_t journal_tail_update(ic_journal_t* ic) {
  xrfs_journal_t* j = xrfs_journal;
  // The sync LSN first: a transaction not yet holding the tail when the
  // lists are read below starts in a buffer not yet written, above it.
  mutex_lock(&j->j_rsvq_lock);
  uint64_t sync = j->j_sync_lsn;
  mutex_unlock(&j->j_rsvq_lock);
  // The AIL and the writing transactions at one moment: a transaction's
  // items enter the AIL before it stops holding the tail.
  mutex_lock(&j->j_ail_lock);
  mutex_lock(&j->j_cmt_lock);
  uint64_t oldest = j->j_ail_tail ? j->j_ail_tail->ti_lsn : 0;
  if (j->j_cmt_head && (oldest == 0 || lsn_above(oldest, j->j_cmt_head->t_cmt_lsn)))
    oldest = j->j_cmt_head->t_cmt_lsn;
  mutex_unlock(&j->j_cmt_lock);
  mutex_unlock(&j->j_ail_lock);
  uint64_t candidate = oldest ? oldest : sync;
  mutex_lock(&j->j_rsvq_lock);
  bool moved = candidate != 0 && lsn_above(candidate, j->j_tail_lsn);
  if (moved) j->j_tail_lsn = candidate;
  uint64_t tail = j->j_tail_lsn;
  if (ic) {
    ic->ic_trailer.jbt_tail_lsn = tail;
    ic->ic_buf_hdr.jbh_tail_lsn = tail;
  }
  serve_queue(j);
  mutex_unlock(&j->j_rsvq_lock);
  if (moved || ic) RestoreJournalRequestFlush(tail);
  if (moved) wake_space_waiters(j);
  return tail;
}

void journal_hold_tail(trans_t* tp, uint64_t lsn) {
  xrfs_journal_t* j = xrfs_journal;
  if (tp->t_cmt_lsn) return;
  // LSNs are handed out under j_lock in ascending order: the list stays
  // sorted by appending.
  mutex_lock(&j->j_cmt_lock);
  tp->t_cmt_lsn = lsn;
  tp->t_cmt_next = nullptr;
  tp->t_cmt_prev = j->j_cmt_tail;
  if (j->j_cmt_tail)
    j->j_cmt_tail->t_cmt_next = tp;
  else
    j->j_cmt_head = tp;
  j->j_cmt_tail = tp;
  mutex_unlock(&j->j_cmt_lock);
}

void journal_release_tail(trans_t* tp) {
  xrfs_journal_t* j = xrfs_journal;
  if (!tp->t_cmt_lsn) return;
  mutex_lock(&j->j_ail_lock);
  mutex_lock(&j->j_cmt_lock);
  if (tp->t_cmt_prev)
    tp->t_cmt_prev->t_cmt_next = tp->t_cmt_next;
  else
    j->j_cmt_head = tp->t_cmt_next;
  if (tp->t_cmt_next)
    tp->t_cmt_next->t_cmt_prev = tp->t_cmt_prev;
  else
    j->j_cmt_tail = tp->t_cmt_prev;
  tp->t_cmt_next = tp->t_cmt_prev = nullptr;
  tp->t_cmt_lsn = 0;
  mutex_unlock(&j->j_cmt_lock);
  mutex_unlock(&j->j_ail_lock);
  journal_tail_update(nullptr);
}

void ic_journal_reserve(trans_t* tp, uint16_t flags, uint32_t bytes) {
  xrfs_journal_t* j = xrfs_journal;
  uint32_t limit = journal_grant_limit();
  if (bytes > limit) {
    // Such a request would wait for ever, and every later one behind it in
    // the queue: the journal is too small for this transaction, which no
    // retry changes. Stop, as for a journal write error. (The limit itself
    // is granted once the journal is idle.)
    char text[256];
    snprintf(text, sizeof text,
             "ic_journal_reserve: a transaction of type %d reserves %u bytes, which the journal of "
             "%u bytes can never grant (reservations must be at most %u bytes).\n",
             static_cast<int>(tp->t_type), bytes, j->j_size_bytes, limit);
    jmsg(MSG_ERROR, "%s", text);
    J_PANIC(text);
  }
  mutex_lock(&j->j_lock);
  tp->t_tid = j->j_next_tid++;
  mutex_unlock(&j->j_lock);
  tp->t_rsvq_request = bytes;
  tp->t_rsvq_grant = journal_grant_bytes(bytes);
  ttrace("ic_journal_reserve: tp/0x%lx tid/%" PRIu64 " state/0x%x flags/0x%x bytes/%u\n", ptr(tp),
         tp->t_tid, tp->t_state, flags, bytes);

  mutex_lock(&j->j_rsvq_lock);
  uint32_t free = journal_space_grantable();
  if (!j->j_rsvq_head) {
    if (FSM_Shutdown.load()) {
      mutex_unlock(&j->j_rsvq_lock);
      journal_park_forever();
    }
    if (static_cast<int32_t>(free) >= static_cast<int32_t>(tp->t_rsvq_grant)) {
      j->j_rsvq_bytes += tp->t_rsvq_grant;
      mutex_unlock(&j->j_rsvq_lock);
      return;
    }
    J_ASSERT_TXT(self_linked(tp), "(tp->t_rsvq_next == tp) && (tp->t_rsvq_prev == tp)");
    J_ASSERT_TXT(j->j_rsvq_tail == nullptr,
                 "((xrfs_journal)-> j_rsvq_head == NULL) && (xrfs_journal-> j_rsvq_tail == NULL)");
    tp->t_rsvq_next = tp->t_rsvq_prev = nullptr;
    j->j_rsvq_head = j->j_rsvq_tail = tp;
  } else {
    // Earlier waiters are served first, even when this one would fit.
    J_ASSERT_TXT(j->j_rsvq_tail != nullptr, "(xrfs_journal)-> j_rsvq_tail != NULL");
    J_ASSERT_TXT(self_linked(tp), "(tp->t_rsvq_next == tp) && (tp->t_rsvq_prev == tp)");
    tp->t_rsvq_prev = j->j_rsvq_tail;
    tp->t_rsvq_next = nullptr;
    j->j_rsvq_tail->t_rsvq_next = tp;
    j->j_rsvq_tail = tp;
  }
  if (FSM_Shutdown.load()) {
    mutex_unlock(&j->j_rsvq_lock);
    journal_park_forever();
  }
  journal_wake_pusher();
  while (!self_linked(tp)) THREAD_COND_WAIT(&tp->t_rsvq_cond, &j->j_rsvq_lock);
  if (FSM_Shutdown.load()) {
    mutex_unlock(&j->j_rsvq_lock);
    journal_park_forever();
  }
  mutex_unlock(&j->j_rsvq_lock);
}

void ic_journal_unreserve(trans_t* tp) {
  xrfs_journal_t* j = xrfs_journal;
  mutex_lock(&j->j_rsvq_lock);
  J_ASSERT_TXT(j->j_rsvq_bytes >= tp->t_rsvq_grant,
               "xrfs_journal->j_rsvq_bytes >= tp->t_rsvq_request");
  j->j_rsvq_bytes -= tp->t_rsvq_grant;
  mutex_unlock(&j->j_rsvq_lock);
  Journal_move_tail(0, 0x3);
}

void Journal_move_tail(uint64_t lsn, uint16_t flags) {
  xrfs_journal_t* j = xrfs_journal;
  // Setting the tail takes it from what holds it now (the AIL, the
  // transactions writing their records, the sync LSN), which covers the LSN
  // a caller passes without letting the tail pass a transaction that has
  // not reached the AIL yet.
  bool set = (flags & JOURNAL_TAIL_SET) && (lsn != 0 || (flags & JOURNAL_TAIL_SYNC));
  if (set) {
    journal_tail_update(nullptr);
  } else {
    mutex_lock(&j->j_rsvq_lock);
    serve_queue(j);
    mutex_unlock(&j->j_rsvq_lock);
  }
  if (jp_wake.load() == 0) journal_wake_pusher();
}

void journal_assign_tail(ic_journal_t* ic) { journal_tail_update(ic); }
