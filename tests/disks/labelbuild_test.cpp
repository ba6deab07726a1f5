// Building label images: the EFI and volume-header layouts byte by byte,
// the size rules of both forms, the null image and the warnings.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "disk_farm.h"
#include "disks/crc.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "disks/scsi.h"
#include "label_fixture.h"

using disk_test::Buffers;

namespace {

uint32_t le32(const uint8_t* b, size_t off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 |
         uint32_t{b[off + 3]} << 24;
}
uint64_t le64(const uint8_t* b, size_t off) { return le32(b, off) | uint64_t{le32(b, off + 4)} << 32; }
uint32_t be32(const uint8_t* b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | b[off + 3];
}
uint16_t be16(const uint8_t* b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

std::string name_of(const uint8_t* entry) {
  std::string s;
  for (int i = 0; i < 36; ++i) {
    const uint16_t u = static_cast<uint16_t>(entry[56 + 2 * i] | entry[57 + 2 * i] << 8);
    if (!u) break;
    s += static_cast<char>(u);
  }
  return s;
}

std::string guid_at(const uint8_t* at) {
  const guid g = guid_from_disk(at);
  char t[GUID_TEXT_LEN];
  return guid_to_text(&g, t);
}

// A record of a device with a label pseudo-geometry, as an open gives it.
dvhinfo device(int bps, int64_t raw) {
  dvhinfo d = disk_test::record("PhysicalDrive0");
  d.geom.bps = bps;
  d.raw_capacity = raw;
  d.geom.heads = 255;
  d.geom.sectors = 63;
  d.geom.cylinders = raw / (255 * 63);
  d.geom.capacity = d.geom.cylinders * 255 * 63;
  d.port = 2;
  std::snprintf(d.inquiry, sizeof d.inquiry, "SIMVEND SIMLUN          0001");
  std::snprintf(d.serial, sizeof d.serial, "SN0000");
  d.max_vtoc = vtoc_maxsize(&d, 0);
  d.max_efi = efi_hyfs_maxsize(&d, raw, 0);
  d.max_size = d.max_efi ? d.max_efi : d.max_vtoc;
  return d;
}

struct EfiCase {
  int bs;
  int64_t r;            // entry-array blocks
  int64_t label_lba;
  int64_t data_start;
  int meaningful;
};

class EfiLayout : public ::testing::TestWithParam<EfiCase> {
 protected:
  void SetUp() override { efi_guid_reset_for_tests(); }
};

TEST_P(EfiLayout, PrimaryAndBackupFollowTheFormByteForByte) {
  const EfiCase c = GetParam();
  const int64_t raw = 1 << 21;
  dvhinfo d = device(c.bs, raw);
  Buffers b;
  std::memset(b->primary, 0xA5, LABEL_PRIMARY_SIZE);  // bytes past the format stay as they were
  ASSERT_EQ(XrBuildLabel(b.b, &d, 16, 0, 0, "XrfsDisk0", 0, 1), 0);
  EXPECT_EQ(d.new_voltype, 8);
  EXPECT_EQ(d.new_size, raw - (VHSIZE / c.bs + 16384 + c.r + 1));
  const uint8_t* p = b->primary;
  const int bs = c.bs;

  // Protective MBR.
  EXPECT_EQ(p[446], 0);
  EXPECT_EQ(p[450], 0xEE);
  for (int i : {447, 448, 449, 451, 452, 453}) EXPECT_EQ(p[i], 0xFF);
  EXPECT_EQ(le32(p, 454), 1u);
  EXPECT_EQ(le32(p, 458), static_cast<uint32_t>(raw - 1));
  EXPECT_EQ(p[510], 0x55);
  EXPECT_EQ(p[511], 0xAA);
  for (int i = 462; i < 510; ++i) ASSERT_EQ(p[i], 0) << i;

  // Header.
  const uint8_t* h = p + bs;
  EXPECT_EQ(std::memcmp(h, "EFI PART", 8), 0);
  EXPECT_EQ(le32(h, 8), 0x00010000u);
  EXPECT_EQ(le32(h, 12), static_cast<uint32_t>(bs));  // the whole block
  EXPECT_EQ(le64(h, 24), 1u);
  EXPECT_EQ(le64(h, 32), static_cast<uint64_t>(raw - 1));
  EXPECT_EQ(le64(h, 40), static_cast<uint64_t>(c.label_lba));
  EXPECT_EQ(le64(h, 48), static_cast<uint64_t>(raw - 1 - (c.r + 1)));
  EXPECT_EQ(le64(h, 72), 2u);
  EXPECT_EQ(le32(h, 80), 9u);
  EXPECT_EQ(le32(h, 84), 128u);
  EXPECT_EQ(le32(h, 88), crc32_compute(p + 2 * bs, 1152));
  std::vector<uint8_t> hdr(h, h + bs);
  std::memset(hdr.data() + 16, 0, 4);
  EXPECT_EQ(le32(h, 16), crc32_compute(hdr.data(), bs));
  // Version-1 GUIDs, one per use.
  EXPECT_EQ(h[63] >> 4, 1);
  EXPECT_TRUE(h[64] & 0x80);

  const uint8_t* e = p + 2 * bs;
  EXPECT_EQ(guid_at(e), "4d4806f0-e756-11d9-8cd6-001143a60701");
  EXPECT_EQ(name_of(e), "HYFS-LABEL");
  EXPECT_EQ(le64(e, 32), static_cast<uint64_t>(c.label_lba));
  EXPECT_EQ(le64(e, 40), static_cast<uint64_t>(c.data_start - 1));
  EXPECT_EQ(guid_at(e + 128), "147a7bd0-e758-11d9-8cd6-001143a60701");
  EXPECT_EQ(name_of(e + 128), "HYFS-DATA");
  EXPECT_EQ(le64(e + 128, 32), static_cast<uint64_t>(c.data_start));
  EXPECT_EQ(le64(e + 128, 40), static_cast<uint64_t>(c.data_start + d.new_size - 1));
  const uint64_t last_usable = raw - 1 - (c.r + 1);
  EXPECT_EQ(guid_at(e + 1024), "6a945a3b-1dd2-11b2-99a6-080020736631");
  EXPECT_EQ(name_of(e + 1024), "HYFS-XrfsDisk0");
  EXPECT_EQ(le64(e + 1024, 32), last_usable - 16383);
  EXPECT_EQ(le64(e + 1024, 40), last_usable);
  // The data partition ends right before the reserved one.
  EXPECT_EQ(le64(e + 128, 40) + 1, le64(e + 1024, 32));
  for (int i = 2; i < 8; ++i)
    for (int k = 0; k < 128; ++k) ASSERT_EQ(e[128 * i + k], 0) << i;
  std::set<std::string> uniques = {guid_at(h + 56), guid_at(e + 16), guid_at(e + 144),
                                   guid_at(e + 1040)};
  EXPECT_EQ(uniques.size(), 4u);

  // The label block at the label LBA.
  const uint8_t* lb = p + c.label_lba * bs;
  EXPECT_STREQ(reinterpret_cast<const char*>(lb), "XrfsDisk0");
  EXPECT_STREQ(reinterpret_cast<const char*>(lb + 256), "SIMVEND SIMLUN          0001");
  EXPECT_STREQ(reinterpret_cast<const char*>(lb + 288), "SN0000");
  EXPECT_EQ(lb[352], 16);
  EXPECT_EQ(lb[353], 0xEF);
  EXPECT_EQ(le32(lb, 508), 2u);
  EXPECT_EQ(label_checksum(lb, 520), 0u);
  // Only the meaningful part is laid down; the rest keeps the old bytes.
  EXPECT_EQ(p[c.meaningful - 1], 0);
  EXPECT_EQ(p[c.meaningful], 0xA5);

  // Backup: the entry array, then the header with its LBAs swapped.
  EXPECT_EQ(b->secondary_len, bs * (c.r + 1));
  EXPECT_EQ(b->secondary_offset, (raw - 1 - c.r) * bs);
  EXPECT_EQ(std::memcmp(b->secondary, p + 2 * bs, c.r * bs), 0);
  const uint8_t* bh = b->secondary + c.r * bs;
  EXPECT_EQ(le64(bh, 24), static_cast<uint64_t>(raw - 1));
  EXPECT_EQ(le64(bh, 32), 1u);
  EXPECT_EQ(le64(bh, 72), static_cast<uint64_t>(raw - 1 - c.r));
  std::vector<uint8_t> bhdr(bh, bh + bs);
  std::memset(bhdr.data() + 16, 0, 4);
  EXPECT_EQ(le32(bh, 16), crc32_compute(bhdr.data(), bs));
  EXPECT_EQ(std::memcmp(bh + 40, h + 40, 32), 0);  // usable range and disk GUID
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, EfiLayout,
                         ::testing::Values(EfiCase{512, 32, 34, 2048, 18432},
                                           EfiCase{4096, 4, 6, 256, 28672}));

TEST(LabelBuild, VolumeHeaderSatisfiesBothChecksumsInBothForms) {
  for (int variant : {0, 1}) {
    SCOPED_TRACE(variant);
    dvhinfo d = device(512, 1 << 21);
    Buffers b;
    ASSERT_EQ(XrBuildLabel(b.b, &d, 16, 0, 7, "XrfsDisk1", 0, variant), 0);
    const uint8_t* s = b->primary;
    EXPECT_EQ(be32(s, 0), variant ? 0x05EAF00Du : 0x0BE5A941u);
    // Both sums computed here on their own: 32-bit big-endian words, and the
    // XOR of 16-bit words.
    uint32_t sum = 0;
    uint16_t x = 0;
    for (int i = 0; i < 512; i += 4) sum += be32(s, i);
    for (int i = 0; i < 512; i += 2) x ^= be16(s, i);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(label_checksum(s, 512), 0u);
    EXPECT_EQ(be32(s, 16), be32(s, 20));
    EXPECT_EQ(be32(s, 24), 1u);
    EXPECT_EQ(s[34], 16);
    EXPECT_EQ(be16(s, 40), 512);
    EXPECT_EQ(be32(s, 44), 0x40u);
    EXPECT_EQ(std::memcmp(s + 72, "XRFSLABL", 8), 0);
    EXPECT_EQ(be32(s, 80), 2u);
    EXPECT_EQ(be32(s, 84), 520u);
    EXPECT_EQ(be32(s, 312), static_cast<uint32_t>(d.new_size));
    EXPECT_EQ(be32(s, 316), 2048u);
    EXPECT_EQ(be32(s, 320), 3u);
    EXPECT_EQ(be32(s, 408), 2048u);  // vh_pt[8], the label area
    EXPECT_EQ(be32(s, 188), 0x600DDEEEu);
    EXPECT_EQ(be16(s, 140), 8);
    EXPECT_EQ(be16(s, 150), 5);
    EXPECT_EQ(be16(s, 152), 1);
    EXPECT_EQ(be32(s, 464), static_cast<uint32_t>(d.new_size + 2048));
    EXPECT_EQ(be16(s, 508), 0xDABE);
    if (variant) {
      EXPECT_EQ(be16(s, 436), 255);
      EXPECT_EQ(be16(s, 438), 63);
      EXPECT_EQ(be16(s, 432), static_cast<uint16_t>(d.geom.cylinders));
      EXPECT_EQ(be16(s, 434), 2);
      EXPECT_EQ(be16(s, 422), static_cast<uint16_t>(d.geom.cylinders + 2));
    } else {
      EXPECT_EQ(be32(s, 432), 1u << 21);  // vh_pt[10], the whole volume
      EXPECT_EQ(be32(s, 440), 6u);
    }
    // Everything else of the label area is zero but the label block.
    for (int i = 512; i < VHSIZE; ++i) {
      if (i < 1024 || i >= 1024 + 520) {
        ASSERT_EQ(b->primary[i], 0) << i;
      }
    }
    EXPECT_EQ(label_checksum(s + 1024, 520), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(s + 1024), "XrfsDisk1");
    // The last two sectors are cleared of an old backup GPT.
    EXPECT_EQ(b->secondary_len, 1024);
    EXPECT_EQ(b->secondary_offset, ((int64_t{1} << 21) - 2) * 512);
  }
}

TEST(LabelBuild, VolumeHeaderSizeRules) {
  dvhinfo d = device(512, int64_t{1} << 21);
  Buffers b;
  testing::internal::CaptureStderr();
  EXPECT_EQ(XrBuildLabel(b.b, &d, 16, 0, 7, "x", int64_t{1} << 32, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Label disk capacity (4294967296) exceeds XRFS VTOC label maximum "
            "(4294967295)\n\n");
  // A size above the device's maximum is built with label version 0, as
  // long as it fits after the label area of the LUN and the whole-disk
  // slice holds it with the label area.
  dvhinfo big = device(512, (int64_t{1} << 32) - 1 + 2048);
  ASSERT_EQ(XrBuildLabel(b.b, &big, 16, 0, 7, "x", (int64_t{1} << 32) - 1 - 2048, 1), 0);
  EXPECT_EQ(be32(b->primary, 24), 0u);
  EXPECT_EQ(be32(b->primary, 312), 0xFFFFFFFFu - 2048);
  EXPECT_EQ(be32(b->primary, 464), 0xFFFFFFFFu);  // dkl_map[2], label area and data
  for (const int64_t over : {(int64_t{1} << 32) - 2048, (int64_t{1} << 32) - 1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(XrBuildLabel(b.b, &big, 16, 0, 7, "x", over, 1), -1) << over;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Label disk capacity (" + std::to_string(over) +
                  ") and the 2048 blocks of the label area exceed XRFS VTOC label maximum "
                  "(4294967295); at most 4294965247 blocks of data fit\n\n");
  }
  // A size past the LUN's end is refused, one block past as much as many.
  for (int64_t past : {(int64_t{1} << 21) - 2048 + 1, (int64_t{1} << 32) - 1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(XrBuildLabel(b.b, &d, 16, 0, 7, "x", past, 1), -1) << past;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Label disk capacity (" + std::to_string(past) +
                  ") exceeds the 2095104 blocks that follow the label area of disk "
                  "\"PhysicalDrive0\"\n\n");
  }
  ASSERT_EQ(XrBuildLabel(b.b, &d, 16, 0, 7, "x", (int64_t{1} << 21) - 2048, 1), 0);
  // A negative block count is refused before anything is built.
  testing::internal::CaptureStderr();
  EXPECT_EQ(XrBuildLabel(b.b, &d, 16, 0, 7, "x", -5, 1), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a valid block count"), std::string::npos);
  EXPECT_EQ(d.new_size, -5);  // the request is kept

  // No geometry and no size: no volume-header label.
  dvhinfo bare = device(512, 1 << 21);
  bare.geom.cylinders = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(XrBuildLabel(b.b, &bare, 16, 0, 7, "x", 0, 1), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot apply a VTOC label"), std::string::npos);
}

// A label holds its name whole: up to 255 bytes it is built as given, in
// both forms; a longer one is refused with a line and nothing built, never
// cut to another name, and the record's request stays as it was.
TEST(LabelBuild, ANameLongerThanTheLabelHoldsIsRefusedNotCut) {
  lib_settings.program_name = "xrlabel";
  Buffers b;
  for (const int type : {7, 8}) {
    for (const size_t length : {size_t{255}, size_t{256}, size_t{1000}}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(length) + " bytes");
      dvhinfo d = device(512, int64_t{1} << 21);
      std::snprintf(d.new_label, sizeof d.new_label, "before");
      const std::string name(length, '\xe9');
      std::memset(b->primary, 0, LABEL_PRIMARY_SIZE);
      testing::internal::CaptureStdout();
      const int rc = XrBuildLabel(b.b, &d, 16, 0, type, name.c_str(), 0, 1);
      const std::string said = testing::internal::GetCapturedStdout();
      const uint8_t* block = b->primary + (type == 7 ? VH_LABEL_BLOCK_AT : efi_label_offset(&d));
      if (length <= 255) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(d.new_label), name);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + LB_OFF_NAME)), name);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(said, "xrlabel: The label name for disk \"PhysicalDrive0\" is " +
                            std::to_string(length) + " bytes long; a label holds at most 255.\n");
        EXPECT_STREQ(d.new_label, "before");
        EXPECT_EQ(block[LB_OFF_NAME], 0);  // nothing built
      }
    }
  }
}

TEST(LabelBuild, HugeVolumeHeaderDefaultIsTruncatedWithAWarning) {
  // 10^10 blocks: the pseudo-geometry allows more than 32 bits.
  dvhinfo d = device(512, 10000000000LL);
  ASSERT_EQ(d.max_vtoc, 0);
  Buffers b;
  ASSERT_EQ(XrBuildLabel(b.b, &d, 16, 0, 7, "big", 0, 1), 0);
  // The EFI maximum of this disk is larger, so no scaling back.
  // The label area and the data fill the 32-bit whole-disk slice.
  EXPECT_EQ(d.new_size, (int64_t{1} << 32) - 1 - 2048);
  EXPECT_EQ(d.size_defaulted, 1);
  int flags = 0;
  char* text = nullptr;
  XrLabelWarnings(&d, 0, &flags, &text);
  ASSERT_NE(text, nullptr);
  const std::string t = text;
  free(text);
  EXPECT_NE(t.find("might make it unusable by some older Solaris systems"), std::string::npos);
  const int64_t f = vtoc_maxsize(&d, 1);
  const std::string trunc = "\nWarning: Disk \"PhysicalDrive0\" is too large to use a VTOC label at "
                            "full capacity.  Truncating from " + std::to_string(f) + " to " +
                            std::to_string(d.new_size) + " blocks (" +
                            std::to_string((f - d.new_size) * 100 / f) + "% wasted).\n";
  EXPECT_NE(t.find(trunc), std::string::npos) << t;
}

TEST(LabelBuild, Short32EfiOnAHugeLunIsLaidOutFor32BitsWithoutBackup) {
  efi_guid_reset_for_tests();
  const int64_t raw = int64_t{1} << 33;
  dvhinfo d = device(512, raw);
  Buffers b;
  ASSERT_EQ(XrBuildLabel(b.b, &d, 16, 0, 8, "s32", LABEL_SIZE_SHORT32, 1), 0);
  EXPECT_EQ(d.new_size, (int64_t{1} << 32) - 18465);
  EXPECT_EQ(b->secondary_len, 0);
  const uint8_t* h = b->primary + 512;
  EXPECT_EQ(le64(h, 32), (uint64_t{1} << 32) - 1);
  EXPECT_EQ(le32(b->primary, 458), 0xFFFFFFFFu);

  // The default on the same LUN uses all of it and keeps the backup.
  dvhinfo full = device(512, raw);
  ASSERT_EQ(XrBuildLabel(b.b, &full, 16, 0, 8, "big", 0, 1), 0);
  EXPECT_EQ(full.new_size, raw - 18465);
  EXPECT_EQ(le32(b->primary, 458), 0xFFFFFFFFu);  // protective MBR size saturates
  EXPECT_EQ(b->secondary_offset, (raw - 33) * 512);

  // Too large a size, and a LUN too small for the form.
  testing::internal::CaptureStdout();
  EXPECT_EQ(XrBuildLabel(b.b, &full, 16, 0, 8, "big", raw, 1), -1);
  dvhinfo tiny = device(512, 18465);
  EXPECT_EQ(XrBuildLabel(b.b, &tiny, 16, 0, 8, "t", 0, 1), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("allowed for this disk using an  EFI label."), std::string::npos);
  EXPECT_NE(out.find("Disk PhysicalDrive0 is too small for an EFI label.\n"), std::string::npos);
}

TEST(LabelBuild, NullImageClearsTheEndOnlyWhenTheCapacityIsKnown) {
  dvhinfo d = device(512, 1 << 21);
  Buffers b;
  std::memset(b->primary, 1, LABEL_PRIMARY_SIZE);
  ASSERT_EQ(XrBuildNullLabel(b.b, &d), 0);
  EXPECT_EQ(b->primary[0], 0);
  EXPECT_EQ(b->secondary_len, 1024);
  EXPECT_EQ(b->secondary_offset, ((1 << 21) - 2) * 512LL);
  EXPECT_STREQ(d.new_label, "   ");
  EXPECT_EQ(d.new_voltype, 0);
  d.raw_capacity = 0;
  ASSERT_EQ(XrBuildNullLabel(b.b, &d), 0);
  EXPECT_EQ(b->secondary_len, 0);
}

TEST(LabelBuild, WarningFlagsFollowTheLabelFamilies) {
  struct Case {
    int from, to;
    int64_t raw;
    int flags;
  } cases[] = {
      {8, 7, 1 << 21, 0x3},             // EFI to VTOC
      {7, 8, 1 << 21, 0x1},             // VTOC to EFI
      {0, 8, int64_t{1} << 31, 0x1},    // fresh disk, small
      {0, 8, (int64_t{1} << 31) + 1, 0},  // fresh disk, large
      {0, 8, 0, 0x1},                   // capacity unknown counts as small
      {8, 8, 1 << 21, 0},
      {4, 8, 1 << 21, 0x1},             // a Solaris label
  };
  for (const Case& c : cases) {
    dvhinfo d = device(512, c.raw);
    d.voltype = c.from;
    d.new_voltype = c.to;
    d.new_size = 1000;
    int flags = 0;
    char* text = nullptr;
    XrLabelWarnings(&d, 0, &flags, &text);
    free(text);
    EXPECT_EQ(flags, c.flags) << c.from << "->" << c.to << " raw " << c.raw;
  }
  char* text = nullptr;
  XrLabelGlobalWarnings(0, &text);
  EXPECT_EQ(text, nullptr);
  XrLabelGlobalWarnings(1, &text);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).substr(0, 45), "One or more disks with 2147483647 sectors or ");
  free(text);
}

TEST(LabelBuild, ChangeReportAndKindTexts) {
  EXPECT_STREQ(label_kind_text(7), "VTOC");
  EXPECT_STREQ(label_kind_text(8), "EFI");
  EXPECT_STREQ(label_kind_text(3), "?3");
  dvhinfo d = device(512, 1 << 21);
  d.voltype = 8;
  d.new_voltype = 7;
  std::snprintf(d.label, sizeof d.label, "old");
  std::snprintf(d.new_label, sizeof d.new_label, "new");
  d.size = 2000;
  d.new_size = 1000;
  d.ctq_depth = 16;
  d.new_ctq_depth = 16;
  testing::internal::CaptureStdout();
  label_change_report(&d);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n- The disk name is changing from \"old\" to \"new\".\n"), std::string::npos);
  EXPECT_NE(out.find("It is shrinking"), std::string::npos);
  EXPECT_NE(out.find("\n- The disk label type is changing from EFI to VTOC.\n"), std::string::npos);
  EXPECT_EQ(out.find("ctq_depth"), std::string::npos);
  d.voltype = 0;
  testing::internal::CaptureStdout();
  label_change_report(&d);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
