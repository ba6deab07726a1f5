// B-tree lookup and insert time in a pb tree of N keys against one of 8N
// keys (2048-byte blocks, 16-byte records), measured in the same run. Each
// operation walks one path from the root, so the ratio follows the depth of
// the tree (logarithmic in the key count) and stays far below 8.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "metadata/binodecnv_bytes.h"
#include "metadata/xrbt.h"
#include "tests/metadata/xrbt_test_host.h"

using xrbt_test::MemHost;

namespace {

constexpr int kN = 20000;

// Keys are spread so that later inserts land between existing ones.
uint64_t key_of(uint64_t i) { return i * 0x9E3779B97F4A7C15ull >> 8; }

std::unique_ptr<MemHost> make_tree(int n) {
  auto h = std::make_unique<MemHost>(XRBT_KIND_PB, 2048, 16);
  uint8_t rec[16] = {};
  int err = 0;
  for (int i = 0; i < n; ++i) {
    md::put_be64(rec, 0, static_cast<uint64_t>(i));
    xrbtree_insert(&h->tree, h->fh(), key_of(static_cast<uint64_t>(i)), nullptr, 0, rec, 0, &err);
  }
  return h;
}

void lookups(benchmark::State& state, int n) {
  auto h = make_tree(n);
  MemHost::current = h.get();
  std::mt19937_64 rng(1);
  uint8_t rec[16];
  int err = 0;
  for (auto _ : state) {
    uint64_t k = key_of(rng() % static_cast<uint64_t>(n));
    if (xrbt_lookup(&h->tree, h->fh(), &k, nullptr, 0, rec, 0, nullptr, &err) != 0)
      state.SkipWithError("key not found");
  }
}

void inserts(benchmark::State& state, int n) {
  auto h = make_tree(n);
  MemHost::current = h.get();
  uint8_t rec[16] = {};
  int err = 0;
  uint64_t i = static_cast<uint64_t>(n);
  for (auto _ : state) {
    if (xrbtree_insert(&h->tree, h->fh(), key_of(i++), nullptr, 0, rec, 0, &err) != 0)
      state.SkipWithError("insert failed");
  }
}

void BM_LookupN(benchmark::State& s) { lookups(s, kN); }
void BM_Lookup8N(benchmark::State& s) { lookups(s, 8 * kN); }
void BM_InsertN(benchmark::State& s) { inserts(s, kN); }
void BM_Insert8N(benchmark::State& s) { inserts(s, 8 * kN); }
BENCHMARK(BM_LookupN);
BENCHMARK(BM_Lookup8N);
BENCHMARK(BM_InsertN)->Iterations(4000);
BENCHMARK(BM_Insert8N)->Iterations(4000);

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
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
  auto ratio = [&](const char* small, const char* large, const char* what) {
    auto a = reporter.times.find(small);
    auto b = reporter.times.find(large);
    if (a != reporter.times.end() && b != reporter.times.end() && a->second > 0)
      printf("%s time ratio 8N/N: %.2f (keys 8x more; logarithmic stays near 1, linear is 8)\n",
             what, b->second / a->second);
  };
  ratio("BM_LookupN", "BM_Lookup8N", "lookup");
  ratio("BM_InsertN", "BM_Insert8N", "insert");
  return 0;
}
