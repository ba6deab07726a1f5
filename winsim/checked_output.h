// Output a program checks: its standard output and the logs it appends to.
//
// A write that fails (a full disk, a closed descriptor) is a failure of the
// program: stdout_written says so on standard error and the exit code
// becomes 1 where it would have been 0. A record appended to a log goes in
// whole or not at all: append_record takes a write that failed or fell
// short back out of the file, so that a reader only ever meets whole lines.
//
// Header only (inline): the stand-in syslog library, which links nothing,
// uses append_record too. Standard output is the process's own; call these
// from one thread at the end of the work. append_record serialises its
// writers through an exclusive lock of the file.
#pragma once

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winsim/regular_file.h"

namespace winsim {

// Flushes standard output; true when it and every write to it before went
// through, else false after "<program>: cannot write standard output:
// <reason>" on standard error.
inline bool stdout_written(const char* program) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
               !flushed && err ? std::strerror(err) : "a write failed");
  return false;
}

// The exit code for a program about to end with code: code, or failure when
// code is 0 and standard output could not be written (stdout_written).
inline int exit_code_checked(const char* program, int code, int failure = 1) {
  return stdout_written(program) || code != 0 ? code : failure;
}

namespace checked_output_detail {
inline const char*& exit_program() {
  static const char* name = "";
  return name;
}
inline void at_exit() {
  if (!stdout_written(exit_program())) _exit(1);
}
}  // namespace checked_output_detail

// For a program whose every way out is exit() or a return from main: at
// exit, standard output that could not be written ends the process with
// exit code 1 (after the message of stdout_written). program must outlive
// the process (a literal or argv[0]); registered once.
inline void check_stdout_at_exit(const char* program) {
  static bool registered = false;
  checked_output_detail::exit_program() = program;
  if (!registered && std::atexit(checked_output_detail::at_exit) == 0) registered = true;
}

// Appends size bytes to the file at path (made 0644 when missing; anything
// but a regular file is refused, without waiting: regular_file.h) in one
// write under an exclusive lock; a write that fails or falls short is cut
// back off. 0, or the errno of the failure.
inline int append_record(const char* path, const char* data, size_t size) {
  int fd = open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return errno ? errno : EIO;
  int err = 0;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  struct stat st;
  if (err == 0 && fstat(fd, &st) != 0) err = errno;
  if (err == 0) {
    ssize_t n;
    do n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) {
      err = n < 0 ? errno : ENOSPC;
      // What went in is taken out again: the file ends at a whole record.
      if (n > 0 && ftruncate(fd, st.st_size) != 0 && err == 0) err = errno;
    }
  }
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace winsim
