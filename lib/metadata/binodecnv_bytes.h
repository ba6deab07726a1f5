// Big-endian field access for the on-disk metadata records.
//
// Every on-disk metadata field is big-endian. These helpers read and write a
// field at a byte offset of a caller's buffer; the caller has checked that the
// field lies inside the buffer. No state, safe from any thread. Private to the
// metadata library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace md {

inline uint16_t get_be16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
inline uint32_t get_be32(const uint8_t* b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}
inline uint64_t get_be64(const uint8_t* b, size_t off) {
  return (uint64_t{get_be32(b, off)} << 32) | get_be32(b, off + 4);
}
// n bytes (n <= 8) as one big-endian number.
inline uint64_t get_ben(const uint8_t* b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[off + i];
  return v;
}
inline void put_be16(uint8_t* b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
// The low n bytes (n <= 8) of v, big-endian; higher bits are cut.
inline void put_ben(uint8_t* b, size_t off, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    b[off + i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace md
