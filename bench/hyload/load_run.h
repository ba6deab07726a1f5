// The administration library under load: worker threads that drive its
// connection slots against the stand-in peer, and what they measured.
//
// Each worker holds a name-server and an FSM connection, as the console does,
// makes calls on them, changes to another FSM now and then and opens a
// connection again after a request on it failed, until the run is told to
// stop; then it closes what it holds. With more workers than slots, a
// connect meets a full table (-23) whenever 20 pairs are open. Every call is
// timed twice: its whole duration and the part of it spent waiting for a
// library lock that another thread held (the test builds' mutex_lock counts
// it), so a call's own wait on the peer can be held against its time-out.
// Each call's result is checked against the phases of the fault schedule
// that were in force while it ran.
//
// Threads: the workers write only their own WorkerStats; the driver moves
// the shared epoch. Nothing here allocates while the workers run, so the
// heap in use before and after is the library's alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "hyload/faults.h"
#include "libhyadmin/hyadmin.h"

namespace hyload {

// A code and how often it came back.
struct CodeCount {
  int code = 0;
  uint64_t count = 0;
};

struct OpStats {
  static constexpr int kMaxCodes = 24;
  uint64_t calls = 0;
  CodeCount codes[kMaxCodes];
  int code_kinds = 0;
  uint64_t other_codes = 0;  // beyond kMaxCodes distinct codes
  double longest_own_s = 0;  // longest wait on the peer (lock waits taken off)
  double longest_total_s = 0;
  double longest_bound_s = 0;  // the time-out of the call that waited longest
  double worst_excess_s = -1e9;  // own wait less its time-out, at worst

  void add_code(int code);
};

// One finding, kept as text.
struct Finding {
  char text[240];
};

struct WorkerStats {
  static constexpr int kMaxFaults = 64;
  static constexpr int kMaxFindings = 8;
  OpStats ops[kOpCount];
  uint64_t fault_hits[kMaxFaults] = {};
  uint64_t findings = 0;
  Finding finding[kMaxFindings];
};

struct RunSettings {
  int threads = 32;
  int fsm_count = 24;
  int timeout_s = 2;  // TIMEDWAIT_VALUE
};

// What the workers share: the settings, the FSM entries to connect to, the
// schedule and its epoch (2p while phase p is in force, 2p+1 while the peer
// switches from phase p to p+1), and the stop flag.
struct Shared {
  RunSettings settings;
  std::vector<FsmEntry> fsms;
  std::vector<Phase> phases;
  std::atomic<uint32_t> epoch{0};
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  // What each worker is doing now (op, or -1) and since when, for a run
  // that does not end.
  struct Current {
    std::atomic<int> op{-1};
    std::atomic<uint64_t> since_us{0};
  };
  std::vector<Current> current;
};

// Runs one worker until shared.stop; closes every connection it opened.
void run_worker(int id, Shared& shared, WorkerStats& stats);

// The time-out of a call of op, in seconds, with timeout_s for one exchange.
double op_timeout_s(Op op, int timeout_s, int locate_ordinal);

// Monotonic microseconds.
uint64_t now_us();

}  // namespace hyload
