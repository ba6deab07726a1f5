// Parse time of a maximal configuration (512 disks, 256 stripe groups with
// their nodes) against one eight times smaller, measured in the same run; a
// ratio near 8 shows that the parse stays linear in its input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/harness/bench_table.h"
#include "cfglib/config.h"
#include "cfglib/parse.h"

namespace {

std::string make_config(int disks, int groups) {
  std::string t =
      "GlobalSuperUser Yes\nWindowsSecurity No\nFsBlockSize 4K\nJournalSize 16M\n"
      "InodeExpandMin 32K\nInodeExpandInc 128K\nInodeExpandMax 8M\n"
      "[DiskType DataDrive]\nSectors 1953458176\nSectorSize 512\n";
  for (int d = 0; d < disks; ++d) {
    t += "[Disk CvfsDisk" + std::to_string(d) + "]\nStatus Up\nType DataDrive\n";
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

// Seconds per parse (with defaults applied), over count parses.
double parse_seconds(const std::string& text, int count) {
  const double t0 = xrbench::now_seconds();
  for (int i = 0; i < count; ++i) {
    config_context* ctx = nullptr;
    config_context_new(&ctx, 3);
    config_parse_buffer(ctx, text.data(), text.size());
    config_fix_inode_expand(-1, ctx);
    config_apply_defaults(ctx);
    if (ctx->error_count != 0) {
      std::fprintf(stderr, "the configuration has errors\n");
      std::exit(1);
    }
    config_context_free(ctx);
  }
  return (xrbench::now_seconds() - t0) / count;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  const std::string large = make_config(512, 256);
  const std::string small = make_config(64, 32);
  const int count = args.smoke ? 1 : 200;
  xrbench::Row row{"configuration parse, maximal vs one eighth (linear)", "ms",
                   xrbench::Goal::AtMost, 8.8, {}, {}};
  xrbench::interleave(
      &row, args.reps, [&] { return parse_seconds(large, count) * 1e3; },
      [&] { return parse_seconds(small, count * 8) * 1e3; });
  xrbench::print_row(row);
  return 0;
}
