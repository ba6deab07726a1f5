// Restore journal: a second log of every namespace and attribute change,
// with images of the inodes involved, kept in plain files under the
// configured RestoreJournalDir, from which a file system's metadata can be
// rebuilt from a metadata dump plus the files written since.
//
// What lives here:
//  - the file format: the 1344-byte file header, the 24-byte item header and
//    the record of each item type, with one encoder and one checking decoder
//    each (big-endian, explicit offsets);
//  - the transaction side: builders that append one item to a transaction's
//    item list, the commit hand-over to the flush queue and the abort;
//  - the files and threads: directory and temporary file at start, the first
//    numbered file of a mount, the flusher and file threads, rolling, and the
//    hold on the metadata journal's tail;
//  - the replay of restore-journal operations found by journal recovery;
//  - a checking reader of restore-journal files.
//
// Everything does nothing while the run-time RestoreJournal flag is off; a
// severity-1 RJ_report switches it off for the rest of the process.
//
// The contract every start keeps (its files are collected by a backup at
// any moment once completed, and a restore applies them in number order):
//  - every transaction whose items the restore journal has acknowledged
//    (synced before the metadata journal let go of it) is in a completed
//    file at least once;
//  - a transaction a start writes or completes is one it cannot prove is in
//    a completed file already, present or collected; where it cannot prove
//    it absent either, it says so in one line with the LSN range that may
//    be there twice and why (the side file missing, damaged, stale or
//    another's, a file a live process holds, a completed file gone before it
//    could be compared, the folder changed while it read it);
//  - a loss is said only of what no completed file can hold; what cannot be
//    told is said as such.
// Items reach the files in the order their transactions commit, which with
// several committers is not always LSN order: a start proves a transaction
// present only by finding its LSN and operation in a completed file of its
// journal life, never from an LSN bound.
//
// Ownership: item nodes and items are allocated through the allocation hook
// and belong to the transaction's list until RestoreJournalCommit hands them
// to the flush queue (the flusher frees them once written) or
// RestoreJournalAbort frees them. Decoded records point into the caller's
// bytes. Locks: restore_flusher_lock guards the flush queue, the LSN marks,
// the file operation and the open file while the threads run;
// RJ_file_request_lock guards the file-thread request. Order:
// RJ_file_request_lock before restore_flusher_lock; neither is held while
// calling the transaction or superblock hooks but the file thread's
// superblock steps run under RJ_file_request_lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "metadata/inode/binodecnv.h"
#include "metadata/restorejournal/rj_files.h"
#include "metadata/restorejournal/rj_format.h"
#include "metadata/restorejournal/rj_replay.h"

struct trans_t;
struct superblock_t;

// Appends a new item to the transaction's list: 0, or -1 when the item is
// larger than its copy in the metadata journal may be (RJ_item_room), which
// is reported and switches the restore journal off (severity 1).
int RJ_add_item(trans_t* tp, uint32_t type, const void* data, uint32_t length);
// The most data bytes an item of the type may hold: the files' bound, and
// for an operation item, which also travels in the metadata journal as one
// DR record, what a log buffer carries (rj_hooks.dr_room less the item
// header).
uint32_t RJ_item_room(uint32_t type);

// ---- Hooks to the transaction and superblock layers ----
// The restore journal reaches a transaction and the superblock only through
// these; the transaction layer installs them at start-up. A null hook that a
// routine needs is a broken invariant (fatal), except sb_get and sb_put,
// which default to the superblock reader and sb_put(nullptr).
struct rj_hooks_t {
  // The transaction's restore-journal item list (t_rj_head, t_rj_tail).
  rj_list_t* (*trans_list)(trans_t* tp);
  // The transaction's LSN (t_lsn).
  uint64_t (*trans_lsn)(trans_t* tp);
  // The pre-transaction copy of inode cookie from the transaction's own inode
  // item (RJ_find_inode_item), or null when the transaction has none.
  const idinode_t* (*find_inode_item)(trans_t* tp, uint64_t cookie);
  // A new DR item of len bytes added to the transaction and journaled
  // (Trans_journal_dr_new_item, Trans_add_item, Trans_journal_dr): 0, or -1
  // when no item could be had.
  int (*dr_add)(trans_t* tp, const void* bytes, uint32_t len);
  // The most bytes one DR item may carry: its record must fit a metadata
  // journal log buffer whole (trans_dr_room). Null: no such bound.
  uint32_t (*dr_room)();
  // Reads the superblock into icSB (sb_lock held for write): 0 or an error.
  int (*sb_get)();
  // Writes icSB without a transaction: 0 or an error.
  int (*sb_put)();
  // Runs one superblock transaction that applies change to icSB
  // (Trans_start(24, 0, 0), sb_rwlock(tp, 2), change, sb_put of the
  // transaction, Trans_commit(tp, 2)): 0 or an error.
  int (*sb_trans)(void (*change)(superblock_t* sb));
  // Forces the metadata journal to disk up to its newest record
  // (Journal_force_buf(0x2, 0)).
  void (*journal_force)();
};
extern rj_hooks_t rj_hooks;

// ---- Switch, reports, traces ----
// 1 while the run-time RestoreJournal flag is on.
int RJ_enabled();
// Severity 0: message level 0. Severity 1: "Restore Journal Disabled: %s\n"
// at level 7, the restore journal switched off, the event
// "SL_EVT_FS_META_BAD". Severity 2: fatal. Texts are cut to 1280 bytes.
void RJ_report(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A trace line at message level 1 when bit 0x20000 of Debug is set.
void RJ_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
constexpr int32_t RJ_DEBUG_BIT = 0x20000;

// Fills the header for a new file: magic, the numbers, the file-system name,
// rj_text, the creation time as ctime text, version 3.1.
void RJ_fill_header(uint32_t dump_seqno, uint32_t seqno, uint64_t epoch, rj_header_t* header);
// Process-wide text copied into every header (no code fills it).
extern char rj_text[RJH_TEXT_SIZE];

// ---- Transaction side (no-ops while off) ----
// Each builder returns 0 when its item is on the transaction's list (or the
// restore journal is off), -1 when the item was refused: it is not on the
// list, the refusal was reported and the restore journal switched itself off
// (severity 1); the metadata transaction goes on. Inode items are refused
// when the inode, or its copy from before the transaction, holds a value the
// on-disk inode cannot store (idinode_to_binode); RestoreJournalInodeOp then
// also takes back its operation item, so the list is as it was.
int RestoreJournalLinkTrans(trans_t* tp, int type, uint32_t link_arg, uint64_t parent_cookie,
                            uint64_t child_cookie, const char* name);
int RestoreJournalRenameTrans(trans_t* tp, uint64_t from_parent, uint64_t to_parent,
                              uint64_t from_child, uint64_t to_child, const char* from_name,
                              const char* to_name);
int RestoreJournalInodeTrans(trans_t* tp, uint64_t cookie, int type);
int RestoreJournalQuotaTrans(trans_t* tp, uint64_t quota_cookie, uint64_t value,
                             const rj_quota_src_t* quota);
// -1 also when the descriptor is larger than a restore-journal record may be
// (RJ_item_room).
int RestoreJournalNTsecTrans(trans_t* tp, uint64_t idx_cookie, uint64_t dat_cookie, uint64_t key,
                             uint32_t length, const void* data);
int RestoreJournalIDDBTrans(trans_t* tp, uint64_t iddb_cookie, uint64_t value, const char* strsid);
int RestoreJournalMetaCreateTrans(trans_t* tp, uint64_t cookie, int type);
int RestoreJournalDinodeTrans(trans_t* tp, int item_type, uint64_t cookie, const idinode_t* inode);
int RestoreJournalBulkDinodeTrans(trans_t* tp, uint64_t parent_cookie, const idinode_t* inode);
int RestoreJournalInodeOp(trans_t* tp, int type, int inode_type, uint64_t cookie,
                          const idinode_t* inode);
// Copies every operation item of the transaction into the metadata journal.
void RestoreJournalMDJournalItems(trans_t* tp);
void RestoreJournalTransactionAdd(const void* bytes, uint32_t len, trans_t* tp);
// Commit: stamps the items with t_lsn and queues them for the flusher.
void RestoreJournalCommit(trans_t* tp);
// Abort: frees the transaction's items (also those built before the
// restore journal switched itself off).
void RestoreJournalAbort(trans_t* tp);

#ifdef XRFS_TESTING
// Closes every file and forgets all state (queue, marks, paths, hooks, the
// thread flags); the locks are re-initialised.
void rj_reset_for_test();
// Replaces the 1 s period of the threads' timed waits.
void rj_wait_period_for_test(uint32_t ms);
#endif
