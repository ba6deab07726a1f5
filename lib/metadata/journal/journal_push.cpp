// Keeping the journal from filling: the pusher thread, which asks the items
// at the old end of the AIL to write their blocks in place (so the tail can
// move and queued reservations be granted), paced by free space and the
// device's write time. The push is the pusher's alone (journal.h).
#include <cinttypes>

#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/transaction.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"

namespace {

// Set on the pusher thread only, so the check proves that the caller is the
// pusher, not that a pusher runs somewhere.
thread_local bool t_is_pusher = false;

void assert_pusher(const char* text) { J_ASSERT_TXT(t_is_pusher, text); }

// Waits for the next round (a wake, a second without one, or a round a test
// asks for) after marking the last one ended; false once the journal's
// threads stop. *asked: the high-water LSN a test asked this round to push
// to, else 0.
bool pusher_next_round(uint64_t* asked) {
  mutex_lock(&jp_lock);
  jp_rounds_ended = jp_rounds_begun;
  THREAD_COND_BROADCAST(&jp_round_cond);
  while (!journal_threads_stop.load()) {
#ifdef XRFS_TESTING
    if (jp_asked_round > jp_rounds_begun) break;
    if (jp_on_request) {
      THREAD_COND_WAIT(&jwp_cond, &jp_lock);
      continue;
    }
#endif
    if (jp_wake.load() != 0 || journal_timed_wait(&jwp_cond, &jp_lock)) break;
  }
  jp_wake.store(0);
  ++jp_rounds_begun;
  *asked = 0;
#ifdef XRFS_TESTING
  if (jp_asked_round == jp_rounds_begun) *asked = jp_asked_high_water;
#endif
  bool go = !journal_threads_stop.load();
  if (!go) {
    jp_rounds_ended = jp_rounds_begun;
    THREAD_COND_BROADCAST(&jp_round_cond);
  }
  mutex_unlock(&jp_lock);
  return go;
}

}  // namespace

void ic_journal_ail_push(uint32_t bytes) {
  assert_pusher("ic_journal_ail_push: called by a thread other than the pusher");
  xrfs_journal_t* j = xrfs_journal;
  uint32_t threshold = j->j_size_bytes / 8;
  if (bytes > threshold) threshold = bytes;
  mutex_lock(&j->j_rsvq_lock);
  uint32_t free = journal_space_free();
  if (free >= threshold) {
    mutex_unlock(&j->j_rsvq_lock);
    return;
  }
  bool waiting = j->j_rsvq_head != nullptr;
  uint32_t seq = TRANS_LSN_SEQ(j->j_tail_lsn);
  uint64_t block = uint64_t{TRANS_LSN_BLOCK(j->j_tail_lsn)} + (threshold >> JournalBlkShift) + 1 -
                   (free >> JournalBlkShift);
  if (block >= j->j_size_blocks) {
    ++seq;
    block -= j->j_size_blocks;
  }
  uint64_t high_water = TRANS_LSN_MAKE(seq, block);
  // Nothing newer than what is on disk can be written in place.
  if (lsn_above(high_water, j->j_sync_lsn)) high_water = j->j_sync_lsn;
  mutex_unlock(&j->j_rsvq_lock);
  jtrace("ic_journal_ail_push: bytes/0x%x free/0x%x high_water/0x%" PRIx64 "\n", bytes, free,
         high_water);

  mutex_lock(&j->j_ail_lock);
  uint32_t gen = j->j_ail_gen;
  mutex_unlock(&j->j_ail_lock);
  if (!FSM_Shutdown.load()) ic_journal_tail_push(high_water);
  mutex_lock(&j->j_ail_lock);
  bool changed = gen != j->j_ail_gen;
  bool empty = j->j_ail_tail == nullptr;
  mutex_unlock(&j->j_ail_lock);
  if (changed)
    Journal_move_tail(0, 0x3);
  else if (empty && waiting)
    // Nothing left to push: the tail belongs at the sync LSN, and the
    // reservation waits for the room that gives.
    journal_tail_update(nullptr);
}

void ic_journal_tail_push(uint64_t high_water) {
  assert_pusher("ic_journal_tail_push: called by a thread other than the pusher");
  xrfs_journal_t* j = xrfs_journal;
  int flushed = 0;
  uint64_t sweep = 0;
  trans_item_t* last = nullptr;
  int mark = 0;
  mutex_lock(&j->j_ail_lock);
  trans_item_t* next = j->j_ail_tail;
  for (;;) {
    trans_item_t* item = next;
    if (!item || item == last || FSM_Shutdown.load()) break;
    last = item;
    J_ASSERT_HELD(&j->j_ail_lock, "THREAD_MUTEX_TRYLOCK(&xrfs_journal->j_ail_lock)");
    const trans_item_ops_t* ops = item->ti_ops;
    int r = ops->trylock(item);
    bool end = false;
    switch (r) {
      case TRANS_ITEM_SUCCESS:
        // The item leaves the AIL (and may be freed) inside its flush.
        mutex_unlock(&j->j_ail_lock);
        ++flushed;
        ops->flush(item);
        mutex_lock(&j->j_ail_lock);
        if (sweep) --sweep;
        break;
      case TRANS_ITEM_FLUSHBUF:
        mutex_unlock(&j->j_ail_lock);
        ops->flushbuf(item);
        mutex_lock(&j->j_ail_lock);
        break;
      case 6:
        if (sweep) --sweep;
        break;
      default:
        end = true;
        break;
    }
    if (ail_push_count.load() - mark > 16) {
      mutex_unlock(&j->j_ail_lock);
      if (ail_push_hook) ail_push_hook();
      mark = ail_push_count.load();
      mutex_lock(&j->j_ail_lock);
    }
    // Inode items newer than the bound get a turn before the oldest again.
    uint64_t head_lsn = j->j_ail_head ? j->j_ail_head->ti_lsn : 0;
    if (ail_push_count.load() < 1024 && flushed < 16 && lsn_above(head_lsn, sweep)) {
      trans_item_t* found = nullptr;
      for (trans_item_t* p = j->j_ail_tail; p; p = p->ti_next)
        if (p->ti_type == TRANS_ITEM_TYPE_INODE && p != last && lsn_above(p->ti_lsn, sweep)) {
          found = p;
          break;
        }
      if (found) {
        sweep = found->ti_lsn;
        next = found;
        continue;
      }
    }
    next = j->j_ail_tail;
    if (end || !next || lsn_above(next->ti_lsn, high_water)) break;
  }
  mutex_unlock(&j->j_ail_lock);
}

void* ic_journal_pusher(void*) {
  Pio_thread_setup();
  t_is_pusher = true;
  xrfs_journal_t* j = xrfs_journal;
  for (;;) {
    if (ail_push_hook) ail_push_hook();
    uint64_t asked = 0;
    if (!pusher_next_round(&asked)) break;
    if (asked) {  // a test's round, to its own high-water LSN
      ic_journal_tail_push(asked);
      continue;
    }

    mutex_lock(&j->j_rsvq_lock);
    uint32_t free = journal_space_free();
    uint32_t size = j->j_size_bytes;
    if (free >= size) {
      mutex_unlock(&j->j_rsvq_lock);
      continue;
    }
    uint32_t used = size - free;
    uint64_t target = uint64_t{free} + size / 32;
    if (target > size) target = size;
    if (j->j_rsvq_head && j->j_rsvq_head->t_rsvq_grant > target)
      target = j->j_rsvq_head->t_rsvq_grant;
    mutex_unlock(&j->j_rsvq_lock);
    // A writer waiting for the tail has everything on disk pushed at once.
    mutex_lock(&j->j_lock);
    bool writer_waits = j->j_space_waiters != 0;
    mutex_unlock(&j->j_lock);
    if (writer_waits) target = size;

    if (!writer_waits && used < size / 2 && ail_push_count.load() < InodeCacheSize / 2) {
      uint64_t pause = free / 1000;
      uint64_t device = journal_latest_write_usecs();
      if (device > pause) pause = device;
      journal_pause_usecs(journal_clamp(pause, 1000, 1000000));
    }
    ic_journal_ail_push(static_cast<uint32_t>(target));
  }
  journal_thread_leave();
  return nullptr;
}
