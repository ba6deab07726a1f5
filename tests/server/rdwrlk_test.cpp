// The reader/writer lock: ownership, upgrade, writer preference, the order
// in which waiting readers and writers get the lock, and many threads at once.
#include "server/rdwrlk.h"

#include "common/base/alloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Waits (briefly polling) until the counter under the lock's mutex says so.
template <typename F>
bool wait_for(rdwrlk* lock, F cond) {
  // Polls up to 20000 times at 100 µs apart, about two seconds in all, taking the lock's own mutex
  // so that the counters read are the ones the lock code changes under that mutex; false means the
  // state never came.
  for (int i = 0; i < 20000; ++i) {
    pthread_mutex_lock(&lock->mutex);
    bool ok = cond(*lock);
    pthread_mutex_unlock(&lock->mutex);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

class RdWrLk : public testing::Test {
 protected:
  void SetUp() override {
    // The struct starts from all-zero memory before rdwrlk_init, and each test gets a fresh lock
    // that TearDown destroys.
    memset(static_cast<void*>(&lock), 0, sizeof lock);
    rdwrlk_init(&lock, nullptr);
  }
  void TearDown() override { rdwrlk_destroy(&lock); }
  rdwrlk lock;
};

// Releasing a lock nobody holds is expected to return -1 from both unlock calls and leave the
// reader and writer counts at zero.
TEST_F(RdWrLk, UnlocksWithoutHoldingFailAndChangeNothing) {
  EXPECT_EQ(rdwrlk_runlock(&lock), -1);
  EXPECT_EQ(rdwrlk_wunlock(&lock), -1);
  EXPECT_EQ(lock.readers, 0);
  EXPECT_EQ(lock.writer, 0);
}

// From a second thread, wunlock must fail with -1 and RDWRLK_MYWLOCK must read false, while writer
// stays 1 and both try-locks from the owner fail until the owner unlocks.
TEST_F(RdWrLk, OnlyTheOwnerReleasesTheWriteLock) {
  ASSERT_EQ(rdwrlk_wlock(&lock), 0);
  EXPECT_TRUE(RDWRLK_MYWLOCK(&lock));
  int other = 0;
  bool mine = true;
  std::thread t([&] {
    other = rdwrlk_wunlock(&lock);
    mine = RDWRLK_MYWLOCK(&lock);
  });
  t.join();
  EXPECT_EQ(other, -1);
  EXPECT_FALSE(mine);
  EXPECT_EQ(lock.writer, 1);
  EXPECT_EQ(rdwrlk_trywlock(&lock), -1);
  EXPECT_EQ(rdwrlk_tryrlock(&lock), -1);
  EXPECT_EQ(rdwrlk_wunlock(&lock), 0);
  EXPECT_FALSE(RDWRLK_MYWLOCK(&lock));
}

// With two read holds, tryupgrade returns 0 and leaves readers at 2; after one release it returns
// 1, turning the single read hold into a write lock owned by this thread.
TEST_F(RdWrLk, UpgradeOnlyFromTheSingleReadLock) {
  ASSERT_EQ(rdwrlk_rlock(&lock), 0);
  ASSERT_EQ(rdwrlk_tryrlock(&lock), 0);
  EXPECT_EQ(rdwrlk_tryupgrade(&lock), 0);
  EXPECT_EQ(lock.readers, 2);
  ASSERT_EQ(rdwrlk_runlock(&lock), 0);
  EXPECT_EQ(rdwrlk_tryupgrade(&lock), 1);
  EXPECT_EQ(lock.readers, 0);
  EXPECT_EQ(lock.writer, 1);
  EXPECT_TRUE(RDWRLK_MYWLOCK(&lock));
  EXPECT_EQ(rdwrlk_wunlock(&lock), 0);
}

TEST_F(RdWrLk, WaitingWriterGoesBeforeNewReaders) {
  ASSERT_EQ(rdwrlk_rlock(&lock), 0);
  std::mutex order_mu;
  std::vector<char> order;
  std::thread writer([&] {
    rdwrlk_wlock(&lock);
    { std::lock_guard<std::mutex> g(order_mu); order.push_back('W'); }
    rdwrlk_wunlock(&lock);
  });
  // The try-read runs only once the writer is counted as waiting; before that, tryrlock could
  // succeed and the check would mean nothing.
  ASSERT_TRUE(wait_for(&lock, [](const rdwrlk& l) { return l.writers_waiting == 1; }));
  // A writer waits: try-read fails though no writer holds the lock.
  EXPECT_EQ(rdwrlk_tryrlock(&lock), -1);
  std::thread reader([&] {
    rdwrlk_rlock(&lock);
    { std::lock_guard<std::mutex> g(order_mu); order.push_back('R'); }
    rdwrlk_runlock(&lock);
  });
  // The read lock is released only after the reader is queued too, so both waiters compete at once
  // and the recorded order shows the writer going first.
  ASSERT_TRUE(wait_for(&lock, [](const rdwrlk& l) { return l.readers_waiting == 1; }));
  EXPECT_EQ(rdwrlk_runlock(&lock), 0);
  writer.join();
  reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], 'W');
  EXPECT_EQ(order[1], 'R');
}

TEST_F(RdWrLk, ReadersReleasedByAWriteUnlockPassBeforeTheNextWriter) {
  ASSERT_EQ(rdwrlk_wlock(&lock), 0);
  std::mutex order_mu;
  std::vector<char> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      rdwrlk_rlock(&lock);
      { std::lock_guard<std::mutex> g(order_mu); order.push_back('R'); }
      rdwrlk_runlock(&lock);
    });
  // All three readers are queued behind the write lock before the writer thread starts, so they
  // have waited longer than it.
  ASSERT_TRUE(wait_for(&lock, [](const rdwrlk& l) { return l.readers_waiting == 3; }));
  threads.emplace_back([&] {
    rdwrlk_wlock(&lock);
    { std::lock_guard<std::mutex> g(order_mu); order.push_back('W'); }
    rdwrlk_wunlock(&lock);
  });
  ASSERT_TRUE(wait_for(&lock, [](const rdwrlk& l) { return l.writers_waiting == 1; }));
  // This unlock is expected to admit all three queued readers ahead of the waiting writer, so 'W'
  // lands last at index 3.
  ASSERT_EQ(rdwrlk_wunlock(&lock), 0);
  for (auto& t : threads) t.join();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[3], 'W');
}

// Each of the 8 threads runs 2000 rounds and writes when (i + t) % 4 == 0, which holds for 500 of
// its rounds, hence 8 * 500 increments of counter.
TEST_F(RdWrLk, ManyThreadsKeepExclusion) {
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> broken{false};
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          rdwrlk_wlock(&lock);
          // A non-zero result from fetch_add means another writer is inside at the same time; a
          // non-zero reader count means a reader overlaps the write.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          ++counter;
          writers.fetch_sub(1);
          rdwrlk_wunlock(&lock);
        } else {
          rdwrlk_rlock(&lock);
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          // The volatile read keeps the load of counter under the read lock, so it would race with
          // a writer's increment if exclusion failed.
          volatile long seen = counter;
          (void)seen;
          readers.fetch_sub(1);
          rdwrlk_runlock(&lock);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_EQ(lock.readers, 0);
  EXPECT_EQ(lock.writer, 0);
  // Once every thread has finished, readers_admitted must also be back at zero.
  EXPECT_EQ(lock.readers_admitted, 0);
}

// The lock from Erdwrlk_init is torn down with rdwrlk_destroy and its memory released with
// XR_FREE.
TEST(RdWrLkAlloc, AllocatedLockWorksThroughTheForwarders) {
  rdwrlk* l = Erdwrlk_init();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Erdwrlk_rlock(l), 0);
  EXPECT_EQ(Erdwrlk_runlock(l), 0);
  EXPECT_EQ(Erdwrlk_wlock(l), 0);
  EXPECT_EQ(Erdwrlk_wunlock(l), 0);
  rdwrlk_destroy(l);
  XR_FREE(l);
}

}  // namespace
