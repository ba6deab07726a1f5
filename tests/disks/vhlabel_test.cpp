// The volume-header form: validity, the maximum size and the label block's
// normalisation and checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "disk_farm.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "disks/scsi.h"
#include "disks/vhlabel.h"
#include "label_fixture.h"

namespace {

dvhinfo geometry_record(int64_t cyl, int heads, int sectors, int bps) {
  dvhinfo d = disk_test::record("PhysicalDrive0");
  d.geom.capacity = cyl * heads * sectors;
  d.geom.cylinders = cyl;
  d.geom.heads = heads;
  d.geom.sectors = sectors;
  d.geom.bps = bps;
  return d;
}

TEST(VtocMaxsize, FromThePseudoGeometry) {
  dvhinfo d = geometry_record(65536, 255, 63, 512);
  EXPECT_EQ(vtoc_maxsize(&d, 0), 1052835840 - 2048);
  d = geometry_record(1 << 20, 255, 63, 512);  // beyond 32 bits
  EXPECT_EQ(vtoc_maxsize(&d, 0), 0);
  EXPECT_EQ(vtoc_maxsize(&d, 1), (int64_t{1} << 20) * 255 * 63 - 2048);
  d = geometry_record(65536, 255, 63, 4096);
  EXPECT_EQ(vtoc_maxsize(&d, 0), 1052835840 - 256);
  // The label area and the data must fit the 32-bit whole-disk slice: a
  // product of 2^32 - 1 blocks does, one of 2^32 does not.
  d = geometry_record(65537 * 17, 257, 15, 512);
  EXPECT_EQ(vtoc_maxsize(&d, 0), 0xFFFFFFFFll - 2048);
  EXPECT_EQ(vtoc_maxsize(&d, 0), vtoc_data_limit(512));
  d = geometry_record(65536, 256, 256, 512);
  EXPECT_EQ(vtoc_maxsize(&d, 0), 0);
  EXPECT_EQ(vtoc_maxsize(&d, 1), (int64_t{1} << 32) - 2048);
  for (auto bad : {geometry_record(0, 255, 63, 512), geometry_record(10, 0, 63, 512),
                   geometry_record(10, 255, 0, 512), geometry_record(10, 255, 63, 0),
                   geometry_record(10, 255, 63, 8192), geometry_record(-4, 255, 63, 512),
                   geometry_record(1, 1, 1, 512)})
    EXPECT_EQ(vtoc_maxsize(&bad, 1), 0);
  // Dimensions from a device-path file cannot overflow the product.
  d = geometry_record(1, 255, 63, 512);
  d.geom.cylinders = INT64_MAX / 2;
  EXPECT_EQ(vtoc_maxsize(&d, 1), 0);
}

class VolumeHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    d = geometry_record(130, 255, 63, 512);
    d.raw_capacity = 130 * 255 * 63;
    d.max_vtoc = vtoc_maxsize(&d, 0);
    std::snprintf(d.inquiry, sizeof d.inquiry, "SIMVEND SIMLUN          0001");
    ASSERT_EQ(XrBuildLabel(b.b, &d, 16, 0, 7, "vh", 0, 1), 0);
  }
  dvhinfo d;
  disk_test::Buffers b;
};

TEST_F(VolumeHeader, BothMagicsAreValidOnlyWithAZeroWordSum) {
  uint8_t s[512];
  std::memcpy(s, b->primary, 512);
  EXPECT_TRUE(vh_valid(s));
  EXPECT_EQ(vh_label_dir_entry(s), 0);
  // The plain magic, with the sum corrected in the parity word.
  s[0] = 0x0B, s[1] = 0xE5, s[2] = 0xA9, s[3] = 0x41;
  EXPECT_FALSE(vh_valid(s));
  const uint32_t sum = label_checksum(s, 512);
  const uint32_t w = (uint32_t{s[16]} << 24 | s[17] << 16 | s[18] << 8 | s[19]) - sum;
  for (int i = 0; i < 4; ++i) s[16 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
  EXPECT_TRUE(vh_valid(s));
  // A good XOR does not make up for a bad word sum.
  std::memcpy(s, b->primary, 512);
  s[100] ^= 0x40, s[102] ^= 0x40;
  EXPECT_EQ(sun_label_xor(s, 512), 0);
  EXPECT_FALSE(vh_valid(s));
}

TEST_F(VolumeHeader, LabelBlockNormalisation) {
  uint8_t blk[LABEL_BLOCK_SIZE];
  std::memcpy(blk, b->primary + 1024, sizeof blk);
  // A name of 256 bytes without terminator is cut to 255.
  std::memset(blk, 'N', 256);
  label_block_normalize(blk, &d, 7);
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(blk)), 255u);
  EXPECT_EQ(blk[352], 16);  // a valid pair stays

  // Every reader asks whether the name is whole before taking it as a disk
  // name: 255 characters and a terminator are, 256 without one are not.
  struct {
    size_t length;
    int whole;
  } names[] = {{0, 0}, {1, 0}, {255, 0}, {256, -1}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.length);
    uint8_t c[LABEL_BLOCK_SIZE] = {};
    std::memset(c, 'N', n.length);
    std::memset(c + 256, 'I', 8);  // the inquiry right after a full name
    char name[LB_NAME_SIZE];
    EXPECT_EQ(label_block_name(c, name), n.whole);
    EXPECT_EQ(std::string(name), std::string(std::min<size_t>(n.length, 255), 'N'));
  }

  // A broken pair loses everything after the serial but host id and checksum.
  std::memcpy(blk, b->primary + 1024, sizeof blk);
  blk[353] = 0;
  std::memset(blk + 354, 0x77, 154);
  blk[516] = 9;
  const uint32_t sum = blk[512] << 24 | blk[513] << 16 | blk[514] << 8 | blk[515];
  for (int vt : {7, 8}) {
    uint8_t c[LABEL_BLOCK_SIZE];
    std::memcpy(c, blk, sizeof c);
    label_block_normalize(c, &d, vt);
    EXPECT_EQ(c[352], vt == 8 ? 16 : 0);
    for (int i = 353; i < 508; ++i) ASSERT_EQ(c[i], 0) << i;
    EXPECT_EQ(c[508], blk[508]);  // the host id stays
    EXPECT_EQ(uint32_t(c[512] << 24 | c[513] << 16 | c[514] << 8 | c[515]), sum);
    EXPECT_EQ(c[516], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(c + 256), "SIMVEND SIMLUN          0001");
  }
  // The checksum makes the word sum 0.
  std::memcpy(blk, b->primary + 1024, sizeof blk);
  blk[10] = 'x';
  EXPECT_NE(label_checksum(blk, 520), 0u);
  label_block_set_checksum(blk);
  EXPECT_EQ(label_checksum(blk, 520), 0u);
}

TEST_F(VolumeHeader, RawDumpShowsBothViews) {
  testing::internal::CaptureStdout();
  dump_raw_label(&d, b.b);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Raw Label data:\n"), std::string::npos);
  EXPECT_NE(out.find("000000\t   4\tvh_magic = 0x05eaf00d\n"), std::string::npos);
  EXPECT_NE(out.find("000110\t  16\tvh_vdir[ 0]: vd_name = \"XRFSLABL\" vd_lbn = 2 vd_nbytes = 520\n"),
            std::string::npos);
  EXPECT_NE(out.find("vh_pt[ 0]: pt_nblks = " + std::to_string(d.new_size) +
                     " pt_firstlbn = 2048 pt_type = 3\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nLabel data viewed as a Solaris volume header:\n"), std::string::npos);
  EXPECT_NE(out.find("000274\t   4\tdkl_vtoc.v_sanity = 0x600ddeee\n"), std::string::npos);
  EXPECT_NE(out.find("000664\t   2\tdkl_nhead = 255\n"), std::string::npos);
  EXPECT_NE(out.find("Label data viewed as an EFI GUID partition table header:\n"), std::string::npos);
  int base = 0;
  d.voltype = 7;
  EXPECT_EQ(label_block_offset(&base, &d), 1024);
  d.voltype = 8;
  base = 4096;
  EXPECT_EQ(label_block_offset(&base, &d), 4096 + 512 * 34);
  d.voltype = 9;
  EXPECT_EQ(label_block_offset(&base, &d), 0);
}

}  // namespace
