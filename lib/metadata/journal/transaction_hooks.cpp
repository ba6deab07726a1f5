// The hook tables through which the superblock item and the restore journal
// reach the transaction layer and the journal, filled from the real
// routines at start-up.
#include <cstring>

#include "common/base/log.h"
#include "metadata/journal/journal.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/sb/sb.h"
#include "metadata/journal/trans_dr_journal.h"
#include "metadata/sb/trans_sb.h"
#include "metadata/journal/transaction.h"

namespace {

void mark_dirty(trans_t* tp) { tp->t_state |= TRANS_STATE_DIRTY; }

uint8_t* log_buffer(ic_journal_t* iclog, uint32_t* size) {
  *size = iclog->ic_size;
  return iclog->ic_buf;
}

rj_list_t* trans_list(trans_t* tp) { return &tp->t_rj; }
uint64_t trans_lsn(trans_t* tp) { return tp->t_lsn; }

// Inode items belong to the server; without them a transaction has none.
const idinode_t* find_inode_item(trans_t*, uint64_t) { return nullptr; }

int dr_add(trans_t* tp, const void* bytes, uint32_t len) {
  dr_item_t* drp = Trans_journal_dr_new_item(tp, len);
  if (!drp) return -1;
  std::memcpy(drp->dr_data, bytes, len);
  Trans_add_item(tp, &drp->dr_item);
  Trans_journal_dr(drp);
  return 0;
}

int sb_trans(void (*change)(superblock_t* sb)) {
  trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 0);
  sb_rwlock(tp, SB_LOCK_WRITE);
  change(icSB);
  if (sb_put(tp) != 0) {
    Trans_abort(tp);
    return -1;
  }
  Trans_commit(tp, TRANS_SYNC);
  return 0;
}

void journal_force() { Journal_force_buf(JOURNAL_FORCE_SYNC, 0); }

}  // namespace

void Trans_install_hooks() {
  trans_layer.start = Trans_start;
  trans_layer.commit = Trans_commit;
  trans_layer.abort = Trans_abort;
  trans_layer.add_item = Trans_add_item;
  trans_layer.mark_dirty = mark_dirty;
  trans_layer.item_unlocked = Trans_item_unlocked;
  trans_layer.ail_delete = Trans_ail_delete;
  trans_layer.log_buffer = log_buffer;
  // The item kinds take the AIL lock of the running journal, the one whose
  // list Trans_ail_delete changes: never a lock of a journal taken down.
  xrfs_journal_t* j = xrfs_journal;
  trans_layer.ail_lock = j ? &j->j_ail_lock : nullptr;
  trans_layer.ail_pinned_lock = j ? &j->j_ail_pinned_lock : nullptr;
  trans_layer.ail_pinned_cond = j ? &j->j_ail_pinned_cond : nullptr;
  trans_layer.ail_pinned_waiter = j ? &j->j_ail_pinned_waiter : nullptr;
  rj_hooks.trans_list = trans_list;
  rj_hooks.trans_lsn = trans_lsn;
  rj_hooks.find_inode_item = find_inode_item;
  rj_hooks.dr_add = dr_add;
  rj_hooks.dr_room = trans_dr_room;
  rj_hooks.sb_trans = sb_trans;
  rj_hooks.journal_force = journal_force;
}
