// Waiting for an advisory file lock (flock) with an end.
//
// A lock that another process holds is normally let go within moments: its
// holder compares and renames, and the kernel drops the lock when the holder
// ends, however it ends. A holder that is stopped (a debugger, SIGSTOP, a
// tool run under flock that waits for its user) keeps it for as long as it
// stays so, and a writer that waited without end would hang with it. Every
// writer therefore waits at most the bound of its kind of lock and then
// fails with ETIMEDOUT, having changed nothing.
//
// The lock is tried without blocking first: a free lock costs the one flock
// call it always cost. A held one is tried again after short sleeps that
// grow to 50 ms.
#pragma once

// How long a writer waits for each kind of lock, in milliseconds.
enum FileLockWait : int {
  // A file's own lock: held for one comparison and rename.
  FILE_LOCK_WAIT_FILE_MS = 10000,
  // A configuration folder's change lock: held across a change that may
  // stop a file system first.
  FILE_LOCK_WAIT_FOLDER_MS = 120000,
  // A LUN's label hold: held by a label change for one read of the label,
  // one of each other listed disk's and a dozen requests at most to write
  // it or put it back, each ended by the device time-outs (3 s, then 3 s
  // for its cancel); a sound disk's change takes well under a second, a
  // slow one's a few tens of seconds. Held longer only by a process that
  // keeps its disks across a file system's creation, whose disks are
  // then in use.
  FILE_LOCK_WAIT_LUN_MS = 60000,
};

// Takes the exclusive flock of fd, waiting at most ms milliseconds (0: one
// try). 0, ETIMEDOUT when another holder kept it the whole time, or the
// errno of a failed flock. A signal does not end the wait.
int flock_exclusive_within(int fd, int ms);

#ifdef XRFS_TESTING
// Makes every wait end after at most ms milliseconds (negative: the bounds
// above again), so that a test of a held lock need not wait the real bound.
void flock_wait_limit_for_tests(int ms);
#endif
