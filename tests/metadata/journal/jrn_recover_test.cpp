// Journal recovery over an in-memory file system: journals written buffer
// by buffer and replayed, crash points (torn head, wrapped journal, stale
// buffers), refused operations, write failures and the block cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "metadata/journal/journal_dump.h"
#include "metadata/journal/jrn_recover.h"
#include "winsim/status.h"

namespace {
using jrn_test::abm_entry;
using jrn_test::buf_patch;
using jrn_test::g_msgs;
using jrn_test::JournalTest;
using jrn_test::LogBuf;
using jrn_test::sb_image;

constexpr uint64_t L(uint32_t seq, uint32_t blk) { return TRANS_LSN_MAKE(seq, blk); }
std::vector<uint8_t> fill(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

class RecoverTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // PartInfo record of group 0: bitmap at block 700 of group 0.
    uint8_t* pi = meta_block(icb.icb_parti_offs);
    md::put_be64(pi, 32, 700);
    md::put_be64(pi, 40, 8192);
    md::put_be32(pi, 64, 0);
    sb.sb_InodeVersion = 0x205;
    sb.sb_FreeDinodes = 42;
    sb.sb_binodeblksize = 512;
  }
  // Buffer A: T1 (SB, INODE, BUF) whole; T2 started. Buffer B: T2's ABM
  // operation and commit; T3 started with one operation, never committed.
  std::vector<uint8_t> bufA() {
    LogBuf a(L(1, 0), L(1, 0));
    std::vector<uint8_t> patches;
    buf_patch(&patches, 8, {'a', 'b', 'c'});
    buf_patch(&patches, 4000, fill(96, 0x22));
    a.trans(1, JTH_FLAG_START, 3)
        .op(1, JOURNAL_OP_SB, 0, icb.icb_sb_offs, 0, sb_image(sb))
        .op(1, JOURNAL_OP_INODE, 0, 600, 512, fill(512, 0x11))
        .op(1, JOURNAL_OP_BUF, 0, 601, 0, patches)
        .trans(1, JTH_FLAG_COMMIT, 0)
        .trans(2, JTH_FLAG_START, 1);
    return a.finish();
  }
  std::vector<uint8_t> bufB() {
    LogBuf b(L(1, 1), L(1, 0));
    std::vector<uint8_t> abm;
    abm_entry(&abm, JOURNAL_ABM_SET, 0, 3, 20);
    abm_entry(&abm, JOURNAL_ABM_IGNORE, 0, 0, 60000);
    abm_entry(&abm, JOURNAL_ABM_CLEAR, 0x200, 5, 9);  // only the low 9 bits name the group
    b.op(2, JOURNAL_OP_ABM, 0, 0, 0, abm)
        .trans(2, JTH_FLAG_COMMIT, 0)
        .trans(3, JTH_FLAG_START, 1)
        .op(3, JOURNAL_OP_INODE, 0, 602, 0, fill(512, 0x33));
    return b.finish();
  }
  void expect_t1_replayed() {
    superblock_t got;
    sb_decode(meta_block(icb.icb_sb_offs), &got);
    EXPECT_EQ(got.sb_FreeDinodes, 42u);
    EXPECT_EQ(got.sb_FsStatus & SB_STATUS_CLEAN, SB_STATUS_CLEAN) << "marked clean";
    EXPECT_EQ(meta_cksum(meta_block(icb.icb_sb_offs), 512), 0u);
    EXPECT_EQ(meta_block(600)[511], 0);
    EXPECT_EQ(meta_block(600)[512], 0x11);
    EXPECT_EQ(meta_block(600)[1023], 0x11);
    EXPECT_EQ(meta_block(600)[1024], 0);
    EXPECT_EQ(std::memcmp(meta_block(601) + 8, "abc", 3), 0);
    EXPECT_EQ(meta_block(601)[4000], 0x22);
    EXPECT_EQ(meta_block(601)[4095], 0x22);
    EXPECT_EQ(meta_block(601)[3999], 0);
  }
  // The truncate record at area index idx for lsn.
  void expect_truncate_at(uint64_t idx, uint64_t lsn) {
    const uint8_t* b = disk.jrn.data() + (jbase + idx) * jbs;
    journal_check_info_t info;
    std::vector<uint8_t> copy(b, b + journal_max_buf());
    ASSERT_EQ(journal_buf_check(copy.data(), journal_max_buf(), &info), JBC_OK);
    EXPECT_EQ(info.hdr.jbh_len, 72u);
    EXPECT_EQ(info.hdr.jbh_lsn, lsn);
    EXPECT_EQ(info.hdr.jbh_tail_lsn, lsn);
    EXPECT_EQ(info.hdr.jbh_num_ops, 0u);
    for (uint32_t i = 72; i < jbs; ++i) ASSERT_EQ(b[i], 0) << i;
  }
  bool any_error_msg() const {
    for (const auto& m : g_msgs)
      if (m[0] != '1') return true;
    return false;
  }
  superblock_t sb{};
};

TEST_F(RecoverTest, CommittedTransactionsAreReplayed) {
  make_journal(16, 64, kBs);
  place(bufA(), 0);
  place(bufB(), 1);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  expect_t1_replayed();
  const uint8_t* bm = meta_block(700);
  EXPECT_EQ(bm[0], 0x18);  // blocks 3, 4 set; 5..7 set, then cleared
  EXPECT_EQ(bm[1], 0x3F);  // 8, 9 cleared
  EXPECT_EQ(bm[2], 0xF8);  // 16..20
  EXPECT_EQ(bm[3], 0x00);
  EXPECT_EQ(meta_block(602)[0], 0) << "a transaction without its commit is not replayed";
  expect_truncate_at(2, L(1, 2));
  EXPECT_EQ(next, L(1, 3));
  EXPECT_FALSE(any_error_msg()) << g_msgs.front();
}

TEST_F(RecoverTest, TornHeadBufferIsSkippedSilently) {
  make_journal(16, 64, kBs);
  place(bufA(), 0);
  auto b = bufB();
  std::fill(b.end() - 32, b.end(), 0);  // the trailer never reached the disk
  place(b, 1);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  expect_t1_replayed();
  EXPECT_EQ(meta_block(700)[0], 0) << "T2's commit was in the torn buffer";
  EXPECT_FALSE(any_error_msg());
  expect_truncate_at(2, L(1, 2));
}

TEST_F(RecoverTest, CorruptHeadBufferIsReportedAndSkipped) {
  make_journal(16, 64, kBs);
  place(bufA(), 0);
  auto b = bufB();
  b[100] ^= 0xFF;
  place(b, 1);
  ASSERT_EQ(recover(nullptr), 0);
  expect_t1_replayed();
  EXPECT_EQ(meta_block(700)[0], 0);
  EXPECT_TRUE(saw("Recovery of journal block [0x11] FAILED - [Record has invalid checksum("));
}

// A damaged buffer in the middle of the log is skipped block by block; the
// committed transactions behind it are still replayed even when the log
// fills the whole area.
TEST_F(RecoverTest, DamagedBufferInsideAFullLogDoesNotEndTheWalkEarly) {
  make_journal(16, 8, kBs);
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 1).op(1, JOURNAL_OP_INODE, 0, 640, 0, fill(512, 0x41))
      .trans(1, JTH_FLAG_COMMIT, 0);
  place(a.finish(), 0);
  LogBuf x(L(1, 1), L(1, 0));
  x.trans(2, JTH_FLAG_START, 1).op(2, JOURNAL_OP_BUF, 0, 641, 0, fill(3 * kBs, 0))
      .trans(2, JTH_FLAG_COMMIT, 0);
  auto bad = x.finish();
  ASSERT_GT(bad.size(), 3u * kBs);
  bad[100] ^= 0xFF;  // four blocks, bad checksum
  place(bad, 1);
  LogBuf c(L(1, 5), L(1, 0));
  c.trans(3, JTH_FLAG_START, 1).op(3, JOURNAL_OP_INODE, 0, 642, 0, fill(512, 0x43))
      .trans(3, JTH_FLAG_COMMIT, 0);
  place(c.finish(), 5);
  LogBuf d(L(1, 6), L(1, 0));
  d.trans(4, JTH_FLAG_START, 1).op(4, JOURNAL_OP_INODE, 0, 643, 0, fill(512, 0x44))
      .trans(4, JTH_FLAG_COMMIT, 0);
  place(d.finish(), 6);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(meta_block(640)[0], 0x41);
  EXPECT_TRUE(saw("Recovery of journal block [0x11] FAILED - [Record has invalid checksum("));
  EXPECT_EQ(meta_block(642)[0], 0x43) << "behind the damaged buffer";
  EXPECT_EQ(meta_block(643)[0], 0x44) << "the newest buffer";
  // The truncate record lies in the area's last block.
  journal_buf_header_t h;
  ASSERT_TRUE(journal_buf_header_decode(disk.jrn.data() + (jbase + 7) * jbs, jbs, 0, &h));
  EXPECT_EQ(h.jbh_lsn, L(1, 7));
  EXPECT_EQ(h.jbh_len, 72u);
  EXPECT_EQ(next, L(2, 0));
}

// A buffer that starts two blocks before the end of the area and runs four
// blocks wraps; stale buffers of the previous cycle lie outside the walk.
TEST_F(RecoverTest, WrappedBufferIsReplayedAndTheNextLsnWraps) {
  make_journal(16, 8, kBs);
  LogBuf stale(L(1, 2), L(1, 2));
  stale.trans(50, JTH_FLAG_START, 1).op(50, JOURNAL_OP_INODE, 0, 610, 0, fill(512, 0x66))
      .trans(50, JTH_FLAG_COMMIT, 0);
  place(stale.finish(), 2);
  LogBuf w(L(2, 6), L(2, 6));
  w.trans(60, JTH_FLAG_START, 4);
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> p;
    buf_patch(&p, 0, fill(3000, uint8_t(0x70 + i)));
    w.op(60, JOURNAL_OP_BUF, 0, 630 + i, 0, p);
  }
  w.trans(60, JTH_FLAG_COMMIT, 0);
  auto bytes = w.finish();
  ASSERT_GT(bytes.size(), 3u * kBs);
  ASSERT_LE(bytes.size(), 4u * kBs);
  place(bytes, 6);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(meta_block(630 + i)[0], 0x70 + i);
    EXPECT_EQ(meta_block(630 + i)[2999], 0x70 + i);
    EXPECT_EQ(meta_block(630 + i)[3000], 0);
  }
  EXPECT_EQ(meta_block(610)[0], 0) << "the previous cycle's buffer is not replayed";
  expect_truncate_at(2, L(3, 2));
  EXPECT_EQ(next, L(3, 3));
}

TEST_F(RecoverTest, StaleBufferInsideTheWalkIsOlderThanTheTail) {
  make_journal(16, 16, kBs);
  LogBuf a(L(2, 2), L(2, 2));
  a.trans(10, JTH_FLAG_START, 1).op(10, JOURNAL_OP_INODE, 0, 620, 0, fill(512, 1))
      .trans(10, JTH_FLAG_COMMIT, 0);
  LogBuf s(L(1, 3), L(1, 1));
  s.trans(11, JTH_FLAG_START, 1).op(11, JOURNAL_OP_INODE, 0, 621, 0, fill(512, 2))
      .trans(11, JTH_FLAG_COMMIT, 0);
  LogBuf n(L(2, 4), L(2, 2));
  n.trans(12, JTH_FLAG_START, 1).op(12, JOURNAL_OP_INODE, 0, 622, 0, fill(512, 3))
      .trans(12, JTH_FLAG_COMMIT, 0);
  place(a.finish(), 2);
  place(s.finish(), 3);
  place(n.finish(), 4);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(meta_block(620)[0], 1);
  EXPECT_EQ(meta_block(621)[0], 0);
  EXPECT_EQ(meta_block(622)[0], 3);
  EXPECT_TRUE(saw("Transaction (0x100000003) is older than the tail LSN. Ignoring."));
  EXPECT_EQ(next, L(2, 6));
}

// Records that do not add up: the recovery's messages, and only whole
// transactions replayed.
TEST_F(RecoverTest, IncompleteAndForeignTransactions) {
  make_journal(16, 16, kBs);
  LogBuf a(L(1, 0), L(1, 0));
  a.op(98, JOURNAL_OP_INODE, 0, 640, 0, fill(512, 9))  // started before the tail: silent
      .trans(98, JTH_FLAG_COMMIT, 0)
      .trans(20, JTH_FLAG_START, 2)
      .op(20, JOURNAL_OP_INODE, 0, 641, 0, fill(512, 4))
      .trans(20, JTH_FLAG_COMMIT, 0)  // one operation short
      .trans(21, JTH_FLAG_START, 1)
      .op(21, JOURNAL_OP_INODE, 0, 642, 0, fill(512, 5))
      .op(21, JOURNAL_OP_INODE, 0, 643, 0, fill(512, 6))  // one too many
      .trans(21, JTH_FLAG_COMMIT, 0)
      .op(21, JOURNAL_OP_INODE, 0, 644, 0, fill(512, 7));  // past the commit
  LogBuf b(L(1, 1), L(1, 0));
  b.op(99, JOURNAL_OP_INODE, 0, 645, 0, fill(512, 8)).trans(97, JTH_FLAG_COMMIT, 0);
  {
    // An unknown record type is passed over.
    b.trans(22, JTH_FLAG_START, 0).trans(22, JTH_FLAG_COMMIT, 0);
    md::put_be16(b.b.data(), b.off - 24 - 24 + 2, 0x5858);
  }
  place(a.finish(), 0);
  place(b.finish(), 1);
  ASSERT_EQ(recover(nullptr), 0);
  EXPECT_EQ(meta_block(640)[0], 0);
  EXPECT_EQ(meta_block(641)[0], 0);
  EXPECT_EQ(meta_block(642)[0], 5);
  EXPECT_EQ(meta_block(643)[0], 0);
  EXPECT_EQ(meta_block(644)[0], 0);
  EXPECT_EQ(meta_block(645)[0], 0);
  EXPECT_FALSE(saw("Cannot find my TID! (98)"));
  EXPECT_TRUE(saw("TID[20] Ops discrepancy! expected/2 received/1"));
  EXPECT_TRUE(saw("TID[21] too many Ops! numops/1"));
  EXPECT_TRUE(saw("TID[21] has an op past the commit!"));
  EXPECT_TRUE(saw("jrnrec_add_op: Cannot find my TID! (99)"));
  EXPECT_TRUE(saw("jrnrec_committed_trans: Cannot find my TID! (97)"));
  EXPECT_TRUE(saw("Invalid or corrupted journal log operation type(22616). Discarding!"));
}

// Recovery judges the descriptor by the one check every journal tool
// applies: each damaged descriptor below is refused before anything is read
// from the log, replayed or marked, so neither device sees a write, and the
// reason is the check's own. A log that would be replayed lies in the area
// the sound descriptor names.
TEST_F(RecoverTest, EveryDescriptorTheToolsRefuseIsRefusedByRecovery) {
  // Fields changed in the stored descriptor, which is summed again after
  // (unless the case is about the sum).
  struct Case {
    const char* what;
    void (*spoil)(uint8_t* d, part_entry_t* parts);
    const char* reason;
    bool keep_sum;
  } cases[] = {
      {"checksum", [](uint8_t* d, part_entry_t*) { d[JD_SLOP_OFF] ^= 1; },
       "Journal Descriptor checksum corrupt", true},
      {"marker", [](uint8_t* d, part_entry_t*) { d[7] = '9'; },
       "Journal Descriptor marker corrupt", false},
      {"root names the metadata group",
       [](uint8_t* d, part_entry_t*) { md::put_be32(d, JD_ROOT_OFF, 0); },
       "Journal Descriptor root corrupt", false},
      {"root names a group that is not configured",
       [](uint8_t* d, part_entry_t*) { md::put_be32(d, JD_ROOT_OFF, 7); },
       "Journal Descriptor root corrupt", false},
      {"size one short of the area's ends",
       [](uint8_t* d, part_entry_t*) { md::put_be32(d, JD_SIZE_OFF, 63); },
       "Journal Descriptor size corrupt", false},
      {"empty area",
       [](uint8_t* d, part_entry_t*) {
         md::put_be32(d, JD_SIZE_OFF, 0);
         md::put_be64(d, JD_END_OFF, 15);
       },
       "Journal Descriptor size corrupt", false},
      {"area of 2 GiB",
       [](uint8_t* d, part_entry_t* parts) {
         parts[1].total_blocks = 1u << 20;
         md::put_be32(d, JD_SIZE_OFF, 1u << 19);
         md::put_be64(d, JD_END_OFF, 16 + (1u << 19) - 1);
       },
       "Journal Descriptor size corrupt", false},
      {"block size not a power of two",
       [](uint8_t* d, part_entry_t*) { md::put_be32(d, JD_BLKSIZE_OFF, 3000); },
       "Journal Descriptor block size corrupt", false},
      {"block size below 512",
       [](uint8_t* d, part_entry_t*) { md::put_be32(d, JD_BLKSIZE_OFF, 256); },
       "Journal Descriptor block size corrupt", false},
      {"block size above a log buffer",
       [](uint8_t* d, part_entry_t*) { md::put_be32(d, JD_BLKSIZE_OFF, 1u << 16); },
       "Journal Descriptor block size corrupt", false},
      {"area past the journal group's end (the device holds it)",
       [](uint8_t*, part_entry_t* parts) { parts[1].total_blocks = 70; },
       "Journal Descriptor area outside stripe group 1", true},
      {"area past the device",
       [](uint8_t* d, part_entry_t*) {
         md::put_be64(d, JD_BASE_OFF, 65500);
         md::put_be64(d, JD_END_OFF, 65500 + 63);
       },
       "Journal Descriptor area outside stripe group 1", false},
      {"area whose byte offsets pass 63 bits",
       [](uint8_t* d, part_entry_t*) {
         md::put_be64(d, JD_BASE_OFF, uint64_t{1} << 52);
         md::put_be64(d, JD_END_OFF, (uint64_t{1} << 52) + 63);
       },
       "Journal Descriptor area outside stripe group 1", false},
      {"journal on the metadata group, over its fixed areas",
       [](uint8_t* d, part_entry_t*) {
         journal_sg_index = 0;
         md::put_be32(d, JD_ROOT_OFF, 0);
         md::put_be64(d, JD_BASE_OFF, 100);
         md::put_be64(d, JD_END_OFF, 100 + 63);
       },
       "Journal Descriptor area over the metadata areas", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    journal_sg_index = 1;
    parts[1].total_blocks = 1 << 16;
    make_journal(16, 64, kBs);
    place(bufA(), 0);
    place(bufB(), 1);
    uint8_t* d = disk.meta.data() + desc_offset();
    c.spoil(d, parts);
    if (!c.keep_sum) {
      md::put_be32(d, JD_SUM_OFF, 0);
      md::put_be32(d, JD_SUM_OFF, 0u - meta_cksum(d, JOURNAL_DESC_SIZE));
    }
    char line[256];
    ASSERT_EQ(journal_get_checked(line, sizeof line), -1);
    EXPECT_STREQ(line, c.reason) << "the tools' check refuses it too";

    const std::vector<uint8_t> meta = disk.meta, jrn = disk.jrn;
    const size_t writes = disk.writes.size(), reads = disk.reads.size();
    g_msgs.clear();
    uint64_t next = 99;
    EXPECT_EQ(recover(&next), -1);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(disk.writes.size(), writes) << "nothing written";
    EXPECT_TRUE(disk.meta == meta);
    EXPECT_TRUE(disk.jrn == jrn);
    for (size_t i = reads; i < disk.reads.size(); ++i)
      EXPECT_EQ(disk.reads[i].fd, 0) << "the descriptor read, no log";
    EXPECT_TRUE(saw(std::string("Journal_recover: ") + c.reason + "\n"))
        << (g_msgs.empty() ? std::string("no message") : g_msgs.front());
  }
  // The same journal under its sound descriptor is replayed.
  journal_sg_index = 1;
  parts[1].total_blocks = 1 << 16;
  make_journal(16, 64, kBs);
  place(bufA(), 0);
  place(bufB(), 1);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  expect_t1_replayed();
}

TEST_F(RecoverTest, EmptyJournal) {
  make_journal(16, 16, kBs);
  uint64_t next = 99;
  ASSERT_EQ(recover(&next), 0);
  expect_truncate_at(1, L(0, 1));
  EXPECT_EQ(next, L(0, 2));
  EXPECT_FALSE(any_error_msg());
  superblock_t got;
  sb_decode(meta_block(icb.icb_sb_offs), &got);
  EXPECT_EQ(got.sb_FsStatus & SB_STATUS_CLEAN, SB_STATUS_CLEAN);
}

// Operations that would write outside their block, their bitmap or the
// configured groups fail the recovery; nothing of it reaches the disk and
// the journal is left as it was.
TEST_F(RecoverTest, RefusedOperationsLeaveTheJournalForChecking) {
  struct Case {
    const char* what;
    uint32_t type, sg;
    uint64_t blk;
    uint32_t offset;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> long_patch, wide_patch, bad_flags, backwards, beyond, grp;
  buf_patch(&long_patch, 0, fill(16, 1));
  md::put_be32(long_patch.data(), 4, 17);
  buf_patch(&wide_patch, 4090, fill(16, 1));
  abm_entry(&bad_flags, 7, 0, 1, 2);
  abm_entry(&backwards, JOURNAL_ABM_SET, 0, 9, 8);
  abm_entry(&beyond, JOURNAL_ABM_SET, 0, 10, 1 << 16);
  abm_entry(&grp, JOURNAL_ABM_SET, 5, 1, 2);
  const Case cases[] = {
      {"inode past the block", JOURNAL_OP_INODE, 0, 650, 3800, fill(512, 1)},
      {"superblock image too long", JOURNAL_OP_SB, 0, 650, 0, fill(4104, 1)},
      {"patch longer than its payload", JOURNAL_OP_BUF, 0, 650, 0, long_patch},
      {"patch past the block", JOURNAL_OP_BUF, 0, 650, 0, wide_patch},
      {"patch target offset", JOURNAL_OP_BUF, 0, 650, 8, long_patch},
      {"unknown bitmap flags", JOURNAL_OP_ABM, 0, 0, 0, bad_flags},
      {"bitmap run backwards", JOURNAL_OP_ABM, 0, 0, 0, backwards},
      {"bitmap run past the group", JOURNAL_OP_ABM, 0, 0, 0, beyond},
      {"bitmap of an unknown group", JOURNAL_OP_ABM, 0, 0, 0, grp},
      {"unconfigured stripe group", JOURNAL_OP_INODE, 5, 650, 0, fill(512, 1)},
      {"block beyond any device offset", JOURNAL_OP_INODE, 0, uint64_t(1) << 60, 0, fill(512, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_journal(16, 16, kBs);
    std::fill(disk.meta.begin() + 650 * kBs, disk.meta.begin() + 651 * kBs, 0);
    LogBuf a(L(1, 0), L(1, 0));
    a.trans(1, JTH_FLAG_START, 2)
        .op(1, JOURNAL_OP_INODE, 0, 651, 0, fill(512, 0x5A))
        .op(1, c.type, c.sg, c.blk, c.offset, c.payload)
        .trans(1, JTH_FLAG_COMMIT, 0);
    place(a.finish(), 0);
    auto before = disk.jrn;
    g_msgs.clear();
    EXPECT_EQ(recover(nullptr), -1);
    EXPECT_TRUE(saw("Journal will  NOT BE CLEARED for DEBUGGING!!!"));
    EXPECT_EQ(meta_block(651)[0], 0) << "the cache is dropped, not written";
    EXPECT_EQ(meta_block(650)[3800], 0);
    EXPECT_TRUE(disk.jrn == before) << "no truncate record";
  }
}

TEST_F(RecoverTest, WriteFailureDuringReplayFails) {
  make_journal(16, 16, kBs);
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 2)
      .op(1, JOURNAL_OP_INODE, 0, 660, 0, fill(512, 1))
      .op(1, JOURNAL_OP_INODE, 0, 661, 0, fill(512, 2))
      .trans(1, JTH_FLAG_COMMIT, 0);
  place(a.finish(), 0);
  disk.fail_write_fd = 0;
  auto before = disk.jrn;
  EXPECT_EQ(recover(nullptr, 1), -1) << "one cache entry: the second block evicts the first";
  EXPECT_TRUE(saw("ssbc_cache: Cannot flush cache block [0x0:0x294]!"));
  ASSERT_EQ(jrn_test::g_events.size(), 1u);
  EXPECT_EQ(jrn_test::g_events[0].rfind("SL_EVT_JOURNAL_ERR|", 0), 0u);
  EXPECT_NE(jrn_test::g_events[0].find("Journal error: Journal_recover: There were errors in the journal recovery - "),
            std::string::npos) << jrn_test::g_events[0];
  EXPECT_TRUE(saw("NOT BE CLEARED"));
  EXPECT_TRUE(disk.jrn == before);
}

TEST_F(RecoverTest, RebasedJournalGetsNoTruncateRecord) {
  make_journal(64, 64, 512);
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 1).op(1, JOURNAL_OP_INODE, 0, 670, 0, fill(512, 1))
      .trans(1, JTH_FLAG_COMMIT, 0);
  place(a.finish(), 0);
  jrn_test::g_sector = 4096;
  uint64_t next = 5;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(meta_block(670)[0], 1);
  EXPECT_EQ(next, 0u);
  for (size_t i = 64 * 512; i < 128 * 512; ++i) ASSERT_EQ(disk.jrn[i], 0) << i;
}

// The restore journal's hooks: what it replayed is synced while the log
// could still be replayed, and is marked as held by the restore journal
// alone only once it cannot (its truncate record written; the block-size
// change does not zero the area while the restore journal is on, it fails
// the recovery); a recovery that fails marks nothing.
TEST_F(RecoverTest, RestoreJournalIsToldOnlyOnceTheLogCannotBeReplayed) {
  static std::vector<std::string> calls;
  static const std::vector<uint8_t>* log_before = nullptr;
  static const std::vector<uint8_t>* log_now = nullptr;
  const struct {
    const char* what;
    uint32_t area, block;
    int sector;        // of the journal's device
    bool fail_writes;  // of the replay
    int result;
    std::vector<std::string> want;
  } cases[] = {
      {"truncated", 16, kBs, 512, false, 0, {"sync, log as it was", "done, log changed"}},
      {"larger sector than the journal's blocks", 64, 512, 4096, false, -1,
       {"sync, log as it was"}},
      {"replay write failed", 16, kBs, 512, true, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_journal(c.area, 64, c.block);
    LogBuf a(L(1, 0), L(1, 0));
    a.trans(1, JTH_FLAG_START, 2)
        .op(1, JOURNAL_OP_INODE, 0, 660, 0, fill(512, 1))
        .op(1, JOURNAL_OP_INODE, 0, 661, 0, fill(512, 2))
        .trans(1, JTH_FLAG_COMMIT, 0);
    place(a.finish(), 0);
    jrn_test::g_sector = c.sector;
    disk.fail_write_fd = c.fail_writes ? 0 : -1;
    const std::vector<uint8_t> before = disk.jrn;
    log_before = &before;
    log_now = &disk.jrn;
    calls.clear();
    RestoreJournal = 1;
    jrnrec_replay_sync_hook = [] {
      calls.push_back(*log_now == *log_before ? "sync, log as it was" : "sync, log changed");
    };
    jrnrec_replay_done_hook = [](uint64_t) {
      calls.push_back(*log_now == *log_before ? "done, log as it was" : "done, log changed");
    };
    EXPECT_EQ(recover(nullptr, 1), c.result) << (jrn_test::g_msgs.empty() ? "" : jrn_test::g_msgs.back());
    EXPECT_EQ(calls, c.want);
    RestoreJournal = 0;
    jrnrec_replay_sync_hook = nullptr;
    jrnrec_replay_done_hook = nullptr;
    jrn_test::g_sector = 512;
  }
}

TEST_F(RecoverTest, ForeignHeaderDoesNotChooseTheTail) {
  make_journal(16, 16, kBs);
  place(bufA(), 0);
  place(bufB(), 1);
  // A block that looks like a buffer header with a huge LSN naming another
  // block (payload bytes, or a copy) is not taken as the newest buffer.
  LogBuf f(L(9, 7), L(9, 5));
  place(f.finish(), 10);
  ASSERT_EQ(recover(nullptr), 0);
  expect_t1_replayed();
  EXPECT_EQ(meta_block(700)[2], 0xF8);
}

TEST_F(RecoverTest, CacheEvictsTheLeastRecentlyUsedBlock) {
  ASSERT_EQ(ssbc_init(2), 0);
  int err = 0;
  ssbc_t* a = ssbc_cache(0, 680, SSBC_READ, &err);
  ASSERT_TRUE(a);
  a->buf[0] = 0xA1;
  ASSERT_EQ(ssbc_wrcache(a), 0);
  ssbc_t* b = ssbc_cache(0, 681, SSBC_READ, &err);
  ASSERT_TRUE(b);
  b->buf[0] = 0xB1;
  ASSERT_EQ(ssbc_wrcache(b), 0);
  EXPECT_EQ(ssbc_cache(0, 680, SSBC_READ, &err), a);  // a is now the most recent
  ssbc_t* c = ssbc_cache(0, 682, SSBC_NOREAD, &err);
  EXPECT_EQ(c, b);
  EXPECT_EQ(meta_block(681)[0], 0xB1) << "the dirty victim was written back";
  EXPECT_EQ(meta_block(680)[0], 0);
  EXPECT_EQ(ssbc_cache(7, 1, SSBC_READ, &err), nullptr);
  EXPECT_EQ(err, W_EINVAL);
  ssbc_t bogus{};
  EXPECT_EQ(ssbc_wrcache(&bogus), W_EINVAL);
  EXPECT_EQ(ssbc_fini(), 0);
  EXPECT_EQ(meta_block(680)[0], 0xA1);
}

// A journal larger than the window (largest buffer + 4 MiB), with buffers
// at its start and 6 MiB in, so that the walk and the replay move the window.
class FarBufferTest : public RecoverTest {
 protected:
  static constexpr uint32_t kFar = 1536;  // area index of the second buffer
  void SetUp() override {
    RecoverTest::SetUp();
    make_journal(16, 2048, kBs);
    ASSERT_GT(uint64_t(kFar) * kBs, uint64_t(journal_max_buf()) + JRN_TURBIO_STEP);
  }
};

TEST_F(FarBufferTest, TransactionSpanningTheWindowIsReplayed) {
  // T1's first operation at the start of the area, its second one and its
  // commit far beyond the window: its payloads are never in the window at
  // once.
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 2).op(1, JOURNAL_OP_INODE, 0, 660, 0, fill(512, 0x11));
  place(a.finish(), 0);
  LogBuf b(L(1, kFar), L(1, 0));
  b.op(1, JOURNAL_OP_INODE, 0, 661, 1024, fill(512, 0x22)).trans(1, JTH_FLAG_COMMIT, 0);
  place(b.finish(), kFar);
  ASSERT_EQ(recover(nullptr), 0);
  EXPECT_EQ(meta_block(660)[0], 0x11);
  EXPECT_EQ(meta_block(660)[511], 0x11);
  EXPECT_EQ(meta_block(661)[1024], 0x22);
  EXPECT_EQ(meta_block(661)[1535], 0x22);
  EXPECT_EQ(meta_block(661)[1023], 0);
  EXPECT_FALSE(any_error_msg()) << g_msgs.front();
}

TEST_F(FarBufferTest, ReplayWritingIntoTheLogStillReplaysWhatWasLogged) {
  // T1 writes over the journal block that holds T3's operation; T2 evicts
  // T1's block from the one-entry cache, so the overwrite reaches the device
  // before T3 is replayed. T3 must still replay the bytes it logged.
  const uint64_t far_blk = jbase + kFar;  // file-system block = journal block here
  LogBuf a(L(1, 0), L(1, 0));
  a.trans(1, JTH_FLAG_START, 1)
      .op(1, JOURNAL_OP_INODE, 1, far_blk, 0, fill(kBs, 0xEE))
      .trans(1, JTH_FLAG_COMMIT, 0)
      .trans(2, JTH_FLAG_START, 1)
      .op(2, JOURNAL_OP_INODE, 0, 650, 0, fill(512, 0x44))
      .trans(2, JTH_FLAG_COMMIT, 0)
      .trans(3, JTH_FLAG_START, 1);
  place(a.finish(), 0);
  LogBuf b(L(1, kFar), L(1, 0));
  b.op(3, JOURNAL_OP_INODE, 0, 651, 0, fill(512, 0x5A)).trans(3, JTH_FLAG_COMMIT, 0);
  place(b.finish(), kFar);
  ASSERT_EQ(recover(nullptr, 1), 0);
  EXPECT_EQ(disk.jrn[far_blk * kBs + 100], 0xEE) << "T1 was replayed over the log";
  EXPECT_EQ(meta_block(650)[0], 0x44);
  EXPECT_EQ(meta_block(651)[0], 0x5A);
  EXPECT_EQ(meta_block(651)[511], 0x5A);
}

TEST_F(RecoverTest, FlushWritesNeighbouringBlocksTogether) {
  struct Case {
    const char* name;
    std::vector<uint64_t> touched;                    // in this order
    std::vector<std::pair<uint64_t, int>> writes;     // block, blocks: sorted
  };
  const Case cases[] = {
      {"a run and a single block", {680, 681, 682, 690}, {{680, 3}, {690, 1}}},
      {"a run touched out of order", {682, 680, 681}, {{680, 3}}},
      {"blocks with a gap", {680, 682}, {{680, 1}, {682, 1}}},
      {"one block", {683}, {{683, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ssbc_init(8), 0);
    int err = 0;
    for (uint64_t blk : c.touched) {
      ssbc_t* e = ssbc_cache(0, blk, SSBC_READ, &err);
      ASSERT_TRUE(e);
      std::memset(e->buf, int(blk & 0xFF), kBs);
      ASSERT_EQ(ssbc_wrcache(e), 0);
    }
    disk.writes.clear();
    ASSERT_EQ(ssbc_fini(), 0);
    std::vector<std::pair<uint64_t, int>> got;
    for (const auto& w : disk.writes) got.push_back({w.offset / kBs, w.length / int(kBs)});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.writes);
    for (uint64_t blk : c.touched) {
      EXPECT_EQ(meta_block(blk)[0], blk & 0xFF) << blk;
      EXPECT_EQ(meta_block(blk)[kBs - 1], blk & 0xFF) << blk;
    }
  }
}

TEST_F(RecoverTest, CacheReadsABlockAgainOnceItsEntryLetGo) {
  // After each step the entry that held block 680 no longer does; the next
  // look-up must read the block from disk again, not find the old entry.
  struct Case {
    const char* name;
    void (*let_go)(ssbc_t* held);
  };
  const Case cases[] = {
      {"flushed", [](ssbc_t*) { ASSERT_EQ(ssbc_flush(), 0); }},
      {"cleared by its user", [](ssbc_t* held) { held->ssbc_flags = 0; }},
      {"taken by other blocks",
       [](ssbc_t*) {
         int err = 0;
         ASSERT_TRUE(ssbc_cache(0, 681, SSBC_READ, &err));
         ASSERT_TRUE(ssbc_cache(0, 682, SSBC_READ, &err));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ssbc_init(2), 0);
    int err = 0;
    meta_block(680)[0] = 1;
    ssbc_t* e = ssbc_cache(0, 680, SSBC_READ, &err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->buf[0], 1);
    EXPECT_EQ(ssbc_cache(0, 680, SSBC_READ, &err), e) << "a hit";
    c.let_go(e);
    meta_block(680)[0] = 2;
    ssbc_t* again = ssbc_cache(0, 680, SSBC_READ, &err);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->buf[0], 2);
    ssbc_discard();
  }
}

TEST_F(RecoverTest, FailedFlushNamesABlockThatFailed) {
  ASSERT_EQ(ssbc_init(4), 0);
  int err = 0;
  for (uint64_t blk : {680, 681, 682}) {
    ssbc_t* e = ssbc_cache(0, blk, SSBC_READ, &err);
    ASSERT_TRUE(e);
    ASSERT_EQ(ssbc_wrcache(e), 0);
  }
  disk.fail_write_fd = 0;
  EXPECT_EQ(ssbc_flush(), W_EIO);
  // The run's write failed; block by block, the most recent entry comes first.
  EXPECT_TRUE(saw("ssbc_flush: Cannot flush cache block [0x0:0x2aa]!"));
  ssbc_discard();
}

TEST_F(RecoverTest, RecoveryWithoutTheSuperblockLockIsABrokenInvariant) {
  make_journal(16, 16, kBs);
  EXPECT_DEATH(Journal_recover(4, nullptr), "RDWRLK_MYWLOCK");
}

}  // namespace
