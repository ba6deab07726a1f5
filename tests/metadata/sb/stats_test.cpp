// Statistics accumulators and the clock watch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "metadata/sb/clockwatch.h"
#include "metadata/sb/stats.h"

namespace {

// Collects each message's level and text, in order, in place of the library's output.
std::vector<std::pair<int, std::string>> g_lines;
void sink(int level, const char* text) { g_lines.emplace_back(level, text); }

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    saved = lib_hooks.msg_hook;
    lib_hooks.msg_hook = sink;
  }
  void TearDown() override { lib_hooks.msg_hook = saved; }
  msg_hook_fn saved;
};

// `stats_alloc` starts each minimum at all ones so the first update lowers it. `STATS_NO_VALUE`
// fills only the primary figures, and a null accumulator is ignored. Index 2 has no name, so its
// line prints "[Index 2]", secondary then primary: primary 5 and 6 average to 11/2 = 5. An entry
// without updates prints nothing, and reporting resets the counts, so the second report is empty.
// Zero entries are refused.
TEST_F(StatsTest, ReportLinesAndReset) {
  stats_acc_t* a = nullptr;
  ASSERT_EQ(stats_alloc(&a, 3), 0);
  EXPECT_EQ(a[0].primary.min, ~uint64_t{0});
  stats_update(&a[0], 10, STATS_NO_VALUE);
  stats_update(&a[0], 30, STATS_NO_VALUE);
  stats_update(&a[2], 5, 100);
  stats_update(&a[2], 6, 300);
  stats_update(nullptr, 1, 1);
  const char* names[] = {"commit", nullptr, nullptr};
  stats_report("TR", 3, names, a);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].first, 1);
  EXPECT_EQ(g_lines[0].second, "TR commit cnt/2 avg/20 min/10 max/30.\n");
  EXPECT_EQ(g_lines[1].second, "TR [Index 2] cnt/2 avg/200+5 min/100+5 max/300+6.\n");
  EXPECT_EQ(a[0].primary.count, 0u);
  EXPECT_EQ(a[2].secondary.max, 0u);
  g_lines.clear();
  stats_report("TR", 3, names, a);
  EXPECT_TRUE(g_lines.empty());
  xr_free(a, "stats", 0);
  EXPECT_EQ(stats_alloc(&a, 0), -1);
}

std::vector<std::string> g_jumps;
void jump(const char* format, double secs) {
  char b[64];
  snprintf(b, sizeof b, format, secs);
  g_jumps.emplace_back(b);
}

// Steps of 500 ms add 5 ticks, so each tick is 100 ms. A backward step of 2 s, or a forward step
// past 3 s, is reported through the callback and counted as 500 ms: 25 ticks since `s0` give 25 ×
// 100000 = 2500000 µs.
TEST(ClockWatch, TicksAcrossJumps) {
  clock_watch_reset_for_test();
  EXPECT_EQ(clock_usecs_since(clock_stamp_now()), 0u) << "no thread: no time passes";
  const uint64_t t = 1000000000;
  clock_watch_init_at(t);
  clock_stamp_t s0 = clock_stamp_now();
  g_jumps.clear();
  clock_watch_step(t + 500000, jump);
  EXPECT_EQ(clock_watch_ticks(), 5u);
  clock_watch_step(t + 1000000, jump);
  EXPECT_EQ(clock_watch_ticks(), 10u);
  clock_watch_step(t - 1000000, jump);  // the clock steps back 2 s
  ASSERT_EQ(g_jumps.size(), 1u);
  EXPECT_EQ(g_jumps[0], "clock jumped backward 2.0s");
  EXPECT_EQ(clock_watch_ticks(), 15u) << "500 ms across the jump";
  clock_watch_step(t - 500000, jump);
  EXPECT_EQ(clock_watch_ticks(), 20u);
  clock_watch_step(t + 10000000, jump);  // forward by far more than 3 s
  ASSERT_EQ(g_jumps.size(), 2u);
  EXPECT_EQ(g_jumps[1], "clock jumped forward 10.0s");
  EXPECT_EQ(clock_watch_ticks(), 25u);
  EXPECT_EQ(clock_usecs_since(s0), 2500000u);
  EXPECT_EQ(clock_stamp_compare(clock_stamp_now(), s0), 1);
  clock_watch_reset_for_test();
}

// A lead of 0x80000000 or more reads as wrapped, so the larger number then compares as the earlier
// one.
TEST(ClockWatch, Comparisons) {
  EXPECT_EQ(seq64_compare(5, 5), 0);
  EXPECT_EQ(seq64_compare(6, 5), 1);
  EXPECT_EQ(seq64_compare(5, 6), -1);
  EXPECT_EQ(seq64_compare(0x80000000ull + 5, 5), -1) << "too far ahead reads as wrapped";
  EXPECT_EQ(seq64_compare(5, 0x80000000ull + 5), 1);
  EXPECT_EQ(clock_stamp_compare({1, 7}, {1, 9}), -1);
  EXPECT_EQ(clock_stamp_is_set(0), 0);
  EXPECT_EQ(clock_usecs_since(clock_stamp_t{0, 0}), uint64_t{100000} << 32);
  EXPECT_EQ(clock_base_get(), 0u);
}

}  // namespace
