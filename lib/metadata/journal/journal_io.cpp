// The worker thread and what it runs: writing the formatted buffers one at a
// time, in LSN order, into the journal area (split at its end), keeping the
// next buffer open after a write while the forcers it released come back
// (group commit, journal.h), completion in ring order with the transactions'
// callbacks, recycling of finished buffers, the wait of a transaction for the
// buffer of an LSN, and the quiescence test at shutdown.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/journal/transaction.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"

namespace {

// When the worker's wait for the forcers its last write released ends (a
// monotonic time in microseconds; 0: it waits for none). The worker's own.
uint64_t g_gather_until = 0;

uint64_t now_usecs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

int journal_fd(uint32_t root) {
  return root <= static_cast<uint32_t>(INT32_MAX) ? pio_table_fd(static_cast<int>(root)) : -1;
}

bool trailer_ok(const uint8_t* buf, uint32_t len) {
  journal_buf_trailer_t t;
  return len >= JOURNAL_BUF_TRAILER_SIZE &&
         journal_buf_trailer_decode(buf, len, len - JOURNAL_BUF_TRAILER_SIZE, &t) &&
         t.jbt_std_hdr.type == JOURNAL_TYPE_REC_TRAILER;
}

}  // namespace

void ic_journal_doio(ic_journal_t* ic) {
  xrfs_journal_t* j = xrfs_journal;
  jtrace("ic_journal_doio: START iclog/0x%lx\n", ptr(ic));
  journal_buf_header_t h;
  journal_buf_header_decode(ic->ic_buf, ic->ic_size, 0, &h);
  uint32_t len = h.jbh_len;
  RestoreJournalCheckTail(h.jbh_tail_lsn);

  mutex_lock(&j->j_lock);
  J_ASSERT_TXT(ic->ic_state == IC_WRITING, "iclog->ic_state == IC_WRITING");
  uint32_t offset = ic->ic_offset;
  mutex_unlock(&j->j_lock);
  J_ASSERT_TXT(len <= ic->ic_size && trailer_ok(ic->ic_buf, len),
               "ntohs(btp->jbt_std_hdr.jsh_type) == JOURNAL_TYPE_REC_TRAILER");

  uint32_t block = TRANS_LSN_BLOCK(h.jbh_lsn);
  uint64_t start = (uint64_t{block} << JournalBlkShift) + j->j_start;
  J_ASSERT_TXT((start & 7) == 0, "(start_write_byte & (sizeof(int64_t) - 1)) == 0");
  if (last_write_size != 0 && block > last_write_block)
    J_ASSERT_TXT(start >= last_start_write_byte + last_write_size,
                 "start_write_byte >= (last_start_write_byte + last_write_size)");
  uint32_t size = (offset + JournalBlkSize - 1) & ~(JournalBlkSize - 1);
  ic->ic_pad = size - offset;
  // The rounding bytes are written too; they hold nothing of an old record.
  if (ic->ic_pad) std::memset(ic->ic_buf + offset, 0, ic->ic_pad);
  RestoreJournalAssertTail(h.jbh_tail_lsn);

  uint64_t area_end = (j->j_end + 1) << JournalBlkShift;
  int fd = journal_fd(j->j_root);
  const uint64_t began = now_usecs();
  if (start + size <= area_end) {
    int x = meta_io(fd, start, ic->ic_buf, static_cast<int>(size), PIO_HIPRI_WRITE);
    if (x != static_cast<int>(size)) {
      jmsg(MSG_ERROR,
           "ic_journal_doio err3: iclog/0x%lx stripegroup/%d start_write_byte/0x%" PRIx64
           " write_size/0x%x xfered/0x%x\n",
           ptr(ic), static_cast<int>(j->j_root), start, size, static_cast<unsigned>(x));
      J_PANIC("Journal I/O error");
    }
  } else {
    uint32_t split = static_cast<uint32_t>(area_end - start);
    int x = meta_io(fd, start, ic->ic_buf, static_cast<int>(split), PIO_HIPRI_WRITE);
    if (x != static_cast<int>(split)) {
      jmsg(MSG_ERROR,
           "ic_journal_doio err1: iclog/0x%lx stripegroup/%d start_write_byte/0x%" PRIx64
           " split_size/0x%x xfered/0x%x\n",
           ptr(ic), static_cast<int>(j->j_root), start, split, static_cast<unsigned>(x));
      J_PANIC("Journal I/O error");
    }
    mutex_lock(&j->j_lock);
    bool failed = ic->ic_state & IC_IOERROR;
    mutex_unlock(&j->j_lock);
    if (!failed) {
      J_ASSERT_TXT(trailer_ok(ic->ic_buf, len),
                   "ntohs(btp->jbt_std_hdr.jsh_type) == JOURNAL_TYPE_REC_TRAILER");
      int y = meta_io(fd, j->j_start, ic->ic_buf + split, static_cast<int>(size - split),
                      PIO_HIPRI_WRITE);
      if (y != static_cast<int>(size - split)) {
        jmsg(MSG_ERROR,
             "ic_journal_doio err2: iclog/0x%lx stripegroup/%d j_start/0x%" PRIx64
             " write_size/0x%x split_size/0x%x split_xfered/0x%x\n",
             ptr(ic), static_cast<int>(j->j_root), j->j_start, size, split,
             static_cast<unsigned>(y));
        J_PANIC("Journal I/O error");
      }
    }
  }

  int aborted = 0;
  mutex_lock(&j->j_lock);
  if (ic->ic_state & IC_IOERROR) aborted = 1;
  J_ASSERT_TXT(trailer_ok(ic->ic_buf, len),
               "ntohs(btp->jbt_std_hdr.jsh_type) == JOURNAL_TYPE_REC_TRAILER");
  J_ASSERT_TXT(ic->ic_buf[len - JOURNAL_BUF_TRAILER_SIZE] == 'L',
               "iclog->ic_buf[len - tsize] == 'L'");
  bool left_to_waiters = false;
  if (!(ic->ic_state & IC_IOERROR)) {
    ic->ic_state = IC_WRITTEN;
    last_write_block = block;
    last_start_write_byte = start;
    last_write_size = size;
    ++j->j_buffers_written;
    // Synchronous forcers wait for this buffer: one of them runs its
    // completion (and wakes the others) while this thread goes on to the
    // next write.
    left_to_waiters = ic->ic_force_waiters != 0;
    // The next buffer goes at once when a synchronous force waits for it,
    // unless the forcers this write releases are to join it first (for at
    // most half the time this write took).
    if (journal_gather_start(j, ic->ic_force_waiters)) {
      const uint64_t now = now_usecs();
      g_gather_until = now + (now - began) / 2;
      mutex_unlock(&j->j_lock);
    } else {
      journal_close_forced(j);
    }
  } else {
    mutex_unlock(&j->j_lock);
  }
  jtrace("ic_journal_doio: END iclog/0x%lx start/0x%" PRIx64 " size/0x%x\n", ptr(ic), start, size);
  if (left_to_waiters)
    THREAD_COND_SIGNAL(&ic->ic_force_cond);
  else
    ic_journal_callbacks(ic, aborted);
}

namespace {

// Buffers whose synchronous forcers are to be woken once j_lock is free
// (each once: a buffer recycled by another thread may come round again).
struct wake_list {
  ic_journal_t* ic[Journal_ic_num];
  int n = 0;
  void add(ic_journal_t* b) {
    for (int i = 0; i < n; ++i)
      if (ic[i] == b) return;
    J_ASSERT(n < Journal_ic_num);
    ic[n++] = b;
  }
};

// One pass over the ring from the current buffer (so the oldest closed
// buffer comes first), j_lock held: runs the callbacks of the written
// buffers up to the first one still in flight and moves the sync LSN to
// each (*synced set). Whether it completed any.
bool completion_pass(xrfs_journal_t* j, ic_journal_t* b, int aborted, wake_list* wake,
                     bool* synced) {
  bool completed = false;
  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next) {
    uint16_t st = ic->ic_state;
    if (st & (IC_AVAILABLE | IC_CALLBACKS_DONE)) continue;
    if (!(st & (IC_IOERROR | IC_WRITTEN | IC_CALLBACK_PENDING))) {
      // An older buffer is still in flight: later ones wait for it.
      if (b && b->ic_state == IC_WRITTEN) b->ic_state = IC_CALLBACK_PENDING;
      break;
    }
    bool failed = st & IC_IOERROR;
    if (!failed) ic->ic_state = IC_CALLBACKS_RUNNING;
    if (!failed || ic->ic_cb_head) completed = true;
    while (ic->ic_cb_head) {
      trans_t* tp = ic->ic_cb_head;
      ic->ic_cb_head = ic->ic_cb_tail = nullptr;
#ifdef XRFS_TESTING
      uint64_t lsn = ic->ic_buf_hdr.jbh_lsn;
#endif
      mutex_unlock(&j->j_lock);
      while (tp) {
        trans_t* next = tp->t_callback;
        Trans_committed(tp, aborted || failed);
        tp = next;
      }
#ifdef XRFS_TESTING
      if (journal_completion_hook_for_test && !failed)
        journal_completion_hook_for_test(lsn);
#endif
      mutex_lock(&j->j_lock);
    }
    if (!failed) {
      // The sync LSN moves only once the buffer's transactions have placed
      // their items in the AIL: until then an empty AIL must not let the
      // tail pass their records. (The tail follows it once j_lock is given
      // up: ic_journal_callbacks.)
      mutex_lock(&j->j_rsvq_lock);
      j->j_sync_lsn = ic->ic_buf_hdr.jbh_lsn;
      // Its forcers are woken once j_lock is given up, which each of them
      // takes again before it leaves.
      if (ic->ic_force_waiters) wake->add(ic);
      // (The delayed flusher waits on the journal's condition.)
      if (j->j_force_waiters) THREAD_COND_BROADCAST(&j->j_force_cond);
      mutex_unlock(&j->j_rsvq_lock);
      *synced = true;
      ic->ic_state = IC_CALLBACKS_DONE;
    }
  }
  return completed;
}

}  // namespace

void ic_journal_callbacks(ic_journal_t* b, int aborted) {
  xrfs_journal_t* j = xrfs_journal;
  mutex_lock(&j->j_lock);
  // Again until a pass finds nothing to complete: a buffer that was still
  // open when a pass went by it may have been written while the pass ran
  // an older buffer's callbacks, and its waiters, seeing this thread at
  // work, leave it to this thread.
  wake_list wake;
  bool synced = false;
  while (completion_pass(j, b, aborted, &wake, &synced)) {
  }

  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next) {
    if (ic->ic_state == IC_AVAILABLE) continue;
    if (ic->ic_state != IC_CALLBACKS_DONE) break;
    J_ASSERT_TXT(ic->ic_next != ic, "oicp != tmp_iclog");
    ic->ic_state = IC_AVAILABLE;
    ic->ic_lsn_needed = 1;
    ic->ic_cb_head = ic->ic_cb_tail = nullptr;
    ic_journal_reset_images(ic);
    ic->ic_offset = IC_EMPTY_OFFSET;
  }
  if ((j->j_ic_journal->ic_state & (IC_AVAILABLE | IC_IOERROR)) && j->j_ic_waiters)
    THREAD_COND_BROADCAST(&j->j_ic_cond);
  mutex_unlock(&j->j_lock);
  // (A buffer recycled meanwhile wakes its new waiters for nothing; they
  // look again and sleep.)
  for (int i = 0; i < wake.n; ++i) THREAD_COND_BROADCAST(&wake.ic[i]->ic_force_cond);
  // The sync LSN moved: the tail may follow it (an AIL emptied meanwhile
  // left it at the old sync LSN), and the reservations it makes room for
  // are granted.
  if (synced) journal_tail_update(nullptr);

  mutex_lock(&j->j_ail_pinned_lock);
  if (j->j_ail_pinned_waiter) {
    jtrace("ic_journal_doio: waking up pinned waiters /%d\n", j->j_ail_pinned_waiter);
    THREAD_COND_BROADCAST(&j->j_ail_pinned_cond);
  }
  mutex_unlock(&j->j_ail_pinned_lock);
}

int ic_journal_is_lsn_written(trans_t* tp, uint64_t lsn, int* aborted) {
  xrfs_journal_t* j = xrfs_journal;
  *aborted = 0;
  mutex_lock(&j->j_lock);
  ic_journal_t* ic = j->j_ic_journal;
  ic_journal_t* found = nullptr;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next)
    if (!ic->ic_lsn_needed && ic->ic_buf_hdr.jbh_lsn == lsn) {
      found = ic;
      break;
    }
  int r = 0;
  if (!found || found->ic_state == IC_CALLBACKS_DONE) {
    r = 1;
  } else if (found->ic_state & IC_IOERROR) {
    *aborted = 1;
    r = 1;
  } else {
    tp->t_callback = nullptr;
    if (found->ic_cb_head) {
      J_ASSERT_TXT(found->ic_cb_tail, "iclog->ic_cb_tail");
      found->ic_cb_tail->t_callback = tp;
    } else {
      J_ASSERT_TXT(found->ic_cb_tail == nullptr, "iclog->ic_cb_tail == NULL");
      found->ic_cb_head = tp;
    }
    found->ic_cb_tail = tp;
  }
  mutex_unlock(&j->j_lock);
  return r;
}

namespace {

// The queued buffer whose turn has come, taken off the queue (jwq_lock
// held), or null. Buffers are queued in LSN order, but two releases may
// append theirs to the queue in the other order: the turns keep the writes
// in LSN order.
ic_journal_t* take_next(journal_writeq_t* q) {
  ic_journal_t* prev = nullptr;
  for (ic_journal_t* ic = q->jwq_head; ic; prev = ic, ic = ic->ic_wq_next) {
    if (ic->ic_write_seq != q->jwq_next) continue;
    if (prev)
      prev->ic_wq_next = ic->ic_wq_next;
    else
      q->jwq_head = ic->ic_wq_next;
    if (q->jwq_tail == ic) q->jwq_tail = prev;
    J_ASSERT_TXT((q->jwq_head == nullptr) == (q->jwq_tail == nullptr),
                 "journal_writeq->jwq_head == NULL");
    ++q->jwq_next;
    return ic;
  }
  return nullptr;
}

// Whether the worker still waits for the forcers its last write released
// (jwq_lock held): some of them are still to come back and there is time.
bool gathering(const xrfs_journal_t* j) {
  return g_gather_until != 0 && __atomic_load_n(&j->j_gather_due, __ATOMIC_RELAXED) > 0 &&
         now_usecs() < g_gather_until && !journal_threads_stop.load() && !FSM_Shutdown.load();
}

// Waits on the write queue until a buffer is queued or the wait for the
// forcers ends, whichever comes first (jwq_lock held).
void wait_queue(journal_writeq_t* q) {
  q->jwq_waiter = 1;
  q->jwq_gathering = g_gather_until != 0;
  if (g_gather_until == 0) {
    THREAD_COND_WAIT(&q->jwq_cond, &q->jwq_lock);
    return;
  }
  const timespec at = {time_t(g_gather_until / 1000000u), long(g_gather_until % 1000000u) * 1000};
  const int rc = pthread_cond_clockwait(&q->jwq_cond, &q->jwq_lock, CLOCK_MONOTONIC, &at);
  J_ASSERT_TXT(rc == 0 || rc == ETIMEDOUT, "pthread_cond_clockwait(&journal_writeq->jwq_cond)");
}

}  // namespace

void* ic_journal_worker(void*) {
  Pio_thread_setup();
  ThreadPriority(5);
  journal_writeq_t* q = journal_writeq;
  xrfs_journal_t* j = xrfs_journal;
  g_gather_until = 0;
  for (;;) {
    mutex_lock(&q->jwq_lock);
    ic_journal_t* ic = nullptr;
    for (;;) {
      if (q->jwq_head) {
        q->jwq_waiter = 0;
        if (FSM_Shutdown.load() && jwq_quiesced) {
          mutex_unlock(&q->jwq_lock);
#ifdef XRFS_TESTING
          journal_thread_leave();
#endif
          journal_park_forever();
        }
        if ((ic = take_next(q))) break;
      }
      // The forcers are back, or their time is up.
      if (g_gather_until != 0 && !gathering(j)) break;
      if (!q->jwq_head && g_gather_until == 0 && journal_threads_stop.load() >= 2) {
        mutex_unlock(&q->jwq_lock);
        journal_thread_leave();
        return nullptr;
      }
      wait_queue(q);
    }
    q->jwq_waiter = 0;
    q->jwq_gathering = 0;
    mutex_unlock(&q->jwq_lock);
    // The wait for the forcers ends, also when a buffer was queued meanwhile
    // (the held one, closed full): the held buffer is closed if forced.
    if (g_gather_until != 0) {
      g_gather_until = 0;
      journal_gather_end(j);
    }
    if (ic) ic_journal_doio(ic);
  }
}

int journal_quiescent() {
  J_ASSERT(FSM_Shutdown.load());
  journal_writeq_t* q = journal_writeq;
  mutex_lock(&q->jwq_lock);
  int r;
  if (!q->jwq_head && q->jwq_waiter == 1 && !q->jwq_gathering) {
    jwq_quiesced = 1;
    jmsg(MSG_DEBUG, "journal_quiescent: journal_writeq is empty. \n");
    r = 1;
  } else {
    jmsg(MSG_DEBUG, "journl_quiescent:  writeq->head: 0x%lxjwq_waiter: %d\n", ptr(q->jwq_head),
         q->jwq_waiter);
    r = 0;
  }
  mutex_unlock(&q->jwq_lock);
  return r;
}
