// The crash-point harness's test fixture: the running journal of
// journal_writer_fixture.h (a 64-block journal area of 4 KiB blocks) over a
// recording device, with 24 inode items of 4096 bytes on the metadata
// stripe group; one life of the journal runs a workload and returns what it
// wrote, and the sweep recovers every crash state of it (and, for a sample,
// a second life started where recovery ended).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>

#include "crash_sweep.h"
#include "journal_writer_fixture.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/journal/jrn_recover.h"
#include "support/sweep_run.h"

namespace crash {

// How far the sweeps go: XRFS_CRASH_SEEDS runs that many seeds of each
// workload (3, or 1 in sanitizer builds), XRFS_CRASH_LENGTH (default 1)
// makes each that many times longer; sanitizer builds run workloads half as
// long.
using sweep_run::env_count;
using sweep_run::sanitized;
inline int sweep_seeds() { return env_count("XRFS_CRASH_SEEDS", sanitized() ? 1 : 3); }
// Under ThreadSanitizer the workloads run whole (their threads are what it
// watches) but only every n-th crash state is recovered.
inline size_t state_stride() {
#if defined(__SANITIZE_THREAD__)
  return 16;
#else
  return 1;
#endif
}
// n transactions (or rounds) scaled for the build and the sweep's length.
inline int workload_length(int n) {
  n *= env_count("XRFS_CRASH_LENGTH");
  return sanitized() ? (n + 1) / 2 : n;
}

// Prints a line and appends it to the file named by XRFS_CRASH_SUMMARY (so a
// test run can show the state counts of every sweep).
using sweep_run::report;

class CrashFixture : public jw_test::JournalWriterTest {
 protected:
  static constexpr uint32_t kItems = 24;
  static constexpr uint64_t kFirstItemBlock = 32;

  void SetUp() override {
    JournalWriterTest::SetUp();
    ASSERT_EQ(binode_set_geometry_fs(int(kInodeBytes), kBs), 0);
    superblock_t s;
    sb_decode(meta_block(icb.icb_sb_offs), &s);
    s.sb_binodeblksize = kInodeBytes;
    std::vector<uint8_t> blk(kBs);
    sb_to_disk(&s, blk.data());
    std::memcpy(meta_block(icb.icb_sb_offs), blk.data(), kBs);
    for (uint32_t i = 0; i < kItems; ++i) inode_image(i, 0, meta_block(kFirstItemBlock + i));
    // The metadata device up to the journal descriptor's block.
    disk.meta.resize(size_t(icb.icb_journal_offs + 1) * kBs);
    layout_.area = {jbase, jsize, jbs};
    layout_.sb_byte = uint64_t(icb.icb_sb_offs) * kBs;
    for (uint32_t i = 0; i < kItems; ++i) layout_.item_byte.push_back((kFirstItemBlock + i) * kBs);
    first_.init[kMetaFd] = disk.meta;
    first_.init[kJournalFd] = disk.jrn;
    first_.before.stamps.assign(kItems, 0);
    first_.before.sb = 0;
    lib_hooks.msg_hook = keep_last;
  }
  void TearDown() override {
    Recorder::uninstall();
    JournalWriterTest::TearDown();
  }

  // Messages of the latest recovery, for the report of a failing state.
  static std::vector<std::string>& last_msgs() {
    static std::vector<std::string> v;
    return v;
  }
  static void keep_last(int level, const char* text) {
    std::lock_guard<std::mutex> g(jw_test::g_msg_lock);
    if (last_msgs().size() < 40) last_msgs().push_back(std::to_string(level) + ":" + text);
  }

  // One life of the journal from `init` (holding `before`), resumed at
  // start_lsn, running the workload.
  Life run_life(const Images& init, const Expect& before, uint64_t start_lsn, const Workload& w) {
    Life life;
    life.init = init;
    life.before = before;
    Recorder rec(init[0], init[1]);
    rec.set_write_delay_us(write_delay_us_);
    rec.install();
    items_.reset(before.stamps);
    Trans_init();
    ic_journal_init(start_lsn);
    rdwrlk_wlock(&sb_lock);
    EXPECT_EQ(sb_get(), 0);
    rdwrlk_wunlock(&sb_lock);
    {
      // A workload that stops making progress is a hang of the writer: end
      // the run with a word rather than at the test runner's time limit.
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(300), [&] { return done; })) {
          std::fprintf(stderr, "crash harness: workload \"%s\" did not finish in 300 s\n", w.name);
          jw_test::dump_journal();
          std::abort();
        }
      });
      life.txs = run_workload(items_, w, [&](uint64_t tid) { rec.note_returned(tid); });
      {
        std::lock_guard<std::mutex> g(m);
        done = true;
      }
      cv.notify_all();
      watchdog.join();
    }
    // Every commit called back, so no item stays pinned into the next life.
    Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
    space_waits_ += xrfs_journal->j_space_waits;
    EXPECT_EQ(ic_journal_stop_for_test(10000), 0);
    trans_reset_for_test();
    Recorder::uninstall();
    life.writes = rec.writes();
    life.returned = rec.returned();
    life.events = rec.events();
    return life;
  }

  Recover recoverer() {
    return [this](uint64_t* next) {
      jrn_recover_reset_for_test();
      {
        std::lock_guard<std::mutex> g(jw_test::g_msg_lock);
        last_msgs().clear();
      }
      return recover(next, 32);
    };
  }

  static std::string recovery_msgs() {
    std::string s;
    std::lock_guard<std::mutex> g(jw_test::g_msg_lock);
    for (const auto& m : last_msgs()) s += "\n    " + m;
    return s;
  }

  // The second life for a sample of states: a short workload from where
  // recovery ended, then every crash state of it. `every` n: the n-th state
  // recovered, and every n-th after it.
  After second_life(uint64_t* states, Stats* into, size_t every) {
    auto seen = std::make_shared<size_t>(0);
    return [this, states, into, every, seen](size_t si, const Images& recovered, const Expect& e,
                                             uint64_t next) {
      if (every == 0 || (*seen)++ % every != every / 2) return;
      Workload w{"second life", 1, 6, 1, 4, 50, 30, uint32_t(si) + 11};
      Life life2 = run_life(recovered, e, next, w);
      Stats s2 = sweep(life2, layout_, recoverer(), nullptr, recovery_msgs, state_stride());
      *states += s2.states;
      s2.states = 0;
      into->merge(s2, "second life after state " + std::to_string(si) + ": ");
    };
  }

  // Every crash state of `w` (seeds 1..scale), with second lives for about
  // `samples` states of each; returns what failed.
  void sweep_workload(Workload w, int samples) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t states = 0, second = 0;
    uint32_t cycles = 0;
    Stats all;
    int seeds = sweep_seeds();
    for (int seed = 1; seed <= seeds; ++seed) {
      w.seed = uint32_t(seed);
      Life life = run_life(first_.init, first_.before, 0, w);
      cycles = std::max(cycles, last_cycle(life));
      size_t n = states_of(life).size() / state_stride();
      size_t every = samples > 0 ? std::max<size_t>(1, n / size_t(samples)) : 0;
      Stats s = sweep(life, layout_, recoverer(), second_life(&second, &all, every), recovery_msgs,
                      state_stride());
      states += s.states;
      all.merge(s);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char line[256];
    snprintf(line, sizeof line,
             "crash sweep \"%s\": %llu states, %llu more after a second life, %d seed(s), "
             "%u journal cycle(s), %.1f s, writer waits for the tail: %llu",
             w.name, static_cast<unsigned long long>(states), static_cast<unsigned long long>(second),
             seeds, cycles, secs, static_cast<unsigned long long>(space_waits_));
    report(line);
    EXPECT_EQ(all.failed, 0u);
    for (const auto& f : all.failures) ADD_FAILURE() << f;
  }

  // The cycle of the last log buffer the life wrote.
  static uint32_t last_cycle(const Life& life) {
    uint32_t c = 0;
    for (const WriteRec& w : life.writes) {
      journal_buf_header_t h;
      if (w.fd == kJournalFd && journal_buf_header_decode(w.data.data(), w.data.size(), 0, &h) &&
          h.jbh_std_hdr.type == JOURNAL_TYPE_REC_HEADER)
        c = std::max(c, uint32_t(TRANS_LSN_SEQ(h.jbh_lsn)));
    }
    return c;
  }

  Items items_{kItems, kFirstItemBlock};
  uint32_t write_delay_us_ = 0;  // how long each write of a life stays in flight
  Layout layout_;
  Life first_;
  uint64_t space_waits_ = 0;
};

}  // namespace crash
