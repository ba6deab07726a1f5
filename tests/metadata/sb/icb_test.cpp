// Info control block: placement, codec, build, check, verify, texts, printer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "icb_cases.h"
#include "meta_disk_fixture.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "winsim/status.h"

namespace {
using meta_test::MetaDiskTest;

std::string capture(void (*fn)(FILE*)) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  fn(f);
  fclose(f);
  std::string s(text, len);
  free(text);
  return s;
}

TEST(IcbLayout, AreaPlacement) {
  struct Row { uint32_t bs; uint32_t shift; uint32_t want[8]; };
  const Row rows[] = {{4096, 12, {128, 129, 130, 146, 210, 274, 275, 276}},
                      {16384, 14, {32, 33, 34, 38, 54, 70, 71, 72}}};
  for (const Row& r : rows) {
    icb_t t;
    icb_make(&t, "x", r.bs, r.shift, 1, 0, 0, 0, 0);
    uint32_t got[8] = {t.icb_sb_offs,    t.icb_arb_offs, t.icb_cfgi_offs,    t.icb_diski_offs,
                       t.icb_parti_offs, t.icb_fl_offs,  t.icb_journal_offs, t.icb_data_offs};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], r.want[i]) << r.bs << " area " << i;
  }
}

TEST(IcbCodec, GoldenBytesAndRoundTrip) {
  icb_t t;
  icb_make(&t, "fs1", 4096, 12, 3, 0, 1, 1, 0);
  uint8_t b[512];
  std::memset(b, 0xee, sizeof b);
  icb_encode(&t, b);
  EXPECT_EQ(0, std::memcmp(b, "XrFs$$22", 8));
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), "fs1");
  EXPECT_EQ(b[8 + 255], 0);
  const std::pair<size_t, uint32_t> words[] = {{264, 4096}, {268, 3}, {272, 0},  {276, 1},
                                               {280, 0},    {284, 0}, {288, 129}, {292, 130},
                                               {296, 146},  {300, 210}, {304, 128}, {308, 274},
                                               {312, 275},  {316, 276}};
  for (auto [off, v] : words) EXPECT_EQ(md::get_be32(b, off), v) << off;
  for (size_t i = 324; i < 512; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(meta_cksum(b, 512), 0u);
  icb_t back;
  icb_decode(b, &back);
  EXPECT_EQ(back.icb_sum, md::get_be32(b, 320));
  back.icb_sum = t.icb_sum;
  EXPECT_EQ(0, std::memcmp(&back, &t, sizeof t));
  // Marker precedence: big inodes over stripe alignment.
  icb_make(&t, "fs1", 4096, 12, 3, 0, 1, 1, 1);
  EXPECT_EQ(0, std::memcmp(t.icb_fs_marker, "XrFs$$44", 8));
  // A name without a terminator is cut to 255 characters.
  uint8_t raw[512];
  std::memset(raw, 'n', sizeof raw);
  icb_decode(raw, &back);
  EXPECT_EQ(strlen(back.icb_fsname), 255u);
}

TEST_F(MetaDiskTest, PlainIcbChecksClean) {
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  EXPECT_EQ(0, std::memcmp(disk.plain.data(), "XrFs$$20", 8));
  EXPECT_EQ(disk.aligned[0], 0) << "written only at the plain place";
  EXPECT_EQ(icb_check(0, 2), 0);
  EXPECT_EQ(force_stripe_alignment, 0);
  ASSERT_NE(icb_incore, nullptr);
  EXPECT_EQ(0, std::memcmp(icb_incore, disk.plain.data(), 512));
}

TEST_F(MetaDiskTest, AlignedIcbIsWrittenTwiceAndChecksClean) {
  force_stripe_alignment = 1;
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  EXPECT_EQ(force_stripe_alignment, 1);
  EXPECT_EQ(disk.writes, 2);
  EXPECT_EQ(0, std::memcmp(disk.plain.data(), disk.aligned.data(), 4096));
  force_stripe_alignment = 0;
  EXPECT_EQ(icb_check(0, 2), 0);
  EXPECT_EQ(force_stripe_alignment, 1);
}

// What the build writes, the check accepts, for every marker; a build that
// cannot write the copy the check would read refuses and writes nothing.
// The check is not loosened to take a plain copy in its place.
TEST_F(MetaDiskTest, EveryIcbTheBuildWritesChecksClean) {
  for (const auto& c : icb_test::kBuildCases) {
    SCOPED_TRACE(c.what);
    std::fill(disk.plain.begin(), disk.plain.end(), 0);
    std::fill(disk.aligned.begin(), disk.aligned.end(), 0);
    disk.writes = 0;
    ASSERT_EQ(binode_set_geometry_fs(c.inode_bytes, 4096), 0);
    force_stripe_alignment = c.force;
    EXPECT_EQ(icb_build(0, 2, 1, 0), c.build);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk.plain.data()), strlen(c.plain)),
              c.plain);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk.aligned.data()), strlen(c.aligned)),
              c.aligned);
    if (c.build != 0) {
      EXPECT_EQ(disk.writes, 0) << "refused before any write";
      EXPECT_EQ(icb_check(0, 2), -1) << "no ICB at either place";
      continue;
    }
    force_stripe_alignment = 0;  // a later start, which finds out from the disk
    EXPECT_EQ(icb_check(0, 2), 0);
    EXPECT_EQ(force_stripe_alignment, c.force);
  }
  // A kept copy that says "aligned" is not written without alignment either.
  ASSERT_EQ(binode_set_geometry_fs(512, 4096), 0);
  force_stripe_alignment = 1;
  ASSERT_EQ(icb_build(0, 2, 0, 0), 0);
  std::vector<uint8_t> kept(icb_incore, icb_incore + ICB_SIZE);
  force_stripe_alignment = 0;
  disk.writes = 0;
  EXPECT_EQ(icb_build(0, 2, 1, 1), -1);
  EXPECT_EQ(disk.writes, 0);
  EXPECT_EQ(std::memcmp(icb_incore, kept.data(), ICB_SIZE), 0) << "the copy stays";
}

TEST_F(MetaDiskTest, DifferentAlignedCopyWins) {
  force_stripe_alignment = 1;
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  // The aligned copy names another block size: taken, and reported.
  icb_t t;
  icb_make(&t, "fs1", 8192, 13, 2, 0, 1, 1, 0);
  icb_encode(&t, disk.aligned.data());
  int bits = icb_check(0, 2);
  EXPECT_EQ(bits & 0x100001, 0x100001);
  EXPECT_TRUE(bits & ICB_ERR_BSIZE);
  EXPECT_EQ(0, std::memcmp(icb_incore, disk.aligned.data(), 512));
}

TEST_F(MetaDiskTest, MissingPlainCopyFallsBackToAligned) {
  force_stripe_alignment = 1;
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  std::memset(disk.plain.data(), 0, 512);
  EXPECT_EQ(icb_check(0, 2), 0x100001);
  EXPECT_EQ(force_stripe_alignment, 1);
  // A check that cannot read, or finds no copy, leaves the alignment in
  // force: the running file system's transfers stay where they were.
  disk.short_after = 0;
  EXPECT_EQ(icb_check(0, 2), -1) << "a short read";
  EXPECT_EQ(force_stripe_alignment, 1);
  disk.short_after = -1;
  std::memset(disk.aligned.data(), 0, 512);
  force_stripe_alignment = 0;
  EXPECT_EQ(icb_check(0, 2), -1) << "no ICB at either place";
  EXPECT_EQ(force_stripe_alignment, 0);
}

// A build and a check of a file system running with stripe alignment read
// and write both places while the flag that every other thread's transfers
// follow stays set: each ICB transfer names its own place.
TEST_F(MetaDiskTest, TheIcbsOwnTransfersNeverDropTheAlignmentInForce) {
  force_stripe_alignment = 1;
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  ASSERT_EQ(icb_check(0, 2), 0);
  disk.calls = disk.unforced_calls = 0;
  ASSERT_EQ(icb_build(0, 2, 1, 1), 0);
  ASSERT_EQ(icb_check(0, 2), 0);
  EXPECT_EQ(disk.calls, 5);  // the build's read and two writes, the check's two reads
  EXPECT_EQ(disk.unforced_calls, 0);
  EXPECT_EQ(std::memcmp(disk.plain.data(), disk.aligned.data(), ICB_SIZE), 0);
}

TEST_F(MetaDiskTest, CorruptAndMismatchedFields) {
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  disk.plain[300] ^= 1;  // PartInfo offset and the checksum
  int bits = icb_check(0, 2);
  EXPECT_EQ(bits, ICB_ERR_CORRUPT | ICB_ERR_PARTI);
  disk.plain[300] ^= 1;
  set_fs_name("other");
  journal_sg_index = 0;
  EXPECT_EQ(icb_check(0, 3), ICB_ERR_FSNAME | ICB_ERR_NUMPARTS | ICB_ERR_JOURNAL_ROOT);
  disk.short_after = 0;
  EXPECT_EQ(icb_check(0, 2), -1) << "a short read";
}

TEST_F(MetaDiskTest, BuildFailsOnShortTransfer) {
  force_stripe_alignment = 1;
  disk.short_after = 1;  // the read passes, the first write is short
  EXPECT_EQ(icb_build(0, 2, 1, 0), -1);
  EXPECT_EQ(force_stripe_alignment, 1) << "the flag is restored";
}

TEST_F(MetaDiskTest, VerifyResults) {
  int bits = 0;
  meta_sg_index = 2;
  errno = 0;
  EXPECT_EQ(icb_verify(2, &bits), -1);
  EXPECT_EQ(bits, -1);
  EXPECT_EQ(errno, W_EBADF);
  meta_sg_index = 0;
  pio_table[0] = -1;
  EXPECT_EQ(icb_verify(2, &bits), -1);
  EXPECT_EQ(errno, W_EBADF);
  pio_table[0] = 0;
  EXPECT_EQ(icb_verify(2, &bits), -1) << "empty disk";
  EXPECT_EQ(errno, W_EIO);
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  set_fs_name("other");
  EXPECT_EQ(icb_verify(2, &bits), -1);
  EXPECT_EQ(bits, ICB_ERR_FSNAME);
  EXPECT_EQ(errno, W_EINVAL);
  set_fs_name("fs1");
  EXPECT_EQ(icb_verify(2, &bits), 0);
  EXPECT_EQ(icb_sg_count, 2u);
}

TEST_F(MetaDiskTest, AlignedGroupWithoutUsableBlocksIsRefusedNotFatal) {
  // Forced stripe alignment can leave a group's smallest disk no whole
  // stripe: the verify fails with every total as it was, the process goes on.
  force_stripe_alignment = 1;
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  parts[0].total_blocks = 77;
  parts[1].min_disk_blocks_fsa = 0;
  int bits = 0;
  errno = 0;
  EXPECT_EQ(icb_verify(2, &bits), -1);
  EXPECT_EQ(errno, W_EBADF);
  EXPECT_EQ(parts[0].total_blocks, 77u) << "no total changed";
  parts[1].min_disk_blocks_fsa = 1;
  EXPECT_EQ(icb_verify(2, &bits), 0);
  EXPECT_EQ(parts[0].total_blocks, 1u);
}

TEST(IcbError, Texts) {
  char text[512];
  icbError(0x1 | 0x4, text, sizeof text);
  EXPECT_STREQ(text, "ICB Check Error: [ICB Corrupt] ");
  icbError(0x2 | 0x800 | 0x100000, text, sizeof text);
  EXPECT_STREQ(text, "ICB Check Error: [File System name mismatch] [Journal offset mismatch] ");
  icbError(0x3fffe, text, sizeof text);  // every text fits
  EXPECT_NE(strstr(text, "[HYFS 2.2 compatability mismatch] "), nullptr);
  std::strcpy(text, "untouched");
  testing::internal::CaptureStderr();
  icbError(0x2, text, 511);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "icbError: status_string too short (len=511)\n");
  EXPECT_STREQ(text, "untouched");
  icbError(0x2, nullptr, 512);
}

TEST_F(MetaDiskTest, PrinterText) {
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  std::string s = capture(icbPrint);
  EXPECT_EQ(s,
            "\nInfo Control Block\n"
            "    icb_fs_marker    = 0x5872467324243230 [XrFs$$20]\n"
            "    icb_fsname       = fs1\n"
            "    icb_fsbsize      = 0x1000\n"
            "    icb_numparts     = 0x2\n"
            "    icb_meta_root    = 0x0\n"
            "    icb_journal_root = 0x1\n"
            "    icb_inode_offs   = 0x0\n"
            "    icb_sb_offs      = 0x80\n"
            "    icb_arb_offs     = 0x81\n"
            "    icb_cfgi_offs    = 0x82\n"
            "    icb_diski_offs   = 0x92\n"
            "    icb_parti_offs   = 0xd2\n"
            "    icb_fl_offs      = 0x112\n"
            "    icb_journal_offs = 0x113\n"
            "    icb_data_offs    = 0x114\n"
            "    icb_sum          = 0x" +
                [&] {
                  char b[16];
                  snprintf(b, sizeof b, "%x", md::get_be32(disk.plain.data(), 320));
                  return std::string(b);
                }() +
                " (okay)\n");
  disk.plain[10] ^= 0x01;
  s = capture(icbPrint);
  EXPECT_NE(s.find("**INCORRECT** (0xffffff00)\n"), std::string::npos) << s;
}

// Every other display finds its area through the in-core ICB: printing a
// damaged block, or failing to read one, leaves the copy in use as it was.
TEST_F(MetaDiskTest, PrintingADamagedIcbKeepsTheOneInUse) {
  ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  capture(icbPrint);
  ASSERT_NE(icb_incore, nullptr);
  std::vector<uint8_t> sound(icb_incore, icb_incore + ICB_SIZE);
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
    const char* err;
  } cases[] = {
      {"a flipped bit of icb_sb_offs", [](std::vector<uint8_t>& d) { d[ICB_SB_OFFS_OFF + 3] ^= 1; },
       "icbPrint: ICB checksum corrupt; the ICB in use is not replaced\n"},
      {"an all-zero block", [](std::vector<uint8_t>& d) { std::memset(d.data(), 0, ICB_SIZE); },
       "icbPrint: ICB marker corrupt; the ICB in use is not replaced\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> saved(disk.plain.begin(), disk.plain.begin() + ICB_SIZE);
    c.spoil(disk.plain);
    testing::internal::CaptureStderr();
    capture(icbPrint);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    ASSERT_NE(icb_incore, nullptr);
    EXPECT_EQ(std::memcmp(icb_incore, sound.data(), ICB_SIZE), 0);
    std::copy(saved.begin(), saved.end(), disk.plain.begin());
  }
  disk.short_after = 0;
  testing::internal::CaptureStderr();
  capture(icbPrint);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(icb_incore, nullptr);
  EXPECT_EQ(std::memcmp(icb_incore, sound.data(), ICB_SIZE), 0) << "a failed read keeps it too";
}

}  // namespace
