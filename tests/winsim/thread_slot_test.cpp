// A ThreadSlot that goes frees every thread's object exactly once: those of
// threads still running, and those of threads ending while it goes.
#include "winsim/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_freed{0};

struct Counted {
  Counted() { g_made.fetch_add(1); }
  ~Counted() { g_freed.fetch_add(1); }
  int value = 0;
};

TEST(ThreadSlot, GoingFreesTheObjectsOfThreadsStillRunningAndTheirEndLeavesThem) {
  g_made = 0;
  g_freed = 0;
  std::optional<winsim::ThreadSlot<Counted>> slot(std::in_place);
  slot->get().value = 1;
  std::barrier<> used(3), gone(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      slot->get().value = 2;
      used.arrive_and_wait();
      gone.arrive_and_wait();  // ends after the slot went
    });
  used.arrive_and_wait();
  EXPECT_EQ(g_made.load(), 3);
  slot.reset();
  EXPECT_EQ(g_freed.load(), 3);
  gone.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_freed.load(), 3);
}

TEST(ThreadSlot, ThreadsEndingWhileTheSlotGoesFreeEachObjectOnce) {
  for (int round = 0; round < 50; ++round) {
    g_made = 0;
    g_freed = 0;
    std::optional<winsim::ThreadSlot<Counted>> slot(std::in_place);
    constexpr int kThreads = 8;
    std::barrier<> used(kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        slot->get().value = 1;
        used.arrive_and_wait();  // then ends, racing the slot's end
      });
    used.arrive_and_wait();
    slot.reset();
    for (auto& t : threads) t.join();
    ASSERT_EQ(g_made.load(), kThreads);
    ASSERT_EQ(g_freed.load(), kThreads) << "round " << round;
  }
}

}  // namespace
