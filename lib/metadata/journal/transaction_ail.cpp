// The active item list (AIL): committed items ordered by LSN, newest at
// j_ail_head; the oldest holds the journal tail until it has written its
// block in place. Both list routines are entered with j_ail_lock held and
// release it before they move the tail.
#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_int.h"
#include "metadata/journal/transaction.h"

namespace {

// Takes tip out of the AIL, where ti_next leads toward the head (higher LSN) and ti_prev toward
// the tail; a null neighbour means tip is that end, so the journal's end pointer passes to the
// other neighbour. tip's own links are left for the caller to reset.
void unlink_item(xrfs_journal_t* j, trans_item_t* tip) {
  J_ASSERT_TXT(j->j_ail_head, "(xrfs_journal)-> j_ail_head");
  J_ASSERT_TXT(j->j_ail_tail, "(xrfs_journal)-> j_ail_tail");
  // Self links mark an item that is not listed, as Trans_ail_delete leaves it.
  J_ASSERT_TXT(tip->ti_next != tip && tip->ti_prev != tip,
               "((tip)-> ti_next != (tip)) && ((tip)-> ti_prev != (tip))");
  if (tip == j->j_ail_head)
    J_ASSERT_TXT(tip->ti_next == nullptr, "(tip)-> ti_next == NULL");
  else if (tip != j->j_ail_tail)
    J_ASSERT_TXT(tip->ti_next && tip->ti_prev, "((tip)-> ti_next) && ((tip)-> ti_prev)");
  if (tip->ti_next)
    tip->ti_next->ti_prev = tip->ti_prev;
  else
    j->j_ail_head = tip->ti_prev;
  if (tip->ti_prev)
    tip->ti_prev->ti_next = tip->ti_next;
  else
    j->j_ail_tail = tip->ti_next;
}

}  // namespace

// A listed item marked NO_RELOG keeps its place; any other item is unlinked if listed and
// reinserted by LSN. The journal tail moves only when tip was the oldest item, since only then can
// the tail LSN change, and Journal_move_tail runs after the lock is released.
void trans_ail_move_forward(trans_item_t* tip, uint64_t lsn) {
  xrfs_journal_t* j = xrfs_journal;
  J_ASSERT_HELD(&j->j_ail_lock, "THREAD_MUTEX_TRYLOCK(&xrfs_journal->j_ail_lock)");
  bool was_tail = false;
  if (!(tip->ti_state & TRANS_ITEM_IN_AIL)) {
    J_ASSERT_TXT(!(tip->ti_state & TRANS_ITEM_NO_RELOG), "!(tip->ti_state & TRANS_ITEM_NO_RELOG)");
  } else if (tip->ti_state & TRANS_ITEM_NO_RELOG) {
    ++j->j_ail_gen;
    mutex_unlock(&j->j_ail_lock);
    return;
  } else {
    // Read before unlink_item, which may replace j_ail_tail.
    was_tail = j->j_ail_tail == tip;
    unlink_item(j, tip);
  }
  tip->ti_lsn = lsn;
  // Walks from the head past every item with a higher LSN: with LSNs 30, 20, 10 from the head and
  // lsn 20, it stops at the 20 item and tip goes on its head side.
  trans_item_t* p = j->j_ail_head;
  while (p && lsn_above(p->ti_lsn, lsn)) p = p->ti_prev;
  J_ASSERT_TXT(p != tip, "nlip != tip");
  if (p) {
    // Head side of the first item not above lsn: equal LSNs keep their order.
    tip->ti_prev = p;
    tip->ti_next = p->ti_next;
    if (p->ti_next)
      p->ti_next->ti_prev = tip;
    else
      j->j_ail_head = tip;
    p->ti_next = tip;
  } else {
    // No item has an LSN at or below lsn, or the list is empty: tip becomes the tail.
    tip->ti_prev = nullptr;
    tip->ti_next = j->j_ail_tail;
    if (j->j_ail_tail)
      j->j_ail_tail->ti_prev = tip;
    else
      j->j_ail_head = tip;
    j->j_ail_tail = tip;
  }
  tip->ti_state |= TRANS_ITEM_IN_AIL;
  ++j->j_ail_gen;
  if (was_tail) {
    // The tail may now be another item, or tip itself at its new LSN; it is read before the
    // unlock.
    uint64_t tail_lsn = j->j_ail_tail->ti_lsn;
    mutex_unlock(&j->j_ail_lock);
    Journal_move_tail(tail_lsn, 0xC);
  } else {
    mutex_unlock(&j->j_ail_lock);
  }
}

void Trans_ail_delete(trans_item_t* tip) {
  xrfs_journal_t* j = xrfs_journal;
  J_ASSERT_HELD(&j->j_ail_lock, "THREAD_MUTEX_TRYLOCK(&xrfs_journal->j_ail_lock)");
  J_ASSERT_TXT(tip->ti_state & TRANS_ITEM_IN_AIL, "tip->ti_state & TRANS_ITEM_IN_AIL");
  bool was_tail = j->j_ail_tail == tip;
  unlink_item(j, tip);
  tip->ti_next = tip->ti_prev = tip;
  tip->ti_lsn = 0;
  tip->ti_state &= ~(TRANS_ITEM_IN_AIL | TRANS_ITEM_NO_RELOG);
  ++j->j_ail_gen;
  // 0 when the list has become empty.
  uint64_t tail_lsn = j->j_ail_tail ? j->j_ail_tail->ti_lsn : 0;
  mutex_unlock(&j->j_ail_lock);
  if (was_tail) Journal_move_tail(tail_lsn, 0xC);
}

void Trans_item_unlocked(trans_item_t* tip) {
  xrfs_journal_t* j = xrfs_journal;
  if (!j || FSM_Shutdown.load()) return;
  mutex_lock(&j->j_ail_lock);
  // IN_AIL is read under j_ail_lock, and the tail is asked to move only after the lock is dropped.
  bool listed = tip->ti_state & TRANS_ITEM_IN_AIL;
  mutex_unlock(&j->j_ail_lock);
  if (listed) Journal_move_tail(0, 0x13);
}
