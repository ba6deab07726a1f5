// CRC-32, CRC-32C and the GPT field comparisons; see crc.h.
#include "disks/crc.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<uint32_t, 256> byte_table(uint32_t poly) {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
    t[i] = r;
  }
  return t;
}

// T[0] is the byte table; T[k][i] = (T[k-1][i] >> 8) ^ T[0][T[k-1][i] & 0xFF].
constexpr std::array<std::array<uint32_t, 256>, 8> slice_tables(uint32_t poly) {
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = byte_table(poly);
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr auto kCrc32 = byte_table(0xEDB88320u);
constexpr auto kCrc32c = slice_tables(0x82F63B78u);

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint32_t crc32c_byte(uint32_t crc, uint8_t b) {
  return kCrc32c[0][(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

uint32_t crc32_compute(const void* buf, int len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < len; ++i) crc = kCrc32[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t crc32c_update(uint32_t crc, const void* buf, uint32_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  if (len < 4) {
    while (len--) crc = crc32c_byte(crc, *p++);
    return crc;
  }
  // One to four bytes singly, so that the words start on a 4-byte boundary.
  uint32_t lead = 4 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 3);
  len -= lead;
  while (lead--) crc = crc32c_byte(crc, *p++);
  const auto& T = kCrc32c;
  // The register passes through one lookup and two XOR levels a step: the
  // second word of each step does not depend on it, so its four lookups are
  // summed meanwhile and folded into the next step's first word before the
  // register arrives.
  if (len >= 8) {
    uint32_t first = le32(p);
    for (;;) {
      const uint32_t one = first ^ crc;
      const uint32_t two = le32(p + 4);
      const uint32_t carry = (T[3][two & 0xFF] ^ T[2][(two >> 8) & 0xFF]) ^
                             (T[1][(two >> 16) & 0xFF] ^ T[0][two >> 24]);
      crc = (T[7][one & 0xFF] ^ T[6][(one >> 8) & 0xFF]) ^
            (T[5][(one >> 16) & 0xFF] ^ T[4][one >> 24]);
      len -= 8;
      p += 8;
      if (len < 8) {
        crc ^= carry;
        break;
      }
      first = le32(p) ^ carry;
    }
  }
  while (len--) crc = crc32c_byte(crc, *p++);
  return crc;
}

int guid_compare(const guid* a, const guid* b) {
  return a->Data1 == b->Data1 && a->Data2 == b->Data2 && a->Data3 == b->Data3 &&
                 std::memcmp(a->Data4, b->Data4, sizeof a->Data4) == 0
             ? 0
             : 1;
}

void guid_copy(guid* dst, const guid* src) {
  dst->Data1 = src->Data1;
  dst->Data2 = src->Data2;
  dst->Data3 = src->Data3;
  std::memcpy(dst->Data4, src->Data4, sizeof dst->Data4);
}

int efi_name_compare(const uint16_t* name, const char* text, int n) {
  // The text is read only up to its terminator: either both end there
  // (equal) or the unit differs from it (different).
  for (int i = 0; i < n; ++i) {
    const uint16_t c = static_cast<uint16_t>(static_cast<unsigned char>(text[i]) & 0x7F);
    if (name[i] == 0 && c == 0) return 0;
    if (name[i] != c) return 1;
  }
  return 0;
}

void efi_name_set(uint16_t* name, const char* text, int n) {
  for (int i = 0; i < n && text[i]; ++i)
    name[i] = static_cast<uint16_t>(static_cast<unsigned char>(text[i]) & 0x7F);
}
