// Byte dumps; see dump.h.
#include "disks/dump.h"

#include <cctype>

void dump_bytes(FILE* stream, const char* title, const void* data, int n, int mode) {
  const auto* b = static_cast<const unsigned char*>(data);
  if (title) std::fputs(title, stream);
  for (int at = 0; at < n; at += 16) {
    // This is the count of bytes on this line. For n = 20, the lines hold 16 and then 4.
    const int run = n - at < 16 ? n - at : 16;
    std::fprintf(stream, "%06o: ", at);
    for (int i = 0; i < run; ++i) std::fprintf(stream, "%02x ", b[at + i]);
    if (mode == 1) {
      // Each missing byte is padded with three blanks, so the character column lines up. A run of
      // 4 gets 12 pads.
      for (int i = run; i < 16; ++i) std::fputs("   ", stream);
      std::fputs("    ", stream);
      for (int i = 0; i < run; ++i)
        std::fputc(std::isprint(b[at + i]) ? b[at + i] : '.', stream);
    }
    std::fputc('\n', stream);
  }
  std::fputc('\n', stream);
  std::fflush(stream);
}

void dump_stdout(const char* title, const void* data, int n, int mode) {
  dump_bytes(stdout, title, data, n, mode);
}

void debug_hook(int) {}
