// The anchor of the CRC-32C row: the processor's CRC-32C instruction in one
// dependent stream, eight bytes a step. Built alone with -msse4.2, so the
// rest of the program stays runnable on any x86-64; call it only after
// crc32c_sse42_available().
#include "bench/crc/crc32c_sse42.h"

#include <nmmintrin.h>

#include <cstring>

bool crc32c_sse42_available() { return __builtin_cpu_supports("sse4.2"); }

uint32_t crc32c_sse42(uint32_t crc, const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint64_t r = crc;
  for (; len >= 8; len -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    r = _mm_crc32_u64(r, w);
  }
  uint32_t c = static_cast<uint32_t>(r);
  for (; len > 0; --len) c = _mm_crc32_u8(c, *p++);
  return c;
}
