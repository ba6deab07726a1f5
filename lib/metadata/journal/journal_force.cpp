// Forcing the journal: synchronously (close every buffer holding records up
// to an LSN and wait until they are on disk) or through the delayed flusher,
// which gathers commits for a pause that follows the device's write time.
#include <sched.h>

#include <cinttypes>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "server/physio.h"
#include "server/srvruntime.h"

namespace {

// The buffer that carries lsn (j_lock held), or null.
ic_journal_t* buffer_of(xrfs_journal_t* j, uint64_t lsn) {
  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next)
    if (!ic->ic_lsn_needed && ic->ic_buf_hdr.jbh_lsn == lsn) return ic;
  return nullptr;
}

// Whether a thread is running the callbacks of a buffer (j_lock held): it
// goes on to every written buffer after that one.
bool completion_running(xrfs_journal_t* j) {
  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next)
    if (ic->ic_state == IC_CALLBACKS_RUNNING) return true;
  return false;
}

// Waits, j_lock held, until j_sync_lsn is not below lsn, on the condition of
// the buffer that carries lsn (its completion wakes only its own waiters).
// A written buffer whose completion the worker left to its waiters is
// completed here, unless another thread is already at it (which goes on to
// it). Counted as a waiter, the thread takes that completion over whenever
// it wakes, also once its own LSN is on disk: counted on the buffer's
// previous use and slow to run again, it may wake only after the buffer was
// recycled, filled and written anew, the worker having left the new
// completion to it; nobody else would run it (journal.h).
void wait_synced(xrfs_journal_t* j, uint64_t lsn) {
  ++j->j_force_waiters;
  j->j_force_lsn = lsn;
  ic_journal_t* slept_on = nullptr;  // the buffer this thread was counted on
  for (;;) {
    bool synced = !lsn_above(lsn, j->j_sync_lsn);
    // A buffer is recycled only once the sync LSN has reached it.
    ic_journal_t* ic = synced ? slept_on : buffer_of(j, lsn);
    J_ASSERT_TXT(synced || ic != nullptr, "buffer of the forced LSN");
    slept_on = nullptr;
    if (ic && (ic->ic_state & (IC_WRITTEN | IC_CALLBACK_PENDING)) && !completion_running(j)) {
      mutex_unlock(&j->j_lock);
      ic_journal_callbacks(nullptr, 0);
      mutex_lock(&j->j_lock);
      continue;
    }
    if (synced) break;
    ++ic->ic_force_waiters;
    THREAD_COND_WAIT(&ic->ic_force_cond, &j->j_lock);
#ifdef XRFS_TESTING
    if (journal_force_woken_hook_for_test) {
      mutex_unlock(&j->j_lock);
      journal_force_woken_hook_for_test(lsn);
      mutex_lock(&j->j_lock);
    }
#endif
    --ic->ic_force_waiters;
    slept_on = ic;
  }
  --j->j_force_waiters;
}

bool counts(const ic_journal_t* ic, uint64_t lsn) {
  return !ic->ic_lsn_needed && (lsn == 0 || !lsn_above(ic->ic_buf_hdr.jbh_lsn, lsn));
}

}  // namespace

int journal_force_close(xrfs_journal_t* j, ic_journal_t* ic) {
  mutex_lock(&j->j_rsvq_lock);
  uint32_t used = (ic->ic_offset + JOURNAL_BUF_TRAILER_SIZE + JournalBlkSize - 1) &
                  ~(JournalBlkSize - 1);
  uint32_t cur_seq = j->j_current_seq;
  uint32_t cur_block = j->j_current_block + (used >> JournalBlkShift);
  if (cur_block >= j->j_size_blocks) {
    ++cur_seq;
    cur_block -= j->j_size_blocks;
  }
  uint32_t tail_seq = TRANS_LSN_SEQ(j->j_tail_lsn);
  uint32_t tail_block = TRANS_LSN_BLOCK(j->j_tail_lsn);
  J_ASSERT_TXT(tail_seq >= cur_seq || cur_block < tail_block,
               "tail_seq >= cur_seq || cur_block < tail_block");
  mutex_unlock(&j->j_rsvq_lock);
  ++ic->ic_refcnt;
  ic_journal_switch(ic, 2);
  mutex_unlock(&j->j_lock);
  return ic_journal_write(ic);
}

void journal_close_forced(xrfs_journal_t* j) {
  ic_journal_t* cur = j->j_ic_journal;
  uint64_t want = j->j_force_close_lsn;
  bool close = want != 0 && cur->ic_state == IC_AVAILABLE && !cur->ic_lsn_needed &&
               !lsn_above(cur->ic_buf_hdr.jbh_lsn, want);
  // Only once nothing older is still to be written: the forcer waits for
  // every closed buffer before it closes its own.
  for (ic_journal_t* ic = cur->ic_next; close && ic != cur; ic = ic->ic_next)
    if (ic->ic_state & (IC_WANT_WRITE | IC_WRITING)) close = false;
  if (!close) {
    // A request no buffer still open answers is done with.
    if (cur->ic_lsn_needed || (want != 0 && lsn_above(cur->ic_buf_hdr.jbh_lsn, want)))
      j->j_force_close_lsn = 0;
    mutex_unlock(&j->j_lock);
    return;
  }
  j->j_force_close_lsn = 0;
  jtrace("journal_close_forced: iclog/0x%lx lsn/0x%" PRIx64 "\n", ptr(cur), cur->ic_buf_hdr.jbh_lsn);
  journal_force_close(j, cur);
}

bool journal_gather_start(xrfs_journal_t* j, uint32_t released) {
  ic_journal_t* cur = j->j_ic_journal;
  if (released == 0 || FSM_Shutdown.load() || cur->ic_state != IC_AVAILABLE) return false;
  for (ic_journal_t* ic = cur->ic_next; ic != cur; ic = ic->ic_next)
    if (ic->ic_state & (IC_WANT_WRITE | IC_WRITING)) return false;
  j->j_gather_ic = cur;
  __atomic_store_n(&j->j_gather_due, released, __ATOMIC_RELAXED);
  return true;
}

void journal_gather_end(xrfs_journal_t* j) {
  mutex_lock(&j->j_lock);
  j->j_gather_ic = nullptr;
  __atomic_store_n(&j->j_gather_due, 0u, __ATOMIC_RELAXED);
  journal_close_forced(j);
}

void Journal_force_buf(uint16_t flags, uint64_t lsn) {
  xrfs_journal_t* j = xrfs_journal;
  if (!j) return;
  if (!(flags & JOURNAL_FORCE_SYNC)) {
    if (df_request.load() == 0) {
      mutex_lock(&df_lock);
      if (df_request.load() == 0) THREAD_COND_SIGNAL(&df_cond);
      df_request.store(-1);
      if (!(flags & JOURNAL_FORCE_LAZY)) df_lazy = 0;
      mutex_unlock(&df_lock);
    }
    return;
  }

  jtrace("Journal_force_buf: flags/0x%x lsn/0x%" PRIx64 "\n", flags, lsn);
  auto** start = static_cast<ic_journal_t**>(XR_ALLOC(sizeof(ic_journal_t*) * Journal_ic_num));
  J_ASSERT_TXT(start != nullptr, "iclog_start");
  int n = 0;
  uint64_t largest_start = 0, largest_wait = 0;
  for (;;) {
    mutex_lock(&j->j_lock);
    n = 0;
    largest_start = largest_wait = 0;
    bool again = false;
    ic_journal_t* ic = j->j_ic_journal;
    for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next) {
      if (ic->ic_lsn_needed) continue;
      uint64_t l = ic->ic_buf_hdr.jbh_lsn;
      J_ASSERT_TXT(l != 0, "iclog->ic_buf_hdr.jbh_lsn");
      if (lsn != 0 && lsn_above(l, lsn)) continue;
      switch (ic->ic_state) {
        case IC_AVAILABLE:
          start[n++] = ic;
          if (lsn_above(l, largest_start)) largest_start = l;
          break;
        case IC_WANT_WRITE:
        case IC_WRITING:
          if (lsn_above(l, largest_wait)) largest_wait = l;
          break;
        case IC_WRITTEN:
        case IC_CALLBACKS_RUNNING:
        case IC_CALLBACKS_DONE:
          break;
        case IC_CALLBACK_PENDING:
          again = true;
          break;
        default:
          J_ASSERT_TXT(ic->ic_state == IC_AVAILABLE, "iclog->ic_state == IC_AVAILABLE");
      }
      if (again) {
        mutex_unlock(&j->j_lock);
        ic_journal_callbacks(ic, 0);
        sched_yield();  // an older buffer is still being written
        break;
      }
    }
    if (!again) break;
  }
  // With a write in flight the buffers to close wait for it; the worker
  // closes them the moment it completes (journal_close_forced), so this
  // thread only waits for them to be on disk.
  bool closed_by_worker = largest_wait != 0 && largest_start != 0;
  // The worker holds the buffer open for the forcers the last write
  // released (group commit): this thread counts itself in, the last one
  // wakes the worker, and the worker closes the buffer.
  bool gathered = false;
  ic_journal_t* held = j->j_gather_ic;
  if (!closed_by_worker && largest_start != 0 && held && held == j->j_ic_journal &&
      !held->ic_lsn_needed && held->ic_buf_hdr.jbh_lsn == largest_start) {
    closed_by_worker = true;
    const uint32_t due = __atomic_load_n(&j->j_gather_due, __ATOMIC_RELAXED);
    if (due > 0) {
      __atomic_store_n(&j->j_gather_due, due - 1, __ATOMIC_RELAXED);
      gathered = due == 1;
    }
  }
  if (closed_by_worker && lsn_above(largest_start, j->j_force_close_lsn))
    j->j_force_close_lsn = largest_start;
  if (gathered) {
    // (jwq_lock is taken with no journal lock held.)
    mutex_unlock(&j->j_lock);
    journal_writeq_t* q = journal_writeq;
    mutex_lock(&q->jwq_lock);
    THREAD_COND_SIGNAL(&q->jwq_cond);
    mutex_unlock(&q->jwq_lock);
    mutex_lock(&j->j_lock);
  }

  for (int k = 0; k < n && !closed_by_worker; ++k) {
    ic_journal_t* ic = start[k];
    if (!counts(ic, lsn) || ic->ic_state != IC_AVAILABLE) continue;
    if (journal_force_close(j, ic) != 0) {
      XR_FREE(start);
      return;
    }
    mutex_lock(&j->j_lock);
  }
  uint64_t target = lsn_above(largest_wait, largest_start) ? largest_wait : largest_start;
  if (target) wait_synced(j, target);
  mutex_unlock(&j->j_lock);
  XR_FREE(start);
}

void* ic_journal_delayed_flusher(void*) {
  Pio_thread_setup();
  xrfs_journal_t* j = xrfs_journal;
  for (;;) {
    bool skip_sleep = false;
    mutex_lock(&df_lock);
    while (df_request.load() == 0 && !journal_threads_stop.load()) {
      bool timed_out = journal_timed_wait(&df_cond, &df_lock);
      if (timed_out) break;
      if (!df_lazy) skip_sleep = true;
    }
    // A prompt request that came before the wait began is served promptly too.
    if (df_request.load() != 0 && !df_lazy) skip_sleep = true;
    df_lazy = 1;
    mutex_unlock(&df_lock);
    if (journal_threads_stop.load()) break;

    for (int round = 0; round < 10; ++round) {
      if (!(skip_sleep && round == 0))
        journal_pause_usecs(journal_clamp(2 * journal_latest_write_usecs(), 1000, 100000));
      mutex_lock(&j->j_lock);
      bool wait = j->j_force_waiters != 0 && lsn_above(j->j_force_lsn, j->j_sync_lsn);
      if (wait) THREAD_COND_WAIT(&j->j_force_cond, &j->j_lock);
      mutex_unlock(&j->j_lock);
      if (!wait) break;
    }
    df_request.store(0);
    Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  }
  journal_thread_leave();
  return nullptr;
}
