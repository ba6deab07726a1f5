// The debugger's file-tree host reads the block an inode's extent names, or
// nothing: an extent whose stripe group or disk block does not fit the
// cache's block address must not be read as the block of another group or
// another place that the cut address happens to name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db_fixture.h"

namespace {

using db_test::DbTest;

struct AliasCase {
  const char* what;
  uint32_t sg;
  uint64_t base;  // first disk block of the file's two blocks
  bool sound;
};

TEST_F(DbTest, FileTreeBlocksAreReadWhereTheirExtentSaysOrNotAtAll) {
  // Something recognisable in group 1, disk block 801, second half.
  uint8_t* real = disk.block(1, 801) + 2048;
  for (int i = 0; i < 2048; ++i) real[i] = uint8_t(i * 7 + 3);

  const AliasCase cases[] = {
      {"the extent as built", 1, 800, true},
      {"stripe group 257 (9-bit field, cut to 1)", 257, 800, false},
      {"disk block beyond the 47-bit cache address", 1, 800 + (uint64_t{1} << 46), false},
  };
  for (const AliasCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    xrfsdb_reset_for_test();
    db_set_output(out);
    db_set_echo(out);
    idinode_t dat = db_test::file_inode(2 * 4096, 2);
    db_test::set_ext(dat, 0, EXT_FLAG_DATA, tc.sg, 0, tc.base, tc.base + 1);
    put_inode(db_test::kNtData, dat);

    uint64_t fh = db_test::kNtData;
    int err = 0;
    testing::internal::CaptureStderr();
    void* bp = dbbt_file_ops.getblk(&fh, 3, &err);  // unit 3: block 1, second half
    testing::internal::GetCapturedStderr();
    if (tc.sound) {
      ASSERT_NE(bp, nullptr) << err;
      EXPECT_EQ(std::memcmp(dbbt_file_ops.getbuff(bp, &err), real, 2048), 0);
    } else if (bp != nullptr) {
      const bool other = std::memcmp(dbbt_file_ops.getbuff(bp, &err), real, 2048) == 0;
      ADD_FAILURE() << "the extent's block was served as cache address 0x" << std::hex
                    << dbbt_file_ops.getpb(bp, 3, &err)
                    << (other ? ", holding group 1's block 801: another block's bytes" : "");
    }
    if (bp) dbbt_file_ops.rele(bp, &err);
  }
}

// Block links read from disk are metadata addresses: bits 47..54 and 63 are
// 0. A link with any of them set names no block; read through the cache it
// must not come back as the block its low bits name.
TEST_F(DbTest, BlockAddressesWithStrayHighBitsNameNoBlock) {
  uint8_t* real = disk.block(1, 801) + 2048;
  for (int i = 0; i < 2048; ++i) real[i] = uint8_t(i * 5 + 1);
  const uint64_t sound = (uint64_t{1} << 55) | 1603;
  struct {
    const char* what;
    uint64_t addr;
  } const cases[] = {
      {"bit 47", sound | uint64_t{1} << 47},
      {"bit 54", sound | uint64_t{1} << 54},
      {"bit 63 (group 257)", sound | uint64_t{1} << 63},
  };
  int err = 0;
  void* good = dbbt_phys_ops.getblk(nullptr, sound, &err);
  ASSERT_NE(good, nullptr) << err;
  ASSERT_EQ(std::memcmp(dbbt_phys_ops.getbuff(good, &err), real, 2048), 0);
  dbbt_phys_ops.rele(good, &err);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    testing::internal::CaptureStderr();
    void* bp = dbbt_phys_ops.getblk(nullptr, tc.addr, &err);
    testing::internal::GetCapturedStderr();
    if (bp != nullptr) {
      const bool other = std::memcmp(dbbt_phys_ops.getbuff(bp, &err), real, 2048) == 0;
      ADD_FAILURE() << "address 0x" << std::hex << tc.addr << " was served"
                    << (other ? " with the bytes of 0x" : "") << (other ? sound : 0);
      dbbt_phys_ops.rele(bp, &err);
    }
  }
}

}  // namespace
