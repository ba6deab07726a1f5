// Durable writes: the one place that knows the order of the steps that make
// a replaced, moved, made or removed file survive a power cut.
//
// A writer that replaces a file writes its bytes into a temporary beside the
// file (common/sysutil/tempfiles.h) and hands it to durable_commit, which
//   1. flushes the temporary (fsync),
//   2. renames it over the file (or links it under a name that must be free),
//   3. flushes the folder, so that the new name is on stable storage too.
// A name made, moved or removed on its own (durable_rename, durable_unlink,
// durable_mkdir) is followed by the flush of its folder (both folders of a
// move between folders). Every step's result is checked and returned. A
// failure before the name changes leaves the old file as it was; a failure
// after it (the folder flush) leaves the new file in place but not known to
// be on stable storage: it is an error all the same, and DurableResult::done
// tells the caller that the name did change, so that it says so rather than
// "nothing was written" (as a database reports an I/O error at commit).
//
// Every file call of a writer (open, write, fsync, close, rename, unlink,
// link, mkdir, ftruncate) goes through the dur_* calls below, the seam at
// which a test makes the Nth call of a kind fail (durable_fail_for_tests).
// They behave as the system calls they wrap: -1 with errno on failure.
// The composed steps return Linux errno numbers (0 for success); callers
// translate them where they report. Paths are host paths. Nothing here keeps
// state but the test seam's, which is per thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The kinds of file calls a writer makes.
enum DurableCall : int {
  DURABLE_OPEN = 0,  // open, openat (also a folder opened to flush it)
  DURABLE_WRITE,
  DURABLE_FSYNC,
  DURABLE_CLOSE,
  DURABLE_RENAME,
  DURABLE_UNLINK,  // unlink, unlinkat
  DURABLE_LINK,    // link, linkat, symlink
  DURABLE_MKDIR,
  DURABLE_FTRUNCATE,
  DURABLE_CALL_KINDS,
};

// ---- the calls ----
int dur_open(const char* path, int flags, mode_t mode = 0);
int dur_openat(int dirfd, const char* name, int flags, mode_t mode = 0);
ssize_t dur_write(int fd, const void* data, size_t count);
int dur_fsync(int fd);
int dur_close(int fd);
int dur_ftruncate(int fd, off_t length);
int dur_rename(const char* from, const char* to);
// A rename that never replaces: EEXIST when the name to is taken.
int dur_rename_noreplace(const char* from, const char* to);
int dur_unlink(const char* path);
int dur_unlinkat(int dirfd, const char* name, int flags);
int dur_link(const char* existing, const char* name);
int dur_linkat(int olddirfd, const char* existing, int newdirfd, const char* name, int flags);
int dur_symlink(const char* target, const char* name);
int dur_mkdir(const char* path, mode_t mode);

// ---- the steps ----

// The outcome of a step that changes a name.
struct DurableResult {
  int error = 0;      // 0, or the Linux errno of the first step that failed
  bool done = false;  // the name changed (also when the flush after it failed)
  DurableCall step = DURABLE_CALL_KINDS;  // the kind of call that failed
};

// How durable_commit and durable_rename treat a name that exists.
enum DurableHow : int {
  DURABLE_REPLACE = 0,  // the new file takes the name, whatever held it
  DURABLE_NO_REPLACE,   // the name must be free: EEXIST when it is not
};

// Writes all count bytes: interrupted and short writes go on with the rest;
// a write that makes no progress is ENOSPC. 0 or the errno.
int durable_write_all(int fd, const void* data, size_t count);
// Closes fd: 0 or the errno (the descriptor is released either way).
int durable_close(int fd);
// The folder part of a host path ("." without one, "/" for the root's
// entries).
std::string durable_folder_of(const std::string& host_path);
// Puts the folder's entries on stable storage: 0 or the errno.
int durable_flush_folder(const std::string& host_folder);

// Puts the temporary host_temp, whose bytes are open on fd (the caller
// keeps fd open and closes it), in place as host_target: flushes fd, then
// renames the temporary over the target (DURABLE_REPLACE; the temporary's
// name is gone) or links it under the target's name (DURABLE_NO_REPLACE;
// EEXIST when the name is taken; the temporary's name stays for its writer
// to remove), then flushes the target's folder.
DurableResult durable_commit(int fd, const std::string& host_temp, const std::string& host_target,
                             DurableHow how = DURABLE_REPLACE);
// Renames from to to and flushes the folders of both names.
DurableResult durable_rename(const std::string& from, const std::string& to,
                             DurableHow how = DURABLE_REPLACE);
// Removes path and flushes its folder. A name that is not there is ENOENT
// (done false).
DurableResult durable_unlink(const std::string& path);
// Makes the folder path and flushes its parent. One that exists is EEXIST.
DurableResult durable_mkdir(const std::string& path, mode_t mode);

#ifdef XRFS_TESTING
// Makes the nth call (1: the next) of kind made on this thread from now on
// fail with linux_errno. For DURABLE_WRITE, linux_errno 0 makes that call a
// short write instead: it writes half of what it was given (at least one
// byte) and reports that count. nth 0 clears the kind's fault.
void durable_fail_for_tests(DurableCall kind, int nth, int linux_errno);
// Calls of kind made on this thread since the last reset.
int durable_calls_for_tests(DurableCall kind);
// Clears this thread's counts and faults.
void durable_reset_for_tests();
#endif
