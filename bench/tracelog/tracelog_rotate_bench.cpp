// Trace-log rotation stall.
//
// A loader thread writes long lines so the log rotates many times; a probe
// thread writes short lines and records how long each of its calls takes.
// The probe's 99.9th-percentile and worst waits are what every logging thread
// suffers while another thread rotates; the loader's worst call is the
// rotating thread's own cost (it moves the predecessors). Both are measured
// for the count of 10000 the administration library uses and for a count of
// 4, and printed with their ratios. Its command line is the benchmarks'
// (bench/harness): --smoke and --help; it takes no rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness/bench_table.h"
#include "common/base/tracelog.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct result {
  double probe_p999_us;
  double probe_max_us;
  double loader_max_us;
  int rotations;
};

double us(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

result run(const std::string& dir, int count, int rounds) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = dir + "/hyadmin.log";
  constexpr int kLimit = 256 * 1024;
  log_file_open(path.c_str(), kLimit, count);

  std::string big(900, 'x');
  std::atomic<bool> done{false};
  std::vector<double> probe;
  probe.reserve(1 << 20);
  std::thread prober([&] {
    while (!done.load(std::memory_order_relaxed)) {
      // A steady trickle of short lines, as a logging thread would write.
      auto until = clock_type::now() + std::chrono::microseconds(20);
      while (clock_type::now() < until) {
      }
      uint64_t before = log_file_rotations_by_thread();
      auto t0 = clock_type::now();
      log_to_file(1, "probe\n");
      double took = us(clock_type::now() - t0);
      // Only waits count here; a call that rotated itself is the rotating
      // thread's cost, measured on the loader.
      if (log_file_rotations_by_thread() == before) probe.push_back(took);
    }
  });
  double loader_max = 0;
  long lines = static_cast<long>(kLimit) / 920 * rounds;
  for (long i = 0; i < lines; ++i) {
    uint64_t before = log_file_rotations_by_thread();
    auto t0 = clock_type::now();
    log_to_file(1, "%s\n", big.c_str());
    double took = us(clock_type::now() - t0);
    if (log_file_rotations_by_thread() != before) loader_max = std::max(loader_max, took);
  }
  done = true;
  prober.join();
  log_file_close();

  int rotations = 0;
  for (int k = 1; k <= count; ++k)
    if (std::filesystem::exists(path + "_" + std::to_string(k) + ".txt")) ++rotations;
  std::sort(probe.begin(), probe.end());
  result r{};
  r.probe_p999_us = probe.empty() ? 0 : probe[probe.size() * 999 / 1000];
  r.probe_max_us = probe.empty() ? 0 : probe.back();
  r.loader_max_us = loader_max;
  r.rotations = rotations;
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // --smoke: two rotations each, to show the program works (CI), not a timing.
  const bool smoke = xrbench::parse_args(argc, argv, false).smoke;
  const int rotations = smoke ? 2 : 25;
  result small, large;
  {
    xrbench::ScratchDir base("tracelog");
    setenv("XRFS_HOST_DIR", (base.path() + "/host").c_str(), 1);
    small = run(base.path() + "/small", 4, rotations);
    large = run(base.path() + "/large", 10000, rotations);
  }

  printf("trace-log rotation, count 10000 (%d files kept) vs count 4 (%d files kept):\n",
         large.rotations, small.rotations);
  printf("  other writers, 99.9th percentile wait: %.1f us vs %.1f us, ratio %.2f\n",
         large.probe_p999_us, small.probe_p999_us,
         small.probe_p999_us > 0 ? large.probe_p999_us / small.probe_p999_us : 0.0);
  printf("  other writers, worst wait:             %.1f us vs %.1f us, ratio %.2f\n",
         large.probe_max_us, small.probe_max_us,
         small.probe_max_us > 0 ? large.probe_max_us / small.probe_max_us : 0.0);
  printf("  rotating thread, worst call:           %.1f us vs %.1f us, ratio %.2f\n",
         large.loader_max_us, small.loader_max_us,
         small.loader_max_us > 0 ? large.loader_max_us / small.loader_max_us : 0.0);
  return 0;
}
