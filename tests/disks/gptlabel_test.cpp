// The GPT parser on built and damaged labels, the EFI maxima, GUIDs and
// their texts, and the GPT dump's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk_farm.h"
#include "disks/crc.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "label_fixture.h"

namespace {

// Little-endian writers used to patch header and entry fields in place.
void le32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void le64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds one label for a 2^21-block disk of 512-byte sectors. The first LABEL_READ_SIZE bytes of
// its primary copy become the image each test parses or damages.
class Gpt : public ::testing::Test {
 protected:
  void SetUp() override {
    efi_guid_reset_for_tests();
    d = disk_test::record("PhysicalDrive0");
    d.geom.bps = bs;
    d.raw_capacity = raw;
    ASSERT_EQ(XrBuildLabel(b.b, &d, 16, 0, 8, "XrfsDisk0", 0, 1), 0);
    img.assign(b->primary, b->primary + LABEL_READ_SIZE);
  }
  // Redoes the header CRC after a change to the header.
  void fix_header_crc() {
    // The header sits in block 1. Its CRC field at offset 16 must be zero while the CRC is
    // computed, here over bs bytes, the header size the builder writes (0x200 in the dump).
    uint8_t* h = img.data() + bs;
    le32(h, 16, 0);
    le32(h, 16, crc32_compute(h, bs));
  }
  void fix_array_crc() {
    // The entry array starts in block 2, and 1152 bytes is nine entries of 128. Because the array
    // CRC lives in the header, the header CRC is redone after it.
    le32(img.data() + bs, 88, crc32_compute(img.data() + 2 * bs, 1152));
    fix_header_crc();
  }
  int parse(int64_t* size = nullptr, int* lba = nullptr) {
    int found = 0;
    // Parses the image from block 0; the found count is discarded.
    return efi_parse_label(&d, img.data(), 0, size, lba, &found);
  }
  const int bs = 512;
  const int64_t raw = 1 << 21;
  dvhinfo d;
  disk_test::Buffers b;
  std::vector<uint8_t> img;
};

TEST_F(Gpt, OwnLabelParsesWithItsSizeLabelBlockAndTail) {
  int64_t size = 0;
  int lba = 0;
  std::memset(d.gpt_tail, 0, sizeof d.gpt_tail);
  // 8 is the answer for a label the parser takes whole. The usable size is the capacity less 18465
  // blocks, and the label block is 34.
  EXPECT_EQ(parse(&size, &lba), 8);
  EXPECT_EQ(size, raw - 18465);
  EXPECT_EQ(lba, 34);
  // gpt_tail receives the 64 header bytes from offset 56, starting with the disk GUID.
  EXPECT_EQ(std::memcmp(d.gpt_tail, img.data() + bs + 56, 64), 0);
  EXPECT_EQ(efi_label_offset(&d), 512 * 34);
  EXPECT_EQ(efi_backup_length(&d), 512 * 33);
}

// By the cases, the return codes are: 0 when the MBR signature is gone, and 9 when the protective
// entry, signature, revision, header size or a CRC fails. 10 is returned when an intact GPT's
// table or entries differ from what the builder writes, and 8 when the change leaves a label the
// parser still takes.
TEST_F(Gpt, DamagedLabelsAreClassified) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int expect;
  };
  // H and A are the byte offsets of the header and of the entry array within the image.
  const int H = bs, A = 2 * bs;
  const std::vector<Case> cases = {
      {"no MBR signature", [](auto& m) { m[510] = 0; }, 0},
      {"no protective entry", [](auto& m) { m[450] = 0x07; }, 9},
      {"no signature", [&](auto& m) { m[H] = 'X'; }, 9},
      {"bad revision", [&](auto& m) { le32(m.data() + H, 8, 0x00020000); fix_header_crc(); }, 9},
      {"revision 1.2", [&](auto& m) { le32(m.data() + H, 8, 0x00010002); fix_header_crc(); }, 8},
      {"header below 92", [&](auto& m) { le32(m.data() + H, 12, 91); }, 9},
      {"header past the read", [&](auto& m) { le32(m.data() + H, 12, 0x7FFFFFFF); }, 9},
      {"entry size below 128", [&](auto& m) { le32(m.data() + H, 84, 64); fix_header_crc(); }, 9},
      {"bad header CRC", [&](auto& m) { m[H + 20] ^= 1; }, 9},
      {"CRC made with the field set to 1",
       [&](auto& m) {
         le32(m.data() + H, 16, 1);
         le32(m.data() + H, 16, crc32_compute(m.data() + H, bs));
       },
       8},
      {"table over 16 KiB", [&](auto& m) { le32(m.data() + H, 80, 129); fix_header_crc(); }, 10},
      // 2^25 entries of 128 bytes: 2^32, which a 32-bit product would take as 0.
      {"table size wraps 32 bits", [&](auto& m) { le32(m.data() + H, 80, 1u << 25); fix_header_crc(); }, 10},
      {"entry LBA not 2", [&](auto& m) { le64(m.data() + H, 72, 3); fix_header_crc(); }, 10},
      {"bad array CRC", [&](auto& m) { m[A + 100] ^= 1; }, 9},
      {"eight entries",
       [&](auto& m) {
         // Eight entries get a matching CRC over 8 × 128 = 1024 bytes, so the refusal comes from
         // the count itself and not from a CRC.
         le32(m.data() + H, 80, 8);
         le32(m.data() + H, 88, crc32_compute(m.data() + A, 1024));
         fix_header_crc();
       },
       10},
      {"label entry at 35", [&](auto& m) { le64(m.data() + A, 32, 35); fix_array_crc(); }, 10},
      {"label entry at 34", [&](auto& m) { le64(m.data() + A, 32, 34); fix_array_crc(); }, 8},
      {"label type", [&](auto& m) { m[A] ^= 1; fix_array_crc(); }, 10},
      {"label name", [&](auto& m) { m[A + 56] = 'h'; fix_array_crc(); }, 10},
      {"label name longer", [&](auto& m) { m[A + 56 + 20] = 'X'; fix_array_crc(); }, 10},
      {"data type", [&](auto& m) { m[A + 128] ^= 1; fix_array_crc(); }, 10},
      {"data name", [&](auto& m) { m[A + 128 + 56 + 2] = 'Z'; fix_array_crc(); }, 10},
      {"reserved type", [&](auto& m) { m[A + 1024] ^= 1; fix_array_crc(); }, 10},
      {"reserved name prefix", [&](auto& m) { m[A + 1024 + 56 + 8] = '_'; fix_array_crc(); }, 10},
      {"reserved name only HYFS-",
       [&](auto& m) {
         // Offset 10 of the name is past the five UTF-16 characters of "HYFS-". Zeroing the
         // remaining 62 of the 72 name bytes still parses as the label's own.
         std::memset(m.data() + A + 1024 + 56 + 10, 0, 62);
         fix_array_crc();
       },
       8},
      {"data past the disk", [&](auto& m) { le64(m.data() + A + 128, 40, raw); fix_array_crc(); }, 10},
      {"data range inverted", [&](auto& m) { le64(m.data() + A + 128, 40, 100); fix_array_crc(); }, 10},
  };
  const std::vector<uint8_t> good = img;
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the built image, so damage never accumulates.
    img = good;
    c.damage(img);
    EXPECT_EQ(parse(), c.expect) << c.what;
  }
}

TEST_F(Gpt, ParserStaysInsideTheReadForLargeSectors) {
  // A sector size from a device-path file may put the header or the table
  // outside the 32 KiB read; nothing outside may be touched.
  for (int big : {8192, 16384, 32768 - 100, 32768, 65536}) {
    // A fresh copy each round, sized exactly like the read, so any access past its end falls
    // outside the vector.
    std::vector<uint8_t> exact(img.begin(), img.end());
    d.geom.bps = big;
    int found = 0;
    const int t = efi_parse_label(&d, exact.data(), 0, nullptr, nullptr, &found);
    // At these sizes the built label is never accepted; only absent or refused answers are
    // allowed.
    EXPECT_TRUE(t == 0 || t == 9 || t == 10) << big;
    testing::internal::CaptureStdout();
    // The dump runs over the same bounded buffer, and its output is thrown away.
    dump_efi_label(big, exact.data());
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(Gpt, DumpShowsHeaderEntriesAndLabelBlock) {
  testing::internal::CaptureStdout();
  dump_efi_label(0, img.data());
  const std::string out = testing::internal::GetCapturedStdout();
  // A block size of 0 makes the dump use 512 and say so in its first line.
  EXPECT_EQ(out.rfind("dump_efi_label: using 512 for blocksize!\n", 0), 0u);
  EXPECT_NE(out.find("MBR signature: aa55\n"), std::string::npos);
  EXPECT_NE(out.find(" Partition 0: type 0xee (PMBR), h/s/t start 255/63/1023 end 255/63/1023\n"
                     "  LBA start 0x00000001 size 0x001fffff\n"),
            std::string::npos);
  EXPECT_NE(out.find("EFI signature: EFI PART\n"), std::string::npos);
  EXPECT_NE(out.find(" Header size:        0x00000200\n"), std::string::npos);
  EXPECT_NE(out.find(" First usable LBA:   0x0000000000000022\n"), std::string::npos);
  // Entry 8, at byte 1024 of the array, is the reserved entry whose name the damage cases cut.
  EXPECT_NE(out.find("Partition 8\n Type GUID:          6a945a3b-1dd2-11b2-99a6-080020736631\n"),
            std::string::npos);
  EXPECT_NE(out.find(" Partition name:     HYFS-XrfsDisk0\n"), std::string::npos);
  EXPECT_NE(out.find("XRFS Label in Partition 0:\n Disk Name:          XrfsDisk0\n"),
            std::string::npos);
  EXPECT_NE(out.find(" CTQ depth:          0x10 (16)\n CTQ depth XOR:      0xef\n"),
            std::string::npos);
}

// The maximum is the capacity less a fixed overhead per block size, clamped at zero. At 512 bytes
// that is 18465 blocks, so 18466 leaves 1; at 4096 it is 16645. A block size of 0 gives 0 for the
// size and both offsets.
TEST(GptMaxima, OverheadByBlockSize) {
  dvhinfo d = disk_test::record("x");
  d.geom.bps = 512;
  EXPECT_EQ(efi_hyfs_maxsize(&d, 1 << 21, 0), (1 << 21) - 18465);
  EXPECT_EQ(efi_hyfs_maxsize(&d, 18465, 0), 0);
  EXPECT_EQ(efi_hyfs_maxsize(&d, 18466, 0), 1);
  d.geom.bps = 4096;
  EXPECT_EQ(efi_hyfs_maxsize(&d, 1 << 21, 0), (1 << 21) - 16645);
  d.geom.bps = 0;
  EXPECT_EQ(efi_hyfs_maxsize(&d, 1 << 21, 0), 0);
  EXPECT_EQ(efi_label_offset(&d), 0);
  EXPECT_EQ(efi_backup_length(&d), 0);
}

// The fixed clock's seconds and milliseconds; a test changes g_ms to move time forward one
// millisecond.
int64_t g_sec = 1700000000;
int g_ms = 250;
void fixed_clock(int64_t* s, int* ms) {
  *s = g_sec;
  *ms = g_ms;
}

TEST(Guid, VersionOneFromTheClockWithATickCounter) {
  g_ms = 250;
  efi_guid_reset_for_tests();
  efi_guid_clock_for_tests(fixed_clock);
  guid a, b, c;
  efi_new_guid(&a);
  efi_new_guid(&b);
  g_ms = 251;
  efi_new_guid(&c);
  // The clock is put back before the checks, so later tests get the real one.
  efi_guid_clock_for_tests(nullptr);
  // Version-1 time counts 100-nanosecond ticks, so 250 ms adds 250 × 10000 and the next
  // millisecond adds 10000. The low 32 bits go to Data1, the next 16 to Data2, and the top bits
  // under version nibble 1 to Data3.
  const uint64_t ts = uint64_t{1700000000} * 10000000 + 0x01B21DD213814000ull + 250 * 10000;
  EXPECT_EQ(a.Data1, static_cast<uint32_t>(ts));
  EXPECT_EQ(a.Data2, static_cast<uint16_t>(ts >> 32));
  EXPECT_EQ(a.Data3, static_cast<uint16_t>((ts >> 48) | 0x1000));
  EXPECT_EQ(b.Data1, a.Data1 + 1);  // same tick: the counter
  EXPECT_EQ(c.Data1, static_cast<uint32_t>(ts + 10000));
  // The high bit of Data4[0] is set: the variant bits.
  EXPECT_TRUE(a.Data4[0] & 0x80);
  EXPECT_EQ(std::memcmp(a.Data4, b.Data4, 2), 0);  // one clock sequence per process
  char text[GUID_TEXT_V1_LEN];
  guid_to_text_v1(&a, text);
  const std::string t = text;
  // The version-1 text is the 36-character GUID and " [", then the 24 characters of ctime and a
  // blank. It ends with the 17-character node address and "]".
  EXPECT_EQ(t.size(), 36u + 2 + 24 + 1 + 17 + 1) << t;
  char when[32];
  const time_t secs = 1700000000;
  ctime_r(&secs, when);
  // ctime_r writes 24 characters and then a newline, so only those 24 are compared with the text
  // from offset 38.
  EXPECT_EQ(t.substr(38, 24), std::string(when, 24));
}

TEST(Guid, TextForms) {
  // A version-1 GUID, whose last six Data4 bytes are the node shown at the end of the version-1
  // text.
  const guid g = {0x4D4806F0, 0xE756, 0x11D9, {0x8C, 0xD6, 0x00, 0x11, 0x43, 0xA6, 0x07, 0x01}};
  char text[GUID_TEXT_V1_LEN];
  EXPECT_STREQ(guid_to_text(&g, text), "4d4806f0-e756-11d9-8cd6-001143a60701");
  const guid v4 = {0x12345678, 0x9ABC, 0x4DEF, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  // A version-4 GUID gets only the plain 36-character text, even from the version-1 form.
  EXPECT_STREQ(guid_to_text_v1(&v4, text), "12345678-9abc-4def-8001-020304050607");
  EXPECT_NE(std::string(guid_to_text_v1(&g, text)).find(" 00:11:43:a6:07:01]"), std::string::npos);
}

}  // namespace
