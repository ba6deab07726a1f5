// The crash-point harness over the real journal writer, transactions and
// recovery: each workload runs on a recording device, then every crash state
// of its write log is recovered and checked (crash_sweep.h), and for a
// sample of them the writer is started again where recovery ended, commits
// more, and every crash state of that second life is checked too. Beside
// the sweeps, the cases that once lost acknowledged commits or stopped the
// writer, one test each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crash_fixture.h"

namespace {

using crash::CrashFixture;
using crash::Fate;
using crash::Images;
using crash::Life;
using crash::WorkDevice;
using crash::Workload;

constexpr uint64_t L(uint32_t seq, uint32_t blk) { return TRANS_LSN_MAKE(seq, blk); }

int per_thread(int n) { return crash::workload_length(n); }

class CrashSweep : public CrashFixture {};

// (Each sweep takes a few seconds at most in a release build.)
TEST_F(CrashSweep, OneThreadOfSynchronousCommits) {
  sweep_workload({"one thread of synchronous commits", 1, per_thread(40), 1, 3, 100, 30, 1}, 6);
}

TEST_F(CrashSweep, RecordsThatSpanLogBuffers) {
  sweep_workload({"records that span log buffers", 1, per_thread(10), 8, 20, 100, 20, 1}, 6);
}

TEST_F(CrashSweep, FourThreadsMixingSynchronousAndAsynchronousCommits) {
  sweep_workload(
      {"four threads mixing sync and async", 4, per_thread(10), 1, 17, 50, 20, 1}, 6);
}

// Up to all 24 items in one transaction: the largest have their grant
// capped and write their records alone, from a buffer of their own, while
// the others wait for them (or for their items).
TEST_F(CrashSweep, LargeTransactionsAmongSmallOnes) {
  sweep_workload({"large transactions among small ones", 3, per_thread(4), 1, 24, 50, 20, 1}, 4);
}

TEST_F(CrashSweep, TrafficThatWrapsTheJournalSeveralTimes) {
  sweep_workload({"traffic that wraps the journal", 2, per_thread(50), 1, 4, 30, 30, 1}, 6);
  Life life = run_life(first_.init, first_.before, 0,
                       {"traffic that wraps the journal", 2, per_thread(50), 1, 4, 30, 30, 1});
  EXPECT_GE(last_cycle(life), 3u);
}

// Group commit, on a device whose writes each take 2 ms: after a write the
// worker keeps the next buffer open while the synchronous committers that
// write released come back to it (for at most half a write's time). One log
// write is still in flight at a time: a newer buffer is never sent before
// every older one is on the device, which no acknowledged commit outruns
// either (a newer buffer on the device past an older one lost would be
// replayed past a hole in the log). Every crash state of such lives holds:
// each write in flight lost, whole or torn, at every moment.
TEST_F(CrashSweep, EightThreadsOfSynchronousCommitsOnASlowDevice) {
  write_delay_us_ = 2000;
  const Workload w{"eight threads of synchronous commits", 8, per_thread(6), 1, 1, 100, 0, 1};
  Life life = run_life(first_.init, first_.before, 0, w);
  uint64_t last_end = 0;
  for (const crash::WriteRec& r : life.writes) {
    if (r.fd != crash::kJournalFd) continue;
    EXPECT_GT(r.begin, last_end) << "a log write sent while another was in flight";
    last_end = r.end;
  }
  sweep_workload(w, 4);
}

// The device at a moment: every write that had ended.
Images image_at(const Life& life, uint64_t moment) {
  WorkDevice dev(life.init);
  for (const crash::WriteRec& w : life.writes)
    if (w.end <= moment) dev.apply(w.fd, w.off, w.data.data(), w.data.size());
  return dev.images();
}

// A fresh journal, one transaction of 20 records of 4136 bytes: its start,
// records and commit land in three log buffers. Cut right when the
// synchronous commit returns, recovery must restore all 20 blocks. The tail
// that each buffer carries may not pass the transaction's first buffer while
// the transaction is still being written.
TEST_F(CrashFixture, SynchronousCommitInThreeBuffersSurvivesACrashAsItReturns) {
  Life life = run_life(first_.init, first_.before, 0,
                       {"one transaction of 20 items", 1, 1, 20, 20, 100, 0, 1});
  ASSERT_EQ(life.returned.size(), 1u);
  ASSERT_EQ(life.txs.size(), 1u);
  int buffers = 0;
  for (const crash::WriteRec& w : life.writes) {
    if (w.fd != crash::kJournalFd || w.end > life.returned[0].at) continue;
    journal_buf_header_t h;
    journal_buf_header_decode(w.data.data(), w.data.size(), 0, &h);
    ++buffers;
    EXPECT_EQ(h.jbh_tail_lsn, L(1, 0)) << "buffer " << std::hex << h.jbh_lsn;
  }
  EXPECT_EQ(buffers, 3);

  Images at = image_at(life, life.returned[0].at);
  WorkDevice dev(at);
  dev.install();
  uint64_t next = 0;
  ASSERT_EQ(recoverer()(&next), 0);
  crash::Expect e = first_.before;
  for (const auto& [i, v] : life.txs[0].items) e.stamps[i] = life.txs[0].stamp;
  EXPECT_EQ(crash::check_recovered(dev, layout_, e, next), "") << recovery_msgs();
}

// The newest buffer begins a new cycle and only its first sector reached the
// device. Recovery must continue above its header, or the writer's next
// buffers (in the old cycle) would be older than it, and a second crash and
// recovery would start from the torn buffer's tail and bring back blocks
// older than the first recovery produced.
TEST_F(CrashFixture, TornBufferThatBeginsACycleStaysOlderThanWhatFollows) {
  // Synchronous commits of one 4136-byte record each take two blocks: from
  // block 56 the fifth buffer begins cycle 2 at block 0.
  Life life = run_life(first_.init, first_.before, L(1, 56),
                       {"one item at a time", 1, 6, 1, 1, 100, 0, 3});
  size_t torn = life.writes.size();
  for (size_t i = 0; i < life.writes.size(); ++i) {
    const crash::WriteRec& w = life.writes[i];
    journal_buf_header_t h;
    if (w.fd == crash::kJournalFd &&
        journal_buf_header_decode(w.data.data(), w.data.size(), 0, &h) && h.jbh_lsn == L(2, 0)) {
      torn = i;
      break;
    }
  }
  ASSERT_LT(torn, life.writes.size());
  Images img = image_at(life, life.writes[torn].begin - 1);
  WorkDevice dev(img);
  const crash::WriteRec& w = life.writes[torn];
  dev.apply(w.fd, w.off, w.data.data(), crash::kSector);
  dev.install();
  uint64_t next = 0;
  ASSERT_EQ(recoverer()(&next), 0);
  EXPECT_GT(next, L(2, 0));
  // What the first recovery produced, from the durable transactions.
  std::vector<bool> durable(life.txs.size());
  for (size_t t = 0; t < life.txs.size(); ++t) durable[t] = t < 4;
  crash::Expect first = crash::expected(life, durable);
  EXPECT_EQ(crash::check_recovered(dev, layout_, first, next), "") << recovery_msgs();

  // A second life: three acknowledged commits, then a crash and recovery.
  Images recovered = dev.images();
  Life life2 = run_life(recovered, first, next, {"second life", 1, 3, 1, 2, 100, 0, 5});
  ASSERT_EQ(life2.returned.size(), 3u);
  Images at = image_at(life2, life2.returned.back().at);
  WorkDevice dev2(at);
  dev2.install();
  uint64_t next2 = 0;
  ASSERT_EQ(recoverer()(&next2), 0);
  crash::Expect second = crash::expected(life2, std::vector<bool>(life2.txs.size(), true));
  EXPECT_EQ(crash::check_recovered(dev2, layout_, second, next2), "") << recovery_msgs();
}

// A writer that would have to open a buffer reaching the tail's block waits
// for the tail to move instead of writing over the oldest needed records.
TEST_F(CrashFixture, WriterShortOfSpaceWaitsForTheTailToMove) {
  start();
  xrfs_journal_t* j = xrfs_journal;
  crash::InodeItem& it = items_[0];
  mutex_lock(&it.lock);  // the push cannot write it: it holds the tail
  mutex_lock(&j->j_ail_lock);
  trans_ail_move_forward(&it.ti, L(1, 0));
  mutex_lock(&j->j_lock);
  mutex_lock(&j->j_rsvq_lock);
  j->j_sync_lsn = L(1, 8);
  j->j_current_block = 56;  // a buffer from here would reach block 0 of cycle 2
  mutex_unlock(&j->j_rsvq_lock);
  mutex_unlock(&j->j_lock);

  std::atomic<bool> got{false};
  ic_journal_t* ic = nullptr;
  std::thread t([&] {
    uint32_t off = 0;
    EXPECT_EQ(ic_journal_get_buf(nullptr, 64, &ic, &off), 0);
    got = true;
  });
  bool waiting = false;
  for (int i = 0; i < 5000 && !waiting; ++i) {
    mutex_lock(&j->j_lock);
    waiting = j->j_space_waiters == 1;
    mutex_unlock(&j->j_lock);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(got) << "the buffer was handed out over the tail";
  // The item is written in place elsewhere: the tail moves to the sync LSN.
  mutex_lock(&j->j_ail_lock);
  Trans_ail_delete(&it.ti);
  t.join();
  mutex_unlock(&it.lock);
  EXPECT_TRUE(got);
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->ic_buf_hdr.jbh_lsn, L(1, 56));
  EXPECT_EQ(ic_journal_write(ic), 0);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
}

// Four threads committing 1 to 17 records of 4136 bytes, sync and async, on
// a 64-block journal: buffers closed full leave room unused that no
// reservation of the records alone covers. The grants cover it: the head
// never reaches the tail, and no writer ever has to wait for it.
TEST_F(CrashFixture, ConcurrentCommitsStayWithinTheirGrants) {
  for (uint32_t round = 1; round <= 3; ++round) {
    Life life = run_life(first_.init, first_.before, 0,
                         {"four threads", 4, per_thread(15), 1, 17, 50, 20, round});
    EXPECT_EQ(life.txs.size(), size_t(4 * per_thread(15)));
  }
  EXPECT_EQ(space_waits_, 0u);
}

}  // namespace
