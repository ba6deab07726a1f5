// Record life, defaults, copying and comparison of the configuration record.
#include <cstring>

#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"
#include "winsim/status.h"

using cfgrec_detail::put_text;

namespace cfgrec_detail {

// Appends text after the string already in buf, keeping at most size - 1 characters plus the
// terminator. If buf holds no terminator within size - 1 bytes, it is treated as full and nothing
// is added. Example: size 8 with buf "abc" leaves room 4, so appending "defgh" gives "abcdefg".
void append_text(char* buf, size_t size, const char* text) {
  if (!buf || size == 0 || !text) return;
  size_t used = strnlen(buf, size - 1);
  size_t room = size - 1 - used;
  size_t n = strnlen(text, room);
  memcpy(buf + used, text, n);
  buf[used + n] = '\0';
}

}  // namespace cfgrec_detail

namespace {

// The record's own defaults. They are not the language's defaults nor the
// run-time reset values: the record keeps what the labeler shows for a new
// file system.
void global_defaults(CfgRecGlobals* g) {
  // Zeroing first means any field not set below, such as RestoreJournalDir and EventFileDir,
  // starts as all zero bytes.
  memset(g, 0, sizeof *g);
  g->AllocationStrategy = CFGREC_ALLOC_ROUND;
  g->AttrTokenSize = 4096;
  g->BrlResyncTimeout = 20;
  g->BufferCacheSize = 32 * 1024 * 1024;
  g->BufferPoolSize = 4;
  g->DataMigration = 0;
  g->DataMigrationThreadPoolSize = 128;
  g->Debug = 0;
  g->DirCacheSize = 512;
  g->DirFDCacheSize = 128;
  g->DirWarp = 1;
  g->FileLocks = 0;
  g->ForcePerfectFit = 0;
  g->FsBlockSize = 16384;
  g->GlobalSuperUser = 1;
  g->InodeCacheSize = 32768;
  g->InodeExpandMin = 0;
  g->InodeExpandInc = 0;
  g->InodeExpandMax = 0;
  g->InodeDeleteMax = 0;
  g->InodeStripeWidth = 0;
  g->IoHangLimitSecs = 0;
  g->JournalIcBufSize = 8;
  g->JournalIcBufNum = 2;
  g->JournalSize = 16 * 1024 * 1024;
  g->MaxConnections = 32;
  g->MaxLogSize = 4 * 1024 * 1024;
  g->MaxLogs = 4;
  g->ReservedSpace = 1;
  g->MbufSize = 4096;
  g->Mbufs = 32;
  g->FSMRealtime = 0;
  g->FSMMemlock = 0;
  g->OpHangLimitSecs = 180;
  g->Quotas = 0;
  g->ReaddirForcedVersion = 0;
  g->RestoreJournal = 0;
  g->RestoreJournalMaxHours = 0;
  g->RestoreJournalMaxMB = 0;
  g->Reserved = 0;
  g->StripeAlignSize = -1;
  g->TrimOnClose = 0;
  g->ThreadPoolSize = 16;
  g->UnixDirectoryCreationModeOnWindows = 0755;
  g->UnixIdFabricationOnWindows = 0;
  g->UnixFileCreationModeOnWindows = 0644;
  g->UnixNobodyUidOnWindows = 60001;
  g->UnixNobodyGidOnWindows = 60001;
  g->WindowsSecurity = 1;
  g->EventFiles = 1;
  g->ABMFreeLimit = 0;
  put_text(g->XrRootDir, "/", CFGREC_TEXT_SIZE - 1);
  g->HaFsType = CFGREC_HA_UNMONITORED;
  g->PerfectFitSize = 8;
}

// Frees the disk type, disk and stripe group lists of the record.
void empty_lists(CfgRecord* rec) {
  cfgrec_dtype_free_list(&rec->disk_types);
  cfgrec_disk_free_list(&rec->disks);
  cfgrec_sg_free_list(&rec->stripe_groups);
}

int text_differs(const char* a, const char* b) {
  // Bounded by CFGREC_TEXT_SIZE, so the comparison stays within the text fields. The 1 or 0 result
  // is added straight into the difference count.
  return strncmp(a, b, CFGREC_TEXT_SIZE) != 0 ? 1 : 0;
}

}  // namespace

// Returns W_EINVAL for a null out and ERROR_NOT_ENOUGH_MEMORY if allocation fails. The zeroed
// allocation leaves the list heads null before cfgrec_set_defaults hands them to empty_lists.
int cfgrec_new(CfgRecord** out) {
  if (!out) return W_EINVAL;
  *out = cfgrec_detail::alloc_zeroed<CfgRecord>();
  if (!*out) return ERROR_NOT_ENOUGH_MEMORY;
  cfgrec_set_defaults(*out);
  return 0;
}

// Nulls the caller's pointer before releasing. A second call on the same pointer therefore returns
// at the null check.
void cfgrec_free(CfgRecord** rec) {
  if (!rec || !*rec) return;
  CfgRecord* r = *rec;
  *rec = nullptr;
  empty_lists(r);
  cfgrec_detail::release(r);
}

// Empties the lists before resetting the globals, so calling this on a record already in use drops
// its disks, disk types and stripe groups. It also clears path.
void cfgrec_set_defaults(CfgRecord* rec) {
  if (!rec) return;
  empty_lists(rec);
  global_defaults(&rec->g);
  rec->path[0] = '\0';
}

// Returns 1 on a null argument or a failed list copy, and 0 otherwise; self-copy returns early.
// Lists are copied in the order disks, disk types, stripe groups. If a later copy fails, dst keeps
// the new globals and the lists copied before it. path is not copied.
int cfgrec_copy(CfgRecord* dst, const CfgRecord* src) {
  if (!dst || !src) return 1;
  if (dst == src) return 0;
  dst->g = src->g;
  if (cfgrec_disk_copy_list(&dst->disks, src->disks) != 0) return 1;
  if (cfgrec_dtype_copy_list(&dst->disk_types, src->disk_types) != 0) return 1;
  if (cfgrec_sg_copy_list(&dst->stripe_groups, src->stripe_groups) != 0) return 1;
  return 0;
}

// Counts how many global fields differ rather than answering yes or no. Both records must be
// non-null.
int cfgrec_globals_diff(const CfgRecord* ra, const CfgRecord* rb) {
  const CfgRecGlobals& a = ra->g;
  const CfgRecGlobals& b = rb->g;
  int n = 0;
// Adds 1 to n for each named field whose values differ.
#define CFGREC_DIFF(f) n += (a.f != b.f) ? 1 : 0
  CFGREC_DIFF(AllocationStrategy);
  CFGREC_DIFF(AttrTokenSize);
  CFGREC_DIFF(BrlResyncTimeout);
  CFGREC_DIFF(BufferCacheSize);
  CFGREC_DIFF(BufferPoolSize);
  CFGREC_DIFF(DataMigration);
  CFGREC_DIFF(DataMigrationThreadPoolSize);
  CFGREC_DIFF(Debug);
  CFGREC_DIFF(DirCacheSize);
  CFGREC_DIFF(DirFDCacheSize);
  CFGREC_DIFF(DirWarp);
  CFGREC_DIFF(FileLocks);
  CFGREC_DIFF(ForcePerfectFit);
  CFGREC_DIFF(FsBlockSize);
  CFGREC_DIFF(GlobalSuperUser);
  CFGREC_DIFF(InodeCacheSize);
  CFGREC_DIFF(InodeExpandMin);
  CFGREC_DIFF(InodeExpandInc);
  CFGREC_DIFF(InodeExpandMax);
  CFGREC_DIFF(InodeDeleteMax);
  CFGREC_DIFF(InodeStripeWidth);
  CFGREC_DIFF(IoHangLimitSecs);
  CFGREC_DIFF(JournalIcBufSize);
  CFGREC_DIFF(JournalIcBufNum);
  CFGREC_DIFF(JournalSize);
  CFGREC_DIFF(MaxConnections);
  CFGREC_DIFF(MaxLogSize);
  CFGREC_DIFF(MaxLogs);
  CFGREC_DIFF(ReservedSpace);
  CFGREC_DIFF(MbufSize);
  CFGREC_DIFF(Mbufs);
  CFGREC_DIFF(FSMRealtime);
  CFGREC_DIFF(FSMMemlock);
  CFGREC_DIFF(OpHangLimitSecs);
  CFGREC_DIFF(Quotas);
  CFGREC_DIFF(ReaddirForcedVersion);
  CFGREC_DIFF(RestoreJournal);
  CFGREC_DIFF(RestoreJournalMaxHours);
  CFGREC_DIFF(RestoreJournalMaxMB);
  CFGREC_DIFF(StripeAlignSize);
  CFGREC_DIFF(TrimOnClose);
  CFGREC_DIFF(ThreadPoolSize);
  CFGREC_DIFF(UnixDirectoryCreationModeOnWindows);
  CFGREC_DIFF(UnixIdFabricationOnWindows);
  CFGREC_DIFF(UnixFileCreationModeOnWindows);
  CFGREC_DIFF(UnixNobodyUidOnWindows);
  CFGREC_DIFF(UnixNobodyGidOnWindows);
  CFGREC_DIFF(WindowsSecurity);
  CFGREC_DIFF(EventFiles);
  CFGREC_DIFF(ABMFreeLimit);
  CFGREC_DIFF(PerfectFitSize);
#undef CFGREC_DIFF
  n += text_differs(a.RestoreJournalDir, b.RestoreJournalDir);
  n += text_differs(a.EventFileDir, b.EventFileDir);
  n += text_differs(a.XrRootDir, b.XrRootDir);
  return n;
}

// Returns 0 when both records are null, and 1 when only one is. Otherwise it returns the first
// masked part that differs, checked in the order globals, disks, disk types, stripe groups.
// Example: with GLOBALS|DISKS set and both parts differing, the result is CFGREC_PART_GLOBALS.
int cfgrec_compare(int mask, const CfgRecord* a, const CfgRecord* b) {
  if (!a && !b) return 0;
  if (!a || !b) return 1;
  if ((mask & CFGREC_PART_GLOBALS) && cfgrec_globals_diff(a, b) != 0) return CFGREC_PART_GLOBALS;
  if ((mask & CFGREC_PART_DISKS) && cfgrec_disk_lists_differ(a->disks, b->disks))
    return CFGREC_PART_DISKS;
  if ((mask & CFGREC_PART_DISKTYPES) && cfgrec_dtype_lists_differ(a->disk_types, b->disk_types))
    return CFGREC_PART_DISKTYPES;
  if ((mask & CFGREC_PART_STRIPEGROUPS) &&
      cfgrec_sg_lists_differ(a->stripe_groups, b->stripe_groups))
    return CFGREC_PART_STRIPEGROUPS;
  return 0;
}

// value & (value - 1) clears the lowest set bit, so the result is 1 when at most one bit is set.
// For example, 8 & 7 = 0 gives 1, and 12 & 11 = 8 gives 0. Zero also gives 1.
int cfgrec_single_bit(uint64_t value) { return (value & (value - 1)) == 0 ? 1 : 0; }

void cfgrec_name_from_path(const char* path, char* buffer, size_t buffer_size) {
  if (!buffer || buffer_size == 0) return;
  // The buffer is emptied before the path check, so a null path still leaves an empty string.
  buffer[0] = '\0';
  if (!path) return;
  const char* base = path;
  // The base starts after the last '\\', '/' or ':', so a path ending in one of them yields an
  // empty name.
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
  const char* dot = strrchr(base, '.');
  // Only the last dot is cut. "C:\\cfg\\fs1.cfg" yields "fs1", and "a.b.cfg" yields "a.b". The
  // name is then truncated to buffer_size - 1 characters.
  size_t n = dot ? static_cast<size_t>(dot - base) : strlen(base);
  if (n > buffer_size - 1) n = buffer_size - 1;
  memcpy(buffer, base, n);
  buffer[n] = '\0';
}
