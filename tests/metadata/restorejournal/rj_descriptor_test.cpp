// A client's security descriptor through a metadata transaction with the
// restore journal on, on the running journal of several file-system block
// sizes and journal sizes: descriptors swept across the largest a log buffer
// carries (its DR record whole, with the buffer's header and trailer) and
// the files' bound. Every transaction commits and the server goes on; a
// descriptor that fits is in the restore journal's items, in the metadata
// journal's copy of them and, once flushed, in its file; a larger one is in
// neither, the builder says so, and the restore journal has switched itself
// off with its "Restore Journal Disabled" report and event. In a journal of
// five log buffers, whose bound on one transaction is two buffers, a
// descriptor a buffer carries may still be more than the transaction may
// need with it: the transaction commits without the copy, and the restore
// journal says so and switches itself off the same way.
#include <atomic>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "metadata/journal/trans_dr_journal.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "server/rdwrlk.h"
#include "support/test_env.h"
#include "tests/metadata/journal/journal_writer_fixture.h"

namespace {

struct Geometry {
  uint32_t block;        // file-system block size
  uint32_t area_blocks;  // journal blocks (eight to a log buffer)
};

class RjDescriptor : public jw_test::JournalWriterTest,
                     public ::testing::WithParamInterface<Geometry> {
 protected:
  uint32_t fs_block() const override { return GetParam().block; }
  uint32_t area_blocks() const override { return GetParam().area_blocks; }
  void TearDown() override {
    RestoreJournalStopThreads(3000);
    rj_reset_for_test();
    JournalWriterTest::TearDown();
  }

  // A fresh restore journal in a folder of its own, mounted and running.
  void start_rj() {
    RestoreJournalStopThreads(3000);
    // The reset forgets the transaction layer's hooks; put back the ones in
    // place rather than install them anew over the running journal threads.
    const rj_hooks_t hooks = rj_hooks;
    rj_reset_for_test();
    rj_hooks = hooks;
    rj_wait_period_for_test(10);
    static int serial = 0;
    dir_ = xrfs_test::base_dir() + "/rjd" + std::to_string(getpid()) + "_" +
           std::to_string(++serial);
    snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s", dir_.c_str());
    set_fs_name("fsone");
    // The journal's threads read the switch while this runs.
    std::atomic_ref<int>(RestoreJournal).store(1, std::memory_order_release);
    RestoreJournalMaxHours = 0;
    RestoreJournalMaxMB = 0;
    RJ_Init();
    ASSERT_TRUE(RJ_enabled());
    rdwrlk_wlock(&sb_lock);
    RJ_start();
    rdwrlk_wunlock(&sb_lock);
    StartRestoreJournalThreads();
  }

  // The lengths of the descriptors in the restore journal's files, each
  // checked to hold the pattern descriptor() made.
  std::vector<uint32_t> filed() {
    std::vector<uint32_t> lengths;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("restore_journal-", 0) != 0) continue;
      rj_file_summary_t s;
      RJ_read_file(e.path().c_str(), &s,
                   [](void* ctx, const rj_item_t* h, const uint8_t* d) {
                     rj_ntsec_rec_t r;
                     if (h->type == RJ_NTSEC && rj_decode_ntsec_rec(d, h->length, &r) == 0)
                       static_cast<std::vector<uint32_t>*>(ctx)->push_back(
                           descriptor(r.length) == std::vector<uint8_t>(r.data, r.data + r.length)
                               ? r.length
                               : 0);
                     return 0;
                   },
                   &lengths);
    }
    return lengths;
  }

  static std::vector<uint8_t> descriptor(uint32_t n) {
    std::vector<uint8_t> d(n);
    for (uint32_t i = 0; i < n; ++i) d[i] = uint8_t(i * 7 + n);
    return d;
  }

  // DR items (the metadata journal's copy) among the transaction's records.
  static int dr_records(trans_t* tp) {
    int n = 0;
    for (trans_item_rec_t* r = tp->t_recs; r && r != tp->t_rec_free; r = r->tir_next)
      if (r->tir_item && r->tir_item->ti_type == TRANS_ITEM_TYPE_DR) ++n;
    return n;
  }

  std::string dir_;
};

TEST_P(RjDescriptor, EveryTransactionCommitsAndTheRestoreJournalSaysWhatItKept) {
  start();
  load_sb();
  // What one log buffer carries of a DR record, less the item and record
  // headers of the restore journal (24 and 32 bytes).
  const uint32_t largest = trans_dr_room() - RJ_ITEM_HDR_SIZE - RJ_NTSEC_REC_FIXED;
  ASSERT_EQ(largest, (journal_max_buf() - 40 - 32 - 40) / 8 * 8 - 56);
  std::vector<uint32_t> sizes = {0, largest - 8, largest - 1, largest, largest + 1, largest + 8,
                                 65536, RJ_MAX_NTSEC_DATA, RJ_MAX_NTSEC_DATA + 1, 0xFFFFFFF8u};
  // Five buffers: the bound on one transaction is two, which a transaction
  // holding a buffer's worth of descriptor with its other records passes.
  const bool small = journal_need_limit() < 3 * journal_max_buf();
  uint64_t stamp = 0;
  for (uint32_t n : sizes) {
    SCOPED_TRACE("descriptor of " + std::to_string(n) + " bytes, log buffer of " +
                 std::to_string(journal_max_buf()) + ", journal of " +
                 std::to_string(xrfs_journal->j_size_bytes));
    const bool fits = n <= largest;
    start_rj();
    {
      std::lock_guard<std::mutex> g(jw_test::g_msg_lock);
      jw_test::g_lines.clear();
    }
    jrn_test::g_events.clear();
    std::vector<uint8_t> sd = descriptor(fits ? n : std::min<uint32_t>(n, 1u << 21));
    // The reservation pays for the records: the superblock's and the copy.
    trans_t* tp = Trans_start(7, 0, (fits ? n : 0) + 1024);
    sb_rwlock(tp, SB_LOCK_WRITE);
    icSB->sb_FreeDinodes = ++stamp;
    ASSERT_EQ(sb_put(tp), 0);
    // (A length beyond the bytes given is never read: it is refused first.)
    const int r = RestoreJournalNTsecTrans(tp, 0x51, 0x52, 0x1000 + n, n, sd.data());
    RestoreJournalMDJournalItems(tp);
    EXPECT_EQ(r, fits ? 0 : -1);
    EXPECT_EQ(dr_records(tp), fits ? 1 : 0);
    Trans_commit(tp, TRANS_SYNC);
    // What the transaction kept: in the small journal the smallest
    // descriptors with it and the largest a buffer carries without it.
    const bool kept = RJ_enabled();
    if (!small || n <= 1024) {
      EXPECT_EQ(kept, fits);
    }
    if (small && n >= largest - 8) {
      EXPECT_FALSE(kept);
    }
    EXPECT_EQ(jw_test::saw("Restore Journal Disabled: Security descriptor of " + std::to_string(n) +
                           " bytes"),
              !fits);
    EXPECT_EQ(jw_test::saw("Restore Journal Disabled: A transaction of type 7 needs"),
              fits && !kept);
    EXPECT_EQ(jrn_test::g_events.size(), kept ? 0u : 1u);
    // The server goes on: the next transaction commits too.
    sb_transaction(++stamp);
    RestoreJournalCheckTail(uint64_t{1} << 62);  // the items synced to the file
    ASSERT_EQ(RestoreJournalStopThreads(3000), 0);
    EXPECT_EQ(filed(), kept ? std::vector<uint32_t>{n} : std::vector<uint32_t>{});
  }
  EXPECT_EQ(icSB->sb_FreeDinodes, stamp);
}

INSTANTIATE_TEST_SUITE_P(Geometries, RjDescriptor,
                         ::testing::Values(Geometry{512, 64}, Geometry{4096, 64},
                                           Geometry{65536, 64}, Geometry{512, 40},
                                           Geometry{4096, 40}, Geometry{65536, 40}),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                           return std::to_string(i.param.block) + "byteblocks" +
                                  std::to_string(i.param.area_blocks / 8) + "buffers";
                         });

}  // namespace
