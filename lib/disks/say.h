// Console lines and message-buffer texts of the disk library (private).
//
// say() prints to standard output, flushed, only when the verbosity exceeds
// the line's threshold; note() writes one line into a caller's message buffer
// of DISK_ERRTEXT_SIZE characters, cut to fit, when the buffer is given.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "disks/dvhinfo.h"

namespace disks_detail {

inline void say(int verbosity, int above, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
inline void say(int verbosity, int above, const char* fmt, ...) {
  if (verbosity <= above) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

inline void note(char* errtext, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void note(char* errtext, const char* fmt, ...) {
  if (!errtext) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(errtext, DISK_ERRTEXT_SIZE, fmt, ap);
  va_end(ap);
}

}  // namespace disks_detail
