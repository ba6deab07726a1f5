// How far the model checkers of the B-tree and the free-inode list and the
// damage trials go, and where they report what they checked.
//
// XRFS_MODEL_SEEDS runs that many seeds of each shape (2, or 1 in sanitizer
// builds); XRFS_MODEL_LENGTH makes every run that many times longer, or makes
// that many times more trials (default 1). The checkers are single-threaded:
// sanitizer builds, there to catch reads outside a block or leaks, run them
// shorter (half under AddressSanitizer, a quarter under ThreadSanitizer,
// which runs the whole suite in one process). report() prints a line and
// appends it to the file named by XRFS_CRASH_SUMMARY, where a test run
// gathers the counts of every sweep and checker.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "support/sweep_run.h"

namespace model_run {

using sweep_run::env_count;
using sweep_run::report;
using sweep_run::sanitized;

inline int seeds() { return env_count("XRFS_MODEL_SEEDS", sanitized() ? 1 : 2); }

// The shape events a deep shape must reach are judged only in a run that
// holds the default release run: its runs at their length (the events are
// rare, and a longer run of a seed takes another course) and its seeds (two
// of each shape, or more: each seed runs as in the default run). Those seeds
// reach them all; any other run (one seed, longer runs, a sanitizer build)
// reports the events it reached and says that they are not judged. Empty
// when judged, else that note.
inline std::string shapes_unjudged() {
  if (sanitized()) return " (not judged: sanitizer builds run shorter)";
  if (seeds() < 2 || env_count("XRFS_MODEL_LENGTH", 1) != 1)
    return " (not judged: the targets hold for the default run's seeds at its length)";
  return "";
}

// n steps scaled for the build and the run's length.
inline int steps(int n) {
  n *= env_count("XRFS_MODEL_LENGTH", 1);
#if defined(__SANITIZE_THREAD__)
  n = (n + 3) / 4;
#elif defined(__SANITIZE_ADDRESS__)
  n = (n + 1) / 2;
#endif
  return n;
}

// A seeded generator with the draws the checkers use.
struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  uint64_t next() { return g(); }
  // Uniform in [lo, hi].
  uint64_t in(uint64_t lo, uint64_t hi) { return lo + g() % (hi - lo + 1); }
  bool chance(int percent) { return static_cast<int>(g() % 100) < percent; }
};

// Operations planned ahead (a whole subtree removed, records grown again),
// run one a step so that each is checked as a random one is.
class Plan {
 public:
  template <typename F>
  void add(F&& f) {
    ops_.emplace_back(std::forward<F>(f));
  }
  bool empty() const { return ops_.empty(); }
  void clear() { ops_.clear(); }
  void run_next() {
    auto op = std::move(ops_.front());
    ops_.pop_front();
    op();
  }

 private:
  std::deque<std::function<void()>> ops_;
};

}  // namespace model_run
