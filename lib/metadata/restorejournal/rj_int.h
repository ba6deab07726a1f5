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
// Creates and opens the numbered file of the first free number after
// `after` as the open file (RJ_open_file), *seq its number. 0, or -1 after
// a severity-1 report.
int rj_open_next_numbered(uint32_t after, uint32_t* seq);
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
// files lack become one completed numbered file, and the next numbered
// file is opened (see rj_takeover.cpp). Failures are reported.
void rj_take_over();

// ---- The side file (rj_side.cpp) ----
// What a start needs to know of the files it finds and the format has no
// room for: the length each numbered and temporary file had at its last
// sync, the highest LSN in it and the file system's epoch then; where the
// current life of the metadata journal's LSNs began; and the LSN ranges a
// recovery replayed while the restore journal was off. It lives in
// <dir>/.restore_journal-<fs>.state, two slots of RJ_SIDE_SLOT bytes (or a
// multiple, when many files await their take-over) that take turns, each
// written in place and forced to disk (fdatasync) after the file it speaks
// of was synced, before the metadata journal may let go of that file's
// transactions. Processes sharing the folder change it under a file lock.
constexpr size_t RJ_SIDE_SLOT = 2048;
constexpr uint64_t RJ_SYNCED_UNKNOWN = ~uint64_t{0};
enum : uint32_t { RJ_SIDE_NUMBERED = 1, RJ_SIDE_TEMP = 2, RJ_SIDE_GAP = 3 };
// Loads the side file, or makes it (then the files already in the folder,
// temporary stamps up to newest_stamp and numbers up to highest_seq, are
// known to be older than it). 0, or -1 after a severity-1 report.
int rj_side_open(uint64_t newest_stamp, uint32_t highest_seq);
void rj_side_close();
bool rj_side_is_open();
// Reads what the file holds now (other processes may have changed it).
void rj_side_refresh();
struct rj_side_entry_t {
  bool known;        // the side file has an entry for the file
  uint64_t synced;   // its length at its last sync (0: made, never synced);
                     // RJ_SYNCED_UNKNOWN without an entry (every file of
                     // ours is recorded before it is made)
  uint64_t max_lsn;  // the highest LSN among its items then (0: none)
  uint64_t epoch;    // the file system's epoch when recorded (0: not known)
  bool consumed;     // its transactions are all in a completed file
};
// A numbered or temporary file's entry that is neither completed nor consumed.
struct rj_side_file_t {
  uint32_t kind;
  uint64_t id;
  uint64_t synced;
  uint64_t max_lsn;
};
std::vector<rj_side_file_t> rj_side_unfinished();
// Every transaction of the file is in a completed file; written with the
// next write.
void rj_side_consumed(uint32_t kind, uint64_t id);
// kind RJ_SIDE_NUMBERED with the file's number, RJ_SIDE_TEMP with its stamp.
rj_side_entry_t rj_side_get(uint32_t kind, uint64_t id);
// The entries of a kind: id and synced value (RJ_SIDE_GAP: first and last LSN).
std::vector<std::pair<uint64_t, uint64_t>> rj_side_entries(uint32_t kind);
// Records a file's synced length and highest LSN (a file about to be made:
// 0 and 0): written and forced to disk; 0, or -1 after a severity-1 report.
// ops_at_max: how many operations of max_lsn it holds (0: not known).
int rj_side_set(uint32_t kind, uint64_t id, uint64_t synced, uint64_t max_lsn,
                uint32_t ops_at_max = 0);
// The numbered file took its completed name (its entry stays while there
// is room, so that a start can tell its highest LSN without reading it, or
// after the file was collected): written and forced to disk; 0, or -1 after
// a severity-1 report.
int rj_side_completed(uint64_t seq);
// The completed numbered files the side file still knows (whether or not
// they are in the folder): number, highest LSN, epoch (0: not known).
struct rj_side_done_t {
  uint32_t seq;
  uint64_t max_lsn;
  uint64_t epoch;
  uint32_t ops_at_max;  // operations of max_lsn it holds (0: not known)
};
std::vector<rj_side_done_t> rj_side_completed_files();
// Drops an entry; written with the next rj_side_set or rj_side_write.
void rj_side_forget(uint32_t kind, uint64_t id);
int rj_side_write();
// The current life of the metadata journal's LSNs: the highest LSN
// recorded in it (unsigned; 0: none yet) and the first file number written
// in it. Completed files numbered below first_seq hold transactions of an
// earlier life (the journal counted its LSNs from the start again) and
// never stand for a transaction of this one.
struct rj_side_life_t {
  uint64_t hi_lsn = 0;
  uint32_t first_seq = 0;
};
rj_side_life_t rj_side_life();
// A new life begins with file number first_seq; written with the next write.
void rj_side_new_life(uint32_t first_seq);

// The open file as the side file knows it (kind 0: none), the highest LSN
// written to it, and the record of its synced length after a sync of it.
void rj_open_identity(uint32_t kind, uint64_t id);
void rj_note_lsn(uint64_t lsn, bool operation);
// The highest LSN among a file's items and how many operations of it the
// file holds (LSNs compare as unsigned numbers, as recovery compares them).
struct rj_lsn_tally_t {
  uint64_t max = 0;
  uint32_t ops = 0;
  void note(uint64_t lsn, bool operation) {
    if (lsn > max) {
      max = lsn;
      ops = 0;
    }
    if (lsn == max && operation) ++ops;
  }
};
int rj_note_synced();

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
// RJ_SYNCED_UNKNOWN; stopping short of the limit is RJ_NEXT_TORN), calling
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

// The file steps; each failure is already reported (severity 1).
int RJ_open_file(const char* path);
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
