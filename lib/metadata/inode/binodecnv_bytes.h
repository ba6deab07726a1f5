// Big-endian field access for the on-disk metadata records.
//
// Every on-disk metadata field is big-endian. These helpers read and write a
// field at a byte offset of a caller's buffer; the caller has checked that the
// field lies inside the buffer. No state, safe from any thread. Private to the
// metadata library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace md {

// Whole fields are loaded and stored with one unaligned access and a byte
// swap on little-endian hosts (the compiler does not always see that in a
// chain of byte shifts, and these run at every step of a B-tree search).
inline uint16_t get_be16(const uint8_t* b, size_t off) {
  uint16_t v;
  std::memcpy(&v, b + off, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap16(v) : v;
}
inline uint32_t get_be32(const uint8_t* b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b + off, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}
inline uint64_t get_be64(const uint8_t* b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b + off, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}
// n bytes (n <= 8) as one big-endian number.
inline uint64_t get_ben(const uint8_t* b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[off + i];
  return v;
}
inline void put_be16(uint8_t* b, size_t off, uint16_t v) {
  if (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  std::memcpy(b + off, &v, sizeof v);
}
inline void put_be32(uint8_t* b, size_t off, uint32_t v) {
  if (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(b + off, &v, sizeof v);
}
inline void put_be64(uint8_t* b, size_t off, uint64_t v) {
  if (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(b + off, &v, sizeof v);
}
// The low n bytes (n <= 8) of v, big-endian; higher bits are cut.
inline void put_ben(uint8_t* b, size_t off, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    b[off + i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace md
