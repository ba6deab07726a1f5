// Private to the restore journal: the file steps the threads share with the
// mount, the switch, and the deadline of the timed waits. The caller holds
// restore_flusher_lock (or owns the state before the threads start) for
// every routine here that touches the open file.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "metadata/restorejournal/zstream.h"

// Switches the restore journal off (the run-time RestoreJournal flag).
void rj_switch_off();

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

// Thread bookkeeping (restore_flusher_lock): how many restore-journal threads
// run, and the stop request of RestoreJournalStopThreads.
extern int rj_threads_running;
extern int rj_threads_stop;
