// Many threads on a small running journal at once, each case in a child
// process with an alarm: transactions of records around half and whole log
// buffers with reservations up to what the journal can grant, committed
// synchronously, asynchronously and lazily or aborted; a thread forcing the
// journal up to the current buffer's LSN; journal writes slowed (some for
// long), forcers woken late, completions held before the sync LSN moves,
// and in-place superblock writes that fail. A synchronous commit returns only
// once the buffer of its commit record is on disk; nothing hangs; afterwards
// every buffer is completed and recycled, the active item list drains, the
// tail reaches the sync LSN and no grant is left. Cases that shut the server
// down with the committers still running see the worker come to rest.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "grant_fixture.h"
#include "support/sweep_run.h"

namespace {

using grant_test::g_commits;
using grant_test::kBuf;
using grant_test::until;

struct Knobs {
  std::atomic<int> slow_us{0};      // journal writes slowed by up to this
  std::atomic<int> long_every{0};   // one write in this many takes 20 ms more
  std::atomic<int> woken_us{0};     // forcers woken late, completions held
  std::atomic<int> fail_sb_every{0};  // one in-place write in this many fails
} g_knobs;

void sleep_some(int max_us) {
  thread_local std::minstd_rand r(std::random_device{}());
  if (max_us <= 0 || r() % 3) return;
  timespec ts{0, long(r() % max_us) * 1000};
  nanosleep(&ts, nullptr);
}

int storm_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  thread_local std::minstd_rand r(std::random_device{}());
  if (flags == PIO_HIPRI_WRITE) {
    int us = g_knobs.slow_us.load() ? int(r() % g_knobs.slow_us.load()) : 0;
    if (g_knobs.long_every.load() && r() % g_knobs.long_every.load() == 0) us += 20000;
    timespec ts{0, long(us) * 1000};
    if (us) nanosleep(&ts, nullptr);
  } else if (flags == PIO_WRITE && g_knobs.fail_sb_every.load() &&
             r() % g_knobs.fail_sb_every.load() == 0) {
    return -1;
  }
  return jw_test::locked_io(fd, offset, buffer, length, flags);
}

void woken_late(uint64_t) { sleep_some(g_knobs.woken_us.load()); }
void completion_held(uint64_t) { sleep_some(g_knobs.woken_us.load() / 4); }

// The LSN of each transaction's commit record, from the transactions' trace.
std::mutex g_lsn_m;
std::map<uint64_t, uint64_t> g_commit_lsn;
void note_commit_lsn(int, const char* text) {
  unsigned long tp;
  unsigned long long tid, lsn;
  unsigned flags, size;
  if (std::sscanf(text, "trans_write: tp/0x%lx tid/%llu flags/0x%x lsn/0x%llx size/%u", &tp, &tid,
                  &flags, &lsn, &size) == 5 &&
      (flags & TRANS_COMMIT_RECORD)) {
    std::lock_guard<std::mutex> g(g_lsn_m);
    g_commit_lsn[tid] = lsn;
  }
}

// The state of the buffer still carrying lsn, or 0 when it was recycled.
uint16_t state_of(uint64_t lsn) {
  xrfs_journal_t* j = xrfs_journal;
  uint16_t st = 0;
  mutex_lock(&j->j_lock);
  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next)
    if (!ic->ic_lsn_needed && ic->ic_buf_hdr.jbh_lsn == lsn) st = ic->ic_state;
  mutex_unlock(&j->j_lock);
  return st;
}

struct Case {
  uint32_t blocks;
  int threads;
  bool forcer;
  bool shutdown;
  int slow_us, long_every, woken_us, fail_sb_every;
  std::string name() const {
    return std::to_string(blocks) + " blocks, " + std::to_string(threads) + " threads, slow " +
           std::to_string(slow_us) + "/" + std::to_string(long_every) + ", woken " +
           std::to_string(woken_us) + ", superblock fails 1/" + std::to_string(fail_sb_every) +
           (forcer ? ", forcer" : "") + (shutdown ? ", shutdown" : "");
  }
};

Case make_case(std::mt19937* rng) {
  Case c;
  c.blocks = std::array<uint32_t, 5>{40, 48, 64, 96, 128}[(*rng)() % 5];
  c.threads = 4 + int((*rng)() % 28);
  c.forcer = (*rng)() % 2;
  c.shutdown = (*rng)() % 4 == 0;
  c.slow_us = std::array<int, 4>{0, 300, 2000, 5000}[(*rng)() % 4];
  c.long_every = std::array<int, 3>{0, 50, 10}[(*rng)() % 3];
  c.woken_us = std::array<int, 4>{0, 500, 3000, 20000}[(*rng)() % 4];
  c.fail_sb_every = std::array<int, 3>{0, 2, 20}[(*rng)() % 3];
  return c;
}

// Records around half and whole buffers and small ones, to a third of the
// limit.
std::vector<uint32_t> records(std::minstd_rand* r, uint32_t limit) {
  std::vector<uint32_t> v;
  uint32_t sum = 0;
  for (int i = 0, k = 1 + int((*r)() % 4); i < k; ++i) {
    uint32_t n;
    switch ((*r)() % 5) {
      case 0: n = kBuf / 2 - 400 + 8 * uint32_t((*r)() % 100); break;
      case 1: n = kBuf - 72 - 8 * uint32_t((*r)() % 50); break;
      case 2: n = kBuf / 2 - 64 + 8 * uint32_t((*r)() % 16); break;
      default: n = 56 + 8 * uint32_t((*r)() % 300); break;
    }
    if (sum + n > limit / 3) break;
    v.push_back(n);
    sum += n;
  }
  if (v.empty()) v.push_back(56);
  return v;
}

class StormTest : public grant_test::GrantFixture {
 protected:
  // Reserves the records and `extra` bytes more (kept below the limit),
  // commits; a synchronous commit must find its commit record's buffer on
  // disk when it returns.
  static void commit(const std::vector<uint32_t>& recs, bool sb, uint16_t flags, uint32_t extra,
                     uint64_t stamp) {
    uint32_t bytes = sb ? TRANS_SB_RECORD_SIZE : 0;
    for (uint32_t r : recs) bytes += r;
    while (extra && trans_reserve_bytes(bytes + extra) >= journal_grant_limit()) extra /= 2;
    trans_t* tp = Trans_start(sb ? TRANS_SB_TYPE : 7, 0, bytes + extra);
    uint64_t tid = tp->t_tid;
    if (sb) {
      sb_rwlock(tp, SB_LOCK_WRITE);
      icSB->sb_FreeDinodes = stamp;
      if (sb_put(tp) != 0) fail("sb_put failed");
    }
    for (uint32_t r : recs) {
      std::vector<uint8_t> payload(r - 40, uint8_t(stamp));
      if (rj_hooks.dr_add(tp, payload.data(), uint32_t(payload.size())) != 0) fail("dr_add failed");
    }
    Trans_commit(tp, flags);
    g_commits.fetch_add(1);
    if (!(flags & TRANS_SYNC)) return;
    uint64_t lsn;
    {
      std::lock_guard<std::mutex> g(g_lsn_m);
      lsn = g_commit_lsn[tid];
    }
    if (lsn == 0) fail("no commit record traced");
    if (state_of(lsn) & (IC_AVAILABLE | IC_WANT_WRITE | IC_WRITING)) {
      std::fprintf(stderr, "commit lsn 0x%llx, buffer state 0x%x\n", (unsigned long long)lsn,
                   state_of(lsn));
      fail("a synchronous commit returned before its commit record was on disk");
    }
  }
};

TEST_F(StormTest, ManyWritersForcersAndAbortsCommitDurablyAndNoneHangs) {
  const bool sanitized = sweep_run::sanitized();
  const int cases = sweep_run::env_count("XRFS_STORM_CASES", sanitized ? 3 : 10);
  std::mt19937 rng(sweep_run::env_count("XRFS_STORM_SEED", 4711));
  for (int i = 0; i < cases; ++i) {
    const Case c = make_case(&rng);
    const uint32_t seed = rng();
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.name());
    auto run = [&] {
      alarm(grant_test::kAlarmSeconds);
      // The trace, the hooks and the knobs before the journal's threads
      // start: they read them without a lock.
      Debug = 0x20000;  // the transactions' trace: each commit record's LSN
      lib_hooks.msg_hook = note_commit_lsn;
      g_knobs.slow_us = c.slow_us;
      g_knobs.long_every = c.long_every;
      g_knobs.woken_us = c.woken_us;
      g_knobs.fail_sb_every = c.fail_sb_every;
      meta_io_hook_set(&storm_io);
      journal_force_woken_hook_for_test = woken_late;
      journal_completion_hook_for_test = completion_held;
      start_area(c.blocks);
      const uint32_t limit = journal_grant_limit();
      Watchdog dog(sanitized ? 90 : 40);

      std::atomic<bool> stop{false};
      std::thread forcer;
      if (c.forcer)
        forcer = std::thread([&] {
          std::minstd_rand r(seed);
          while (!stop.load()) {
            uint64_t lsn = 0;
            if (r() % 2) {
              mutex_lock(&xrfs_journal->j_lock);
              ic_journal_t* ic = xrfs_journal->j_ic_journal;
              if (!ic->ic_lsn_needed) lsn = ic->ic_buf_hdr.jbh_lsn;
              mutex_unlock(&xrfs_journal->j_lock);
            }
            Journal_force_buf(r() % 3 ? JOURNAL_FORCE_SYNC : 0, lsn);
            std::this_thread::sleep_for(std::chrono::microseconds(r() % 3000));
          }
        });
      std::vector<std::thread> writers;
      const int each = std::max(4, (sanitized ? 80 : 240) / c.threads);
      for (int t = 0; t < c.threads; ++t)
        writers.emplace_back([&, t] {
          std::minstd_rand r(seed + 1 + t);
          for (int k = 0; k < each; ++k) {
            if (r() % 10 == 0) {
              trans_t* tp = Trans_start(7, 0, r() % (limit / 2));
              if (r() % 2) std::this_thread::sleep_for(std::chrono::microseconds(r() % 500));
              Trans_abort(tp);
              g_commits.fetch_add(1);
              continue;
            }
            uint16_t flags = std::array<uint16_t, 3>{TRANS_SYNC, 0, TRANS_LAZY}[r() % 3];
            uint32_t extra = r() % 3 == 0 ? uint32_t(r() % limit) : 0;
            commit(records(&r, limit), r() % 4 == 0, flags, extra, uint64_t(t) * 1000 + k + 1);
          }
        });

      if (c.shutdown) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + seed % 200));
        FSM_Shutdown.store(1);
        journal_park_sleep_for_test(
            [](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        bool quiet = false;
        if (!until([&] { return quiet = quiet || journal_quiescent() == 1; }))
          fail("the worker never came to rest after the shutdown");
        dog.done = true;
        std::_Exit(0);
      }
      for (auto& t : writers) t.join();
      stop = true;
      if (forcer.joinable()) forcer.join();
      g_knobs.fail_sb_every = 0;
      Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
      check_all_recycled();
      auto drained = [] {
        xrfs_journal_t* j = xrfs_journal;
        mutex_lock(&j->j_ail_lock);
        bool empty = j->j_ail_tail == nullptr;
        mutex_unlock(&j->j_ail_lock);
        mutex_lock(&j->j_rsvq_lock);
        bool rest = j->j_tail_lsn == j->j_sync_lsn && j->j_rsvq_bytes == 0 && !j->j_rsvq_head;
        mutex_unlock(&j->j_rsvq_lock);
        return empty && rest;
      };
      if (!until(drained)) fail("the active item list never drained or the tail never followed");
      if (xrfs_journal->j_space_waits != 0) fail("a writer found the head short of the tail");
      std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
