// CRC-32C of a 1 MiB buffer by the library's table method (slicing by 8)
// against a single-stream loop of the processor's CRC-32C instruction, same
// buffer, same register; throughput in GB/s.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/crc/crc32c_sse42.h"
#include "bench/harness/bench_table.h"
#include "disks/crc.h"

namespace {

const char* const kMeasure = "CRC-32C of 1 MiB, table method vs the SSE 4.2 instruction";

// Gigabytes per second over passes of the buffer; the register is kept so
// the work cannot be dropped, and both methods must agree.
template <class F>
double throughput(const std::vector<uint8_t>& buf, int passes, F crc, uint32_t* out) {
  uint32_t r = 0xFFFFFFFFu;
  const double t0 = xrbench::now_seconds();
  for (int i = 0; i < passes; ++i) r = crc(r, buf.data(), buf.size());
  const double s = xrbench::now_seconds() - t0;
  *out = r;
  return double(buf.size()) * passes / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  if (!crc32c_sse42_available()) {
    xrbench::print_skip(kMeasure, ">= 0.25x", "this processor has no SSE 4.2");
    return 0;
  }
  std::vector<uint8_t> buf(1 << 20);
  std::mt19937 rng(7);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  const int passes = args.smoke ? 1 : 400;
  uint32_t a = 0, b = 0;
  xrbench::Row row{kMeasure, "GB/s", xrbench::Goal::AtLeast, 0.25, {}, {}};
  xrbench::interleave(
      &row, args.reps,
      [&] { return throughput(buf, passes, crc32c_update, &a); },
      [&] {
        return throughput(buf, passes,
                          [](uint32_t c, const void* p, size_t n) { return crc32c_sse42(c, p, n); },
                          &b);
      });
  if (a != b) {
    std::fprintf(stderr, "the two methods disagree: 0x%08x vs 0x%08x\n", a, b);
    return 1;
  }
  xrbench::print_row(row);
  return 0;
}
