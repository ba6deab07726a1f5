// Rows of the benchmark table: every figure is the ratio of two things
// measured in the same run, repeated and interleaved (ours, anchor, anchor,
// ours, ...), reported as the median of the per-round ratios with their
// spread (lowest and highest).
//
// Each benchmark program prints its rows twice: a line for a person, and a
// line starting "@row" with tab-separated fields that scripts/bench.sh
// gathers into one table. A row that cannot be measured here prints "@skip"
// with the reason. Not thread-safe: one program, one thread printing rows.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xrbench {

// Command line of every benchmark program: --smoke (tiny sizes, one round,
// for CI: a run that proves the program works, never a timing), --reps N
// (rounds, 5 by default; a whole number from 1 to 9999) where the program
// takes rounds, and --help (the usage on standard output, exit code 0).
// Anything else (an unknown option, a count that is not a number in range,
// an option without its value) gets the reason and the usage on standard
// error and exit code 2. parse_args also has the program's standard output
// checked at its exit: rows that could not be written end it with exit
// code 1 (winsim/checked_output.h).
struct Args {
  bool smoke = false;
  int reps = 5;
};
Args parse_args(int argc, char** argv, bool takes_reps = true);

// A whole decimal number from lo to hi (digits only, no sign or blanks):
// true with *out; false for any other text. For the options of programs
// with a command line of their own.
bool parse_count(const char* text, long lo, long hi, long* out);

// Whether the ratio ours/anchor must stay at or below the goal (times) or
// reach at least it (rates, bandwidths).
enum class Goal { AtMost, AtLeast };

struct Row {
  std::string measure;     // what is measured, as the table shows it
  std::string unit;        // unit of ours and anchor ("us", "k ops/s", "GB/s", ...)
  Goal kind = Goal::AtMost;
  double goal = 1.0;       // bound on ours/anchor
  std::vector<double> ours, anchor;  // one value each per round
};

// Runs reps rounds of both measurements, alternating which goes first, and
// appends their values to the row.
void interleave(Row* row, int reps, const std::function<double()>& ours,
                const std::function<double()>& anchor);

// Prints the row (see the file comment), with what the run did that bounds
// its figure (commits per write, reads in flight, ...) beside the ratio when
// given. Returns whether the goal holds.
bool print_row(const Row& row, const std::string& conditions = "");
// A row that could not be measured on this machine, and why.
void print_skip(const std::string& measure, const std::string& goal, const std::string& why);

// Seconds on the monotonic clock.
double now_seconds();

// Median of the values (0 for none).
double median(std::vector<double> v);

// A scratch folder under TMPDIR (or /tmp) that the destructor removes, and
// a guard process removes when the program ends without it (a signal, an
// exit, a crash).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  // Forks the guard, which makes path_: 0, or the errno of the failure.
  int start_guard(const sigset_t& mask);

  std::string path_;
  int guard_fd_ = -1;
  pid_t guard_pid_ = -1;
};

}  // namespace xrbench
