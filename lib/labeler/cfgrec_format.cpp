// The text of a configuration record: globals, disk types, disks and stripe
// groups in the configuration language, each section after its banner.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "winsim/status.h"

const char* const CFGREC_BANNER =
    "# ***************************************************************************";

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

class TextOut {
 public:
  explicit TextOut(std::string* out) : out_(out) {}

  void put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[CFGREC_TEXT_SIZE + 128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // Every value is bounded (texts at most 1023 characters, names 254), so
    // a line always fits; a longer one would be a broken record.
    if (static_cast<size_t>(n) >= sizeof line) {
      failed_ = true;
      return;
    }
    out_->append(line, static_cast<size_t>(n));
  }
  // A section banner: "\n\n", banner, "\n", comment line, banner (no line end).
  void section(const char* comment) { put("\n\n%s\n%s%s", CFGREC_BANNER, comment, CFGREC_BANNER); }
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

 private:
  std::string* out_;
  bool failed_ = false;
};

const char* yes_no(int64_t v) { return v ? "Yes" : "No"; }

// Every number is written with the value and sign its field holds, so that
// the language reads back that value or refuses the file (a "-" number where
// the language takes none): nothing is written with another sign.

// A byte size with the suffix the format asks for (M or K) when the value
// is a whole number of it, else with the largest smaller suffix that is, else
// plain bytes: the language reads all three back to the same number. A
// negative size is written as the plain number.
void put_bytes(TextOut& t, const char* prefix, int64_t bytes, uint64_t unit) {
  if (bytes < 0)
    t.put("%s%" PRId64 "\n", prefix, bytes);
  else if (unit == MiB && bytes % MiB == 0)
    t.put("%s%" PRId64 "M\n", prefix, bytes / static_cast<int64_t>(MiB));
  else if (bytes % KiB == 0)
    t.put("%s%" PRId64 "K\n", prefix, bytes / static_cast<int64_t>(KiB));
  else
    t.put("%s%" PRId64 "\n", prefix, bytes);
}

// How a count of file-system blocks is written: as bytes with a K suffix
// (*value the bytes) when they are a whole number of KiB, else as the plain
// block count (*value the count). False when the bytes do not fit 64 bits.
bool blocks_as_written(uint64_t blocks, int32_t block_size, uint64_t* value, bool* bytes) {
  const uint64_t bs = block_size > 0 ? static_cast<uint64_t>(block_size) : 0;
  uint64_t b = 0;
  if (__builtin_mul_overflow(blocks, bs, &b)) return false;
  *bytes = bs != 0 && b % KiB == 0;
  *value = *bytes ? b : blocks;
  return true;
}

// A block count as blocks_as_written gives it: bytes with a K suffix, or the
// plain count.
void put_written(TextOut& t, const char* prefix, uint64_t value, bool bytes) {
  if (bytes)
    t.put("%s%" PRIu64 "K\n", prefix, value / KiB);
  else
    t.put("%s%" PRIu64 "\n", prefix, value);
}

// A count of file-system blocks (an unsigned 64-bit setting) written as
// "<bytes / 1024>K", or as the plain block count, which the language also
// reads as blocks (blocks_as_written). False when the bytes do
// not fit 64 bits.
bool put_blocks_as_k(TextOut& t, const char* prefix, uint64_t blocks, int32_t block_size) {
  uint64_t value = 0;
  bool bytes = false;
  if (!blocks_as_written(blocks, block_size, &value, &bytes)) return false;
  put_written(t, prefix, value, bytes);
  return true;
}

uint64_t bits64(int64_t v) { return static_cast<uint64_t>(v); }

// The three inode-expansion values (blocks), each as put_blocks_as_k writes
// it. Written so, 8, 32 and 2048 blocks of 4 KiB (or 2, 8 and 512 of 16 KiB,
// ...) would make 32K, 128K and 8192K, one of the language's old default
// sets, which every load resets to 0 (and so to the loader's 8, 32 and 2048
// blocks). Such a set is written with the increment as its plain block
// count: a set of mixed forms is never one of those, so each value reads
// back as it is. False when a value's bytes do not fit 64 bits.
bool put_expansion(TextOut& t, const CfgRecGlobals& g) {
  const int64_t* fields[3] = {&g.InodeExpandMin, &g.InodeExpandInc, &g.InodeExpandMax};
  static const char* const prefixes[3] = {"InodeExpandMin\t\t", "InodeExpandInc\t\t",
                                          "InodeExpandMax\t\t"};
  uint64_t value[3] = {};
  bool bytes[3] = {};
  for (int i = 0; i < 3; ++i)
    if (!blocks_as_written(bits64(*fields[i]), g.FsBlockSize, &value[i], &bytes[i]))
      return false;
  auto unit = [](bool b) { return b ? CONFIG_UNIT_BYTES : CONFIG_UNIT_BLOCKS; };
  if (g.InodeExpandMin && g.InodeExpandInc && g.InodeExpandMax &&
      config_inode_expand_old_default(
          static_cast<int64_t>(value[0]), unit(bytes[0]), static_cast<int64_t>(value[1]),
          unit(bytes[1]), static_cast<int64_t>(value[2]), unit(bytes[2])) &&
      bytes[1]) {
    value[1] = bits64(g.InodeExpandInc);
    bytes[1] = false;
  }
  for (int i = 0; i < 3; ++i)
    if (*fields[i] != 0) put_written(t, prefixes[i], value[i], bytes[i]);
  return true;
}

void put_globals(TextOut& t, const CfgRecGlobals& g) {
  t.put("\n\n%s\n", CFGREC_BANNER);
  t.put("# A global section for defining file system-wide parameters.\n");
  t.put("%s\n", CFGREC_BANNER);

  if (g.HaFsType == CFGREC_HA_UNMANAGED) t.put("HaFsType\t\tHaUnmanaged\n");
  if (g.AllocationStrategy == CFGREC_ALLOC_ROUND) t.put("AllocationStrategy\tRound\n");
  if (g.AllocationStrategy == CFGREC_ALLOC_FILL) t.put("AllocationStrategy\tFill\n");
  if (g.AllocationStrategy == CFGREC_ALLOC_BALANCE) t.put("AllocationStrategy\tBalance\n");
  if (g.AttrTokenSize != 4096) t.put("AttrTokenSize\t\t%d\n", g.AttrTokenSize);
  if (g.BrlResyncTimeout != 20) t.put("BrlResyncTimeout\t%d\n", g.BrlResyncTimeout);
  put_bytes(t, "BufferCacheSize\t\t", g.BufferCacheSize, MiB);
  if (g.BufferPoolSize != 4) t.put("BufferPoolSize\t\t%d\n", g.BufferPoolSize);
  if (g.DataMigration) t.put("DataMigration\t\t%s\n", yes_no(g.DataMigration));
  if (g.DataMigrationThreadPoolSize != 128)
    t.put("DataMigrationThreadPoolSize\t%d\n", g.DataMigrationThreadPoolSize);
  // A mask of 32 bits.
  t.put("Debug\t\t\t0x%lx\n", static_cast<unsigned long>(static_cast<uint32_t>(g.Debug)));
  if (g.DirCacheSize != 512) t.put("DirCacheSize\t\t%d\n", g.DirCacheSize);
  if (g.DirFDCacheSize != 128) t.put("DirFDCacheSize\t\t%d\n", g.DirFDCacheSize);
  if (g.DirWarp != 1) t.put("DirWarp\t\t\t%s\n", yes_no(g.DirWarp));
  if (g.EventFiles != 1) t.put("EventFiles\t\t%s\n", yes_no(g.EventFiles));
  if (g.EventFileDir[0]) t.put("EventFileDir\t\t%.1023s\n", g.EventFileDir);
  t.put("FileLocks\t\t%s\n", yes_no(g.FileLocks));
  if (g.ForcePerfectFit) t.put("ForcePerfectFit\t\t%s\n", yes_no(g.ForcePerfectFit));
  put_bytes(t, "FsBlockSize\t\t", g.FsBlockSize, KiB);
  if (g.FSMRealtime) t.put("FSMRealtime\t\t%s\n", yes_no(g.FSMRealtime));
  if (g.FSMMemlock) t.put("FSMMemlock\t\t%s\n", yes_no(g.FSMMemlock));
  t.put("GlobalSuperUser\t\t%s\n", yes_no(g.GlobalSuperUser));
  if (g.InodeCacheSize > 0 && g.InodeCacheSize % 1024 == 0)
    t.put("InodeCacheSize\t\t%dK\n", g.InodeCacheSize / 1024);
  else
    t.put("InodeCacheSize\t\t%d\n", g.InodeCacheSize);
  if (g.InodeDeleteMax) t.put("InodeDeleteMax\t\t%" PRIu64 "\n", bits64(g.InodeDeleteMax));
  if (g.ABMFreeLimit) t.put("ABMFreeLimit\t\t%s\n", yes_no(g.ABMFreeLimit));
  if (!put_expansion(t, g)) t.fail();
  if (g.InodeStripeWidth)
    t.put("InodeStripeWidth\t%lu\n", static_cast<unsigned long>(g.InodeStripeWidth));
  if (g.IoHangLimitSecs) t.put("IoHangLimitSecs\t\t%d\n", g.IoHangLimitSecs);
  if (g.JournalIcBufSize != 8) t.put("JournalIcBufSize\t%d\n", g.JournalIcBufSize);
  if (g.JournalIcBufNum != 2) t.put("JournalIcBufNum\t\t%d\n", g.JournalIcBufNum);
  put_bytes(t, "JournalSize\t\t", g.JournalSize, MiB);
  t.put("MaxConnections\t\t%d\n", g.MaxConnections);
  if (g.MaxLogs != 4) t.put("MaxLogs\t\t\t%d\n", g.MaxLogs);
  put_bytes(t, "MaxLogSize\t\t", g.MaxLogSize, MiB);
  if (g.ReservedSpace != 1) t.put("ReservedSpace\t\t%s\n", yes_no(g.ReservedSpace));
  if (g.Mbufs != 32) t.put("Mbufs\t\t\t%d\n", g.Mbufs);
  if (g.MbufSize != 4096) t.put("MbufSize\t\t%d\n", g.MbufSize);
  t.put("OpHangLimitSecs\t\t%d\n", g.OpHangLimitSecs);
  // Blocks of a signed 32-bit run-time variable, widened with their sign.
  if (g.PerfectFitSize < 0 ||
      !put_blocks_as_k(t, "PerfectFitSize\t\t", bits64(g.PerfectFitSize), g.FsBlockSize))
    t.fail();
  t.put("Quotas\t\t\t%s\n", yes_no(g.Quotas));
  if (g.ReaddirForcedVersion) t.put("ReaddirForcedVersion\t%d\n", g.ReaddirForcedVersion);
  if (g.RestoreJournal) t.put("RestoreJournal\t\t%s\n", yes_no(g.RestoreJournal));
  if (g.RestoreJournalDir[0]) t.put("RestoreJournalDir\t\t%.1023s\n", g.RestoreJournalDir);
  if (g.RestoreJournalMaxHours) t.put("RestoreJournalMaxHours\t%d\n", g.RestoreJournalMaxHours);
  if (g.RestoreJournalMaxMB) t.put("RestoreJournalMaxMB\t%d\n", g.RestoreJournalMaxMB);
  if (g.StripeAlignSize != -1) t.put("StripeAlignSize\t\t%d\n", g.StripeAlignSize);
  t.put("ThreadPoolSize\t\t%d\n", g.ThreadPoolSize);
  if (g.TrimOnClose) t.put("TrimOnClose\t\t%" PRIu64 "\n", bits64(g.TrimOnClose));
  if (std::string(g.XrRootDir, strnlen(g.XrRootDir, CFGREC_TEXT_SIZE - 1)) != "/")
    t.put("XrRootDir\t\t%.1023s\n", g.XrRootDir);
  t.put("UnixDirectoryCreationModeOnWindows\t0%o\n",
        static_cast<unsigned>(g.UnixDirectoryCreationModeOnWindows));
  t.put("UnixFileCreationModeOnWindows\t\t0%o\n",
        static_cast<unsigned>(g.UnixFileCreationModeOnWindows));
  t.put("UnixIdFabricationOnWindows\t\t%s\n", yes_no(g.UnixIdFabricationOnWindows));
  t.put("UnixNobodyGidOnWindows\t\t%d\n", static_cast<int>(g.UnixNobodyGidOnWindows));
  t.put("UnixNobodyUidOnWindows\t\t%d\n", static_cast<int>(g.UnixNobodyUidOnWindows));
  t.put(g.WindowsSecurity ? "WindowsSecurity\t\tYes\n" : "WindowsSecurity\t\tNo\n");
}

void put_group(TextOut& t, const CfgRecStripeGroup* sg) {
  t.put("\n[StripeGroup %s]\n", sg->name);
  t.put((sg->status & CFGREC_STATUS_DOWN) ? "Status\t\tDOWN\n" : "Status\t\tUP\n");
  t.put(sg->Exclusive ? "Exclusive\tYes\n" : "Exclusive\tNo\n");
  if (sg->MetaData) t.put("MetaData\tYes\n");
  if (sg->Journal) t.put("Journal\t\tYes\n");
  for (const CfgRecName* a = sg->affinities; a; a = a->next) t.put("Affinity\t%s\n", a->text);
  t.put(sg->Read ? "Read\t\tEnabled\n" : "Read\t\tDisabled\n");
  t.put(sg->Write ? "Write\t\tEnabled\n" : "Write\t\tDisabled\n");
  t.put("StripeBreadth\t%u\n", static_cast<unsigned>(sg->StripeBreadth));
  if (sg->Rtios || sg->Rtmb) {
    if (sg->Rtios) t.put("Rtios\t\t%d\n", sg->Rtios);
    if (sg->Rtmb) t.put("Rtmb\t\t%d\n", sg->Rtmb);
    if (sg->RtiosReserve) t.put("RtiosReserve\t%d\n", sg->RtiosReserve);
    if (sg->RtmbReserve) t.put("RtmbReserve\t%d\n", sg->RtmbReserve);
    if (sg->RtTokenTimeout) t.put("RtTokenTimeout\t%d\n", sg->RtTokenTimeout);
  }
  switch (sg->MultiPathMethod) {
    case CFGREC_MP_ROTATE: t.put("MultiPathMethod\tRotate\n"); break;
    case CFGREC_MP_STICKY: t.put("MultiPathMethod\tSticky\n"); break;
    case CFGREC_MP_BALANCE: t.put("MultiPathMethod\tBalance\n"); break;
    case CFGREC_MP_CYCLE: t.put("MultiPathMethod\tCycle\n"); break;
    default: t.put("MultiPathMethod\tStatic\n"); break;
  }
  unsigned index = 0;
  for (const CfgRecName* n = sg->nodes; n; n = n->next) t.put("Node\t\t%s %u\n", n->text, index++);
}

}  // namespace

int cfgrec_format(const CfgRecord* rec, std::string* out) {
  if (!rec || !out) return W_EINVAL;
  out->clear();
  TextOut t(out);
  try {
    put_globals(t, rec->g);

    t.section("# A disktype section for defining disk hardware parameters.\n");
    for (const CfgRecDiskType* dt = rec->disk_types; dt; dt = dt->next) {
      t.put("\n[DiskType %s]\n", dt->name);
      t.put("Sectors %" PRIu64 "\n", bits64(dt->sectors));
      t.put("SectorSize %d\n", dt->sector_size ? dt->sector_size : 512);
    }

    t.section("# A disk section for defining disks in the hardware configuration.\n");
    for (const CfgRecDisk* d = rec->disks; d; d = d->next) {
      t.put("\n[Disk %s]\n", d->name);
      t.put((d->status & CFGREC_STATUS_DOWN) ? "Status DOWN\n" : "Status UP\n");
      t.put("Type %s\n", d->type_name);
      for (const CfgRecName* n = d->device_names; n; n = n->next) t.put("DeviceName %s\n", n->text);
    }

    t.section("# A stripe section for defining stripe groups.\n");
    for (int pass = 0; pass < 2; ++pass)
      for (const CfgRecStripeGroup* sg = rec->stripe_groups; sg; sg = sg->next)
        if ((sg->MetaData != 0) == (pass == 0)) put_group(t, sg);
    t.put("\n");
  } catch (const std::bad_alloc&) {
    out->clear();
    return W_ENOMEM;
  }
  if (t.failed()) {
    out->clear();
    return W_EINVAL;
  }
  return 0;
}
