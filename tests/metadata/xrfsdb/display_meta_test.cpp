// The displays that read the file system's own records through other
// modules: SHOW ICB, SHOW SB, SHOW JOURNAL, and the SHOW NTSD forms that take
// the security index and data inodes from the superblock.
#include <gtest/gtest.h>

#include <string>

#include "db_fixture.h"
#include "metadata/sb/trans_sb.h"

namespace {

using db_test::DbTest;
using namespace db_test;

class MetaDisplayTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    sb_init();
    superblock_t s{};
    s.sb_InodeVersion = 0x205;
    s.sb_binodeblksize = 512;
    s.sb_NumDinodes = 0x4000;
    s.sb_NTSecurityIdxInode = kNtIndex;
    s.sb_NTSecurityDatInode = kNtData;
    sb_to_disk(&s, disk.block(0, icb.icb_sb_offs));
  }
  void TearDown() override {
    sb_reset_for_test();
    DbTest::TearDown();
  }
  std::string walk_text() const {
    char a[128], b[128];
    const uint64_t k1 = std::min(good_key, bad_key), k2 = std::max(good_key, bad_key);
    snprintf(a, sizeof a, "NTSD Key/0x%llx BlockAddr/0x%x\n", (unsigned long long)k1,
             k1 == good_key ? 0 : 1);
    snprintf(b, sizeof b, "NTSD Key/0x%llx BlockAddr/0x%x\n", (unsigned long long)k2,
             k2 == good_key ? 0 : 1);
    return std::string("\n") + a + b;
  }
};

TEST_F(MetaDisplayTest, IcbAndSuperBlockGoToTheDisplayStream) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(run("show icb\nSHOW SB\n"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string s = take();
  EXPECT_EQ(s.rfind("\nInfo Control Block\n", 0), 0u) << s;
  EXPECT_NE(s.find("    icb_fsname       = fs1\n"), std::string::npos) << s;
  const size_t sb = s.find("\nSuper Block\n");
  ASSERT_NE(sb, std::string::npos) << s;
  EXPECT_NE(s.find("    sb_marker             = 0x5375506552243230 [SuPeR$20]\n", sb),
            std::string::npos)
      << s;
}

TEST_F(MetaDisplayTest, JournalDescriptor) {
  put_journal(16, 64, 7);
  ASSERT_EQ(run("show journal\n"), 0);
  std::string s = take();
  EXPECT_EQ(s.rfind("\nJournal Descriptor Block\n"
                    "    journal_marker  = 0x4a6f55724e243231 [JoUrN$21]\n"
                    "    journal_root    = 0x0\n"
                    "    journal_size    = 0x40\n"
                    "    journal_slop    = 0x7\n"
                    "    journal_base    = 0x10\n"
                    "    journal_end     = 0x4f\n"
                    "    journal_blksize = 0x1000\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("(okay)\n"), std::string::npos) << s;
}

TEST_F(MetaDisplayTest, NtsdFromTheSuperblocksInodes) {
  // No FROMFILE: the index and data inodes come from the superblock, and
  // the walk is the one FROMFILE gives with the same inodes.
  ASSERT_EQ(run("show ntsd\n"), 0);
  EXPECT_EQ(take(), walk_text());
  char cmd[96];
  snprintf(cmd, sizeof cmd, "show ntsd 0x%llx long\n", (unsigned long long)good_key);
  ASSERT_EQ(run(cmd), 0);
  std::string s = take();
  EXPECT_NE(s.find("  SD Owner Sid         = S-1-5-32-544\n"), std::string::npos) << s;
  EXPECT_NE(s.find("(GOOD)"), std::string::npos) << s;
  // The superblock's read is made under sb_lock and gives it back.
  EXPECT_EQ(rdwrlk_wlock(&sb_lock), 0);
  EXPECT_EQ(rdwrlk_wunlock(&sb_lock), 0);
}

TEST_F(MetaDisplayTest, NtsdWithAnUnreadableSuperblockEndsTheCommand) {
  disk.fail_read_fd = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ShowNtsd(out, 0, 0, 0, kNtData), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sb_get() returned -1\n");
  EXPECT_EQ(take(), "");
}

}  // namespace
