// Transactions of chosen records committed on the running journal, each case
// in a child process: the journal on an area of a chosen size, a commit of
// operation records of chosen sizes (optionally with the superblock), the
// failure of a case with the journal's state on standard error, a watchdog
// that fails a case in which no commit finishes for a while, and threads
// committing lists of transactions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "journal_writer_fixture.h"
#include "metadata/journal/trans_dr_journal.h"

namespace grant_test {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBuf = 8 * kBlock;  // a log buffer
constexpr uint32_t kHalfRecord = 16456;  // a little over half a buffer
constexpr int kAlarmSeconds = 120;

// One transaction: its operation records (40-byte header and payload, a
// multiple of 8), whether it also changes the superblock, how it commits.
struct Tx {
  std::vector<uint32_t> records;
  bool sb = false;
  uint16_t flags = TRANS_SYNC;
  std::vector<uint32_t> all() const {
    std::vector<uint32_t> v;
    if (sb) v.push_back(TRANS_SB_RECORD_SIZE);  // its item joins first
    v.insert(v.end(), records.begin(), records.end());
    return v;
  }
};

inline std::atomic<uint64_t> g_commits{0};

// Whether cond() holds within ms milliseconds (polled every millisecond).
template <class P>
bool until(P cond, int ms = 20000) {
  for (int i = 0; i < ms && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

class GrantFixture : public jw_test::JournalWriterTest {
 protected:
  // The running journal on an area of `blocks` 4 KiB blocks.
  void start_area(uint32_t blocks) {
    make_journal(kAreaBase, blocks, kBs);
    start();
    load_sb();
  }

  // Reserves the bytes of the records, makes them, commits.
  static void commit(const Tx& tx, uint64_t stamp) {
    uint32_t bytes = 0;
    for (uint32_t r : tx.all()) bytes += r;
    trans_t* tp = Trans_start(tx.sb ? TRANS_SB_TYPE : 7, 0, bytes);
    if (tx.sb) {
      sb_rwlock(tp, SB_LOCK_WRITE);
      icSB->sb_FreeDinodes = stamp;
      if (sb_put(tp) != 0) fail("sb_put failed");
    }
    for (uint32_t r : tx.records) add_record(tp, r, uint8_t(stamp));
    Trans_commit(tp, tx.flags);
    g_commits.fetch_add(1);
  }

  // One operation record of `record` bytes (40-byte header and payload) of
  // an item the server sizes: the restore journal's item made into kind 2,
  // one of the server's own. (A transaction too large for the journal stops
  // it for such records, while the restore journal's copy of a change, kind
  // 5, is taken out of it instead.)
  static void add_record(trans_t* tp, uint32_t record, uint8_t fill) {
    dr_item_t* drp = Trans_journal_dr_new_item(tp, record - 40);
    if (!drp) fail("no item for a record");
    std::memset(drp->dr_data, fill, record - 40);
    drp->dr_item.ti_type = 2;
    Trans_add_item(tp, &drp->dr_item);
    Trans_journal_dr(drp);
  }

  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    jw_test::dump_journal();
    std::_Exit(2);
  }

  // Once every committer is done and the journal forced: every buffer
  // written is completed and recycled (journal.h), within a bound.
  static void check_all_recycled() {
    auto recycled = [] {
      xrfs_journal_t* j = xrfs_journal;
      bool all = true;
      mutex_lock(&j->j_lock);
      ic_journal_t* ic = j->j_ic_journal;
      for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next)
        all = all && ic->ic_state == IC_AVAILABLE;
      mutex_unlock(&j->j_lock);
      return all;
    };
    if (!until(recycled, 10000)) fail("a buffer written was never completed");
  }

  // Fails the child when no commit finishes for `seconds`.
  struct Watchdog {
    std::atomic<bool> done{false};
    std::thread t;
    explicit Watchdog(int seconds) {
      t = std::thread([this, seconds] {
        uint64_t seen = g_commits.load();
        auto last = std::chrono::steady_clock::now();
        while (!done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          uint64_t now_seen = g_commits.load();
          if (now_seen != seen) {
            seen = now_seen;
            last = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(seconds)) {
            std::fprintf(stderr, "no commit finished for %d s after %llu commits\n", seconds,
                         static_cast<unsigned long long>(seen));
            fail("the journal hangs");
          }
        }
      });
    }
    ~Watchdog() {
      done = true;
      t.join();
    }
  };

  // Threads that commit their lists of transactions; the first `late` of
  // them begin once the others have made `after` commits.
  static void run_committers(const std::vector<std::vector<Tx>>& lists, size_t late = 0,
                             uint64_t after = 0) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lists.size(); ++i)
      threads.emplace_back([&, i] {
        if (i < late)
          while (g_commits.load() < after) std::this_thread::yield();
        for (size_t k = 0; k < lists[i].size(); ++k) commit(lists[i][k], i * 1000 + k + 1);
      });
    for (auto& t : threads) t.join();
  }
};

}  // namespace grant_test
