#include "common/base/timing.h"

#include <cstdio>
#include <ctime>

namespace {
// Counter ticks are nanoseconds of CLOCK_MONOTONIC.
constexpr uint64_t kFrequency = 1000000000ull;

uint64_t g_timer_freq;
uint64_t g_timer_start;
uint64_t g_timer_stop;
}  // namespace

uint64_t perf_counter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kFrequency + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t perf_frequency() { return kFrequency; }

uint64_t usec_clock() {
  uint64_t counter = perf_counter();
  uint64_t freq = perf_frequency();
  if (freq == 0) freq = 1;
  // Whole seconds and the remainder scaled separately, so the product cannot
  // overflow for any counter value.
  return counter / freq * 1000000ull + (counter % freq) * 1000000ull / freq;
}

void timer_start() {
  if (g_timer_freq == 0) g_timer_freq = perf_frequency();
  g_timer_start = perf_counter();
}

void timer_stop() { g_timer_stop = perf_counter(); }

void timer_seconds(double* seconds) {
  uint64_t freq = g_timer_freq ? g_timer_freq : 1;
  *seconds = static_cast<double>(g_timer_stop - g_timer_start) / static_cast<double>(freq);
}

void timer_print(const char* label) {
  double s = 0;
  timer_seconds(&s);
  if (label) printf("%s: ", label);
  printf("%0.2f secs\n", s);
}
