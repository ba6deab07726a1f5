// Finding the label block in a buffer: both forms, block sizes, revisions
// and buffers cut short anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disks/crc.h"
#include "disks/labelextract.h"
#include "label_fixture.h"

namespace {

std::vector<uint8_t> image(int type, int bs) {
  efi_guid_reset_for_tests();
  dvhinfo d = disk_test::record("PhysicalDrive0");
  d.geom.bps = bs;
  d.raw_capacity = 1 << 21;
  d.geom.heads = 255;
  d.geom.sectors = 63;
  d.geom.cylinders = 100;
  d.geom.capacity = 100 * 255 * 63;
  d.max_vtoc = vtoc_maxsize(&d, 0);  // as the analysis leaves it
  disk_test::Buffers b;
  EXPECT_EQ(XrBuildLabel(b.b, &d, 16, 0, type, "XrfsDisk0", 0, 1), 0);
  return std::vector<uint8_t>(b->primary, b->primary + LABEL_READ_SIZE);
}

TEST(Extract, FindsTheBlockOfEitherForm) {
  const auto vh = image(7, 512);
  EXPECT_EQ(extract_xrlabel(vh.data(), vh.size(), 512), vh.data() + 1024);
  const auto efi = image(8, 512);
  EXPECT_EQ(extract_xrlabel(efi.data(), efi.size(), 512), efi.data() + 17408);
  const auto efi4k = image(8, 4096);
  EXPECT_EQ(extract_xrlabel(efi4k.data(), efi4k.size(), 4096), efi4k.data() + 6 * 4096);
  EXPECT_EQ(extract_xrlabel(nullptr, 100, 512), nullptr);
  EXPECT_EQ(extract_gpt_label(efi.data(), efi.size(), 4096), nullptr);  // wrong block size
}

TEST(Extract, BlockSizeZeroMeans512) {
  const auto efi = image(8, 512);
  auto saved = lib_hooks.syslog_hook;
  disk_test::syslog_lines().clear();
  lib_hooks.syslog_hook = disk_test::capture_syslog;
  EXPECT_EQ(extract_xrlabel(efi.data(), efi.size(), 0), efi.data() + 17408);
  lib_hooks.syslog_hook = saved;
  EXPECT_EQ(disk_test::syslog_lines(),
            std::vector<std::string>{"7 extract_xrlabel: blocksize set to 512!.\n"});
}

TEST(Extract, EveryStructureMustLieInsideTheBuffer) {
  const auto vh = image(7, 512);
  const auto efi = image(8, 512);
  for (uint32_t len : {0u, 100u, 511u, 512u, 1543u})
    EXPECT_EQ(extract_xrlabel(vh.data(), len, 512), nullptr) << len;
  EXPECT_NE(extract_xrlabel(vh.data(), 1544, 512), nullptr);
  for (uint32_t len : {1023u, 1024u + 91, 2048u, 17407u, 17927u})
    EXPECT_EQ(extract_xrlabel(efi.data(), len, 512), nullptr) << len;
  EXPECT_NE(extract_xrlabel(efi.data(), 17928, 512), nullptr);
  // Each cut copied to a buffer of exactly that length (caught by ASan).
  for (uint32_t len = 0; len <= 17928; len += 97) {
    std::vector<uint8_t> cut(efi.begin(), efi.begin() + len);
    extract_xrlabel(cut.data(), len, 512);
    std::vector<uint8_t> cut2(vh.begin(), vh.begin() + std::min<uint32_t>(len, vh.size()));
    extract_xrlabel(cut2.data(), static_cast<uint32_t>(cut2.size()), 512);
  }
}

TEST(Extract, RefusesWhatTheReadersRefuse) {
  auto efi = image(8, 512);
  // Revision 1.2 is not taken here.
  auto rev = efi;
  rev[512 + 10] = 2;
  rev[512 + 16] = rev[512 + 17] = rev[512 + 18] = rev[512 + 19] = 0;
  const uint32_t crc = crc32_compute(rev.data() + 512, 512);
  for (int i = 0; i < 4; ++i) rev[512 + 16 + i] = static_cast<uint8_t>(crc >> (8 * i));
  EXPECT_EQ(extract_xrlabel(rev.data(), rev.size(), 512), nullptr);
  // A label block with a bad checksum, in either form.
  auto badblk = efi;
  badblk[17408 + 3] ^= 1;
  EXPECT_EQ(extract_xrlabel(badblk.data(), badblk.size(), 512), nullptr);
  auto vh = image(7, 512);
  vh[1024 + 3] ^= 1;
  EXPECT_EQ(extract_xrlabel(vh.data(), vh.size(), 512), nullptr);
  // A directory entry pointing outside the buffer (negative or far).
  auto far = image(7, 512);
  far[80] = 0x7F;  // vd_lbn high byte
  EXPECT_EQ(extract_vh_label(far.data(), far.size()), nullptr);
  // The header is put back as it was found.
  const auto before = efi;
  extract_gpt_label(efi.data(), efi.size(), 512);
  EXPECT_EQ(efi, before);
}

}  // namespace
