// A GPT reader of the tests' own (not the library's), over the bytes of a
// LUN of the device map: whether a block holds a whole GPT copy a partition
// tool takes, and which disk GUID it carries. Used by the label tests and
// the label write's crash-point test to see which label's copies are left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "winsim/devmap.h"

namespace gpt_reader {

// CRC-32 of IEEE 802.3, bit by bit.
inline uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

inline std::vector<uint8_t> lun_bytes(const std::string& lun, uint64_t off, size_t n) {
  std::vector<uint8_t> v(n);
  EXPECT_EQ(winsim::devmap_lun_read(lun, off, v.data(), n), 0);
  return v;
}

// The disk GUID, as hex, of a whole GPT copy whose header is at block lba
// of the LUN (blocks of bs bytes): its signature, its own LBA, its header
// CRC and its entry array's CRC checked. Empty when there is none.
inline std::string gpt_copy(const std::string& lun, uint64_t lba, uint32_t bs) {
  const auto h = lun_bytes(lun, lba * bs, bs);
  if (std::memcmp(h.data(), "EFI PART", 8) != 0) return "";
  const uint32_t hsize = le32(&h[12]);
  if (hsize < 92 || hsize > bs || le64(&h[24]) != lba) return "";
  std::vector<uint8_t> copy(h.begin(), h.begin() + hsize);
  std::memset(&copy[16], 0, 4);
  if (crc32_of(copy.data(), hsize) != le32(&h[16])) return "";
  const uint64_t n = uint64_t(le32(&h[80])) * le32(&h[84]);
  if (n == 0 || n > 65536) return "";
  const auto entries = lun_bytes(lun, le64(&h[72]) * bs, n);
  if (crc32_of(entries.data(), n) != le32(&h[88])) return "";
  std::string hex;
  char b[3];
  for (int i = 56; i < 72; ++i) {
    std::snprintf(b, sizeof b, "%02x", h[i]);
    hex += b;
  }
  return hex;
}

}  // namespace gpt_reader
