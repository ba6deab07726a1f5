// What the restore journal's flusher pays for each sync of its open file:
// one restore-journal item appended through the file's stream and the
// flusher's own sync (rj_sync_locked), against the same append and a sync
// of a plain file alone, in the scratch folder. Microseconds a sync; the
// ratio is what the restore journal adds to the sync.
#include "bench/journal/rj_sync_bench.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"

namespace {

const std::vector<uint8_t>& item() {
  static const std::vector<uint8_t> bytes(24 + 16 + 1024 + 32, 0x5A);
  return bytes;
}

// Microseconds of one sync of n by the flusher, each after one item.
double flusher_us(int n) {
  const double t0 = xrbench::now_seconds();
  for (int i = 0; i < n; ++i) {
    mutex_lock(&restore_flusher_lock);
    const bool ok = RJ_gzwrite(gzRJfilep, item().data(), uint32_t(item().size())) == 0 && rj_sync_locked() == 0;
    mutex_unlock(&restore_flusher_lock);
    if (!ok) {
      std::fprintf(stderr, "the flusher's sync failed\n");
      std::exit(1);
    }
  }
  return (xrbench::now_seconds() - t0) * 1e6 / n;
}

// The same on a plain file: write and fsync.
double plain_us(int fd, int n) {
  const double t0 = xrbench::now_seconds();
  for (int i = 0; i < n; ++i)
    if (write(fd, item().data(), item().size()) != ssize_t(item().size()) || fsync(fd) != 0) {
      std::fprintf(stderr, "append and sync failed\n");
      std::exit(1);
    }
  return (xrbench::now_seconds() - t0) * 1e6 / n;
}

}  // namespace

void rj_sync_rows(const xrbench::Args& args, const std::string& dir, bool tmpfs) {
  const char* const measure = "restore-journal sync (the flusher's) vs the sync alone";
  if (tmpfs) {
    xrbench::print_skip(measure, "<= 1.30x", "the scratch folder is on tmpfs, where a sync costs nothing");
    return;
  }
  set_fs_name("bench");
  snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s", dir.c_str());
  RestoreJournal = 1;
  if (!icSB) sb_init();
  // The open numbered file as a start leaves it for the flusher.
  if (rj_side_open() != 0) {
    std::fprintf(stderr, "the side file could not be made\n");
    std::exit(1);
  }
  uint32_t seq = 0;
  if (rj_open_next_numbered(0, 0, &seq) != 0) {
    std::fprintf(stderr, "the numbered file could not be made\n");
    std::exit(1);
  }
  const std::string path = dir + "/plain";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "open %s failed\n", path.c_str());
    std::exit(1);
  }
  const int n = args.smoke ? 4 : 200;
  flusher_us(n / 4 + 1);  // warm
  plain_us(fd, n / 4 + 1);
  xrbench::Row row{measure, "us", xrbench::Goal::AtMost, 1.3, {}, {}};
  xrbench::interleave(&row, args.reps, [&] { return flusher_us(n); }, [&] { return plain_us(fd, n); });
  close(fd);
  rj_reset_for_test();
  RestoreJournal = 0;
  xrbench::print_row(row, "one item a sync");
}
