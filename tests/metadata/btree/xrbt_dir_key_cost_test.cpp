// Reading the key entries of one directory block one index at a time costs
// one pass over the block in all, not one whole-block check per entry read:
// at the largest block sizes a block holds hundreds of entries, and a check
// of every byte per entry makes the reading quadratic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using xrbt_test::MemHost;

namespace {

struct KeyCostCase {
  uint32_t bsize;
  int entries;  // as many as the root data block holds without a split
};

TEST(XrbtDirKeyCost, ReadingEveryKeyOfABlockDoesNotCheckTheWholeBlockPerKey) {
  const KeyCostCase cases[] = {{2048, 40}, {8192, 200}, {32768, 800}};
  for (const KeyCostCase& tc : cases) {
    SCOPED_TRACE("block size " + std::to_string(tc.bsize));
    MemHost h(XRBT_KIND_DIR, tc.bsize, 8);
    h.verify_stamps = false;
    std::vector<uint8_t> rec(8, 1);
    int err = 0;
    for (int i = 0; i < tc.entries; ++i) {
      std::string name = "e" + std::to_string(i);
      ASSERT_EQ(xrbtree_insert(&h.tree, h.fh(), 1000 + i, name.data(), int(name.size()),
                               rec.data(), 0, &err),
                0)
          << err;
    }
    const uint8_t* b = h.block(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(md::get_be16(b, 2), XRBT_TYPE_DIR) << "the root split: fewer entries needed";
    const int ents = md::get_be16(b, XRBTDD_ENTS);
    ASSERT_EQ(ents, tc.entries);

    const uint64_t checks0 = xrbt_block_checks_for_tests();
    for (int i = 0; i < ents; ++i) {
      xrbt_dir_keyinfo_t k{};
      ASSERT_EQ(xrbt_dir_get_key(&h.tree, b, i, &k), 0) << i;
      EXPECT_EQ(k.hash, uint32_t(1000 + i));
    }
    const uint64_t checks = xrbt_block_checks_for_tests() - checks0;
    EXPECT_LE(checks, 1u) << "reading " << ents << " keys of one " << tc.bsize
                          << "-byte block ran " << checks << " whole-block checks ("
                          << checks * tc.bsize << " bytes examined)";
  }
}

}  // namespace
