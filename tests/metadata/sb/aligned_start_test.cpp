// A server start over a file system made with forced stripe alignment: the
// configuration is loaded, the stripe groups opened, the ICB checked (which
// finds the alignment on the disk), and the metadata then read where it was
// written.
#include <vector>

#include "../local_fs.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"

namespace {

class AlignedStartTest : public localfs::LocalFsTest {
 protected:
  void TearDown() override {
    sb_reset_for_test();
    LocalFsTest::TearDown();
  }
};

struct StartCase {
  int block_size;
  int breadth;
};

class AlignedStart : public AlignedStartTest, public testing::WithParamInterface<StartCase> {};

TEST_P(AlignedStart, TheSuperblockIsReadWhereTheMakeWroteIt) {
  const StartCase c = GetParam();
  const uint64_t sectors = 262144;
  const std::string dev = localfs::device_file(
      "aligned_start_" + std::to_string(c.block_size) + "_" + std::to_string(c.breadth) + ".img",
      sectors * 512 + 4 * 1048576);
  const std::string text = localfs::one_disk_config(c.block_size, 512, sectors, dev, c.breadth);
  char msg[PIO_MSG_SIZE];

  // The make: alignment forced, ICB and superblock written.
  ASSERT_EQ(localfs::load(text), 0);
  force_stripe_alignment = 1;
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  Pio_thread_setup();
  ASSERT_EQ(binode_set_geometry(512), 0);
  ASSERT_EQ(icb_build(pio_table_fd(meta_sg_index), static_cast<uint32_t>(NumParts), 1, 0), 0);
  sb_init();
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  icSB->sb_NumDinodes = 777;
  ASSERT_EQ(sb_put(nullptr), 0);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
  Pio_thread_clear();
  sb_reset_for_test();
  icb_reset_for_test();
  physio_reset_for_tests();
  cfgtables_reset_for_tests();

  // The server's start in a new life: load, open, check the ICB, read.
  ASSERT_EQ(localfs::load(text), 0);
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  Pio_thread_setup();
  int bits = 0;
  ASSERT_EQ(icb_verify(static_cast<uint32_t>(NumParts), &bits), 0) << bits;
  EXPECT_EQ(force_stripe_alignment, 1);
  sb_init();
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  EXPECT_EQ(sb_get(), 0);
  EXPECT_EQ(icSB->sb_NumDinodes, 777u);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
  Pio_thread_clear();
}

// A running file system whose configuration is loaded again unchanged and
// whose stripe groups are started again (a second start in one process).
TEST_P(AlignedStart, ASecondStartKeepsReadingWhereTheMakeWrote) {
  const StartCase c = GetParam();
  const uint64_t sectors = 262144;
  const std::string dev = localfs::device_file(
      "aligned_restart_" + std::to_string(c.block_size) + "_" + std::to_string(c.breadth) +
          ".img",
      sectors * 512 + 4 * 1048576);
  const std::string text = localfs::one_disk_config(c.block_size, 512, sectors, dev, c.breadth);
  char msg[PIO_MSG_SIZE];
  ASSERT_EQ(localfs::load(text), 0);
  force_stripe_alignment = 1;
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  Pio_thread_setup();
  ASSERT_EQ(binode_set_geometry(512), 0);
  ASSERT_EQ(icb_build(pio_table_fd(meta_sg_index), static_cast<uint32_t>(NumParts), 1, 0), 0);
  sb_init();
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  icSB->sb_NumDinodes = 778;
  ASSERT_EQ(sb_put(nullptr), 0);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);

  ASSERT_EQ(localfs::load(text), 0);
  ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  EXPECT_EQ(sb_get(), 0);
  EXPECT_EQ(icSB->sb_NumDinodes, 778u);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
  Pio_thread_clear();
}

INSTANTIATE_TEST_SUITE_P(Geometries, AlignedStart,
                         testing::Values(StartCase{4096, 16}, StartCase{16384, 4},
                                         StartCase{4096, 2}));

}  // namespace
