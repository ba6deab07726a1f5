// Clock watch: a jump-free tick count in 100 ms steps made from the
// microsecond clock by a thread of the host's (nothing here starts it), and
// the comparisons of clock stamps and 64-bit sequence numbers.
//
// The state is written by the clock-watch thread alone and read without a
// lock (the tick count is a 32-bit word). While no thread runs, the tick
// count stays 0 and every elapsed time is 0.
#pragma once

#include <cstdint>

struct clock_stamp_t {
  uint32_t set;    // 1 when taken
  uint32_t ticks;  // 100 ms units
};

// The argument of clock_watch_thread: its first member prints a jump line.
struct clock_watch_arg_t {
  void (*print)(const char* format, double seconds);
};

void clock_watch_init();
// The same from a given microsecond clock value.
void clock_watch_init_at(uint64_t now);
// Runs for ever (the host's thread body); arg is a clock_watch_arg_t.
void* clock_watch_thread(void* arg);
// One round of the thread: now is the microsecond clock after the sleep.
void clock_watch_step(uint64_t now, void (*print)(const char* format, double seconds));

clock_stamp_t clock_stamp_now();
uint64_t clock_usecs_since(clock_stamp_t stamp);
int clock_stamp_compare(clock_stamp_t a, clock_stamp_t b);
int clock_stamp_is_set(uint32_t set);
int seq64_compare(uint64_t a, uint64_t b);
uint64_t clock_base_get();
uint64_t clock_ms_ticks();
int sleep_msecs(uint32_t msecs);
uint32_t clock_watch_ticks();

#ifdef XRFS_TESTING
void clock_watch_reset_for_test();
#endif
