// Transaction items: the common part every item kind begins with, the
// record a transaction keeps of each item, the 11-slot operation table that
// is the contract between the transaction layer and an item kind, and the
// binding through which item kinds reach the transaction layer and the
// journal's active item list (AIL).
//
// Items belong to their kind (the superblock item lives for the process);
// records belong to the transaction that hands them out. The fields of an
// item's common part are changed under the journal's AIL lock (AIL links,
// ti_lsn, ti_state) or by the transaction that holds the item (ti_tirp,
// ti_trans, ti_commit_lsn). trans_layer is filled once, before any
// transaction starts, by the transaction layer (and by tests); null entries
// mean "no such layer": the item kinds then skip that call.
#pragma once

#include <pthread.h>

#include <cstdint>

struct trans_t;       // a transaction (transaction layer)
struct ic_journal_t;  // an in-core log buffer (journal writer)
struct trans_item_t;

// A transaction's record of one item.
struct trans_item_rec_t {
  trans_item_t* tir_item;
  trans_item_rec_t* tir_next;
  uint16_t tir_flags;       // TIR_INUSE, TIR_DIRTY
  uint32_t tir_log_space;   // bytes of the item's record in this commit
};
constexpr uint16_t TIR_INUSE = 0x1;
constexpr uint16_t TIR_DIRTY = 0x2;

// Item kinds (ti_type).
enum : uint32_t {
  TRANS_ITEM_TYPE_INODE = 1,
  TRANS_ITEM_TYPE_SB = 3,
  TRANS_ITEM_TYPE_DR = 5,
};

// ti_state bits.
enum : uint32_t {
  TRANS_ITEM_ABORTED = 0x1,
  TRANS_ITEM_IN_AIL = 0x2,
  TRANS_ITEM_NO_RELOG = 0x8,
};

// Results of the trylock slot.
enum : int {
  TRANS_ITEM_SUCCESS = 0,
  TRANS_ITEM_LOCKED = 2,
  TRANS_ITEM_PINNED = 3,
  TRANS_ITEM_FLUSHBUF = 4,
  TRANS_ITEM_FLUSHING = 5,
};

// Transaction state bit an item kind sets when it marks a change.
constexpr uint16_t TRANS_STATE_DIRTY = 0x08;

struct trans_item_ops_t {
  void (*pin)(trans_item_t* item);
  void (*unpin)(trans_item_t* item);
  int (*trylock)(trans_item_t* item);
  void (*unlock)(trans_item_t* item);
  uint64_t (*committed)(trans_item_t* item, uint64_t lsn);
  void (*setcommitlsn)(trans_item_t* item, uint64_t lsn);
  int (*format)(trans_item_t* item, ic_journal_t* iclog, uint32_t offset, uint64_t tid,
                uint16_t split, uint32_t* split_offset, int* new_buffer);
  void (*flush)(trans_item_t* item);
  void (*flushbuf)(trans_item_t* item);
  void (*abort)(trans_item_t* item);
  uint32_t (*size)(trans_item_t* item);
};

// The common part; every item kind starts with it.
struct trans_item_t {
  trans_item_t* ti_next;       // AIL: towards the head (newer)
  trans_item_t* ti_prev;       // AIL: towards the tail (older)
  uint32_t ti_type;
  uint64_t ti_lsn;             // AIL position, 0 when not listed
  uint32_t ti_state;
  const trans_item_ops_t* ti_ops;
  trans_item_rec_t* ti_tirp;   // record in the current transaction
  trans_t* ti_trans;
  uint64_t ti_commit_lsn;
};

// What the item kinds call in the transaction layer and the journal.
struct trans_layer_t {
  // Transaction layer.
  trans_t* (*start)(uint16_t type, uint16_t flags, uint32_t bytes);
  void (*commit)(trans_t* tp, uint16_t flags);
  void (*abort)(trans_t* tp);
  // Attaches the item to a record of the transaction (sets ti_tirp).
  void (*add_item)(trans_t* tp, trans_item_t* item);
  // Adds TRANS_STATE_DIRTY to the transaction's state.
  void (*mark_dirty)(trans_t* tp);
  void (*item_unlocked)(trans_item_t* item);
  // Leaves the AIL; entered with *ail_lock held, which it releases.
  void (*ail_delete)(trans_item_t* item);
  // Journal: the AIL lock and the wait for unpinned items.
  pthread_mutex_t* ail_lock;
  pthread_mutex_t* ail_pinned_lock;
  pthread_cond_t* ail_pinned_cond;
  uint32_t* ail_pinned_waiter;
  // Data area and size of an in-core log buffer.
  uint8_t* (*log_buffer)(ic_journal_t* iclog, uint32_t* size);
};
extern trans_layer_t trans_layer;

#ifdef XRFS_TESTING
void trans_layer_reset_for_test();
#endif
