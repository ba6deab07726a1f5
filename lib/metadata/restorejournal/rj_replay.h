// Replay of restore-journal operations found by journal recovery: each DR
// operation of a recovered transaction carries restore-journal items, which
// are written again into the open restore-journal file (the temporary file
// during recovery), each followed by the inode records it needs, taken from
// the INODE operations of the same transaction.
//
// The payload is outside input: every item header and length is checked and
// the replay ends at the first item that does not fit its operation. Writes
// go straight to RestoreJournalFd under restore_flusher_lock, one item with
// its inode records at a time. Recovery is single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Replay of restore-journal operations found by journal recovery ----
// A recovered transaction as the replay needs it: its LSN and its
// operations in log order (type 1 INODE operations supply the inode images,
// type 5 DR operations carry the items).
struct rj_jop_t {
  uint32_t type;
  uint32_t sg;
  uint64_t physblk;
  uint32_t offset;
  uint32_t len;
  const uint8_t* data;
};
// Where each inode image of a transaction lies: one lookup per inode record
// instead of a walk of the operations, so that a replay costs time linear in
// the transaction.
struct rj_inode_index_t;
struct rj_jtrans_t {
  uint64_t lsn;
  const rj_jop_t* ops;
  size_t nops;
  const rj_inode_index_t* index = nullptr;  // null: the operations are walked
};
// The index of trans's INODE operations (the first usable one of each inode
// place), or null without memory; freed with rj_inode_index_free.
rj_inode_index_t* rj_inode_index_build(const rj_jtrans_t* trans);
void rj_inode_index_free(rj_inode_index_t* index);
constexpr uint32_t RJ_JOP_INODE = 1;
constexpr uint32_t RJ_JOP_DR = 5;
// Replays one DR operation of trans into the open restore-journal file.
void rj_replay_dr(const rj_jop_t* op, const rj_jtrans_t* trans);
// 0 with binodeblksize image bytes copied, or 2 after RJ_report(1,
// "Missing inode ...").
int rj_find_inode(uint64_t inode, const rj_jtrans_t* trans, void* image);
// The same over journal recovery's own records (jrn_recover.h); RJ_Init
// installs rj_write_dr_hook as recovery's DR hook. The view of a recovered
// transaction (its operations and their index) is built at its first DR
// operation and kept in jrt_dr_view until recovery drops it.
struct jrnrec_op_t;
struct jrnrec_trans_t;
void jrnrec_write_dr(const jrnrec_op_t* op, const jrnrec_trans_t* trans);
int jrnrec_find_inode(uint64_t inode, const jrnrec_trans_t* trans, void* image);
int rj_write_dr_hook(const jrnrec_op_t* op, jrnrec_trans_t* trans);
// Recovery's done hook: the journal goes on at next_lsn; the transactions
// replayed while the restore journal was off are said (severity 1) and
// recorded in the side file where it can still be written.
void rj_replay_done(uint64_t next_lsn);
// One plain write on RestoreJournalFd (0, -1 after a short write; a failed
// write is fatal); 0 while off.
int RJ_write_raw(const void* bytes, uint32_t n);

