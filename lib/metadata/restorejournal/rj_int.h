// Private to the restore journal: the file steps the threads share with the
// mount, the switch, and the deadline of the timed waits. The caller holds
// restore_flusher_lock (or owns the state before the threads start) for
// every routine here that touches the open file.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/restorejournal/rj_files.h"
#include "metadata/restorejournal/rj_format.h"
#include "metadata/restorejournal/zstream.h"

// Switches the restore journal off (the run-time RestoreJournal flag).
void rj_switch_off();

// File operations on system paths; the steps that change the directory are
// told to the test hook (below). open: the descriptor of a regular file
// (opened without waiting: winsim/regular_file.h), or -1 with *err (runtime
// numbering, or RJ_NOT_A_REGULAR_FILE for a FIFO, device or socket);
// rename: 0 or -1 with *err; unlink: 0 or -1.
constexpr int RJ_NOT_A_REGULAR_FILE = -1;
int rj_open_sys(const char* sys, int flags, mode_t mode, int* err);
// The text of an rj_open_sys error.
const char* rj_open_error_text(int err);
bool rj_exists_sys(const char* sys);
int rj_rename_sys(const char* from, const char* to, int* err);
int rj_unlink_sys(const char* sys);
// Writes icSB without a transaction (the superblock hook): 0 or an error.
int rj_sb_put_now();
// Forces the open file's data and its name to disk. 0, or -1 after a
// severity-1 report naming what.
int rj_sync_open_file(const char* what);

// ---- The files of a start (rj_takeover.cpp) ----
// A start's temporary file holds the items its recovery replays:
//   <dir>/.restore_journal-<fs>.tmp.<stamp>.<pid>.<n>
// The stamp (20 digits, later than every stamp in the folder when the file
// is made) orders the temporary files as their starts came. Earlier
// versions also left ".recovered.<stamp>.<rest>" and
// ".taken.<seq>.<stamp>.<rest>" files; a start reads them the same way.
// Files a start keeps without taking them whole are renamed
// ".restore_journal-<fs>.damaged.<stamp>.<name>" or "...foreign...".
// The first number after `after` whose numbered and completed names are
// both free; 0 when none is left below bit 31 (which sb_RJseqno uses to
// say a roll is in progress).
constexpr uint32_t RJ_MAX_SEQ = 0x7FFFFFFF;
uint32_t rj_free_number(uint32_t after);
// Creates and opens, as the open file, a numbered file of the journal life
// with the first number after `after` and every number the folder ever had
// (recorded in the side file before it is made); *seq its number. 0, or -1
// after a severity-1 report.
int rj_open_next_numbered(uint32_t after, uint32_t life, uint32_t* seq);
// Takes the lock by which a process holds a file of the folder it writes
// (flock, exclusive, without waiting): true when taken, false when another
// process holds it.
bool rj_lock_file(int fd);
// A new temporary file's path for this start: 0, or -1 when it does not fit.
int rj_temp_path(char path[1024]);
// The stamp in a temporary file's name (0 when it is none).
uint64_t rj_temp_stamp(const char* path);
// The newest temporary stamp and the highest file number in the folder.
void rj_folder_marks(uint64_t* newest_stamp, uint32_t* highest_seq);
// At mount, once the superblock is read: every file of this file system in
// the folder is classified and settled, the transactions the completed
// files lack become completed files, and the next numbered file is opened
// (see rj_takeover.cpp). Failures are reported.
void rj_take_over();

// ---- The side file (rj_side.cpp) ----
// What a start needs to know of the folder that the format has no room
// for, in <dir>/.restore_journal-<fs>.state (two slots of RJ_SIDE_SLOT
// bytes, taking turns). It is written when a file is made,
// completed or removed and at each start, never at a sync: every numbered
// and temporary file is recorded before it is made (with the journal life
// whose transactions it holds), every completion before the rename (the
// file's highest LSN: a collected file may have held LSNs up to it), sources consumed by a take-over before they go, the highest
// number and temporary stamp ever made, the journal's life and where the
// journal went on at the last recovery, and the LSN ranges a recovery
// replayed while the restore journal was off. Processes sharing the folder
// change it under a file lock; a process that cannot have the lock within
// a bounded wait (another is stopped or hung holding it) goes on without
// the side file, which costs only lines of what may be twice.
constexpr size_t RJ_SIDE_SLOT = 4096;
enum : uint32_t { RJ_SIDE_NUMBERED = 1, RJ_SIDE_TEMP = 2, RJ_SIDE_GAP = 3 };
struct rj_side_entry_t {
  bool known = false;      // the side file has an entry for the file
  bool completed = false;  // it took (or is taking) its completed name
  bool consumed = false;   // its transactions are all in a completed file
  bool replayed = false;   // a temporary file: its recovery's replay ended whole
  uint64_t max_lsn = 0;    // completed: its highest LSN; gap: the last LSN
  uint32_t life = 0;       // the journal life of its transactions
};
// Opens or makes the side file at a start and judges it against the folder
// (made for this folder, knowing every number and temporary stamp in it):
// when it cannot be trusted, what it said of the past is dropped and the
// reason kept (rj_side_doubt). 0, or -1 after a severity-1 report.
int rj_side_open();
void rj_side_close();
// Reads what the file holds now (other processes may have changed it).
void rj_side_refresh();
// At the take-over: judged again against the file system's epoch and the
// superblock's file number; a new file system (no number yet, no completed
// file) has no past to doubt. Written; 0, or -1 after a severity-1 report.
int rj_side_check(uint64_t epoch, uint32_t sb_seq, uint64_t own_stamp, bool folder_has_completed);
// Why the side file's record of the folder's past cannot be trusted; empty
// when it can. Kept in the file until a take-over has ended.
std::string rj_side_doubt();
// The take-over ended: written with the next write.
void rj_side_doubt_clear();
rj_side_entry_t rj_side_get(uint32_t kind, uint64_t id);
std::vector<std::pair<std::pair<uint32_t, uint64_t>, rj_side_entry_t>> rj_side_all();
// Sets a file's entry (kind RJ_SIDE_NUMBERED with its number,
// RJ_SIDE_TEMP with its stamp, RJ_SIDE_GAP with the first LSN): written at
// once with `write`, else with the next write. Every numbered and temporary
// file is recorded before it is made, every completion before its rename.
// 0, or -1 after a severity-1 report.
int rj_side_put(uint32_t kind, uint64_t id, rj_side_entry_t e, bool write);
// Takes the first number after `after` and every number ever made whose
// names are free, for a numbered file of the life about to be made:
// written; the number, or 0 (after a severity-1 report).
uint32_t rj_side_made_numbered(uint32_t after, uint32_t life);
// Drops an entry; with the next write.
void rj_side_forget(uint32_t kind, uint64_t id);
int rj_side_write();
// The journal life: a counter, raised when a start finds the journal going
// on (next_lsn, as its recovery said) below where it has been in the
// current life: where the last recovery said it went on, the highest LSN of
// a file completed in this life, and `been`, the highest LSN the start
// found in the files of this life it reads (the journal counted its LSNs
// from the start again: zeroed, re-based, or made again). A take-over's
// file of an earlier life's transactions never counts for a later one.
// Records where the journal goes on; *new_life when it began a life, which
// this start's temporary file (own_stamp) then belongs to. Written.
uint32_t rj_side_life();
int rj_side_journal_at(uint64_t next_lsn, uint64_t been, uint64_t own_stamp, bool* new_life);

// The open file as the side file knows it (kind 0: none) with the journal
// life of what is written to it, and the highest LSN written to it.
void rj_open_identity(uint32_t kind, uint64_t id, uint32_t life);
void rj_note_lsn(uint64_t lsn);
// The side file's entry of a numbered file about to be completed, with the
// highest LSN among its items (LSNs compare as unsigned numbers, as
// recovery compares them).
rj_side_entry_t rj_completion(uint64_t max_lsn, uint32_t life);
// The flusher's sync of the open file: the stream flushed and the file
// forced to disk (restore_flusher_lock held). 0, or -1 after a severity-1
// report.
int rj_sync_locked();

// ---- Reading a file operation by operation (rj_units.cpp) ----
// A unit: an operation item and the inode items after it with its LSN (an
// inode item that follows no operation of its LSN is a unit of its own).
struct rj_unit_t {
  uint64_t lsn;
  uint64_t begin, end;  // its bytes in the file
  uint64_t key;         // hash of the operation item's bytes
  bool operation;       // it begins with an operation item
  bool whole;           // every inode record its operation needs is there
};
constexpr uint64_t RJ_WHOLE_FILE = ~uint64_t{0};
struct rj_scan_t {
  bool header_read;     // the 1344 bytes of a header were there
  rj_header_t header;
  uint64_t size;        // of the file
  uint64_t end;         // where the whole items read end
  int stop;             // RJ_NEXT_END, RJ_NEXT_TORN or RJ_NEXT_CORRUPT
  bool stop_lsn_known;  // the item it stopped at has a header marked at
  uint64_t stop_lsn;    // both ends: its LSN
  uint64_t items, units;
};
// Reads a file's items up to `limit` bytes (to its end with
// RJ_WHOLE_FILE; stopping short of the limit is RJ_NEXT_TORN), calling
// each_unit for every unit with its bytes (a non-zero result stops the
// walk). 0, or -1 when the file cannot be opened as a regular file.
int rj_scan_units(const char* path, uint64_t limit, rj_scan_t* scan,
                  const std::function<int(const rj_unit_t&, const uint8_t*)>& each_unit);

// ---- What recovery tells the start (rj_replay.cpp) ----
// The LSN at which the metadata journal goes on after this start's
// recovery (set by the done hook); false when no recovery said it.
bool rj_recovered_next_lsn(uint64_t* next_lsn);
// Forgets what an earlier recovery said (RJ_Init).
void rj_recovery_marks_reset();

// ---- The replay's transactions (rj_replay.cpp) ----
// The temporary file holds `at` bytes before the replay writes to it.
void rj_replay_begin(uint64_t at);
// A recovered transaction's replay ended: its items are whole in the file.
void rj_replay_trans_end();

// The file steps; each failure is already reported (severity 1). A
// completion is recorded in the side file before the rename.
int RJ_complete_file();
int RJ_check_file();
int RJ_gzwrite(zstream::gzFile stream, const void* bytes, uint32_t n);
// Rolls the open file when RJ_file_op asks for it. 0 done or nothing to do,
// -1 failed, 1 the stop operation was carried out (the flusher ends).
int RJ_roll_file();
// The number of the file the last roll opened, 0 when it opened none
// (restore_flusher_lock): the superblock is set to it when the roll ends.
extern uint32_t rj_rolled_to;

// An absolute deadline the wait period after now (CLOCK_REALTIME, as the
// condition variables use).
timespec rj_deadline();
// Milliseconds of the threads' timed waits (1000).
uint32_t rj_wait_period_ms();

// Flushes the directory of a system path so that a create or rename in it
// is on disk; errors are ignored (the data itself was synced).
void rj_sync_dir_of(const char* path);

// The steps that change what the restore journal's files hold on disk, told
// to a test build's hook as they happen (a file created, bytes handed to the
// system, a file or the directory forced to disk, a rename, an unlink), so a
// test can cut the file system at each of them. path2 is a rename's new
// name, fd the file's descriptor or -1.
enum {
  RJ_STEP_CREATE = 1,
  RJ_STEP_WRITE,
  RJ_STEP_SYNC,
  RJ_STEP_DIR_SYNC,
  RJ_STEP_RENAME,
  RJ_STEP_UNLINK,
  RJ_STEP_LISTED,  // a take-over listed the folder (path): nothing changes on disk
};
#ifdef XRFS_TESTING
extern void (*rj_step_hook)(int step, const char* path, const char* path2, int fd);
inline void rj_step(int step, const char* path, const char* path2, int fd) {
  if (rj_step_hook) rj_step_hook(step, path, path2, fd);
}
#else
inline void rj_step(int, const char*, const char*, int) {}
#endif

// A new start in a process where an earlier one ran: the earlier start's
// threads are ended (the flusher writes and syncs what is queued first),
// waiting at most RJ_END_WAIT_MS, and its open file is synced and closed
// with its name as it stands (as a stop of the process leaves it; the new
// start completes it); the queue and the LSN marks start over. 0, or -1 after a severity-1 report when the threads
// did not end.
constexpr uint32_t RJ_END_WAIT_MS = 30000;
int rj_end_earlier_start();

// Thread bookkeeping (restore_flusher_lock): how many restore-journal threads
// run, and the stop request of RestoreJournalStopThreads.
extern int rj_threads_running;
extern int rj_threads_stop;
