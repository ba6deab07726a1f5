// The journal and the info control block through the physical I/O layer:
// the metadata and the journal stripe groups opened over two LUNs of the
// disk stand-in (no meta_io hook), transactions committed, their buffers
// written by the worker with high-priority writes into the journal area of
// the LUN, and recovery reading them back from there; the ICB written and
// checked at its plain and stripe-aligned places on the LUN.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/proto/nsdisk.h"
#include "disks/scsi.h"
#include "journal_lun_fixture.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/sb/icb.h"
#include "tests/metadata/sb/icb_cases.h"
#include "server/physio.h"
#include "support/simdisk_farm.h"
#include "support/test_env.h"
#include "winsim/devmap.h"

namespace {

using jw_test::JournalOnLun;
using jw_test::kLabelArea;

TEST_F(JournalOnLun, CommitsReachTheLunAndRecoveryReadsThemBack) {
  start();
  rdwrlk_wlock(&sb_lock);
  ASSERT_EQ(sb_get(), 0);
  rdwrlk_wunlock(&sb_lock);
  auto old_sb = lun("M", uint64_t(icb.icb_sb_offs) * kBs, kBs);
  for (uint64_t v = 21; v <= 23; ++v) sb_transaction(v);
  ASSERT_NE(xrfs_journal->j_sync_lsn, 0u);
  stop();

  // The worker's writes went to the journal LUN's path, whole journal blocks
  // inside the area.
  const uint64_t area_lo = kLabelArea + kAreaBase * kBs;
  const uint64_t area_hi = area_lo + uint64_t(kAreaBlocks) * kBs;
  int journal_writes = 0;
  for (const auto& e : winsim::devmap_io_log()) {
    if (e.path != "PhysicalDrive1" || e.op != winsim::DevOp::Write) continue;
    ++journal_writes;
    EXPECT_EQ(e.result, 0);
    EXPECT_GE(e.offset, area_lo);
    EXPECT_LE(e.offset + e.length, area_hi);
    EXPECT_EQ(e.length % kBs, 0u);
  }
  EXPECT_GE(journal_writes, 3) << "one synchronous write per commit";

  // The first buffer on the LUN is a good buffer at LSN cycle 1, block 0.
  auto first = lun("J", kAreaBase * kBs, journal_max_buf());
  journal_check_info_t info{};
  ASSERT_EQ(journal_buf_check(first.data(), journal_max_buf(), &info), JBC_OK);
  EXPECT_EQ(info.hdr.jbh_lsn, TRANS_LSN_MAKE(1, 0));

  // A crash before the superblock was written in place: recovery replays it
  // from the journal on the LUN.
  ASSERT_EQ(winsim::devmap_lun_write("M", kLabelArea + uint64_t(icb.icb_sb_offs) * kBs,
                                     old_sb.data(), old_sb.size()),
            0);
  ASSERT_EQ(lun_sb().sb_FreeDinodes, 0u);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(lun_sb().sb_FreeDinodes, 23u);
  EXPECT_GT(next, TRANS_LSN_MAKE(1, 0));
}

// The ICB has a plain copy after the label area and one after the label
// area rounded up to whole stripes; the build writes, and the check reads,
// each where force_stripe_alignment says at that transfer, whatever the
// metadata group's descriptor was opened with. What the build writes, the
// check accepts; a big-inode ICB, which the check reads at the aligned
// place, is not written without stripe alignment.
TEST_F(JournalOnLun, IcbIsWrittenAndCheckedAtItsPlacesWhateverTheDescriptor) {
  constexpr uint64_t kStripe = 196608;          // 192 KiB
  constexpr uint64_t kAligned = 6 * kStripe;    // the label area rounded up to stripes
  auto marker_at = [](uint64_t at, size_t n) {
    char m[9] = {};
    EXPECT_EQ(winsim::devmap_lun_read("M", at, m, 8), 0);
    return std::string(m, n);
  };
  for (int opened_aligned : {0, 1}) {
    ASSERT_EQ(PioClose(0), 0);
    force_stripe_alignment = opened_aligned;
    ASSERT_EQ(open_group(0, "jm", kStripe), 0);
    for (const auto& c : icb_test::kBuildCases) {
      SCOPED_TRACE(std::string(c.what) + (opened_aligned ? ", group opened aligned" : ""));
      std::vector<uint8_t> zero(kBs, 0);
      for (uint64_t at : {uint64_t{kLabelArea}, kAligned})
        ASSERT_EQ(winsim::devmap_lun_write("M", at, zero.data(), zero.size()), 0);
      ASSERT_EQ(binode_set_geometry_fs(c.inode_bytes, kBs), 0);
      force_stripe_alignment = c.force;
      EXPECT_EQ(icb_build(0, 2, 1, 0), c.build);
      EXPECT_EQ(marker_at(kLabelArea, strlen(c.plain)), c.plain);
      EXPECT_EQ(marker_at(kAligned, strlen(c.aligned)), c.aligned);
      force_stripe_alignment = 0;  // a later start finds out from the disk
      EXPECT_EQ(icb_check(0, 2), c.build == 0 ? 0 : -1);
      if (c.build == 0) {
        EXPECT_EQ(force_stripe_alignment, c.force);
      }
    }
  }
  force_stripe_alignment = 0;
}

// The journal finds its stripe group through PioTable (the worker for its
// writes, journal_pio_fd for the recovery and dump tools) while the server
// starts again and again, each start publishing a new table: every lookup
// gives the group's descriptor and every transfer through it succeeds; in
// the ThreadSanitizer build no lookup reads a table being replaced.
TEST_F(JournalOnLun, JournalFindsItsGroupWhileStartsReplaceTheTable) {
  // The configuration the groups were opened by, so that a start keeps them.
  static char names[2][257] = {"jm", "jj"};
  for (int i = 0; i < 2; ++i) {
    parts[i].index = i;
    parts[i].flags = PG_UP;
    std::snprintf(parts[i].name, sizeof parts[i].name, "%s", i ? "journal" : "meta");
    parts[i].num_disks = 1;
    parts[i].access = 0x3;
    parts[i].stripe_breadth = 65536 / kBs;
    parts[i].names = names[i];
    parts[i].names_size = sizeof names[i];
  }
  start();
  load_sb();
  std::atomic<bool> stop_now{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      Pio_thread_setup();
      std::vector<uint8_t> block(kBs + 4096);
      uint8_t* buf = block.data() + (4096 - reinterpret_cast<uintptr_t>(block.data()) % 4096);
      while (!stop_now.load()) {
        const int fd = journal_pio_fd();
        if (fd != 1 || PioIO(fd, kAreaBase * kBs, buf, int(kBs), PIO_HIPRI_READ) != int(kBs)) ++bad;
        ++reads;
      }
      Pio_thread_clear();
    });
  std::thread committer([&] {
    for (uint64_t v = 1; v <= 40; ++v) sb_transaction(v, v % 2 ? TRANS_SYNC : 0);
  });
  char msg[PIO_MSG_SIZE] = "";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Physio_init(msg, 0), 0) << msg;
  committer.join();
  while (reads.load() < 100) std::this_thread::yield();
  stop_now = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(pio_table_fd(0), 0);
  EXPECT_EQ(pio_table_fd(1), 1);
  // The commits reached the journal's LUN through the worker's lookups.
  mutex_lock(&xrfs_journal->j_rsvq_lock);
  const uint64_t synced = xrfs_journal->j_sync_lsn;
  mutex_unlock(&xrfs_journal->j_rsvq_lock);
  EXPECT_NE(synced, 0u);
}

}  // namespace
