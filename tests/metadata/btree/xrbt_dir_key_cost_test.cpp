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

// Without the whole-block check a key read still refuses every entry whose
// record a caller could not read inside the block.
TEST(XrbtDirKeyCost, AKeyWhoseRecordIsNotInsideTheBlockIsRefused) {
  MemHost h(XRBT_KIND_DIR, 512, 8);
  std::vector<uint8_t> rec(8, 1);
  int err = 0;
  ASSERT_EQ(xrbtree_insert(&h.tree, h.fh(), 7, "name", 4, rec.data(), 0, &err), 0) << err;
  const std::vector<uint8_t> sound(h.block(0), h.block(0) + 512);
  struct {
    const char* what;
    size_t off;  // u16 field to overwrite
    uint16_t value;
  } const cases[] = {
      {"record past the block's end", XRBTDD_HDR_SIZE + 4, 512 - 8},
      {"record inside the key array", XRBTDD_HDR_SIZE + 4, XRBTDD_HDR_SIZE},
      {"record inside the header", XRBTDD_HDR_SIZE + 4, 4},
      {"length below the record size", XRBTDD_HDR_SIZE + 6, 7},
      {"length above record size + 258", XRBTDD_HDR_SIZE + 6, 8 + XRBT_DIR_NAME_MAX + 1},
      {"key array past the block's end", XRBTDD_ENTS, (512 - XRBTDD_HDR_SIZE) / XRBTDDK_SIZE + 1},
      {"not a directory block", 2, XRBT_TYPE_PB},
  };
  xrbt_dir_keyinfo_t k{};
  std::vector<uint8_t> b = sound;
  ASSERT_EQ(xrbt_dir_get_key(&h.tree, b.data(), 0, &k), 0);
  EXPECT_EQ(k.hash, 7u);
  EXPECT_EQ(k.len, 12u);
  EXPECT_EQ(xrbt_dir_get_key(&h.tree, b.data(), 1, &k), -1) << "index past the entries";
  EXPECT_EQ(xrbt_dir_get_key(&h.tree, b.data(), -1, &k), -1) << "negative index";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    b = sound;
    md::put_be16(b.data(), tc.off, tc.value);
    EXPECT_EQ(xrbt_dir_get_key(&h.tree, b.data(), 0, &k), -1);
  }
}

}  // namespace
