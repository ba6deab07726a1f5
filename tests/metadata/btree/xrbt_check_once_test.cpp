// What the damaged-block check costs: a block is checked whole once per read
// from the device, not at every fetch, while a block changed on the device
// since (a node or a data block) is checked again and refused; and a check
// of a block larger than 64 KiB allocates nothing once its thread has
// checked one that large.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "support/alloc_count.h"
#include "tests/metadata/btree/xrbt_test_host.h"
#include "winsim/status.h"

using xrbt_test::check_tree;
using xrbt_test::MemHost;

namespace {

int insert(MemHost& h, uint64_t k) {
  uint8_t rec[16];
  md::put_be64(rec, 0, k);
  md::put_be64(rec, 8, ~k);
  int err = 0;
  return xrbtree_insert(&h.tree, h.fh(), k, nullptr, 0, rec, 0, &err) == 0 ? 0 : err;
}
int find(MemHost& h, uint64_t k) {
  uint8_t rec[16];
  int err = 0;
  if (xrbt_lookup(&h.tree, h.fh(), &k, nullptr, 0, rec, 0, nullptr, &err) != 0) return err;
  return md::get_be64(rec, 8) == ~k ? 0 : -1;
}

// The data block that holds key k, found from the host's storage.
uint64_t data_block_of(MemHost& h, uint64_t k) {
  uint64_t at = 0;
  while (md::get_be16(h.block(at), 2) == XRBT_TYPE_NODE) {
    const uint8_t* b = h.block(at);
    const int n = md::get_be16(b, XRBTN_ENTS);
    int i = 0;
    while (i < n - 1 && xrbt_node_key_get(b, i).key < k) ++i;
    at = xrbt_node_key_get(b, i).blockno;
  }
  return at;
}

TEST(XrbtCheckOnce, BlocksAreCheckedOncePerReadFromTheDevice) {
  MemHost h(XRBT_KIND_PB, 512, 16);
  h.verify_stamps = false;  // the host's own checks would count
  std::vector<uint64_t> keys;
  std::mt19937_64 rng(7);
  std::set<uint64_t> seen;
  while (keys.size() < 3000)
    if (uint64_t k = (rng() >> 8) | 1; seen.insert(k).second) keys.push_back(k);
  for (uint64_t k : keys) ASSERT_EQ(0, insert(h, k));
  ASSERT_EQ("", check_tree(h, nullptr));
  for (uint64_t k : keys) ASSERT_EQ(0, find(h, k));

  // Every block has been read and checked: lookups check nothing again.
  uint64_t before = xrbt_block_checks_for_tests();
  for (uint64_t k : keys) ASSERT_EQ(0, find(h, k));
  EXPECT_EQ(before, xrbt_block_checks_for_tests()) << "blocks checked again at every fetch";

  // The library's own changes keep its blocks checked: more inserts check
  // only the blocks they make (once each, at their first fetch).
  const size_t blocks = h.blocks.size();
  before = xrbt_block_checks_for_tests();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, insert(h, (rng() >> 8) & ~uint64_t{1}));
  EXPECT_LE(xrbt_block_checks_for_tests() - before, h.blocks.size() - blocks);
  ASSERT_EQ("", check_tree(h, nullptr));

  // A block changed on the device after its check is checked again when it
  // is read, and refused; put back, it is read again.
  const uint64_t k = keys[1234];
  const uint64_t leaf = data_block_of(h, k);
  uint64_t parent = 0;
  for (auto& [addr, bytes] : h.blocks)
    if (md::get_be16(bytes.data(), 2) == XRBT_TYPE_NODE)
      for (int i = 0; i < md::get_be16(bytes.data(), XRBTN_ENTS); ++i)
        if (xrbt_node_key_get(bytes.data(), i).blockno == leaf) parent = addr;
  ASSERT_NE(0u, parent);
  struct Change {
    const char* what;
    uint64_t block;
    size_t off;  // a 16-bit word that the check sees wrong when it is 0xffff
  } changes[] = {
      {"data block: entry count", leaf, XRBTPB_ENTS},
      {"node: entry count", parent, XRBTN_ENTS},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    uint8_t* b = h.block(c.block == h.root_addr ? 0 : c.block);
    const uint16_t was = md::get_be16(b, c.off);
    md::put_be16(b, c.off, 0xffff);
    before = xrbt_block_checks_for_tests();
    EXPECT_EQ(W_EINVAL, find(h, k));
    EXPECT_EQ(W_EINVAL, find(h, k));
    EXPECT_GE(xrbt_block_checks_for_tests() - before, 2u);
    md::put_be16(b, c.off, was);
    EXPECT_EQ(0, find(h, k));
    before = xrbt_block_checks_for_tests();
    EXPECT_EQ(0, find(h, k));
    EXPECT_EQ(before, xrbt_block_checks_for_tests());
  }
  EXPECT_EQ(0, h.live_holds());
  EXPECT_TRUE(h.violations.empty());
}

// A sound pb block of bsize bytes whose records lie at the block's end (and
// one 16 bytes over another when overlap is set).
std::vector<uint8_t> pb_block(uint32_t bsize, bool overlap) {
  std::vector<uint8_t> b(bsize, 0);
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = XRBT_TYPE_PB;
  k.ents = 2;
  k.brkbase = XRBTPB_HDR_SIZE + 2 * XRBTPBK_SIZE;
  k.brksize = bsize - 64 - k.brkbase;
  k.freebytes = bsize - XRBTPB_HDR_SIZE - 2 * (XRBTPBK_SIZE + 32);
  xrbt_block_encode(&k, b.data(), bsize);
  xrbt_pb_key_put(b.data(), 0, {1, bsize - 32, 32});
  xrbt_pb_key_put(b.data(), 1, {2, overlap ? bsize - 48 : bsize - 64, 32});
  return b;
}

TEST(XrbtCheckOnce, ChecksOfLargeBlocksAllocateNothing) {
  if (!alloc_count::kAllocationsCounted) GTEST_SKIP() << "allocations are not counted here";
  struct Step {
    uint32_t bsize;
    bool overlap;
    int why;
  } steps[] = {
      {1u << 20, false, XRBT_BLK_OK},     {1u << 17, false, XRBT_BLK_OK},
      {1u << 20, true, XRBT_BLK_RECORD},  {1u << 20, false, XRBT_BLK_OK},
      {1u << 17, true, XRBT_BLK_RECORD},  {1u << 17, false, XRBT_BLK_OK},
      {1u << 16, true, XRBT_BLK_RECORD},  {1u << 16, false, XRBT_BLK_OK},
  };
  // The thread's first check of a block this large may make its scratch.
  const auto first = pb_block(1u << 20, false);
  ASSERT_EQ(XRBT_BLK_OK, xrbt_block_check(first.data(), 1u << 20, 16));
  for (const Step& s : steps) {
    const auto b = pb_block(s.bsize, s.overlap);
    alloc_count::AllocTally tally;
    const int why = xrbt_block_check(b.data(), s.bsize, 16);
    const uint64_t allocations = tally.own();
    EXPECT_EQ(s.why, why) << s.bsize << (s.overlap ? " with records over each other" : "");
    EXPECT_EQ(0u, allocations) << s.bsize;
  }
}

}  // namespace
