// Private to the restore journal: the file steps the threads share with the
// mount, the switch, and the deadline of the timed waits. The caller holds
// restore_flusher_lock (or owns the state before the threads start) for
// every routine here that touches the open file.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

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

// ---- Temporary files across starts (rj_takeover.cpp) ----
// A start's temporary file holds the items its recovery replays, and says
// by its name what it is (under RestoreJournalDir, for this file system):
//   .restore_journal-<fs>.tmp.<stamp>.<pid>.<n>    being written: the
//       metadata journal still holds its transactions;
//   .restore_journal-<fs>.recovered.<stamp>.<rest> its recovery finished
//       (the journal truncated past its transactions): its items are here
//       only, each once;
//   .restore_journal-<fs>.taken.<seq>.<stamp>.<rest> being taken over into
//       the numbered file <seq>.
// The stamp (20 digits, given when the file is made, later than every stamp
// in the directory) orders the files as their starts came.
// A new temporary file's path for this start: 0, or -1 when it does not fit.
int rj_temp_path(char path[1024]);
// The replay notes the LSN of each transaction it replays.
void rj_note_replayed(uint64_t lsn);
// Recovery's hook once its truncate (or zeroing) went through: the
// temporary files of starts that died before this one are settled, newest
// first (one whose transactions a later recovery, this one or a dead
// start's, replayed again is dropped; one whose transactions no later
// recovery replayed had its journal truncated and counts as recovered), and
// this start's file is marked recovered.
void rj_replay_done();
// At mount, before the next numbered file is chosen: take-overs a kill
// interrupted are finished or undone, so that each item is in one place.
void rj_finish_takeovers();
// The mount's take-over into the numbered file `name`: the recovered files
// of earlier starts (oldest first) and this start's temporary file become
// one completed numbered file, whose rename is the one step that retires
// them; the next numbered file is opened. Failures are reported.
void rj_take_over(const char* name);
// Forgets what the replay noted (a new start).
void rj_takeover_reset();

// The file steps; each failure is already reported (severity 1).
int RJ_open_file(const char* path);
int RJ_complete_file();
int RJ_check_file();
int RJ_gzwrite(zstream::gzFile stream, const void* bytes, uint32_t n);
// Rolls the open file when RJ_file_op asks for it. 0 done or nothing to do,
// -1 failed, 1 the stop operation was carried out (the flusher ends).
int RJ_roll_file();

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
// waiting at most RJ_END_WAIT_MS, and its open file is closed with its
// name as it stands (as a stop of the process leaves it); the queue and the
// LSN marks start over. 0, or -1 after a severity-1 report when the threads
// did not end.
constexpr uint32_t RJ_END_WAIT_MS = 30000;
int rj_end_earlier_start();

// Thread bookkeeping (restore_flusher_lock): how many restore-journal threads
// run, and the stop request of RestoreJournalStopThreads.
extern int rj_threads_running;
extern int rj_threads_stop;
