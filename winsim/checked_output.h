// Output a program checks: its standard output and the logs it appends to.
//
// A write that fails (a full disk, a closed descriptor) is a failure of the
// program: stdout_written says so on standard error and the exit code
// becomes 1 where it would have been 0. A line appended to a log goes in
// whole or not at all: append_line takes a write that failed or fell short
// back out of the file, and cuts off the torn tail a writer killed in the
// middle of its write left, so that a reader only ever meets whole lines.
//
// Header only (inline): the stand-in syslog library, which links nothing,
// uses append_line too. Standard output is the process's own; call these
// from one thread at the end of the work. append_line serialises its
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

namespace checked_output_detail {
// The length of the file up to and with its last line end (0 for none).
inline off_t whole_lines_end(int fd, off_t size) {
  char buf[4096];
  for (off_t end = size; end > 0;) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = pread(fd, buf, static_cast<size_t>(end - from), from);
    if (n != end - from) return size;  // unreadable: leave the file as it is
    for (ssize_t i = n; i > 0; --i)
      if (buf[i - 1] == '\n') return from + i;
    end = from;
  }
  return 0;
}
}  // namespace checked_output_detail

// Appends the line (size bytes ending in a line end) to the file at path
// (made 0644 when missing; anything but a regular file is refused, without
// waiting: regular_file.h) in one write under an exclusive lock. A tail
// without its line end (a writer killed mid-write) is cut off first; a
// write that fails or falls short is cut back off. 0, or the errno of the
// failure.
inline int append_line(const char* path, const char* data, size_t size) {
  int fd = open_regular_file(path, O_RDWR | O_CREAT | O_APPEND);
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
  if (err == 0 && st.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      const off_t whole = checked_output_detail::whole_lines_end(fd, st.st_size);
      if (ftruncate(fd, whole) == 0) st.st_size = whole;
    }
  }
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
