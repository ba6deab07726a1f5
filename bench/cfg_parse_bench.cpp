// Parse time of a maximal configuration (512 disks, 256 stripe groups with
// their nodes) against one eight times smaller, measured in the same run; the
// ratio of the two shows whether the parse stays linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "cfglib/config.h"
#include "cfglib/parse.h"

namespace {

// Each stripe group takes disks/groups consecutive disks as nodes, and integer division drops any
// remainder; with 64 and 32, Group5 holds CvfsDisk10 and CvfsDisk11.
std::string make_config(int disks, int groups) {
  std::string t =
      "GlobalSuperUser Yes\nWindowsSecurity No\nFsBlockSize 4K\nJournalSize 16M\n"
      "InodeExpandMin 32K\nInodeExpandInc 128K\nInodeExpandMax 8M\n"
      "[DiskType DataDrive]\nSectors 1953458176\nSectorSize 512\n";
  for (int d = 0; d < disks; ++d) {
    t += "[Disk CvfsDisk" + std::to_string(d) + "]\nStatus Up\nType DataDrive\n";
    // The escapes put DeviceName "\\.\PhysicalDriveN" into the text.
    t += "DeviceName \"\\\\.\\PhysicalDrive" + std::to_string(d) + "\"\n";
  }
  int per_group = disks / groups;
  for (int g = 0; g < groups; ++g) {
    t += "[StripeGroup Group" + std::to_string(g) + "]\nStatus Up\nMetadata No\nJournal No\n";
    t += "StripeBreadth 256K\nRead Enabled\nWrite Enabled\nMultiPathMethod Rotate\n";
    for (int n = 0; n < per_group; ++n)
      t += "Node CvfsDisk" + std::to_string(g * per_group + n) + " " + std::to_string(n) + "\n";
  }
  return t;
}

void parse_once(benchmark::State& state, const std::string& text) {
  // Every iteration times a fresh context through parse, inode-expand fixing, defaults and free,
  // so allocation and teardown count too.
  for (auto _ : state) {
    config_context* ctx = nullptr;
    config_context_new(&ctx, 3);
    config_parse_buffer(ctx, text.data(), text.size());
    config_fix_inode_expand(-1, ctx);
    config_apply_defaults(ctx);
    // An erroneous configuration marks the benchmark failed, but the loop still frees the context.
    if (ctx->error_count != 0) state.SkipWithError("configuration has errors");
    benchmark::DoNotOptimize(ctx->disks.size());
    config_context_free(ctx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseSmall(benchmark::State& state) {
  // Static, so the text is built once and outside the timed loop.
  static const std::string text = make_config(64, 32);
  parse_once(state, text);
}
void BM_ParseMaximal(benchmark::State& state) {
  static const std::string text = make_config(512, 256);
  parse_once(state, text);
}
BENCHMARK(BM_ParseSmall);
BENCHMARK(BM_ParseMaximal);

// Keeps each benchmark's time per iteration for the ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Only iteration runs are kept, not aggregates such as mean or median; a later run of the same
    // function overwrites an earlier one.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto small = reporter.times.find("BM_ParseSmall");
  auto large = reporter.times.find("BM_ParseMaximal");
  // The ratio is printed only when both benchmarks ran (a filter can leave one out) and the small
  // time is positive; 512 disks over 64 makes linear about 8.
  if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0)
    printf("maximal/small parse time ratio: %.2f (input 8x larger; linear is about 8)\n",
           large->second / small->second);
  benchmark::Shutdown();
  return 0;
}
