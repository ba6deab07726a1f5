// Fuzz target of the run-time loader: for any text that the configuration
// library parses and validates cleanly in the server's, the labeler's or the
// check pass's load mode, the loader applies it in that mode, and every
// run-time variable and table entry holds the value the validated text gives
// it (sizes in bytes as whole blocks), never a cut or wrapped one. (A text
// that does not validate is refused by the loader's own parse, which is the
// same; the tests show that.) Nothing ends the process but a difference.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"

namespace {

void quiet_syslog(int, const char*, ...) {}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

// The value of a size in blocks: bytes (a suffix) divided by the block size.
int64_t blocks(const config_int& slot, uint64_t bs) {
  if (slot.source && slot.source->unit == CONFIG_UNIT_BYTES)
    return static_cast<int64_t>(u64(slot.value) / bs);
  return slot.value;
}

int g_mode = 0;

// Stops on the first run-time value that differs from the text's.
void same(const char* what, int64_t loaded, int64_t expected) {
  if (loaded == expected) return;
  fprintf(stderr, "mode %d: %s loads as %" PRId64 ", the text gives %" PRId64 "\n", g_mode, what,
          loaded, expected);
  abort();
}

void same_u(const char* what, uint64_t loaded, uint64_t expected) {
  if (loaded == expected) return;
  fprintf(stderr, "mode %d: %s loads as %" PRIu64 ", the text gives %" PRIu64 "\n", g_mode, what,
          loaded, expected);
  abort();
}

void compare_globals(const config_context& c) {
  const uint64_t bs = u64(c.FsBlockSize.value);
  same("FsBlockSize", FsBlockSize, c.FsBlockSize.value);
  const struct {
    const char* name;
    const config_int* slot;
    const int32_t* loaded;
  } plain[] = {
      {"AllocationStrategy", &c.AllocationStrategy, &AllocationStrategy},
      {"HaFsType", &c.HaFsType, &HaFsType},
      {"BrlResyncTimeout", &c.BrlResyncTimeout, &BrlResyncTimeout},
      {"BufferCacheSize", &c.BufferCacheSize, &BufferCacheSize},
      {"DataMigrationThreadPoolSize", &c.DataMigrationThreadPoolSize, &DataMigrationThreadPoolSize},
      {"ExtentCountThreshold", &c.ExtentCountThreshold, &ExtentCountThreshold},
      {"FsCapacityThreshold", &c.FsCapacityThreshold, &FsCapacityThreshold},
      {"InodeCacheSize", &c.InodeCacheSize, &InodeCacheSize},
      {"MaxConnections", &c.MaxConnections, &MaxConnections},
      {"MaxLogSize", &c.MaxLogSize, &MaxLogSize},
      {"MaxLogs", &c.MaxLogs, &MaxLogs},
      {"OpHangLimitSecs", &c.OpHangLimitSecs, &OpHangLimitSecs},
      {"RestoreJournalMaxHours", &c.RestoreJournalMaxHours, &RestoreJournalMaxHours},
      {"RestoreJournalMaxMB", &c.RestoreJournalMaxMB, &RestoreJournalMaxMB},
      {"ThreadPoolSize", &c.ThreadPoolSize, &ThreadPoolSize},
      {"UnixDirectoryCreationModeOnWindows", &c.UnixDirectoryCreationModeOnWindows,
       &UnixDirectoryCreationModeOnWindows},
      {"UnixFileCreationModeOnWindows", &c.UnixFileCreationModeOnWindows,
       &UnixFileCreationModeOnWindows},
      {"UnixNobodyUidOnWindows", &c.UnixNobodyUidOnWindows, &UnixNobodyUidOnWindows},
      {"UnixNobodyGidOnWindows", &c.UnixNobodyGidOnWindows, &UnixNobodyGidOnWindows},
  };
  for (const auto& p : plain)
    if (p.slot->is_set()) same(p.name, *p.loaded, p.slot->value);

  if (c.PerfectFitSize.is_set())
    same("PerfectFitSize", PerfectFitSize, blocks(c.PerfectFitSize, bs));
  if (c.StripeAlignSize.is_set() && c.StripeAlignSize.source->explicit_)
    same("StripeAlignSize", StripeAlignSize, blocks(c.StripeAlignSize, bs));
  if (c.InodeStripeWidth.is_set())
    same("InodeStripeWidth", InodeStripeWidth, blocks(c.InodeStripeWidth, bs));
  if (c.JournalSize.is_set()) same("JournalSize", JournalSize, blocks(c.JournalSize, bs));
  if (c.TrimOnClose.is_set()) same_u("TrimOnClose", TrimOnClose, u64(c.TrimOnClose.value));

  // The expansion values, or their defaults when Min or Max is 0.
  uint64_t emin = c.InodeExpandMin.is_set() ? u64(blocks(c.InodeExpandMin, bs)) : 8;
  uint64_t einc = c.InodeExpandInc.is_set() ? u64(blocks(c.InodeExpandInc, bs)) : 32;
  uint64_t emax = c.InodeExpandMax.is_set() ? u64(blocks(c.InodeExpandMax, bs)) : 2048;
  if (emin == 0 || emax == 0) {
    emin = 8;
    einc = 32;
    emax = 2048;
  }
  same_u("InodeExpandMin", InodeExpandMin, emin);
  same_u("InodeExpandInc", InodeExpandInc, einc);
  same_u("InodeExpandMax", InodeExpandMax, emax);
  uint64_t delete_max = c.InodeDeleteMax.is_set() ? u64(c.InodeDeleteMax.value) : 0;
  if (delete_max == 0 && g_mode != CFG_MODE_WIZARD) delete_max = 10 * emax;
  same_u("InodeDeleteMax", InodeDeleteMax, delete_max);
}

void compare_tables(const config_context& c) {
  const uint64_t bs = u64(c.FsBlockSize.value);
  same("NumDiskTypes", NumDiskTypes, static_cast<int64_t>(c.disk_types.size()));
  int i = 0;
  for (const config_disktype& dt : c.disk_types) {
    same_u("disk type sectors", UnitTypeTable[i].sectors, u64(dt.Sectors.value));
    same("disk type sector size", UnitTypeTable[i].sectorsize,
         dt.SectorSize.is_set() ? dt.SectorSize.value : 512);
    ++i;
  }
  same("NumDisks", NumDisks, static_cast<int64_t>(c.disks.size()));
  i = 0;
  for (const config_disk& d : c.disks) same("disk ordinal", DiskTable[i++].ordinal, d.ordinal.value);
  same("NumParts", NumParts, static_cast<int64_t>(c.stripe_groups.size()));
  i = 0;
  for (const config_stripegroup& sg : c.stripe_groups) {
    const part_entry_t& p = PartTable[i++];
    same("group index", p.index, sg.index.value);
    same("StripeBreadth", p.stripe_breadth, blocks(sg.StripeBreadth, bs));
    same("MultiPathMethod", p.multipath, sg.MultiPathMethod.is_set() ? sg.MultiPathMethod.value : 0);
    same("group disks", p.num_disks, static_cast<int64_t>(sg.nodes.size()));
    same("realtime limit", p.rt_limit, sg.rt_ios_effective.value);
    same("realtime reserve", p.rt_reserve, sg.rt_reserve_effective.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kModes[] = {CFG_MODE_SERVER, CFG_MODE_WIZARD, CFG_MODE_CHECK};
  lib_hooks.syslog_hook = quiet_syslog;
  const int mode = kModes[size > 0 ? data[0] % 3 : 0];
  g_mode = mode;
  int fd = memfd_create("cfg", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!write_all(fd, data, size)) {
    close(fd);
    return 0;
  }

  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0) {
    close(fd);
    return 0;
  }
  const int parsed = parse_config_fd(ctx, mode, lib_settings.fs_name, nullptr, fd);
  if (parsed != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    config_context_free(ctx);
    close(fd);
    return 0;
  }
  char* messages = nullptr;
  const int loaded = cfg_load_fd(mode, fd, &messages, nullptr);
  close(fd);
  if (loaded != 0) {
    fprintf(stderr, "mode %d: the text validates but does not load\n%s\n", mode,
            messages ? messages : "(no messages)");
    abort();
  }
  free(messages);
  compare_globals(*ctx);
  compare_tables(*ctx);
  config_context_free(ctx);
  return 0;
}
