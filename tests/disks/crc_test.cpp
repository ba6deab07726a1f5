// CRC-32, CRC-32C and the GPT field comparisons.
#include "disks/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Passed with length 9, so the terminator is never hashed.
const char kCheck[] = "123456789";

TEST(Crc32, CheckValues) {
  EXPECT_EQ(crc32_compute(kCheck, 9), 0xCBF43926u);
  EXPECT_EQ(crc32_compute("abc", 3), 0x352441C2u);
  EXPECT_EQ(crc32_compute("", 0), 0u);
  // The length is signed here; a negative one gives 0, as the empty input does.
  EXPECT_EQ(crc32_compute(kCheck, -5), 0u);
}

TEST(Crc32c, CheckValueAndEmptyInput) {
  // crc32c_update works on the raw register. The caller seeds it with all ones and inverts the
  // result, and a zero length returns the register unchanged.
  EXPECT_EQ(crc32c_update(0xFFFFFFFFu, kCheck, 9) ^ 0xFFFFFFFFu, 0xE3069283u);
  EXPECT_EQ(crc32c_update(0x12345678u, kCheck, 0), 0x12345678u);
}

// The slicing-by-8 road must give the byte-at-a-time register for every
// split, length and starting address.
TEST(Crc32c, EverySplitAndAlignmentGivesTheSameRegister) {
  std::vector<uint8_t> data(300);
  // 300 bytes is enough: the largest start, 7, plus the largest length, 255, reaches byte 262.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // The reference feeds one byte per call, so it can never take the multi-byte road.
  auto bytewise = [](uint32_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = crc32c_update(crc, p + i, 1);
    return crc;
  };
  // Starts 0 to 7 cover every address mod 8. The lengths sit around 4, 8 and 16, so each mix of
  // head, 8-byte body and tail is reached.
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 255u}) {
      const uint8_t* p = data.data() + start;
      const uint32_t want = bytewise(0xFFFFFFFFu, p, len);
      EXPECT_EQ(crc32c_update(0xFFFFFFFFu, p, static_cast<uint32_t>(len)), want)
          << "start " << start << " len " << len;
      // For length 9 the cuts are 0, 3, 6 and 9, so empty first and second pieces are tested too.
      for (size_t cut = 0; cut <= len; cut += 3) {
        uint32_t r = crc32c_update(0xFFFFFFFFu, p, static_cast<uint32_t>(cut));
        r = crc32c_update(r, p + cut, static_cast<uint32_t>(len - cut));
        EXPECT_EQ(r, want) << "start " << start << " len " << len << " cut " << cut;
      }
    }
  }
  // The check string in pieces of 1, 3 and 5 bytes, and from an odd address.
  uint32_t r = crc32c_update(0xFFFFFFFFu, kCheck, 1);
  r = crc32c_update(r, kCheck + 1, 3);
  r = crc32c_update(r, kCheck + 4, 5);
  EXPECT_EQ(r ^ 0xFFFFFFFFu, 0xE3069283u);
  // odd + 1 gives a start address that is not aligned.
  char odd[16];
  std::memcpy(odd + 1, kCheck, 9);
  EXPECT_EQ(crc32c_update(0xFFFFFFFFu, odd + 1, 9) ^ 0xFFFFFFFFu, 0xE3069283u);
}

TEST(Guid, CompareAndCopyAllFields) {
  const uint8_t bytes[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                             0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
  guid a = guid_from_disk(bytes);
  // The first four bytes are read little-endian: 28 73 2a c1 gives 0xc12a7328, and bytes 4 and 5
  // give 0xf81f.
  EXPECT_EQ(a.Data1, 0xc12a7328u);
  EXPECT_EQ(a.Data2, 0xf81fu);
  EXPECT_EQ(a.Data3, 0x11d2u);
  uint8_t back[16];
  guid_to_disk(a, back);
  EXPECT_EQ(std::memcmp(back, bytes, 16), 0);
  guid b{};
  guid_copy(&b, &a);
  EXPECT_EQ(guid_compare(&a, &b), 0);
  // One bit flipped in each field in turn, including the last byte of Data4, must give exactly 1.
  for (int field = 0; field < 4; ++field) {
    guid c = a;
    if (field == 0) c.Data1 ^= 1;
    if (field == 1) c.Data2 ^= 1;
    if (field == 2) c.Data3 ^= 1;
    if (field == 3) c.Data4[7] ^= 1;
    EXPECT_EQ(guid_compare(&a, &c), 1) << field;
  }
}

TEST(EfiName, CompareAndSet) {
  uint16_t name[36] = {};
  efi_name_set(name, "HYFS-LABEL", 36);
  EXPECT_EQ(name[0], 'H');
  EXPECT_EQ(name[9], 'L');
  EXPECT_EQ(name[10], 0);  // no terminator written; the entry was zero
  EXPECT_EQ(efi_name_compare(name, "HYFS-LABEL", 36), 0);
  EXPECT_EQ(efi_name_compare(name, "HYFS-LABELX", 36), 1);
  // The shorter string differs because name[9] is 'L' where the string has already ended.
  EXPECT_EQ(efi_name_compare(name, "HYFS-LABE", 36), 1);  // the name goes on
  uint16_t disk[36] = {};
  efi_name_set(disk, "HYFS-DISK1", 36);
  // With n = 5 only the prefix is compared. With n = 6 the sixth unit, 'D', meets the string's
  // end.
  EXPECT_EQ(efi_name_compare(disk, "HYFS-", 5), 0);  // prefix only
  EXPECT_EQ(efi_name_compare(disk, "HYFS-", 6), 1);
  // Characters are masked to 7 bits both ways.
  uint16_t high[4] = {};
  // 0xC1 masked to 7 bits is 0x41, that is 'A'.
  efi_name_set(high, "\xC1" "B", 4);
  EXPECT_EQ(high[0], 0x41);
  EXPECT_EQ(efi_name_compare(high, "AB", 4), 0);
  // n bounds the units written.
  uint16_t cut[4] = {};
  // With n = 2 only 'A' and 'B' are written, and the rest keeps its zeros.
  efi_name_set(cut, "ABCDEFG", 2);
  EXPECT_EQ(cut[1], 'B');
  EXPECT_EQ(cut[2], 0);
}

}  // namespace
