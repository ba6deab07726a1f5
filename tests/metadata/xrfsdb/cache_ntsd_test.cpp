// The physical block cache, the file host table's block mapping, and the
// security-descriptor display.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "support/test_env.h"

namespace {

using db_test::DbTest;
using namespace db_test;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(DbTest, CacheReadsABlockOnceAndEvictsTheOldest) {
  int err = 0;
  const uint64_t a = (uint64_t{1} << 55) | 1001;  // group 1: block 500, second half
  disk.block(1, 500)[2048] = 0xAB;
  db_cache_entry_t* e = phys_cache_get(a, &err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data[0], 0xAB);
  const int reads = disk.reads;
  EXPECT_EQ(phys_cache_get(a, &err), e);
  EXPECT_EQ(disk.reads, reads) << "a hit reads nothing";
  // Four entries: four more addresses push the first one out.
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_NE(phys_cache_get(a + 2 * i, &err), nullptr);
  phys_cache_get(a, &err);
  EXPECT_EQ(disk.reads, reads + 5);
  EXPECT_EQ(db_cache_fills(), 6u);
}

// The debugger's own writes reach its displays: after a poke or a replace
// of a block the cache holds, the next display reads that block as it now
// is on disk, not as it was cached before the write.
TEST_F(DbTest, CacheShowsTheBlocksThePokeAndReplaceWrote) {
  const std::string cmd = "show ntsd fromfile 102404 102405\n";
  ASSERT_EQ(run(cmd), 0);
  const std::string before = take();
  ASSERT_TRUE(has(before, "NTSD Key/")) << before;
  const std::vector<uint8_t> blk(disk.block(1, 900), disk.block(1, 900) + 4096);
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("poke 1 900 0 0\n" + cmd), 0);  // the index root's signature
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(take(), "\n");
  EXPECT_TRUE(has(err, "Damaged block")) << err;
  // Back through replace (an inode whose one block is the index block).
  const std::string p = xrfs_test::base_dir() + "/index.bin";
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(blk.data(), 1, blk.size(), f);
  fclose(f);
  idinode_t r = file_inode(4096, 1);
  set_ext(r, 0, EXT_FLAG_DATA, 1, 0, 900, 900);
  put_inode(kKey << 10 | 8, r);
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("replace 0x19008 " + p + "\n" + cmd), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(take(), before);
}

TEST_F(DbTest, FailedFillLeavesNoValidEntry) {
  int err = 0;
  const uint64_t a = (uint64_t{1} << 55) | 4;
  ASSERT_NE(phys_cache_get(a, &err), nullptr);
  disk.fail_read_fd = 1;
  // Fill the other three, then a failing miss takes the oldest (a's) entry.
  for (uint64_t i = 1; i <= 3; ++i) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(phys_cache_get(a + 2 * i, &err), nullptr);
    testing::internal::GetCapturedStderr();
  }
  disk.fail_read_fd = -1;
  const int reads = disk.reads;
  ASSERT_NE(phys_cache_get(a + 2, &err), nullptr);
  EXPECT_EQ(disk.reads, reads + 1) << "the failed address was not cached";
}

TEST_F(DbTest, CacheKeepsTheBlocksATreeWalkHolds) {
  const uint64_t chunks = 1000;
  put_fl_tree(chunks);
  if (HasFatalFailure()) return;
  // The cache the configuration gives may hold fewer blocks than a walk
  // holds at once (one entry when the block size exceeds the cache size):
  // the blocks a walk still holds must stay, or it reads another block's
  // bytes in their place.
  for (int entries : {1, 2, 4}) {
    BufferCacheSize = entries * FsBlockSize;
    xrfsdb_reset_for_test();  // the cache is made again at this size
    db_set_output(out);
    db_set_echo(out);
    testing::internal::CaptureStderr();
    ASSERT_EQ(run("show fl\n"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string s = take();
    EXPECT_EQ(err, "") << entries << " entries";
    EXPECT_TRUE(has(s, "Total free inode count= " + std::to_string(chunks) + "\n"))
        << entries << " entries: " << s.substr(s.size() > 200 ? s.size() - 200 : 0);
    EXPECT_FALSE(has(s, "walk stopped")) << entries << " entries";
  }
}

// The B-tree library checks a block whole when the cache reads it from the
// device, not at every fetch of the copy the cache holds: lookups of one
// cached index block check nothing more, and a walk checks no more blocks
// than the cache reads, whether the cache holds the whole tree or a few of
// its blocks.
TEST_F(DbTest, TreeBlocksAreCheckedOncePerReadFromTheDevice) {
  char cmd[128];
  snprintf(cmd, sizeof cmd, "show ntsd 0x%llx fromfile 102404 102405\n",
           (unsigned long long)good_key);
  ASSERT_EQ(run(cmd), 0);
  const std::string once = take();
  ASSERT_TRUE(has(once, "NTSD Key/")) << once;
  uint64_t checks = xrbt_block_checks_for_tests();
  uint64_t fills = db_cache_fills();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(run(cmd), 0);
    EXPECT_EQ(take(), once);
  }
  EXPECT_EQ(xrbt_block_checks_for_tests() - checks, 0u) << "the cached block checked again";
  EXPECT_EQ(db_cache_fills(), fills);

  put_fl_tree(1000);
  if (HasFatalFailure()) return;
  for (int entries : {1, 1024}) {
    BufferCacheSize = entries * FsBlockSize;
    xrfsdb_reset_for_test();
    db_set_output(out);
    db_set_echo(out);
    checks = xrbt_block_checks_for_tests();
    fills = db_cache_fills();
    ASSERT_EQ(run("show fl\n"), 0);
    EXPECT_TRUE(has(take(), "Total free inode count= 1000\n")) << entries << " entries";
    const uint64_t checked = xrbt_block_checks_for_tests() - checks;
    EXPECT_GT(checked, 0u) << entries << " entries";
    EXPECT_LE(checked, db_cache_fills() - fills) << entries << " entries";
  }
}

// A block whose cached copy has gone (pushed out by reads of other blocks,
// or forgotten when a poke rewrote its file-system block) and that was
// damaged on the device meanwhile is checked again when read anew, and
// refused: the check its former bytes passed does not carry over. The
// damage (index keys out of order) is one only the whole-block check sees.
TEST_F(DbTest, ABlockReadAnewIsCheckedAnew) {
  const std::string walk = "show ntsd fromfile 102404 102405\n";
  struct Case {
    const char* how;
    int entries;  // cache entries
    std::function<void()> damage;
  };
  const uint64_t other = (uint64_t{1} << 55) | 1802;  // not a tree block
  const Case cases[] = {
      {"pushed out", 1,
       [&] {
         md::put_be64(disk.block(1, 900), 64, 0);  // the second key
         int err = 0;
         ASSERT_NE(phys_cache_get(other, &err), nullptr) << err;
       }},
      {"forgotten after a poke", 4, [&] { ASSERT_EQ(run("poke 1 900 64 0\n"), 0); }},
  };
  const std::vector<uint8_t> good(disk.block(1, 900), disk.block(1, 900) + 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::memcpy(disk.block(1, 900), good.data(), good.size());
    BufferCacheSize = c.entries * FsBlockSize;
    xrfsdb_reset_for_test();
    db_set_output(out);
    db_set_echo(out);
    ASSERT_EQ(run(walk), 0);
    ASSERT_TRUE(has(take(), "NTSD Key/"));
    c.damage();
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(walk), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "Damaged block")) << err;
    EXPECT_EQ(take(), "\n");
  }
}

// The debugger writes nothing through the B-tree: a change the library made
// to a cached block and could not write back is not kept, and the next
// lookup sees the block as the device holds it.
TEST_F(DbTest, ATreeChangeNotWrittenBackIsNotKept) {
  xrbt_tree_t tree{XRBT_KIND_PB, db_cache_block_size(), 0, 8, &dbbt_phys_ops};
  uint64_t root = (uint64_t{1} << 55) | 1800;  // the index root
  uint64_t key = 5;
  uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int err = 0;
  testing::internal::CaptureStderr();
  xrbtree_insert(&tree, &root, key, nullptr, 0, rec, 0, &err);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(xrbt_lookup(&tree, &root, &key, nullptr, 0, rec, 0, nullptr, &err), 0);
  EXPECT_EQ(err, 2);
  key = good_key;
  EXPECT_EQ(xrbt_lookup(&tree, &root, &key, nullptr, 0, rec, 0, nullptr, &err), 0) << err;
}

TEST_F(DbTest, FileBlockMapping) {
  uint64_t disk_block = 0;
  int sg = -1;
  uint32_t offset = 0;
  // Unit 3 of 2048 bytes is the second half of file block 1: disk 801.
  ASSERT_EQ(GetFileBlock(3, kNtData, 2048, &disk_block, &sg, &offset), 0);
  EXPECT_EQ(disk_block, 801u);
  EXPECT_EQ(sg, 1);
  EXPECT_EQ(offset, 2048u);
  uint64_t fh = kNtData;
  int err = 0;
  void* bp = dbbt_file_ops.getblk(&fh, 3, &err);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(dbbt_file_ops.getpb(bp, 3, &err), (uint64_t{1} << 55) | 1603);
  // Beyond the file's size: no block, no message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetFileBlock(4, kNtData, 2048, &disk_block, &sg, &offset), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dbbt_file_ops.putblk(bp, &err), -1);
  EXPECT_EQ(err, 22);
  uint64_t blockno = 0;
  EXPECT_EQ(dbbt_phys_ops.addblk(&fh, &blockno, &err), nullptr);
}

TEST_F(DbTest, NtsdWalkListsEveryKeyInOrder) {
  ASSERT_EQ(run("show ntsd fromfile 102404 102405\n"), 0);
  char a[128], b[128];
  uint64_t k1 = std::min(good_key, bad_key), k2 = std::max(good_key, bad_key);
  snprintf(a, sizeof a, "NTSD Key/0x%llx BlockAddr/0x%x\n", (unsigned long long)k1, k1 == good_key ? 0 : 1);
  snprintf(b, sizeof b, "NTSD Key/0x%llx BlockAddr/0x%x\n", (unsigned long long)k2, k2 == good_key ? 0 : 1);
  EXPECT_EQ(take(), std::string("\n") + a + b);
  // A key that is not in the index shows nothing.
  ASSERT_EQ(run("show ntsd 0x4000000000 fromfile 102404 102405\n"), 0);
  EXPECT_EQ(take(), "\n");
}

TEST_F(DbTest, NtsdFullGoodAndBad) {
  char cmd[128];
  snprintf(cmd, sizeof cmd, "show ntsd 0x%llx fromfile 102404 102405 long\n", (unsigned long long)good_key);
  ASSERT_EQ(run(cmd), 0);
  std::string s = take();
  EXPECT_TRUE(has(s, "(GOOD)")) << s;
  EXPECT_TRUE(has(s, "  SD Control           = 0x8004\n\t\t\t SE_DACL_PRESENT\n\t\t\t SE_SELF_RELATIVE\n"));
  EXPECT_TRUE(has(s, "  SD Owner Sid         = S-1-5-32-544\n"));
  EXPECT_TRUE(has(s, "  SD Group Sid         = Empty SID\n"));
  EXPECT_TRUE(has(s, "  SD Sacl              = 0x0\n  SD Dacl              = 0x24\n\n"));
  EXPECT_TRUE(has(s, "      ACE[  0]: Type   = ACCESS_ALLOWED_ACE_TYPE\n"));
  EXPECT_TRUE(has(s, "      ACE[  0]: Mask   = 0x1f01ff\n"));
  EXPECT_TRUE(has(s, "GENERIC_") == false);
  EXPECT_TRUE(has(s, "      ACE[  0]: SID    = S-1-1-0\n\n"));

  snprintf(cmd, sizeof cmd, "show ntsd 0x%llx fromfile 102404 102405 long\n", (unsigned long long)bad_key);
  ASSERT_EQ(run(cmd), 0);
  s = take();
  EXPECT_TRUE(has(s, "(BAD)")) << s;
  EXPECT_TRUE(has(s, "  SD data in hex:\n"));
  EXPECT_FALSE(has(s, "SD Revision"));
}

TEST_F(DbTest, AclAndSidStayInsideTheDescriptor) {
  // An ACE of type 18 and size 0 (which would never move on), then a SID
  // whose count claims more than the bytes hold.
  uint8_t acl[8 + 20] = {2, 0, 28, 0, 3, 0, 0, 0, 18, 0x20, 0, 0, 1, 0, 0, 0, 1, 5};
  show_acl(out, acl, sizeof acl, "Dacl");
  std::string s = take();
  EXPECT_TRUE(has(s, "    Dacl: Count        = 3\n"));
  EXPECT_TRUE(has(s, "      ACE[  0]: Type   = 0x12\n"));
  EXPECT_TRUE(has(s, "      ACE[  0]: Flags  = 0x20\n      ACE[  0]: Size   = 0x0\n"));
  EXPECT_TRUE(has(s, "      ACE[  0]: SID    = Invalid SID\n"));
  EXPECT_FALSE(has(s, "ACE[  1]"));
  char text[DB_SID_TEXT_SIZE];
  const uint8_t admins[16] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_STREQ(sid_text(admins, 16, text), "S-1-5-32-544");
  EXPECT_STREQ(sid_text(admins, 15, text), "Invalid SID");
  uint32_t v = 0;
  le32_read(admins + 12, &v);
  EXPECT_EQ(v, 544u);
}

TEST_F(DbTest, AceSidIsReadAsFarAsTheDescriptorHoldsIt) {
  // An ACE whose size (8) does not cover its SID: the SID is still inside
  // the descriptor and is shown.
  uint8_t acl[8 + 8 + 12] = {2, 0, 28, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0x80};
  const uint8_t everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::memcpy(acl + 16, everyone, 12);
  show_acl(out, acl, sizeof acl, "Sacl");
  EXPECT_EQ(take(),
            "    Sacl: Revision     = 2\n"
            "    Sacl: Sbz1         = 0\n"
            "    Sacl: Size         = 28\n"
            "    Sacl: Count        = 1\n"
            "    Sacl: Sbz2         = 0\n\n"
            "      ACE[  0]: Type   = ACCESS_DENIED_ACE_TYPE\n"
            "      ACE[  0]: Flags  = 0x0\n"
            "      ACE[  0]: Size   = 0x8\n"
            "      ACE[  0]: Mask   = 0x80000000\n"
            "\t\t\t GENERIC_READ\n"
            "      ACE[  0]: SID    = S-1-1-0\n\n"
            "\n");
}

TEST_F(DbTest, NtsdDataFoundBeforeAnUnreadableExtender) {
  // The data inode's own extents hold both descriptors; its extender lies
  // beyond the device and cannot be read.
  idinode_t dat = file_inode(2 * 4096, 2);
  set_ext(dat, 0, EXT_FLAG_DATA, 1, 0, 800, 801);
  set_ext(dat, 10, EXT_FLAG_LINK, 0, 0, uint64_t{5000} << 10, 0);
  put_inode(kNtData, dat);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ShowNtsd(out, good_key, 1, kNtIndex, kNtData), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PioIO read of inode [5120000] failed"), std::string::npos) << err;
  std::string s = take();
  EXPECT_NE(s.find("(GOOD)"), std::string::npos) << s;
  EXPECT_NE(s.find("  SD Owner Sid         = S-1-5-32-544\n"), std::string::npos) << s;
}

}  // namespace
