// The journal tools write only inside the journal: a descriptor that names
// another stripe group than the configured journal group, or an area outside
// its group or over the fixed metadata areas, is refused by every tool that
// writes through it, before anything is written, and both devices stay as
// they were. A sound descriptor still lets each of them work.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "metadata/journal/journal_dump.h"
#include "winsim/status.h"

namespace {
using jrn_test::JournalTest;

class JournalGuardTest : public JournalTest {
 protected:
  static constexpr uint64_t kJournalGroupBlocks = 512;  // of 4 KiB
  void SetUp() override {
    JournalTest::SetUp();
    parts[1].total_blocks = kJournalGroupBlocks;
    parts[0].total_blocks = disk.meta.size() / bs;
    // The journal group's device is larger than the group, as a disk is
    // larger than the blocks a configuration gives it.
    disk.jrn.assign((kJournalGroupBlocks + 64) * bs, 0x5A);
  }
  // A sound (summed, marked) descriptor for `size` blocks from `base` of
  // group `root`.
  void put_desc(uint32_t root, uint64_t base, uint32_t size) {
    journal_desc_t d{};
    d.journal_root = root;
    d.journal_size = size;
    d.journal_base = base;
    d.journal_end = base + size - 1;
    std::vector<uint8_t> blk(bs);
    journal_desc_encode(&d, JOURNAL_MARKER_21_VALUE, blk.data());
    std::memcpy(disk.meta.data() + desc_offset(), blk.data(), bs);
  }
};

struct GuardCase {
  const char* what;
  int journal_group;  // journal_sg_index
  uint32_t root;
  uint64_t base;
  uint32_t size;
  const char* refusal;  // null: sound
};

const GuardCase kCases[] = {
    {"root names the metadata group, area over the ICB", 1, 0, 0, 64,
     "Journal Descriptor root corrupt"},
    {"root names the metadata group, area over the superblock", 1, 0, 128, 4,
     "Journal Descriptor root corrupt"},
    {"root names a group that is not configured", 1, 7, 16, 64, "Journal Descriptor root corrupt"},
    {"area runs past the journal group's end", 1, 1, 500, 16,
     "Journal Descriptor area outside stripe group 1"},
    {"area starts past the journal group's end", 1, 1, 520, 8,
     "Journal Descriptor area outside stripe group 1"},
    {"area whose byte offset does not fit 64 bits", 1, 1, uint64_t{1} << 60, 8,
     "Journal Descriptor area outside stripe group 1"},
    {"journal on the metadata group, area over the superblock", 0, 0, 100, 64,
     "Journal Descriptor area over the metadata areas"},
    {"journal on the metadata group, area over the descriptor", 0, 0, 275, 8,
     "Journal Descriptor area over the metadata areas"},
    {"journal on the metadata group, area after the fixed areas", 0, 0, 276, 64, nullptr},
    {"journal group, area up to its last block", 1, 1, 448, 64, nullptr},
};

TEST_F(JournalGuardTest, ToolsWriteOnlyThroughASoundDescriptorOfTheJournalGroup) {
  for (const GuardCase& c : kCases) {
    SCOPED_TRACE(c.what);
    journal_sg_index = c.journal_group;
    put_desc(c.root, c.base, c.size);
    jrn_test::g_sector = 512;
    const std::vector<uint8_t> meta = disk.meta, jrn = disk.jrn;
    const size_t writes = disk.writes.size();

    char text[256];
    const int checked = journal_check(text);
    const bool sound = c.refusal == nullptr;
    if (!sound) {
      EXPECT_EQ(checked, -1);
      EXPECT_EQ(std::string(text), std::string(c.refusal) + "\n");
      char line[256];
      EXPECT_EQ(journal_get_checked(line, sizeof line), -1);
      EXPECT_STREQ(line, c.refusal);
    } else {
      EXPECT_EQ(checked, 0) << text;
    }

    // Every tool that writes through the descriptor, in turn.
    uint64_t lsn = TRANS_LSN_MAKE(3, 5);
    EXPECT_EQ(Journal_truncate(&lsn), sound ? 0 : -1);
    EXPECT_EQ(lsn, sound ? TRANS_LSN_MAKE(3, 6) : TRANS_LSN_MAKE(3, 5));
    EXPECT_EQ(Journal_zero(), sound ? 0 : -1);
    EXPECT_EQ(Journal_reformat(), sound ? 0 : -1);
    jrn_test::g_sector = 4096 * 2;  // a larger sector re-bases (and zeroes) the area
    put_desc(c.root, c.base, c.size);
    EXPECT_EQ(Journal_set_block_size(0), sound ? 1 : -1);

    if (!sound) {
      EXPECT_EQ(disk.writes.size(), writes) << "nothing may be written";
      EXPECT_TRUE(disk.meta == meta);
      EXPECT_TRUE(disk.jrn == jrn);
      continue;
    }
    // The writes of a sound descriptor lie inside its area (or are the
    // descriptor's own block when it is re-based).
    const int fd = c.root == 0 ? 0 : 1;
    const uint64_t from = c.base * bs, to = (c.base + c.size) * bs;
    for (size_t i = writes; i < disk.writes.size(); ++i) {
      const jrn_test::Write& w = disk.writes[i];
      if (w.fd == 0 && w.offset == desc_offset()) continue;
      EXPECT_EQ(w.fd, fd);
      EXPECT_GE(w.offset, from);
      EXPECT_LE(w.offset + uint64_t(w.length), to);
    }
  }
}

// The check reads what journal_get left: a descriptor block that was never
// read, or whose bytes do not sum to 0, is refused without a field of it
// being put to use (the block size in force stays).
TEST_F(JournalGuardTest, ADamagedDescriptorChangesNoBlockSize) {
  put_desc(1, 16, 64);
  ASSERT_EQ(journal_get(), 0);
  ASSERT_EQ(JournalBlkSize, kBs);
  uint8_t* b = disk.meta.data() + desc_offset();
  md::put_be32(b, JD_BLKSIZE_OFF, 512);  // the sum no longer holds
  EXPECT_EQ(journal_get(), -1);
  EXPECT_EQ(errno, W_EINVAL);
  EXPECT_EQ(JournalBlkSize, kBs);
  EXPECT_EQ(icJournal_desc->journal_blksize, 512u) << "shown as stored, for the printer";
  char line[256];
  EXPECT_EQ(journal_desc_check(line, sizeof line), -1);
  EXPECT_STREQ(line, "Journal Descriptor checksum corrupt");
  EXPECT_EQ(Journal_zero(), -1);

  disk.fail_read_fd = 0;
  EXPECT_EQ(journal_get_checked(line, sizeof line), -1);
  EXPECT_EQ(std::string(line).rfind("Journal Descriptor read failed/", 0), 0u) << line;
  EXPECT_EQ(journal_desc_check(line, sizeof line), -1);
  EXPECT_STREQ(line, "Journal Descriptor not read");
}

}  // namespace
