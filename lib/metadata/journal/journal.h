// In-core metadata journal: the journal object xrfs_journal, the ring of
// in-core log buffers that transactions copy their records into, the write
// queue and its worker thread (the only writer of log buffers, one at a time
// and in LSN order: a closed buffer is queued only after every older one),
// completion callbacks in LSN order (run by the worker, or, when synchronous
// forcers wait for the buffer written, by one of them while the worker
// writes the next), synchronous and delayed forcing (a synchronous forcer
// that finds a write in flight leaves its buffer to be closed by the worker
// the moment that write completes, or once the forcers that write releases
// have come back to it: group commit, below), log-space reservations, the
// journal tail
// and the push of the active item list (AIL) by the pusher thread.
//
// The journal object, its buffers and the write queue are built once by
// ic_journal_init and live for the process (a test build can take them down
// again). Locks: j_lock guards the buffer ring (states, references, offsets,
// header images, callback lists), the force waiter fields, the count of
// writers waiting for space, the transaction writing alone and the writer
// owed the next buffer; j_rsvq_lock guards j_tail_lsn, the head
// (j_current_seq/block), the reservation queue and j_rsvq_bytes, and is taken
// to write j_sync_lsn; j_ail_lock guards the AIL; j_cmt_lock the list of
// transactions writing their records; jwq_lock the write queue. Order: j_lock
// before j_rsvq_lock; j_rsvq_lock before jp_lock; j_ail_lock before sb_mutex;
// j_lock and j_ail_lock before j_cmt_lock, which is taken last; j_ail_lock
// and j_rsvq_lock are never held together; jwq_lock and df_lock are taken
// with no journal lock. Once FSM_Shutdown is set, threads that would wait for
// space or buffers park for ever.
//
// Every buffer written is completed: by the worker, or, when it finds
// synchronous forcers counted on the buffer (ic_force_waiters), by one of
// them. Each thread so counted, whenever it wakes, completes the buffer it
// was counted on if that is written and no completion runs (a running one
// goes on to it), also when the LSN it waits for is on disk already: it may
// have been counted on the buffer's previous use and run again only after
// the buffer was recycled and written anew. Nothing else would complete such
// a buffer: a writer waiting for a buffer to be recycled does not, nor does
// a force that finds it written, and the writer owed the next buffer or
// writing alone may be waiting for it with every other writer behind it.
//
// The tail: a buffer carries as its tail the oldest LSN recovery still needs,
// the oldest of the AIL's oldest item and the first LSN of every transaction
// whose records are being written (from the buffer of its start record until
// its items are in the AIL), or the sync LSN when there is neither; it never
// moves back. The head never passes it: a buffer takes its LSN only while a
// whole buffer fits before the tail, else the writer waits for the tail to
// move. Every move of the tail and of the sync LSN goes through
// journal_tail_update, which then serves the reservation queue, so no room
// the journal has is left ungranted.
//
// A reservation is granted twice the bytes asked (see journal_grant_bytes),
// so that the room that buffers closed full leave unused is paid for too,
// and two buffers and a block are never granted (journal_space.cpp): with
// both, a writer never finds the head short of the tail. A record that a
// buffer cannot hold starts the next buffer, before any other writer's
// records (j_refused): it is refused once at most, so the room left unused
// for it never exceeds the record.
//
// The bound on one transaction. Twice a large reservation is more than the
// journal can grant, so its grant is capped at journal_grant_limit() (what an
// idle journal can always grant: all but three buffers and a block), and its
// records are written alone: from the start of an empty buffer, no other
// writer's records among them, until its commit record is placed. How much log
// they take is then fixed by their layout (trans_log_need): whole buffers for
// those closed, the used part of the last one with its trailer in whole blocks,
// and one block for the commit record, which a force may leave to a buffer of
// its own. Whether they can be placed follows from the writer's placement rule:
// a buffer takes its LSN only while the whole of it fits strictly before the
// tail's block (ic_journal_get_buf). With the transaction's first buffer at F
// and the tail at T, the last buffer it opens (the commit record's, in the
// worst case, after the records' last buffer was closed part-way) starts at F +
// need - block and must end a block before T + size: (F - T) + need + buf <=
// size. The tail cannot be counted on to reach F while the transaction writes:
// it holds the tail at F itself, the items it has locked stay in the AIL where
// they were (the tail does not pass an item it holds), and the writers it makes
// wait hold theirs. In the worst case T stays where the tail stood when the
// grant was made (it never moves back), and F - T is then at most two buffers:
// the newest buffer written (the tail, an item of the transaction's in it,
// stays at its start; granting the capped grant left at most one buffer between
// tail and head, with the other grants) and the current buffer, whose records
// may be paid by no grant any more and which the transaction closes before its
// first record. Hence a transaction commits if its records need at most
// journal_need_limit() = size - 3 buffers, and this is the largest bound that
// is safe: at one block more, a journal whose newest buffer written is full,
// whose current buffer is nearly full and whose tail is held by an item the
// transaction locked can place the records but not the commit record, and waits
// for a tail the transaction itself holds. (A 96-block journal of 4 KiB blocks
// holds 294,912 bytes of one transaction's records so; ten records of 20,520
// bytes, one a buffer, need 323,584.) One whose records need more may find no
// place in this journal and then waits for ever, which no retry changes: the
// journal stops at once, naming both sizes, as a reservation above the grant
// limit stops it in ic_journal_reserve. The records of a capped grant may take
// a block more than the grant; the two buffers above already hold what the
// other grants made meanwhile pay for (the grant left them at most one buffer
// with the newest buffer written), so a writer granted then, writing before or
// after this transaction, still finds its room ahead of the tail.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "metadata/journal/journal_format.h"
#include "metadata/journal/trans_item.h"

struct trans_t;

// ---- In-core log buffer ----
enum : uint16_t {
  IC_AVAILABLE = 0x01,          // accepts records
  IC_WANT_WRITE = 0x02,         // closed; written when the last reference goes
  IC_WRITING = 0x04,            // queued for or under I/O
  IC_WRITTEN = 0x08,            // on disk, callbacks not yet run
  IC_CALLBACK_PENDING = 0x10,   // on disk, waits for an older buffer
  IC_CALLBACKS_RUNNING = 0x20,
  IC_CALLBACKS_DONE = 0x40,     // to be recycled
  IC_IOERROR = 0x80,
};

// Bytes of an empty buffer (its header) and the least room a writer needs.
constexpr uint32_t IC_EMPTY_OFFSET = JOURNAL_BUF_HEADER_SIZE;
constexpr uint32_t IC_MIN_ROOM = 96;

// The largest record a log buffer takes: all of an empty buffer but its
// header and trailer. Records are never split across buffers, so a record
// any larger can never be written; Trans_commit stops the journal before it
// writes anything of a transaction holding one, and the item kinds whose
// record sizes come from outside keep to it (the restore journal's copy of
// its items, trans_dr_room).
uint32_t journal_record_room();

struct ic_journal_t {
  ic_journal_t* ic_next;        // ring, in allocation order
  ic_journal_t* ic_prev;
  ic_journal_t* ic_wq_next;     // link in journal_writeq
  uint32_t ic_size;             // bytes of ic_buf
  uint32_t ic_offset;           // bytes used (40 when empty)
  uint32_t ic_pad;              // bytes added by rounding the write up
  uint32_t ic_refcnt;           // writers holding the buffer
  uint8_t* ic_buf;              // page-aligned data area
  trans_t* ic_cb_head;          // transactions to call back (t_callback)
  trans_t* ic_cb_tail;
  uint16_t ic_state;
  uint16_t ic_lsn_needed;       // 1 until the buffer gets its LSN
  uint64_t ic_write_seq;        // its turn with the worker (set at IC_WRITING)
  // Synchronous forcers waiting for this buffer's LSN to be synced sleep on
  // its own condition, so a completion wakes only them (j_lock). Counted
  // until they run again, which may be after the buffer's next use was
  // written: each then completes it if nobody has (see above).
  pthread_cond_t ic_force_cond;
  uint32_t ic_force_waiters;
  journal_buf_header_t ic_buf_hdr;   // host-order images
  journal_buf_trailer_t ic_trailer;
};

// ---- The journal object ----
struct xrfs_journal_t {
  uint64_t j_tail_lsn;          // oldest LSN still needed on disk
  uint64_t j_sync_lsn;          // newest buffer written and called back
  uint32_t j_size_bytes;
  uint32_t j_size_blocks;
  uint32_t j_root;              // stripe group of the journal
  uint64_t j_start;             // byte offset of the area on its group
  uint64_t j_end;               // last journal block of the area
  uint32_t j_current_seq;       // cycle of the next buffer's LSN
  uint32_t j_current_block;     // block of the next buffer's LSN
  uint64_t j_next_tid;
  pthread_mutex_t j_lock;
  uint16_t j_num_iclogs;
  pthread_mutex_t j_rsvq_lock;
  trans_t* j_rsvq_head;
  trans_t* j_rsvq_tail;
  uint32_t j_rsvq_bytes;        // granted, not yet released
  uint16_t j_ic_waiters;
  ic_journal_t* j_ic_journal;   // the buffer receiving records
  pthread_mutex_t j_ail_lock;
  pthread_mutex_t j_ail_pinned_lock;
  trans_item_t* j_ail_head;     // newest
  trans_item_t* j_ail_tail;     // oldest
  uint32_t j_ail_gen;
  pthread_cond_t j_ic_cond;
  pthread_cond_t j_force_cond;
  pthread_cond_t j_ail_pinned_cond;
  uint32_t j_force_waiters;
  uint64_t j_force_lsn;
  uint32_t j_ail_pinned_waiter;
  // Transactions writing their records, in the order of their first LSN
  // (t_cmt_next/prev); they hold the tail at t_cmt_lsn.
  pthread_mutex_t j_cmt_lock;
  trans_t* j_cmt_head;
  trans_t* j_cmt_tail;
  uint32_t j_space_waiters;     // writers waiting for the tail (j_lock)
  uint64_t j_space_waits;       // times a writer had to wait (j_lock)
  uint64_t j_buffers_written;   // log buffers the worker wrote (j_lock)
  // A synchronous force waits for the write in flight before it closes its
  // buffer: the newest LSN such a forcer waits to close (0: none). The
  // worker closes that buffer itself the moment the write completes, so the
  // next write starts without waiting for the forcer to wake (j_lock).
  uint64_t j_force_close_lsn;
  // Group commit: a write whose completion releases synchronous forcers is
  // followed at once by their next commits, as a rule. The worker then keeps
  // the current buffer, j_gather_ic (null: none), open for them until
  // j_gather_due of them have forced it, or half the time that write took
  // has passed, and only then closes and writes it; a synchronous force of
  // that buffer meanwhile counts itself in and leaves the close to the
  // worker. Otherwise each forcer would wait for the write after the next,
  // the next having been closed without it (j_lock; the worker reads
  // j_gather_due without it while it waits: atomic access).
  ic_journal_t* j_gather_ic;
  uint32_t j_gather_due;
  uint64_t j_write_seq;         // the next turn with the worker (j_lock)
  // The transaction writing its records alone (capped grant, see above), or
  // null: other writers wait for it in ic_journal_get_buf (j_lock).
  trans_t* j_alone;
  // The writer whose record the last buffer closed full could not hold, or
  // null: the next buffer's first room is its own, other writers wait
  // (j_lock).
  trans_t* j_refused;
};
extern xrfs_journal_t* xrfs_journal;

// ---- Write queue ----
struct journal_writeq_t {
  ic_journal_t* jwq_head;
  ic_journal_t* jwq_tail;
  pthread_mutex_t jwq_lock;
  pthread_cond_t jwq_cond;
  uint16_t jwq_waiter;          // 1 while the worker waits
  // 1 while the worker waits for the forcers its last write released (group
  // commit): a buffer may still be closed and queued, so the journal is not
  // quiescent.
  uint16_t jwq_gathering;
  uint64_t jwq_next;            // the turn the worker writes next
};
extern journal_writeq_t* journal_writeq;

// ---- Thread control ----
extern pthread_mutex_t jp_lock;       // pusher
extern pthread_cond_t jwp_cond;
extern std::atomic<int> jp_wake;      // -1: wake requested
extern pthread_mutex_t df_lock;       // delayed flusher
extern pthread_cond_t df_cond;
extern std::atomic<int> df_request;   // -1: requested
extern int df_lazy;                   // df_lock
extern int jwq_quiesced;              // jwq_lock
// The server's shutdown flag: non-zero once the server shuts down.
extern std::atomic<int> FSM_Shutdown;

// Last-write check of the worker (j_lock).
extern uint32_t last_write_block;
extern uint64_t last_start_write_byte;
extern uint32_t last_write_size;

// Inputs of the embedding server (left at 0 / none here).
extern std::atomic<int> ail_push_count;
extern void (*ail_push_hook)();

// Journal_force_buf flags.
constexpr uint16_t JOURNAL_FORCE_SYNC = 0x2;
constexpr uint16_t JOURNAL_FORCE_LAZY = 0x4;
// Journal_move_tail flags.
constexpr uint16_t JOURNAL_TAIL_SET = 0x4;
constexpr uint16_t JOURNAL_TAIL_SYNC = 0x8;

// Sleep of a thread that must never go on: 2147483000 ms at a time.
constexpr uint32_t JOURNAL_PARK_MS = 2147483000u;
[[noreturn]] void journal_park_forever();

// ---- Writer ----
// Builds the journal object, the ring and the write queue from
// icJournal_desc (journal_get done) and starts the pusher, the delayed
// flusher and the worker. start_lsn: where logging resumes (0: cycle 1,
// block 0). Failures are fatal, a descriptor that journal_desc_check
// refuses among them.
void ic_journal_init(uint64_t start_lsn);
// A referenced buffer and the offset at which to write size bytes (a
// multiple of 8); less room than asked when the buffer was closed full.
// A transaction that writes alone (t_alone) takes its first buffer empty and
// holds the buffers until ic_journal_alone_done.
int ic_journal_get_buf(trans_t* tp, uint32_t size, ic_journal_t** out, uint32_t* offset_out);
// The transaction's commit record is placed: other writers may go on.
void ic_journal_alone_done(trans_t* tp);
// Closes the current buffer (j_lock held); how 1 full, 2 partial.
void ic_journal_switch(ic_journal_t* iclog, int how);
void ic_journal_want_write(ic_journal_t* iclog);
// Drops one reference; the last one of a closed buffer queues it. 0, or 5
// for a failed buffer.
int ic_journal_write(ic_journal_t* iclog);
// 1 when the buffer of lsn is done (or gone), else 0 with tp queued for a
// callback on it.
int ic_journal_is_lsn_written(trans_t* tp, uint64_t lsn, int* aborted);
void Journal_force_buf(uint16_t flags, uint64_t lsn);
int journal_quiescent();
void ic_journal_doio(ic_journal_t* iclog);
void ic_journal_format_buf(ic_journal_t* iclog);
void ic_journal_callbacks(ic_journal_t* iclog, int aborted);
void* ic_journal_worker(void*);
void* ic_journal_delayed_flusher(void*);

// ---- Space, tail and push ----
// Free bytes between head (plus grants) and tail; j_rsvq_lock held.
uint32_t journal_space_free();
// What an idle journal can always grant: all but three buffers and a block
// (the newest buffer written stays, and two buffers and a block are never
// granted). A reservation of more would wait for ever: ic_journal_reserve
// stops the journal instead, naming both sizes.
uint32_t journal_grant_limit();
// The most log one transaction's records may need (trans_log_need): all but
// three buffers of the journal (see the bound on one transaction above).
uint32_t journal_need_limit();
// The bytes a reservation of `bytes` (below the limit) is granted: twice
// them, at most the limit, never less than `bytes`. Records are not
// split across log buffers, so a buffer is closed full when the next record
// does not fit and the rest of it is not used; such a buffer is at least half
// used when records are at most half a buffer, so what buffers leave unused
// never exceeds the records.
uint32_t journal_grant_bytes(uint32_t bytes);
// Recomputes the tail (never backwards); when it moved, asks the restore
// journal to flush up to it and wakes the writers waiting for it; grants the
// queued reservations that fit, in order; with a buffer, stamps the tail
// into its header and trailer.
// Called whenever the tail may move and after every move of the sync LSN.
// Returns the tail.
uint64_t journal_tail_update(ic_journal_t* iclog);
// The transaction's records start in the buffer of lsn: it holds the tail
// there until journal_release_tail (j_lock held by the caller).
void journal_hold_tail(trans_t* tp, uint64_t lsn);
// The transaction's items are in the AIL (and its restore-journal items
// queued): the tail may pass its first LSN.
void journal_release_tail(trans_t* tp);
// Gives tp its id and waits until its grant for `bytes` is made; `bytes`
// above journal_grant_limit() stops the journal (fatal, both sizes named).
void ic_journal_reserve(trans_t* tp, uint16_t flags, uint32_t bytes);
void ic_journal_unreserve(trans_t* tp);
void Journal_move_tail(uint64_t lsn, uint16_t flags);
void journal_assign_tail(ic_journal_t* iclog);
// The push of the AIL belongs to the pusher thread (ic_journal_pusher) alone:
// an item's flush runs with j_ail_lock dropped and takes the item out of the
// list (a restore-journal item frees itself there), so a second thread
// pushing at once would flush, and free, the same item twice. Other threads
// wake the pusher (Journal_move_tail does); either push called on any other
// thread stops the process.
void ic_journal_ail_push(uint32_t bytes);
void ic_journal_tail_push(uint64_t high_water_lsn);
void* ic_journal_pusher(void*);

#ifdef XRFS_TESTING
// Stops the three threads (pusher and flusher first, then the worker once
// its queue is empty), waits at most timeout_ms, frees the journal object,
// its buffers and the write queue, and clears FSM_Shutdown and the thread
// flags. 0, or -1 when a thread did not end in time (nothing is freed).
int ic_journal_stop_for_test(uint32_t timeout_ms);
// Replaces the pauses of the pusher and the flusher (null: sleep_usecs).
void journal_pause_for_test(void (*pause_usecs)(int usecs));
// Wakes the pusher and waits until a round it began after the call has ended:
// the AIL pushed as far as free space and the sync LSN let the pusher, or,
// with a non-zero high_water, pushed to that LSN (ic_journal_tail_push).
void journal_push_round_for_test(uint64_t high_water = 0);
// With true, the pusher runs only the rounds asked for above, none of its own
// (neither woken nor timed); ic_journal_stop_for_test clears it.
void journal_push_on_request_for_test(bool on);
// Parking in a test build: each round calls sleep_ms (null: a real sleep of
// JOURNAL_PARK_MS) and counts journal_parked; once journal_park_release is
// set the parked thread ends itself (pthread_exit).
void journal_park_sleep_for_test(void (*sleep_ms)(uint32_t ms));
// Called by the completion after a buffer's callbacks have run and before
// the sync LSN moves to it (no journal lock held); null: none.
extern void (*journal_completion_hook_for_test)(uint64_t lsn);
// Called by a synchronous forcer woken from its wait for the buffer of lsn,
// before it takes j_lock again (no journal lock held): the time a woken
// thread may take to run again; null: none.
extern void (*journal_force_woken_hook_for_test)(uint64_t lsn);
extern std::atomic<int> journal_parked;
extern std::atomic<int> journal_park_release;
#endif
