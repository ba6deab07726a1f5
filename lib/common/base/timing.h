// Timing: a monotonic microsecond clock and a process-wide stopwatch.
//
// usec_clock reads the monotonic performance counter; it is safe from any
// thread and keeps no state. The stopwatch (timer_*) is one process-wide set of
// counters with no lock: it is meant for a single thread timing a piece of work.
#pragma once

#include <cstdint>

// Microseconds of the monotonic high-resolution counter. Never decreases.
uint64_t usec_clock();

// The counter and its frequency (ticks per second) the clock is built on.
uint64_t perf_counter();
uint64_t perf_frequency();

// Process-wide stopwatch.
void timer_start();
void timer_stop();
// Prints "<label>: " (when label is not null) and "%0.2f secs\n" on standard output.
void timer_print(const char* label);
// Seconds between the last start and stop.
void timer_seconds(double* seconds);
