// A reload of the configuration while the server's threads hold and wait for
// the locks of the run-time tables: the reload waits for them and they for
// it; no lock is initialised again under its holders and no table is freed
// or shown half built under a thread that uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/cfgtables.h"
#include "server/rdwrlk.h"
#include "server_env.h"

namespace {

constexpr const char* kDisks =
    "ReservedSpace No\n[DiskType dt]\nSectors 1000000\nSectorSize 512\n"
    "[Disk m0]\nType dt\n[Disk m1]\nType dt\n";
// One group over both disks.
const std::string kOneGroup = std::string(kDisks) +
                              "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\n"
                              "Node m0 0\nNode m1 1\n";
// Two groups of one disk each.
const std::string kTwoGroups = std::string(kDisks) +
                               "[StripeGroup one]\nMetadata Yes\nJournal Yes\nStripeBreadth 16\n"
                               "Node m0 0\n[StripeGroup two]\nStripeBreadth 16\nNode m1 0\n";

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(20);  // passes only when something hangs

// The lock's counter, read under its mutex.
int32_t waiting_writers(rdwrlk* lock) {
  pthread_mutex_lock(&lock->mutex);
  int32_t n = lock->writers_waiting;
  pthread_mutex_unlock(&lock->mutex);
  return n;
}

// Waits (yielding) until pred holds; false when it still does not after a
// long time, which means the code under test is stuck or went on without
// waiting.
bool eventually(const std::function<bool()>& pred) {
  const auto end = Clock::now() + kPatience;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread whose end is awaited with patience; one that never ends is left
// behind (the test has failed by then).
class Worker {
 public:
  explicit Worker(std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~Worker() {
    if (thread_.joinable()) thread_.detach();
  }
  bool finished() {
    if (done_.wait_for(kPatience) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }

 private:
  std::future<void> done_;
  std::thread thread_;
};

class Reload : public srvtest::ServerTest {};

// A reader holds the table lock and its group's lock; a second thread, in
// the tables too, waits for the group's write lock; a third waits for the
// table lock's write lock; then the configuration is loaded again. Every
// release succeeds, every waiter gets its lock, and the reload happens once
// they are out.
TEST_F(Reload, WaitsForTheThreadsInTheTablesAndLeavesTheirLocksWhole) {
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, kOneGroup), 0);
  std::atomic<int> stage{0};
  std::atomic<int> reader_rc{-2}, group_rc{-2}, writer_rc{-2}, table_writer_rc{-2};
  std::atomic<bool> reloaded{false};
  std::atomic<bool> writer_saw_old{false};

  Worker reader([&] {
    rdwrlk_rlock(&disktable_lock);
    rdwrlk* group = &PartTable[0].lock;
    rdwrlk_rlock(group);
    stage = 1;
    while (stage.load() < 2) std::this_thread::yield();
    int a = rdwrlk_runlock(group);
    int b = rdwrlk_runlock(&disktable_lock);
    reader_rc = a == 0 && b == 0 ? 0 : -1;
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  Worker group_writer([&] {
    rdwrlk_rlock(&disktable_lock);
    rdwrlk* group = &PartTable[0].lock;
    rdwrlk_wlock(group);
    // Still the tables of the first load: the reload waits for this thread.
    writer_saw_old = NumParts == 1 && !reloaded.load();
    int a = rdwrlk_wunlock(group);
    int b = rdwrlk_runlock(&disktable_lock);
    group_rc = a == 0 && b == 0 ? 0 : -1;
  });
  ASSERT_TRUE(eventually([&] { return waiting_writers(&PartTable[0].lock) == 1; }));
  Worker table_writer([&] {
    rdwrlk_wlock(&disktable_lock);
    table_writer_rc = rdwrlk_wunlock(&disktable_lock);
  });
  ASSERT_TRUE(eventually([&] { return waiting_writers(&disktable_lock) == 1; }));
  Worker reload([&] {
    writer_rc = srvtest::load_text(CFG_MODE_SERVER, kTwoGroups);
    reloaded = true;
  });
  // The reload queues for the table lock behind the readers.
  EXPECT_TRUE(eventually([&] { return waiting_writers(&disktable_lock) == 2; }))
      << "the reload did not wait for the threads in the tables";
  EXPECT_FALSE(reloaded.load());
  stage = 2;
  EXPECT_TRUE(reader.finished());
  EXPECT_TRUE(group_writer.finished());
  EXPECT_TRUE(table_writer.finished());
  EXPECT_TRUE(reload.finished());
  EXPECT_EQ(reader_rc.load(), 0);
  EXPECT_EQ(group_rc.load(), 0);
  EXPECT_EQ(table_writer_rc.load(), 0);
  EXPECT_EQ(writer_rc.load(), 0);
  EXPECT_TRUE(writer_saw_old.load());
  EXPECT_EQ(NumParts, 2);
  // The lock works on after the reload.
  EXPECT_EQ(rdwrlk_trywlock(&disktable_lock), 0);
  EXPECT_EQ(rdwrlk_wunlock(&disktable_lock), 0);
  EXPECT_EQ(rdwrlk_runlock(&disktable_lock), -1);
}

// Three threads look at the tables under the table lock, counting the views
// that whole() finds torn, while change(round) runs `rounds` times, each
// round once they have looked a few times since the last.
int torn_views(const std::function<bool()>& whole, const std::function<void(int)>& change,
               int rounds) {
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::atomic<int> torn{0};
  std::vector<std::unique_ptr<Worker>> readers;
  for (int t = 0; t < 3; ++t)
    readers.push_back(std::make_unique<Worker>([&] {
      while (!stop.load()) {
        rdwrlk_rlock(&disktable_lock);
        if (!whole()) ++torn;
        rdwrlk_runlock(&disktable_lock);
        ++looks;
      }
    }));
  for (int r = 0; r < rounds; ++r) {
    change(r);
    const long seen = looks.load();
    EXPECT_TRUE(eventually([&] { return looks.load() > seen + 3; }));
  }
  stop = true;
  for (auto& r : readers) EXPECT_TRUE(r->finished());
  return torn.load();
}

// Threads that read the tables under the table lock while the configuration
// is loaded again and again see one load's tables whole each time.
TEST_F(Reload, ReadersSeeTheLastTablesOrTheNewOnesWhole) {
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, kOneGroup), 0);
  auto whole = [] {
    const int n = NumParts;
    bool whole = PartTable && DiskTable && NumDisks == 2 && (n == 1 || n == 2);
    if (whole) {
      const char* last = n == 1 ? "meta" : "two";
      whole = strcmp(PartTable[n - 1].name, last) == 0;
      for (int i = 0; whole && i < n; ++i)
        for (int d = 0; whole && d < PartTable[i].num_disks; ++d)
          whole = PartTable[i].units[d] >= DiskTable &&
                  PartTable[i].units[d] < DiskTable + NumDisks &&
                  PartTable[i].units[d]->partgroup == PartTable[i].index;
    }
    return whole;
  };
  auto reload = [](int r) {
    EXPECT_EQ(srvtest::load_text(CFG_MODE_SERVER, r % 2 ? kOneGroup : kTwoGroups), 0);
  };
  EXPECT_EQ(torn_views(whole, reload, 40), 0);
}

// The start chooses each group's totals once the stripe alignment is known
// (cfg_partition_totals), again at every start: threads that read the
// tables under the table lock meanwhile see one choice whole, its capacity
// made of its own smallest disk.
TEST_F(Reload, TotalsChosenAtEachStartChangeWholeUnderReaders) {
  ASSERT_EQ(srvtest::load_text(CFG_MODE_SERVER, kTwoGroups), 0);
  auto whole = [] {
    for (int i = 0; i < NumParts; ++i) {
      const part_entry_t& pg = PartTable[i];
      if (pg.capacity != uint64_t(pg.num_disks) * pg.min_disk_blocks ||
          (pg.total_blocks_fsa && pg.total_blocks != pg.total_blocks_fsa))
        return false;
    }
    return true;
  };
  auto start = [](int r) {
    force_stripe_alignment = r % 2;
    EXPECT_EQ(cfg_partition_totals(), 0);
  };
  EXPECT_EQ(torn_views(whole, start, 40), 0);
  force_stripe_alignment = 0;
}

}  // namespace
