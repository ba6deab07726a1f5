// Free-inode list: chunk bits, keys, and the list operations over an
// in-memory B-tree.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/freelist/fl.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "winsim/status.h"
#include "tests/metadata/btree/xrbt_test_host.h"

namespace {

class FlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(binode_set_geometry_fs(512, 4096), 0); }
  void TearDown() override { binode_geometry_reset_for_test(); }
  std::vector<uint8_t> chunk() { return std::vector<uint8_t>(SIZEOF_FLBLOCK_STRUCT, 0); }
};

TEST_F(FlTest, BitsAreMostSignificantFirst) {
  auto c = chunk();
  int e = 0;
  ASSERT_EQ(fl_set_bit(c.data(), 0, 0, &e), 0);
  EXPECT_EQ(c[FLB_BITMAP_OFF], 0x80);
  EXPECT_EQ(flb_count(c.data()), 1u);
  EXPECT_EQ(fl_set_bit(c.data(), 0, 0, &e), -1);
  EXPECT_EQ(e, W_EEXIST);
  EXPECT_EQ(fl_set_bit(c.data(), 1024 + 9, 0, &e), 0) << "index taken modulo the chunk";
  EXPECT_EQ(c[FLB_BITMAP_OFF + 1], 0x40);
  EXPECT_EQ(fl_clear_bit(c.data(), 3, 0, &e), -1);
  EXPECT_EQ(e, W_ENOENT);
  EXPECT_EQ(fl_clear_bit(c.data(), 0, 0, &e), 0);
  EXPECT_EQ(fl_clear_bit(c.data(), 9, 0, &e), 0);
  EXPECT_EQ(fl_clear_bit(c.data(), 9, 0, &e), -1);
  EXPECT_EQ(e, W_EINVAL) << "count 0";
  md::put_be32(c.data(), 0, 1024);
  EXPECT_EQ(fl_set_bit(c.data(), 5, 0, &e), -1);
  EXPECT_EQ(e, W_E2BIG);
}

TEST_F(FlTest, TakeAndFind) {
  auto c = chunk();
  int e = 0;
  fl_set_bit(c.data(), 5, 0, &e);
  fl_set_bit(c.data(), 700, 0, &e);
  EXPECT_EQ(flb_find_set(c.data(), 0x10000, 6), 0x10000u + 700);
  EXPECT_EQ(flb_find_set(c.data(), 0x10000, 701), 0u);
  EXPECT_EQ(flb_take_free(c.data(), 2, 0, &e), 5u) << "key 2 has base 0";
  EXPECT_EQ(flb_take_free(c.data(), 0x400, 0, &e), 0x400u + 700);
  EXPECT_EQ(flb_count(c.data()), 0u);
  e = 0;
  EXPECT_EQ(flb_take_free(c.data(), 0x400, 0, &e), 0u);
  EXPECT_EQ(e, W_ENOENT);
  EXPECT_DEATH(flb_take_free(c.data(), 0, 1024, &e), "stindex < FL_BITS");
}

TEST_F(FlTest, ChunkKeys) {
  EXPECT_EQ(fl_chunk_key(5, FL_LIST_FREE), 2u) << "first chunk of group 0: key 2";
  EXPECT_EQ(fl_chunk_key(1024 + 5, FL_LIST_FREE), 1024u);
  uint64_t n = (uint64_t{3} << 55) | 2050;
  EXPECT_EQ(fl_chunk_key(n, FL_LIST_FREE), (uint64_t{3} << 55) | 2048);
  EXPECT_EQ(fl_chunk_key(n, FL_LIST_PENDING),
            FL_MARKER_BIT | (uint64_t{3} << 55) | FL_GEN_BITS | 2048);
  ASSERT_EQ(binode_set_geometry_fs(4096, 4096), 0);
  EXPECT_EQ(fl_chunk_key(5, FL_LIST_FREE), 0u) << "one inode per block: no adjust";
}

class FlListTest : public FlTest {
 protected:
  void SetUp() override {
    FlTest::SetUp();
    host = std::make_unique<xrbt_test::MemHost>(XRBT_KIND_PB, 2048, SIZEOF_FLBLOCK_STRUCT);
  }
  void TearDown() override {
    EXPECT_TRUE(host->violations.empty()) << host->violations.front();
    EXPECT_EQ(host->live_holds(), 0);
    host.reset();
    FlTest::TearDown();
  }
  const xrbt_tree_t* tree() { return &host->tree; }
  std::unique_ptr<xrbt_test::MemHost> host;
};

TEST_F(FlListTest, FreeAllocateAndRemove) {
  int e = 0;
  uint64_t n = 1024 + 3;
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), 0) << e;
  EXPECT_EQ(fl_is_free(tree(), host->fh(), n, FL_LIST_FREE, &e), 0);
  EXPECT_EQ(fl_is_free(tree(), host->fh(), n + 1, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_ENOENT);
  EXPECT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_EEXIST) << "already free";
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), n + 10, FL_LIST_FREE, &e), 0);
  uint64_t got = 0;
  ASSERT_EQ(fl_alloc_inode(tree(), host->fh(), &got, FL_LIST_FREE, &e), 0) << e;
  EXPECT_EQ(got, n);
  got = n + 10;
  ASSERT_EQ(fl_alloc_inode(tree(), host->fh(), &got, FL_LIST_FREE, &e), 0) << e;
  // The last free inode gone: the chunk's record is removed.
  std::vector<xrbt_test::Entry> recs;
  EXPECT_EQ(xrbt_test::check_tree(*host, &recs), "");
  EXPECT_TRUE(recs.empty());
  got = 0;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &got, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_ENOENT);
}

TEST_F(FlListTest, AddChunkAndNearAllocation) {
  int e = 0;
  ASSERT_EQ(fl_add_chunk(tree(), host->fh(), 2048, nullptr, &e), 0) << e;
  EXPECT_EQ(fl_add_chunk(tree(), host->fh(), 2048, nullptr, &e), -1);
  EXPECT_EQ(e, W_EEXIST);
  uint64_t n = 2048 + 100;
  ASSERT_EQ(fl_alloc_near(tree(), host->fh(), &n, &e), 0) << e;
  EXPECT_EQ(n, 2048u + 100);
  n = 5;  // chunk 0 has no record: the walk finds the next chunk
  ASSERT_EQ(fl_alloc_near(tree(), host->fh(), &n, &e), 0) << e;
  EXPECT_EQ(n, 2048u);
  n = 9000;  // beyond every chunk: restart from the beginning
  ASSERT_EQ(fl_alloc_near(tree(), host->fh(), &n, &e), 0) << e;
  EXPECT_EQ(n, 2049u);
}

TEST_F(FlListTest, PendingListWalk) {
  int e = 0;
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 1024 + 7, FL_LIST_PENDING, &e), 0) << e;
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 3072 + 1, FL_LIST_PENDING, &e), 0) << e;
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 4, FL_LIST_FREE, &e), 0) << e;
  uint64_t n = 0;
  ASSERT_EQ(fl_next_pending(tree(), host->fh(), &n, &e), 0) << e;
  EXPECT_EQ(n, FL_MARKER_BIT | FL_GEN_BITS | (1024 + 7));
  n = 1024 + 7;
  ASSERT_EQ(fl_next_pending(tree(), host->fh(), &n, &e), 0) << e;
  EXPECT_EQ(n & INODE_INDEX_MASK, 3072u + 1);
  n = 3072 + 1;  // past the last: the walk starts again at the beginning
  ASSERT_EQ(fl_next_pending(tree(), host->fh(), &n, &e), 0);
  EXPECT_EQ(n & INODE_INDEX_MASK, 1024u + 7);
  // A Free allocation never takes a Pending chunk.
  uint64_t got = 0;
  ASSERT_EQ(fl_alloc_inode(tree(), host->fh(), &got, FL_LIST_FREE, &e), 0);
  EXPECT_EQ(got, 4u);
  got = 0;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &got, FL_LIST_FREE, &e), -1);
  got = 0;
  ASSERT_EQ(fl_alloc_inode(tree(), host->fh(), &got, FL_LIST_PENDING, &e), 0) << e;
  EXPECT_EQ(got & INODE_INDEX_MASK, 1024u + 7);
}

TEST_F(FlListTest, PendingWalkGoesOnPastAChunkWithoutRecord) {
  // Pending numbers: the last of chunk 1, one of chunk 5, one of chunk 9.
  // The number after the first lies in chunk 2, which has no record; the
  // walk goes on at chunk 5 instead of starting over, which would give the
  // first number again on every round and never reach the others.
  int e = 0;
  const uint64_t last1 = 2 * FL_BITS - 1, in5 = 5 * FL_BITS + 3, in9 = 9 * FL_BITS + 9;
  for (uint64_t p : {last1, in5, in9})
    ASSERT_EQ(fl_free_inode(tree(), host->fh(), p, FL_LIST_PENDING, &e), 0) << e;
  struct Case {
    uint64_t asked, want;
  } cases[] = {
      {0, last1},
      {FL_MARKER_BIT | FL_GEN_BITS | last1, in5},  // as the walk hands it back
      {last1, in5},
      {3 * FL_BITS + 5, in5},  // a number in a chunk without record
      {in5, in9},
      {in9, last1},  // past the last: round to the first
      {20 * FL_BITS, last1},
  };
  for (const Case& c : cases) {
    uint64_t n = c.asked;
    ASSERT_EQ(fl_next_pending(tree(), host->fh(), &n, &e), 0) << c.asked << ": " << e;
    EXPECT_EQ(n & INODE_INDEX_MASK, c.want) << "after 0x" << std::hex << c.asked;
  }
  // A whole round from 0 gives each number once.
  std::vector<uint64_t> round;
  uint64_t n = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(fl_next_pending(tree(), host->fh(), &n, &e), 0) << e;
    round.push_back(n & INODE_INDEX_MASK);
  }
  EXPECT_EQ(round, (std::vector<uint64_t>{last1, in5, in9, last1}));
}

TEST_F(FlListTest, CheckAndPrint) {
  sb_init();
  int e = 0;
  for (uint64_t n : {5u, 6u, 1030u}) ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), 0);
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 2000, FL_LIST_PENDING, &e), 0);
  rdwrlk_wlock(&sb_lock);
  icSB->sb_FreeDinodes = 3;
  EXPECT_EQ(fl_check(tree(), host->fh(), &e), 3u);
  EXPECT_EQ(e, 0);
  icSB->sb_FreeDinodes = 4;
  fl_check(tree(), host->fh(), &e);
  EXPECT_EQ(e, W_EINVAL) << "superblock count differs";
  rdwrlk_wunlock(&sb_lock);

  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  fl_print_list(f, tree(), host->fh());
  fclose(f);
  std::string s(text, len);
  free(text);
  EXPECT_NE(s.find("\n\n  FL Free List Chunk:[0x0] free_count/2\n\n    0000000000000000:  0600 0000"),
            std::string::npos) << s;
  EXPECT_NE(s.find("  FL Pending Free List Chunk:[0x807f800000000400] pending_count/1\n"),
            std::string::npos);
  EXPECT_NE(s.find("\n    0000000000000080:  "), std::string::npos) << "128 inodes a line";
  EXPECT_NE(s.find("\n\nTotal free inode count= 3\nTotal pending free inode count= 1\n\n"),
            std::string::npos);
  sb_reset_for_test();
}

TEST_F(FlListTest, ChunkKeysOutOfOrderEndEveryWalk) {
  sb_init();
  int e = 0;
  for (uint64_t n : {1024u + 1, 2048u + 1, 3072u + 1})
    ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), 0) << e;
  // One block, chunk keys 1024 2048 3072 with intact counts and offsets;
  // they now read K, K+1, K.
  ASSERT_EQ(host->blocks.size(), 1u);
  uint8_t* b = host->block(0);
  md::put_be64(b, XRBTPB_HDR_SIZE + 1 * XRBTPBK_SIZE, 1024 + 1);
  md::put_be64(b, XRBTPB_HDR_SIZE + 2 * XRBTPBK_SIZE, 1024);
  host->getblk_budget = host->getblk_calls + 1000;

  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  fl_print_list(f, tree(), host->fh());
  fclose(f);
  std::string s(text, len);
  free(text);
  EXPECT_NE(s.find("\nFL B+Tree walk stopped at key 0x0 - error 22!!\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Total free inode count= 0\n"), std::string::npos) << s;

  rdwrlk_wlock(&sb_lock);
  icSB->sb_FreeDinodes = 3;
  fl_check(tree(), host->fh(), &e);
  EXPECT_EQ(e, W_EINVAL);
  rdwrlk_wunlock(&sb_lock);
  uint64_t n = 5;
  EXPECT_EQ(fl_alloc_near(tree(), host->fh(), &n, &e), -1);
  n = 0;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_FREE, &e), -1);
  n = 0;
  EXPECT_EQ(fl_next_pending(tree(), host->fh(), &n, &e), -1);
  // Tests and allocations by number say the index is damaged, not that the
  // inode is in use.
  EXPECT_EQ(fl_is_free(tree(), host->fh(), 2048 + 1, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  n = 2048 + 1;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  n = 2048 + 1;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_PENDING, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  sb_reset_for_test();
}

// A chunk's count is the one check its record carries: one whose bitmap
// holds a bit more than its count (an inode in use shown free) is damaged,
// and no operation takes, sets or reports a bit of it.
TEST_F(FlListTest, AChunkWhoseCountDisagreesWithItsBitsIsDamaged) {
  int e = 0;
  for (uint64_t n : {1024u + 1, 1024u + 2})
    ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), 0) << e;
  ASSERT_EQ(host->blocks.size(), 1u);
  uint8_t* b = host->block(0);
  const uint32_t rec = md::get_be32(b, XRBTPB_HDR_SIZE + 8);
  ASSERT_EQ(md::get_be32(b, rec + FLB_COUNT_OFF), 2u);
  b[rec + FLB_BITMAP_OFF] |= 0x04;  // inode 1024 + 5, count left at 2
  const std::vector<uint8_t> before(b, b + 2048);
  uint64_t n = 0;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  n = 1024 + 5;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  n = 1024;
  EXPECT_EQ(fl_alloc_near(tree(), host->fh(), &n, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  EXPECT_EQ(fl_free_inode(tree(), host->fh(), 1024 + 9, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  EXPECT_EQ(fl_is_free(tree(), host->fh(), 1024 + 5, FL_LIST_FREE, &e), -1);
  EXPECT_EQ(e, W_EINVAL);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 2048), before) << "nothing changed";
}

TEST_F(FlListTest, PendingAllocationTakesPendingInodesOnlyFirstChunkFirst) {
  int e = 0;
  // Nothing pending, one Free inode in stripe group 1: the Pending list has
  // nothing to give, and the Free inode stays free.
  const uint64_t sg1 = (uint64_t{1} << 55) | 4100;
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), sg1, FL_LIST_FREE, &e), 0);
  uint64_t n = 0;
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_PENDING, &e), -1);
  EXPECT_EQ(e, W_ENOENT);
  EXPECT_EQ(fl_is_free(tree(), host->fh(), sg1, FL_LIST_FREE, &e), 0);
  // Pending inodes 7 (the first chunk of group 0, key 2 with 8 inodes a
  // block) and 3000: allocated in that order, each under its own number
  // with the marker and generation bits.
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 7, FL_LIST_PENDING, &e), 0);
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 3000, FL_LIST_PENDING, &e), 0);
  for (uint64_t want : {7u, 3000u}) {
    n = 0;
    ASSERT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_PENDING, &e), 0) << e;
    EXPECT_EQ(n, FL_MARKER_BIT | FL_GEN_BITS | want);
  }
  EXPECT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_PENDING, &e), -1);
  EXPECT_EQ(fl_is_free(tree(), host->fh(), sg1, FL_LIST_FREE, &e), 0);
}

TEST_F(FlListTest, NearAllocationComesRoundToItsOwnChunk) {
  // Free inodes below the one asked for, in its own chunk: taken after every
  // later chunk and every earlier one.
  int e = 0;
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 1024 + 5, FL_LIST_FREE, &e), 0);
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 1024 + 6, FL_LIST_FREE, &e), 0);
  ASSERT_EQ(fl_free_inode(tree(), host->fh(), 3072 + 1, FL_LIST_FREE, &e), 0);
  struct Case {
    uint64_t asked, want;
  } cases[] = {{1024 + 100, 3072 + 1}, {1024 + 100, 1024 + 5}, {1024 + 1000, 1024 + 6}};
  for (const Case& c : cases) {
    uint64_t n = c.asked;
    ASSERT_EQ(fl_alloc_near(tree(), host->fh(), &n, &e), 0) << c.asked << " error " << e;
    EXPECT_EQ(n, c.want) << c.asked;
  }
  uint64_t n = 1024 + 100;
  EXPECT_EQ(fl_alloc_near(tree(), host->fh(), &n, &e), -1);
  EXPECT_EQ(e, W_ENOENT);
}

TEST_F(FlListTest, ChunksFreedAgainAfterTheLastSubtreeEmptiedStayFound) {
  // 2 KiB inodes in 16 KiB blocks (256 inodes a chunk), 384-byte tree
  // blocks (6 chunks a data block): one free inode in each of chunks
  // 1..600 makes a tree of three levels. Allocating every inode of the
  // chunks under the root's last entry removes that subtree; the node left
  // as the root's last child keeps its own last key, below its new bound.
  // Freeing one inode of each of those chunks again fills that node's last
  // child, which splits with separators above that key.
  ASSERT_EQ(binode_set_geometry_fs(2048, 16384), 0);
  host = std::make_unique<xrbt_test::MemHost>(XRBT_KIND_PB, 384, SIZEOF_FLBLOCK_STRUCT);
  sb_init();
  int e = 0;
  std::set<uint64_t> free_now;
  for (uint64_t chunk = 1; chunk <= 600; ++chunk) {
    uint64_t n = chunk * FL_BITS + chunk % 7;
    ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), 0) << e;
    free_now.insert(n);
  }
  xrbt_test::TreeMap map;
  std::vector<xrbt_test::Entry> recs;
  ASSERT_EQ(xrbt_test::check_tree(*host, &recs, true, &map), "");
  const xrbt_test::Placed& last = map.at(map.at(host->root_addr).children.back());
  ASSERT_TRUE(last.node) << "three levels";
  std::vector<uint64_t> chunks;
  for (size_t i = last.first; i < last.end; ++i) chunks.push_back(recs[i].key);
  for (uint64_t key : chunks) {
    uint64_t n = key + (key / FL_BITS) % 7;
    ASSERT_EQ(fl_alloc_inode(tree(), host->fh(), &n, FL_LIST_FREE, &e), 0) << e;
    free_now.erase(n);
  }
  ASSERT_EQ(xrbt_test::check_tree(*host, &recs, true, &map), "");
  ASSERT_TRUE(map.at(map.at(host->root_addr).children.back()).short_key());
  for (uint64_t key : chunks) {
    uint64_t n = key + 100;
    ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), 0)
        << "chunk " << key / FL_BITS << " error " << e;
    free_now.insert(n);
  }
  EXPECT_EQ(xrbt_test::check_tree(*host, &recs), "");
  int lost = 0;
  for (uint64_t n : free_now)
    if (fl_is_free(tree(), host->fh(), n, FL_LIST_FREE, &e) != 0) ++lost;
  EXPECT_EQ(lost, 0) << "of " << free_now.size() << " free inodes not found";
  rdwrlk_wlock(&sb_lock);
  icSB->sb_FreeDinodes = free_now.size();
  EXPECT_EQ(fl_check(tree(), host->fh(), &e), free_now.size());
  EXPECT_EQ(e, 0);
  rdwrlk_wunlock(&sb_lock);
  sb_reset_for_test();
}


constexpr uint64_t kSg = uint64_t{1} << 55;
constexpr uint64_t kMarks = FL_MARKER_BIT | FL_GEN_BITS;

std::string hx(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%" PRIx64, v);
  return t;
}

// The printed list's totals line for the Free list.
uint64_t printed_free_total(const xrbt_tree_t* tree, void* fh) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  fl_print_list(f, tree, fh);
  std::fclose(f);
  std::string out(text, len);
  std::free(text);
  unsigned long long total = ~0ull;
  size_t at = out.find("Total free inode count= ");
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "Total free inode count= %llu", &total);
  return total;
}

// The first chunk of stripe group 0 is a chunk like any other in every
// geometry: where a file-system block holds one or two inodes its key is 0
// (the stored format), and with inode 5 its only free member, every
// operation finds it: the first free inode, the exact allocation of 5, an
// allocation near a number of a later chunk (which comes round to it), the
// check, the printed list and a test.
TEST(FlFirstChunk, IsReachedInEveryGeometry) {
  struct Case {
    const char* what;
    int inode_size;
    uint32_t fs_block;
    uint64_t key;  // of the first chunk of group 0
  };
  const Case cases[] = {
      {"4 KiB inodes, one a block", 4096, 4096, 0},
      {"4 KiB inodes, two a block", 4096, 8192, 0},
      {"2 KiB inodes, two a block", 2048, 4096, 0},
      {"4 KiB inodes, four a block", 4096, 16384, 2},
      {"512-byte inodes, eight a block", 512, 4096, 2},
  };
  sb_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(binode_set_geometry_fs(c.inode_size, c.fs_block), 0);
    ASSERT_EQ(fl_chunk_key(5, FL_LIST_FREE), c.key);
    for (int op = 0; op < 3; ++op) {
      xrbt_test::MemHost h(XRBT_KIND_PB, 2048, SIZEOF_FLBLOCK_STRUCT);
      int e = 0;
      ASSERT_EQ(fl_free_inode(&h.tree, h.fh(), 5, FL_LIST_FREE, &e), 0);
      EXPECT_EQ(fl_is_free(&h.tree, h.fh(), 5, FL_LIST_FREE, &e), 0);
      rdwrlk_wlock(&sb_lock);
      icSB->sb_FreeDinodes = 1;
      EXPECT_EQ(fl_check(&h.tree, h.fh(), &e), 1u);
      EXPECT_EQ(e, 0) << "the superblock's count of 1 holds";
      rdwrlk_wunlock(&sb_lock);
      EXPECT_EQ(printed_free_total(&h.tree, h.fh()), 1u);
      uint64_t n = op == 0 ? 0 : op == 1 ? 5 : 3 * FL_BITS + 7;
      const int rc = op == 2 ? fl_alloc_near(&h.tree, h.fh(), &n, &e)
                             : fl_alloc_inode(&h.tree, h.fh(), &n, FL_LIST_FREE, &e);
      EXPECT_EQ(rc, 0) << "operation " << op << ", error " << e;
      EXPECT_EQ(n, 5u) << "operation " << op;
      EXPECT_EQ(fl_is_free(&h.tree, h.fh(), 5, FL_LIST_FREE, &e), -1);
      EXPECT_TRUE(h.blocks.size() <= 1 || h.live_holds() == 0);
      binode_geometry_reset_for_test();
      ASSERT_EQ(binode_set_geometry_fs(c.inode_size, c.fs_block), 0);
    }
    binode_geometry_reset_for_test();
  }
  sb_reset_for_test();
}

// The Pending walk from a given number, in the geometries where the first
// chunk of stripe group 0 has key adjustment 0 or 2, and from the last index
// of a stripe group: the smallest Pending number above the start, else the
// first one.
TEST(FlPendingWalk, GivesTheNextPendingNumber) {
  struct Case {
    const char* what;
    int inode_size;
    uint32_t fs_block;
    std::vector<uint64_t> pending, free;
    uint64_t from, want;
  };
  const uint64_t last = INODE_INDEX_MASK;
  const Case cases[] = {
      {"first chunk, one inode a block", 4096, 4096, {5}, {kSg + 7}, 0, 5},
      {"first chunk, two a block", 4096, 8192, {5}, {kSg + 7}, 0, 5},
      {"first chunk, four a block", 4096, 16384, {5}, {kSg + 7}, 0, 5},
      {"within the first chunk, one a block", 4096, 4096, {5, 9}, {}, 5, 9},
      {"within the first chunk, two a block", 4096, 8192, {5, 9, 3 * kSg}, {}, 5, 9},
      {"within the first chunk, four a block", 4096, 16384, {5, 9}, {}, 5, 9},
      {"after the first chunk, two a block", 4096, 8192, {5, 300}, {}, 5, 300},
      {"last index of a group", 4096, 16384, {kSg + last, 2 * kSg + 3}, {}, kSg + last,
       2 * kSg + 3},
      {"last index, same group behind", 4096, 16384, {kSg + 4, kSg + last, 2 * kSg + 3}, {},
       kSg + last, 2 * kSg + 3},
      {"last index of the last group", 4096, 16384, {7, 255 * kSg + last}, {}, 255 * kSg + last,
       7},
      {"last index, marks kept", 4096, 16384, {kSg + last, 2 * kSg + 3}, {},
       kMarks | (kSg + last), 2 * kSg + 3},
  };
  sb_init();
  for (const Case& c : cases) {
    ASSERT_EQ(binode_set_geometry_fs(c.inode_size, c.fs_block), 0);
    xrbt_test::MemHost h(XRBT_KIND_PB, 128, SIZEOF_FLBLOCK_STRUCT);
    int e = 0;
    for (uint64_t n : c.pending)
      ASSERT_EQ(fl_free_inode(&h.tree, h.fh(), n, FL_LIST_PENDING, &e), 0) << c.what;
    for (uint64_t n : c.free)
      ASSERT_EQ(fl_free_inode(&h.tree, h.fh(), n, FL_LIST_FREE, &e), 0) << c.what;
    uint64_t n = c.from;
    EXPECT_EQ(fl_next_pending(&h.tree, h.fh(), &n, &e), 0) << c.what << ", error " << e;
    EXPECT_EQ(n & ~kMarks, c.want) << c.what << ": gave " << hx(n);
    EXPECT_EQ(h.live_holds(), 0) << c.what;
    binode_geometry_reset_for_test();
  }
}

// A chunk change the tree could not store (its write-back refused) is a
// failed operation: -1 with the tree's error, the inode number asked for or
// handed back unchanged, and the list on disk as it was. Reporting success
// would hand out an inode the list still shows free, or lose a freed one.
TEST_F(FlListTest, AChunkChangeTheTreeDidNotStoreFailsTheOperation) {
  struct Case {
    const char* what;
    std::vector<uint64_t> free, pending;  // freed before the fault
    uint64_t n;                           // the number the operation is given
    int (*op)(const xrbt_tree_t*, void*, uint64_t*, int*);
  } cases[] = {
      {"free into an existing chunk (update)", {1024 + 3}, {}, 1024 + 4,
       [](const xrbt_tree_t* t, void* fh, uint64_t* n, int* e) {
         return fl_free_inode(t, fh, *n, FL_LIST_FREE, e);
       }},
      {"allocate the first free inode (update)", {1024 + 3, 1024 + 4}, {}, 0,
       [](const xrbt_tree_t* t, void* fh, uint64_t* n, int* e) {
         return fl_alloc_inode(t, fh, n, FL_LIST_FREE, e);
       }},
      {"allocate a given inode (update)", {1024 + 3, 1024 + 4}, {}, 1024 + 4,
       [](const xrbt_tree_t* t, void* fh, uint64_t* n, int* e) {
         return fl_alloc_inode(t, fh, n, FL_LIST_FREE, e);
       }},
      {"allocate the chunk's last free inode (remove)", {1024 + 3}, {}, 0,
       [](const xrbt_tree_t* t, void* fh, uint64_t* n, int* e) {
         return fl_alloc_inode(t, fh, n, FL_LIST_FREE, e);
       }},
      {"allocate a Pending inode (remove)", {}, {2048 + 1}, 0,
       [](const xrbt_tree_t* t, void* fh, uint64_t* n, int* e) {
         return fl_alloc_inode(t, fh, n, FL_LIST_PENDING, e);
       }},
      {"allocate near, in the asked chunk (update)", {2048 + 100, 2048 + 101}, {}, 2048 + 100,
       [](const xrbt_tree_t* t, void* fh, uint64_t* n, int* e) { return fl_alloc_near(t, fh, n, e); }},
      {"allocate near, found by the walk (remove)", {3072 + 7}, {}, 5,
       [](const xrbt_tree_t* t, void* fh, uint64_t* n, int* e) { return fl_alloc_near(t, fh, n, e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = std::make_unique<xrbt_test::MemHost>(XRBT_KIND_PB, 2048, SIZEOF_FLBLOCK_STRUCT);
    int e = 0;
    for (uint64_t n : c.free) ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_FREE, &e), 0);
    for (uint64_t n : c.pending)
      ASSERT_EQ(fl_free_inode(tree(), host->fh(), n, FL_LIST_PENDING, &e), 0);
    host->fail_error = W_ENOSPC;
    host->fail_putblk_at = host->putblk_calls + 1;
    const auto before = host->blocks;
    uint64_t n = c.n;
    e = 0;
    EXPECT_EQ(c.op(tree(), host->fh(), &n, &e), -1);
    EXPECT_EQ(e, W_ENOSPC);
    EXPECT_EQ(n, c.n) << "no inode handed out";
    EXPECT_TRUE(host->blocks == before) << "the list as it was";
    EXPECT_TRUE(host->violations.empty()) << host->violations.front();
    EXPECT_EQ(host->live_holds(), 0);
    // Without the fault the same operation succeeds.
    host->fail_putblk_at = 0;
    n = c.n;
    EXPECT_EQ(c.op(tree(), host->fh(), &n, &e), 0) << e;
  }
}

}  // namespace
