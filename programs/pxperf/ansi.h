// Conversion of the driver's ANSI card names to the UTF-16 names of the
// performance data. The system's ANSI code page here is Windows-1252, the
// code page of the US English systems the extension was made for; it has no
// combining characters, so every character comes out precomposed.
// No state; the caller owns both buffers.
#pragma once

#include <cstddef>

namespace pxperf {

// Converts len bytes of text (stopping early at a NUL) into out, which holds
// out_chars characters with the terminator; writes the terminator and returns
// the characters written without it (at most out_chars - 1). out_chars must
// be at least 1.
size_t ansi_to_utf16(const char* text, size_t len, char16_t* out, size_t out_chars);

}  // namespace pxperf
