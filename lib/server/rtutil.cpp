// Small helpers of the server run time: sleeps, deadlines, bit counts, size
// texts, FSM state names and {key, value} tables; see srvruntime.h.
#include <sys/time.h>

#include <cstdio>

#include "server/srvruntime.h"
#include "server/srvruntime_private.h"

namespace {

// Null except in tests, where srvruntime_clock_for_tests installs a clock that time_of_day calls
// instead of gettimeofday.
void (*g_clock_hook)(uint64_t*, uint32_t*) = nullptr;

// Fills whole seconds and the milliseconds within that second; tv_usec below 10^6 keeps millis in
// 0..999.
void time_of_day(uint64_t* seconds, uint32_t* millis) {
  if (g_clock_hook) {
    g_clock_hook(seconds, millis);
    return;
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  *seconds = static_cast<uint64_t>(tv.tv_sec);
  *millis = static_cast<uint32_t>(tv.tv_usec / 1000);
}

const char* const kStates[] = {"STOPPED", "LAUNCHED", "REGISTERED", "DYING", "BLOCKED", "RELAUNCH"};

const char* const kSubstates[] = {
    " (no substate)",
    " (no automatic relaunch)",
    " (explicit 'stop' command)",
    " (generated too many core files)",
    " (manual intervention required)",
    " (another service or utility is running)",
    " (configuration file problem)",
    " (required disk(s) missing)",
    " (waiting for MDC to become HA primary)",
    " (misconfigured HA timer-interval override)",
};

}  // namespace

int sleep_usecs(int usecs) {
  // Truncates to whole milliseconds, then raises anything below 1 (sub-millisecond and negative
  // inputs) to 1: 2500 gives 2 ms, 500 gives 1 ms.
  int ms = usecs / 1000;
  if (ms < 1) ms = 1;
  srvruntime_sleep_ms(static_cast<uint32_t>(ms));
  return 0;
}

void abstime_after(abstime_t* deadline, uint32_t amount, int multiplier) {
  uint64_t seconds;
  uint32_t millis;
  time_of_day(&seconds, &millis);
  deadline->tv_sec = seconds;
  // millis is at most 999, so the product (at most 999000000) fits in 32 bits.
  deadline->tv_nsec = millis * 1000000u;
  if (multiplier > 6) {
    deadline->tv_sec += 1;
    return;
  }
  uint64_t add = amount;
  if (multiplier > 1) add *= static_cast<uint64_t>(multiplier);
  // Amounts of a second or more carry more than once.
  const uint64_t ns = deadline->tv_nsec + add;
  // Example: millis 999, amount 500000000 and multiplier 3 give add 1500000000 and ns 2499000000,
  // so 2 seconds carry and tv_nsec becomes 499000000.
  deadline->tv_sec += ns / 1000000000u;
  deadline->tv_nsec = static_cast<uint32_t>(ns % 1000000000u);
}

timespec abstime_to_timespec(const abstime_t& deadline) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline.tv_sec);
  // The modulo keeps tv_nsec in range even for a deadline not built by abstime_after.
  ts.tv_nsec = static_cast<long>(deadline.tv_nsec % 1000000000u);
  return ts;
}

int log2_u64(uint64_t value) {
  if (value == 0) return 0;
  // Counts trailing zeros, which matches the base-2 logarithm only for powers of two: 8 gives 3,
  // 12 gives 2.
  return __builtin_ctzll(value);
}

void size_to_text(int64_t bytes, char* out) {
  struct unit {
    int64_t size;
    const char* name;
  };
  static const unit kUnits[] = {
      {int64_t{1} << 60, "EB"}, {int64_t{1} << 50, "PB"}, {int64_t{1} << 40, "TB"},
      {int64_t{1} << 30, "GB"}, {int64_t{1} << 20, "MB"}, {int64_t{1024}, "KB"},
  };
  int64_t size = 1;
  const char* name = "B";
  // Units are scanned largest first and the first one strictly exceeded wins, so 1024 stays
  // "1024.00 B" while 1536 becomes "1.50 KB".
  for (const unit& u : kUnits)
    if (bytes > u.size) {
      size = u.size;
      name = u.name;
      break;
    }
  float quotient = static_cast<float>(static_cast<double>(bytes) / static_cast<double>(size));
  snprintf(out, SIZE_TEXT_SIZE, "%2.2f %s", static_cast<double>(quotient), name);
}

const char* fsm_state_name(uint16_t state) {
  return state < sizeof kStates / sizeof kStates[0] ? kStates[state] : "(unknown state)";
}

const char* fsm_substate_name(uint16_t substate) {
  return substate < sizeof kSubstates / sizeof kSubstates[0] ? kSubstates[substate]
                                                             : " (unknown substate)";
}

int32_t keyval_lookup(const keyval_t* table, int key) {
  const keyval_t* row = table;
  while (row->key != -1 && row->key != key) ++row;
  return row->value;
}

#ifdef XRFS_TESTING
void srvruntime_clock_for_tests(void (*now)(uint64_t* seconds, uint32_t* millis)) {
  g_clock_hook = now;
}
#endif
