// Private to this library: a caller's message buffer and its length. Texts
// are cut to fit, and the buffer's last byte is always a NUL. A null buffer
// or a length below 1 takes nothing.
#pragma once

#include <cstdarg>

// Empties the buffer and stores a NUL in its last byte.
void msg_clear(char* buffer, int length);
// Replaces the text.
void msg_set(char* buffer, int length, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends behind the text already there.
void msg_append(char* buffer, int length, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Bytes of text in the buffer.
int msg_used(const char* buffer, int length);
