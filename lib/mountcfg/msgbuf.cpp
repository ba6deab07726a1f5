// Bounded message buffers; see msgbuf.h.
#include "mountcfg/msgbuf.h"

#include <cstring>

#include "common/base/alloc.h"

namespace {
// Appends formatted text at the buffer's current end and never writes past its last byte.
void append_v(char* buffer, int length, const char* format, va_list args) {
  if (!buffer || length < 1) return;
  // Terminating the last byte first keeps msg_used inside the buffer even when it held no NUL.
  buffer[length - 1] = '\0';
  int used = msg_used(buffer, length);
  // One byte less than the buffer: the last byte stays a NUL.
  int room = length - 1 - used;
  // room + 1 bytes let xvsnprintf write room characters plus its NUL. Example: length 8 with 5
  // used gives room 2, with the NUL at index 7. A full buffer (room 0) takes nothing.
  if (room >= 1) xvsnprintf(buffer + used, static_cast<size_t>(room) + 1, format, args);
  buffer[length - 1] = '\0';
}
}  // namespace

int msg_used(const char* buffer, int length) {
  if (!buffer || length < 1) return 0;
  // Counts at most length - 1 bytes, since the last byte is kept for the NUL.
  return static_cast<int>(strnlen(buffer, static_cast<size_t>(length - 1)));
}

void msg_clear(char* buffer, int length) {
  if (!buffer || length < 1) return;
  buffer[0] = '\0';
  buffer[length - 1] = '\0';
}

void msg_set(char* buffer, int length, const char* format, ...) {
  // A set is a clear followed by an append, so the new text starts at offset 0.
  msg_clear(buffer, length);
  va_list args;
  va_start(args, format);
  append_v(buffer, length, format, args);
  va_end(args);
}

void msg_append(char* buffer, int length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append_v(buffer, length, format, args);
  va_end(args);
}
