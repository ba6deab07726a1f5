// The GUID record of the EFI/GPT label form and its on-disk byte order.
//
// On disk a GUID is 16 bytes: Data1, Data2 and Data3 little-endian, then the
// 8 bytes of Data4 as they stand. The record is plain data; no state.
#pragma once

#include <cstddef>
#include <cstdint>

struct guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(guid) == 16);
static_assert(offsetof(guid, Data2) == 4 && offsetof(guid, Data3) == 6 &&
              offsetof(guid, Data4) == 8);

constexpr int GUID_SIZE = 16;

// Decodes 16 on-disk bytes.
inline guid guid_from_disk(const uint8_t* b) {
  guid g;
  g.Data1 = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  g.Data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.Data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

// Encodes a GUID into 16 on-disk bytes.
inline void guid_to_disk(const guid& g, uint8_t* b) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
  b[4] = static_cast<uint8_t>(g.Data2);
  b[5] = static_cast<uint8_t>(g.Data2 >> 8);
  b[6] = static_cast<uint8_t>(g.Data3);
  b[7] = static_cast<uint8_t>(g.Data3 >> 8);
  for (int i = 0; i < 8; ++i) b[8 + i] = g.Data4[i];
}
