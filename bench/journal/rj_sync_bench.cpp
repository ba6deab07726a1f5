// What the restore journal's side file costs each sync of its open file:
// one restore-journal item appended and the file forced to disk, with the
// record of its synced length written and forced to disk after it (the
// flusher's sync), against the same append and sync alone, in the scratch
// folder. Microseconds a sync; the ratio is the side file's share.
#include "bench/journal/rj_sync_bench.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "server/cfgtables.h"

namespace {

// Microseconds of one sync of n, each after one appended item, with the
// side file's record or without.
double sync_us(int fd, int n, bool side) {
  static const std::vector<uint8_t> item(24 + 16 + 1024 + 32, 0x5A);
  const double t0 = xrbench::now_seconds();
  for (int i = 0; i < n; ++i) {
    if (write(fd, item.data(), item.size()) != ssize_t(item.size()) || fsync(fd) != 0) {
      std::fprintf(stderr, "append and sync failed\n");
      std::exit(1);
    }
    if (side && rj_side_set(RJ_SIDE_NUMBERED, 1, uint64_t(lseek(fd, 0, SEEK_CUR)), uint64_t(i + 1)) != 0) {
      std::fprintf(stderr, "the side file's record failed\n");
      std::exit(1);
    }
  }
  return (xrbench::now_seconds() - t0) * 1e6 / n;
}

}  // namespace

void rj_sync_rows(const xrbench::Args& args, const std::string& dir, bool tmpfs) {
  const char* const measure = "restore-journal sync with its side-file record vs the sync alone";
  if (tmpfs) {
    xrbench::print_skip(measure, "<= 2.50x", "the scratch folder is on tmpfs, where a sync costs nothing");
    return;
  }
  set_fs_name("bench");
  snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s", dir.c_str());
  RestoreJournal = 1;
  if (rj_side_open(0, 0) != 0) {
    std::fprintf(stderr, "the side file could not be made\n");
    std::exit(1);
  }
  const std::string path = dir + "/restore_journal-bench.000001";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "open %s failed\n", path.c_str());
    std::exit(1);
  }
  const int n = args.smoke ? 4 : 200;
  sync_us(fd, n / 4 + 1, true);  // warm
  xrbench::Row row{measure, "us", xrbench::Goal::AtMost, 2.5, {}, {}};
  xrbench::interleave(
      &row, args.reps, [&] { return sync_us(fd, n, true); }, [&] { return sync_us(fd, n, false); });
  close(fd);
  rj_side_close();
  RestoreJournal = 0;
  xrbench::print_row(row, "one item a sync");
}
