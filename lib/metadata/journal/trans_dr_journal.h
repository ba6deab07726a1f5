// The restore-journal transaction item (kind 5): carries the bytes of the
// restore journal's records through a transaction and writes them at commit
// as one JOURNAL_OP_DR operation record, so that recovery can replay them
// into the restore-journal files. The item has no block of its own: it sits
// in the active item list at its transaction's LSN and leaves it (and is
// freed) the first time the item push asks it to flush.
//
// An item and its payload come from the allocation hook; the transaction
// that receives it owns it until commit, the AIL from then until its flush,
// which frees it; an aborted transaction's items are freed by the abort.
// Each routine touches only its own item; flush takes j_ail_lock itself.
#pragma once

#include <cstdint>

#include "metadata/journal/trans_item.h"

struct trans_t;

struct dr_item_t {
  trans_item_t dr_item;   // common part: ti_type 5, ti_ops trans_dr_ops
  uint32_t dr_len;        // payload bytes, a multiple of 8
  uint8_t* dr_data;       // payload (zeroed, so the rounding bytes are 0)
};

extern const trans_item_ops_t trans_dr_ops;

// A new item with room for bytes (rounded up to 8), or null when memory runs
// out or bytes is more than an item may carry (trans_dr_room). The caller
// fills dr_data, then Trans_add_item and Trans_journal_dr.
dr_item_t* Trans_journal_dr_new_item(trans_t* tp, uint32_t bytes);
// Marks the change: TRANS_STATE_DIRTY on the item's transaction and the
// dirty flag on its record (the item must have been added first).
void Trans_journal_dr(dr_item_t* item);
// The most bytes an item may carry: its record (40-byte header and the
// bytes rounded up to 8) must fit an empty log buffer (journal_record_room).
uint32_t trans_dr_room();
// Takes the restore journal's copy out of a transaction about to commit:
// every changed item of this kind leaves its record (which stays unused)
// and is freed. The bytes and the number of records taken out are returned
// through log_space and records (0 when it held none).
void trans_dr_take_out(trans_t* tp, uint32_t* log_space, uint32_t* records);

void trans_dr_pin(trans_item_t* item);
void trans_dr_unpin(trans_item_t* item);
int trans_dr_trylock(trans_item_t* item);
void trans_dr_unlock(trans_item_t* item);
uint64_t trans_dr_committed(trans_item_t* item, uint64_t lsn);
void trans_dr_setcommitlsn(trans_item_t* item, uint64_t lsn);
int trans_dr_format(trans_item_t* item, ic_journal_t* iclog, uint32_t offset, uint64_t tid,
                    uint16_t split, uint32_t* split_offset, int* new_buffer);
void trans_dr_flush(trans_item_t* item);
void trans_dr_flushbuf(trans_item_t* item);
void trans_dr_abort(trans_item_t* item);
uint32_t trans_dr_size(trans_item_t* item);
