// The superblock as a transaction item (kind 3). A transaction that changes
// icSB takes sb_lock for writing (sb_rwlock), calls sb_put to join the item
// and journal a copy, and keeps the lock until its commit or abort. The
// item's operations pin the superblock while its record sits in an unwritten
// log buffer, format its 'TO' record (JOURNAL_OP_SB, 176 bytes), write it in
// place from the active item list, and undo the change on abort from the
// rollback copy. Also the start (sb_init) and the clean shutdown (sb_term).
//
// The item sb_itemp and its two 136-byte copies are created by sb_init and
// live for the process. sb_mutex guards sb_pincount, sb_tp, sb_tirp and the
// rollback fields; sb_lock orders every reader and writer of icSB. Lock
// order: the journal's AIL lock before sb_mutex; sb_lock is only tried under
// the AIL lock; sb_wait_unpin drops both before it waits.
#pragma once

#include <cstdint>

#include "metadata/sb/sb.h"
#include "metadata/journal/trans_item.h"

struct sb_item_t {
  trans_item_t sb_item;            // common part: ti_type 3, ti_ops trans_sb_ops
  trans_t* sb_tp;                  // transaction holding sb_lock for writing
  trans_item_rec_t* sb_tirp;       // its record of the item, set by sb_put
  int sb_flushing_buf;             // 1 from a successful trylock until its flush ends
  trans_t* sb_rollback_tp;         // transaction whose rollback copy is saved
  superblock_t* sb_log_copy;       // copy taken when journaled
  superblock_t* sb_rollback_data;  // copy from before the transaction
};

constexpr uint32_t TRANS_SB_RECORD_SIZE = 176;  // 40-byte header + 136-byte payload
constexpr uint16_t TRANS_SB_TYPE = 24;          // transaction type of sb_term

extern int sb_pincount;
extern const trans_item_ops_t trans_sb_ops;

// Allocates sb_buf, icSB and the item, initialises sb_lock and sb_mutex;
// failures are fatal. A second call does nothing.
void sb_init();
sb_item_t* Trans_new_sb_item(trans_t* tp);
// Joins the superblock to tp and journals a copy (0), or without a
// transaction writes icSB in place (0, or -1 with errno 5). The caller
// holds sb_lock for writing.
int sb_put(trans_t* tp);
void Trans_journal_sb(trans_t* tp);
// Clean shutdown: stores the dirty flags in a synchronous transaction.
void sb_term(int fsdirty, int brldirty);
// Returns once no commit holds the superblock pinned.
void sb_wait_unpin(int mutex_held);
// The server's byte-range-lock flag read by sb_term (set by server code).
extern int sb_brl_dirty_flag;

// The item's operations (slots of trans_sb_ops).
void trans_sb_pin(trans_item_t* item);
void trans_sb_unpin(trans_item_t* item);
int trans_sb_trylock(trans_item_t* item);
void trans_sb_unlock(trans_item_t* item);
uint64_t trans_sb_committed(trans_item_t* item, uint64_t lsn);
void trans_sb_setcommitlsn(trans_item_t* item, uint64_t lsn);
int trans_sb_format(trans_item_t* item, ic_journal_t* iclog, uint32_t offset, uint64_t tid,
                    uint16_t split, uint32_t* split_offset, int* new_buffer);
// Writes the 176-byte record of copy at offset of a log buffer.
void trans_sb_encode_record(uint8_t* buf, uint32_t offset, uint64_t tid, const superblock_t* copy);
void trans_sb_flush(trans_item_t* item);
void trans_sb_flushbuf(trans_item_t* item);
void trans_sb_abort(trans_item_t* item);
uint32_t trans_sb_size(trans_item_t* item);
