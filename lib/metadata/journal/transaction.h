// Transactions: a group of changes to metadata items that reaches the
// journal atomically. Trans_start reserves the worst-case log space,
// Trans_add_item attaches items (the item kind then marks its change),
// Trans_commit formats every changed item's record between a start and a
// commit record into the log buffers, unlocks the items and forces the
// journal; when the commit's buffer is on disk the journal calls
// Trans_committed, which places the items in the active item list (AIL)
// until they have written their blocks in place. Trans_abort undoes.
//
// Transactions come from a pool and are never freed; a transaction belongs
// to the thread that started it until Trans_commit hands it to the journal
// (it must not be used afterwards). Item records belong to their
// transaction. Locks: tfh_lock guards the pool; tr_lock is held for reading
// by every running transaction (a writer excludes them all); t_commit_lock
// orders the end of Trans_commit before Trans_committed; the AIL is the
// journal's (j_ail_lock). Trans_init (or Trans_install_hooks) fills the
// hook tables through which the superblock item (trans_layer) and the
// restore journal (rj_hooks) reach this layer.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "metadata/restorejournal/rj_format.h"
#include "metadata/journal/trans_item.h"
#include "server/rdwrlk.h"

// Transaction states (TRANS_STATE_DIRTY, trans_item.h, is added to ACTIVE).
enum : uint16_t {
  TRANS_STATE_CLEAN = 0x01,
  TRANS_STATE_STARTED = 0x02,
  TRANS_STATE_ACTIVE = 0x04,
  TRANS_STATE_COMMITTING = 0x10,
  TRANS_STATE_COMMITTED = 0x20,
  TRANS_STATE_ABORTED = 0x40,
  TRANS_STATE_NEW = 0x80,
};

// Trans_commit flags.
constexpr uint16_t TRANS_COMMIT_RECORD = 0x1;  // internal: the commit record
constexpr uint16_t TRANS_SYNC = 0x2;           // force synchronously
constexpr uint16_t TRANS_LAZY = 0x4;           // a delayed force will do

constexpr int TRANS_TYPE_MAX = 64;             // size of trans_base_reserve
constexpr uint32_t TRANS_RECS_PER_BLOCK = 16;
constexpr uint32_t TRANS_POOL_INITIAL = 128;
constexpr uint32_t TRANS_POOL_GROW = 100;

struct trans_t {
  trans_t* t_callback;            // link in a log buffer's callback list
  uint64_t t_tid;
  uint64_t t_lsn;                 // LSN of the buffer holding the start record
  trans_t* t_fnext;               // pool link; self while in use
  uint16_t t_state;
  uint16_t t_type;
  trans_item_rec_t* t_recs;
  trans_item_rec_t* t_rec_free;   // next unused record (null: all used)
  trans_item_rec_t* t_rec_last;   // last record handed out
  trans_t* t_rsvq_next;           // reservation queue; self when not queued
  trans_t* t_rsvq_prev;
  uint32_t t_rsvq_request;        // reserved bytes
  void (*t_cb1_fn)(void* arg);    // release callbacks, run once at commit or abort
  void* t_cb1_arg;
  pthread_cond_t t_rsvq_cond;
  void (*t_cb2_fn)(void* arg);
  void* t_cb2_arg;
  rj_list_t t_rj;                 // restore-journal items (t_rj_head, t_rj_tail)
  pthread_t t_owner;              // starting thread; cleared at hand-over
  rdwrlk t_commit_lock;
  int t_holds_tr_lock;
  uint32_t t_rsvq_grant;          // bytes granted for t_rsvq_request
  // Its grant was capped below twice the request: its records are written
  // alone, as trans_log_need lays them out (set by Trans_commit).
  int t_alone;
  // While its records are written: link in the journal's list of
  // transactions that hold the tail, and the LSN they hold it at.
  trans_t* t_cmt_next;
  trans_t* t_cmt_prev;
  uint64_t t_cmt_lsn;             // 0 when not holding the tail
};

extern rdwrlk tr_lock;
extern uint32_t trans_base_reserve[TRANS_TYPE_MAX];
extern uint32_t TransPoolSize;

// Statistics, journal descriptor check, pool, tr_lock and the hooks.
void Trans_init();
// Fills trans_layer and rj_hooks from this layer (the AIL lock entries once
// the journal exists). Repeated calls are harmless.
void Trans_install_hooks();
// A transaction of the type, active, with its reservation for `bytes` of
// records granted (it may wait for the tail). A reservation the journal can
// never grant stops the journal with both sizes named (ic_journal_reserve).
trans_t* Trans_start(uint16_t type, uint16_t flags, uint32_t bytes);
void Trans_add_item(trans_t* tp, trans_item_t* item);
void Trans_remove_record(trans_t* tp, trans_item_rec_t* rec);
void Trans_commit(trans_t* tp, uint16_t flags);
void Trans_committed(trans_t* tp, int aborted);
void Trans_abort(trans_t* tp);
// AIL maintenance: entered with j_ail_lock held, which both release.
void trans_ail_move_forward(trans_item_t* item, uint64_t lsn);
void Trans_ail_delete(trans_item_t* item);
void Trans_item_unlocked(trans_item_t* item);
void Trans_summary();

// Internals shared by the transaction sources.
int trans_write(trans_t* tp, uint32_t size, uint16_t flags, uint64_t* lsn, uint32_t count,
                struct ic_journal_t** bufp);
int trans_done(trans_t* tp, uint64_t* lsn);
void trans_pool_init();
trans_t* trans_get_pool_entry();
void trans_pool_free(trans_t* tp);
// Chains a new block of records to tp.
void trans_add_rec_block(trans_t* tp);
// Reservation of a transaction of R bytes: records, start and commit
// records, a header and trailer per buffer touched, rounded to a block;
// UINT32_MAX when that does not fit 32 bits.
uint32_t trans_reserve_bytes(uint32_t r);
// Bytes of log the transaction's changed records take when trans_write lays
// them out from the start of an empty buffer (journal.h: the bound on one
// transaction), every record counted; UINT64_MAX when one of them is larger
// than any buffer takes (journal_record_room), which no journal can place.
uint64_t trans_log_need(const trans_t* tp);

#ifdef XRFS_TESTING
// Frees the pool (no transaction may be in use) and forgets the warning,
// the statistics and tr_lock.
void trans_reset_for_test();
#endif
