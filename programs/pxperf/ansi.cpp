// Windows-1252 to UTF-16; see ansi.h.
#include "ansi.h"

#include <cstdint>

namespace pxperf {
namespace {

// 0x80..0x9F of Windows-1252; the five unassigned bytes map to themselves,
// as the system's conversion does.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

size_t ansi_to_utf16(const char* text, size_t len, char16_t* out, size_t out_chars) {
  size_t n = 0;
  for (size_t i = 0; i < len && n + 1 < out_chars; ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c == 0) break;
    out[n++] = (c >= 0x80 && c <= 0x9F) ? kHigh[c - 0x80] : static_cast<char16_t>(c);
  }
  out[n] = 0;
  return n;
}

}  // namespace pxperf
