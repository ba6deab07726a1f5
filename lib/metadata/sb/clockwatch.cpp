// Clock watch and stamp comparisons.
#include "metadata/sb/clockwatch.h"

#include <atomic>
#include <ctime>

#include "common/base/timing.h"
#include "server/srvruntime.h"

namespace {
// g_virtual is the clock reading with jumps removed; g_offset is added to the raw clock to get it,
// with unsigned wraparound standing in for a negative offset.
uint64_t g_start, g_last, g_virtual, g_offset;
std::atomic<uint32_t> g_ticks{0};
uint64_t g_base = 0;
constexpr uint64_t kStep = 500000;  // the thread's sleep, microseconds
}  // namespace

void clock_watch_init() { clock_watch_init_at(usec_clock()); }

void clock_watch_init_at(uint64_t now) {
  g_start = g_last = g_virtual = now;
  g_offset = 0;
  g_ticks.store(0, std::memory_order_relaxed);
}

// A reading more than 3s past the last one, or any reading behind it, counts as a jump. The
// virtual clock then advances one step, and the offset is reset so later readings continue from
// there. Example: last 10,000,000 and now 20,000,000 prints "forward 9.5s", and the virtual clock
// moves only 500,000.
void clock_watch_step(uint64_t now, void (*print)(const char* format, double seconds)) {
  bool jumped = false;
  if (now < g_last) {
    if (print) print("clock jumped backward %.1fs", double(g_last - now) / 1000000.0);
    jumped = true;
  } else if (now > g_last + 3000000) {
    if (print) print("clock jumped forward %.1fs", double(now - (g_last + kStep)) / 1000000.0);
    jumped = true;
  }
  if (jumped) {
    g_virtual += kStep;
    g_offset = g_virtual - now;
  } else {
    g_virtual = now + g_offset;
  }
  // Ticks are tenths of a second since init: 2,350,000 µs gives 23.
  g_ticks.store(static_cast<uint32_t>((g_virtual - g_start) / 100000), std::memory_order_relaxed);
  g_last = now;
}

void* clock_watch_thread(void* arg) {
  auto* a = static_cast<clock_watch_arg_t*>(arg);
  for (;;) {
    sleep_usecs(static_cast<int>(kStep));
    clock_watch_step(usec_clock(), a ? a->print : nullptr);
  }
  return nullptr;
}

uint32_t clock_watch_ticks() { return g_ticks.load(std::memory_order_relaxed); }

clock_stamp_t clock_stamp_now() { return clock_stamp_t{1, clock_watch_ticks()}; }

uint64_t clock_usecs_since(clock_stamp_t stamp) {
  // An unset stamp gives 100000 << 32, which is above any result for a set stamp, since that tick
  // difference wraps in 32 bits.
  if (!stamp.set) return uint64_t{100000} << 32;
  return uint64_t{static_cast<uint32_t>(clock_watch_ticks() - stamp.ticks)} * 100000;
}

int clock_stamp_compare(clock_stamp_t a, clock_stamp_t b) {
  return a.ticks == b.ticks ? 0 : a.ticks > b.ticks ? 1 : -1;
}

int clock_stamp_is_set(uint32_t set) { return set ? 1 : 0; }

// A value ahead by at most 0x7FFFFFFF counts as later; a larger gap is taken as wrapped, so
// 0x80000005 against 5 gives -1.
int seq64_compare(uint64_t a, uint64_t b) {
  if (a == b) return 0;
  if (a > b) return a - b <= 0x7FFFFFFF ? 1 : -1;
  return b - a <= 0x7FFFFFFF ? -1 : 1;
}

uint64_t clock_base_get() { return g_base; }

// The value wraps every 2^32 ms, about 49.7 days.
uint64_t clock_ms_ticks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The tick count of a 32-bit millisecond counter, widened.
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

int sleep_msecs(uint32_t msecs) {
  if (msecs == 0) msecs = 1;
  timespec ts{static_cast<time_t>(msecs / 1000), static_cast<long>(msecs % 1000) * 1000000L};
  // nanosleep writes the remaining time into ts, so an interrupted sleep resumes for only the time
  // left.
  while (nanosleep(&ts, &ts) != 0) {
  }
  return 0;
}

#ifdef XRFS_TESTING
void clock_watch_reset_for_test() {
  g_start = g_last = g_virtual = g_offset = 0;
  g_ticks.store(0);
  g_base = 0;
}
#endif
