// Statistics accumulators: count, sum, minimum and maximum of a primary and
// an optional secondary sample, reported to the log and reset.
//
// Arrays come from the allocation hook (stats_alloc) and are freed by their
// owner with the free hook. Accumulators have no lock: callers serialise
// updates and reports.
#pragma once

#include <cstdint>

struct stats_val_t {
  uint64_t count;
  uint64_t sum;
  uint64_t min;
  uint64_t max;
};
struct stats_acc_t {
  stats_val_t secondary;
  stats_val_t primary;
};
static_assert(sizeof(stats_acc_t) == 64);

// A secondary value of all ones means "none".
constexpr uint64_t STATS_NO_VALUE = ~uint64_t{0};

void stats_init_array(stats_acc_t* array, int n);
// n empty accumulators; *out set only on success. 0, or -1 when the
// allocation fails or n is not positive.
int stats_alloc(stats_acc_t** out, int n);
void stats_update(stats_acc_t* acc, uint64_t primary, uint64_t secondary);
// One line per accumulator with primary samples to the message callback at
// level 1 (nothing when none is set); then every accumulator is reset.
void stats_report(const char* prefix, int n, const char** names, stats_acc_t* array);
