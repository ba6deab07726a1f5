// Validation of the configuration record: the globals' ranges, the disk types,
// the disks and the stripe groups, each with its code and message.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "winsim/status.h"

namespace {

// Writes the message (at most size - 1 characters), ORs the code in and
// returns 0, the result of a failed check.
int fail(uint32_t* code, uint32_t value, size_t size, char* text, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int fail(uint32_t* code, uint32_t value, size_t size, char* text, const char* format, ...) {
  if (text && size > 0) {
    va_list args;
    va_start(args, format);
    vsnprintf(text, size, format, args);
    va_end(args);
  }
  if (code) *code |= value;
  return 0;
}

constexpr size_t kReasonSize = 80;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One range of the record check: the field's value, its limits (a power of
// two besides when pow2), the code and the message stating the range.
struct range_rule {
  int64_t value;
  int64_t lo, hi;
  bool pow2;
  uint32_t code;
  const char* message;
};

// The first rule the value breaks: 0 with its message and code, else 1.
int check_ranges(const range_rule* rules, size_t count, uint32_t* code, size_t size, char* text) {
  for (size_t i = 0; i < count; ++i) {
    const range_rule& r = rules[i];
    if (r.value < r.lo || r.value > r.hi ||
        (r.pow2 && !cfgrec_single_bit(static_cast<uint64_t>(r.value))))
      return fail(code, r.code, size, text, "%s", r.message);
  }
  return 1;
}

}  // namespace

int cfgrec_check_name(const char* name, size_t text_size, char* text) {
  const char* why = nullptr;
  if (!name || name[0] == '\0') {
    why = "Name field is required";
  } else {
    for (const char* p = name; *p; ++p) {
      if (!name_char(*p)) {
        why = "Name must be alpha-numeric\nexcept for '-' (dash)\nand '_' (underbar)";
        break;
      }
    }
  }
  if (!why) return 1;
  if (text && text_size > 0) snprintf(text, text_size, "%s", why);
  return 0;
}

// The record check of the globals: every field the writer writes, in a
// range no looser than the configuration language's validation (a record
// that passes writes a file that validates and reads back as the record),
// each message stating the range it enforces. The first failure ends it.
int cfgrec_check_globals(const CfgRecord* rec, uint32_t* code, size_t size, char* text) {
  const CfgRecGlobals& g = rec->g;
  const range_rule before_expansion[] = {
      {g.AllocationStrategy, CFGREC_ALLOC_ROUND, CFGREC_ALLOC_BALANCE, false,
       CFGREC_E_ALLOC_STRATEGY,
       "Invalid Allocation Strategy\nValid values are 1 (Round), 2 (Fill) and 3 (Balance)"},
      {g.BrlResyncTimeout, 0, 60, false, CFGREC_E_BRL_RESYNC,
       "Invalid BRL Resync Timeout\nValid range is 0 - 60 seconds"},
      {g.BufferCacheSize, 131072, 1073741824, true, CFGREC_E_BUFFER_CACHE,
       "Invalid Buffer Cache Size\nValid range is 128K to 1024M\nAnd must be a power of 2"},
      {g.DataMigrationThreadPoolSize, 1, INT32_MAX, false, CFGREC_E_DM_THREAD_POOL,
       "Invalid Data Migration Thread Pool Size\nValid range is 1 - 2147483647"},
      {g.FsBlockSize, 4096, 524288, true, CFGREC_E_FS_BLOCK_SIZE,
       "Invalid FS Block Size\nValid range is 4K to 512K\nAnd must be a power of 2"},
      {g.InodeCacheSize, 4096, 4194304, false, CFGREC_E_INODE_CACHE,
       "Invalid Inode Cache Size value\nValid range is 4096 to 4MB (4194304)"},
  };
  if (!check_ranges(before_expansion, std::size(before_expansion), code, size, text)) return 0;
  // An unsigned 64-bit setting: 0 (the loader's default) or 10 and more.
  const uint64_t delete_max = static_cast<uint64_t>(g.InodeDeleteMax);
  if (delete_max >= 1 && delete_max <= 9)
    return fail(code, CFGREC_E_INODE_DELETE_MAX, size, text,
                "Invalid Inode Delete Max\nValid values are 0 and 10 or more");
  const bool mn = g.InodeExpandMin != 0, inc = g.InodeExpandInc != 0, mx = g.InodeExpandMax != 0;
  if (!((mn && inc && mx) || (!mn && !inc && !mx)))
    return fail(code, CFGREC_E_EXPAND_INC, size, text,
                "All expansion values (min/inc/max)\nmust be zero or non-zero");
  const uint64_t emin = static_cast<uint64_t>(g.InodeExpandMin);
  const uint64_t einc = static_cast<uint64_t>(g.InodeExpandInc);
  const uint64_t emax = static_cast<uint64_t>(g.InodeExpandMax);
  if (emin > 32768)
    return fail(code, CFGREC_E_EXPAND_MIN, size, text,
                "Invalid minimum expansion value\nValid range is 0 - 32768");
  if (emax > 32768 || emax < emin)
    return fail(code, CFGREC_E_EXPAND_MAX, size, text,
                "Invalid Maximum expansion value\nValid range is 0 - 32768 and\nmust be greater "
                "than the minimum value");
  if (einc > 32768)
    return fail(code, CFGREC_E_EXPAND_INC, size, text,
                "Invalid expansion increment value\nValid range is 0 - 32768");
  // MaxLogSize: 1 to 2047 MiB, as the file's size is loaded into a signed
  // 32-bit byte count and written in whole MiB. Modes and ids: a negative
  // value is out of range.
  const range_rule after_expansion[] = {
      {g.JournalSize, 65536, 536870912, false, CFGREC_E_JOURNAL_SIZE,
       "Invalid Journal Log Size\nValid range is 64K to 512M"},
      {g.MaxConnections, 2, 65791, false, CFGREC_E_MAX_CONNECTIONS,
       "Invalid 'Max Connectioins' value\nValid range is 2 - 65791"},
      {g.MaxLogSize, 1048576, 2146435072, false, CFGREC_E_MAX_LOG_SIZE,
       "Invalid Log Size value\nValid range is 1 - 2047"},
      {g.PerfectFitSize, 1, 32768, false, CFGREC_E_PERFECT_FIT,
       "Invalid perfect fit value\nValid range is 1 - 32768"},
      {g.RestoreJournalMaxHours, 0, 168, false, CFGREC_E_RJ_MAX_HOURS,
       "Invalid Restore Journal Max Hours\nValid range is 0 - 168"},
      {g.RestoreJournalMaxMB, 0, 102400, false, CFGREC_E_RJ_MAX_MB,
       "Invalid Restore Journal Max MB\nValid range is 0 - 102400"},
      {g.StripeAlignSize, -1, INT32_MAX, false, CFGREC_E_STRIPE_ALIGN,
       "Invalid Stripe Align Size\nValid values are -1 (automatic) and 0 - 2147483647"},
      {g.ThreadPoolSize, 16, 500, false, CFGREC_E_THREAD_POOL,
       "Invalid 'Thread Pool Size'\nValid range is 16 - 500"},
      {g.UnixDirectoryCreationModeOnWindows, 0, 0777, false, CFGREC_E_DIR_MODE,
       "Invalid 'Default Directory Mode'\nValid range is 0 - 0777 (511 decimal)"},
      {g.UnixFileCreationModeOnWindows, 0, 0777, false, CFGREC_E_FILE_MODE,
       "Invalid 'Default File Mode'\nValid range is 0 - 0777 (511 decimal)"},
      {g.UnixNobodyUidOnWindows, 0, INT32_MAX, false, CFGREC_E_NOBODY_UID,
       "Invalid 'Nobody UID'\nValid range is 0 - 0x7FFFFFFF (2147483647 decimal)"},
      {g.UnixNobodyGidOnWindows, 0, INT32_MAX, false, CFGREC_E_NOBODY_GID,
       "Invalid 'Nobody GID'\nValid range is 0 - 0x7FFFFFFF (2147483647 decimal)"},
  };
  if (!check_ranges(after_expansion, std::size(after_expansion), code, size, text)) return 0;
  // The writer writes HaUnmanaged or nothing (which reads as HaUnmonitored),
  // and a file of any other type counts as broken when the wizard scans the
  // configurations: a record of another type could not be written as it is.
  if (g.HaFsType != CFGREC_HA_UNMONITORED && g.HaFsType != CFGREC_HA_UNMANAGED)
    return fail(code, CFGREC_E_HA_FS_TYPE, size, text,
                "Invalid HA Type\nValid values are 0 (HaUnmonitored) and 3 (HaUnmanaged)");
  // The run-time journal is a count of blocks, at least 40 (the language
  // raises a smaller one): a size that is not a whole number of blocks, or
  // is fewer, would load as another.
  const int64_t bs = g.FsBlockSize;
  if (g.JournalSize % bs != 0 || g.JournalSize / bs < 40)
    return fail(code, CFGREC_E_JOURNAL_SIZE, size, text,
                "Invalid Journal Log Size\nMust be a whole number of FS blocks, at least 40");
  return 1;
}

int cfgrec_check_disktypes(const CfgRecord* rec, uint32_t* code, size_t size, char* text) {
  char why[kReasonSize];
  for (const CfgRecDiskType* t = rec->disk_types; t; t = t->next) {
    why[0] = '\0';
    if (!cfgrec_check_name(t->name, sizeof why, why))
      return fail(code, CFGREC_E_NAME, size, text, "Invalid disk type name '%s'\n%s", t->name, why);
    if (t->sectors == 0)
      return fail(code, CFGREC_E_NO_SECTORS, size, text,
                  "Invalid disk type '%s'\nNumber of sectors must be > 0", t->name);
    if (t->sector_size < 512 || t->sector_size > 65536)
      return fail(code, CFGREC_E_SECTOR_SIZE, size, text,
                  "Invalid sector size for disk type '%s'\nSector size must be between 512 and "
                  "65536",
                  t->name);
    if (!cfgrec_single_bit(static_cast<uint64_t>(t->sector_size)))
      return fail(code, CFGREC_E_SECTOR_SIZE, size, text,
                  "Invalid sector size for disk type '%s'\nSector size must be a power of 2",
                  t->name);
    // As the language checks them: a sector within a block, and the disk's
    // bytes (sectors, an unsigned 64-bit count, times the sector size)
    // within 64 bits.
    if (t->sector_size > rec->g.FsBlockSize)
      return fail(code, CFGREC_E_SECTOR_SIZE, size, text,
                  "Invalid sector size for disk type '%s'\nSector size must not be larger than "
                  "the FS Block Size",
                  t->name);
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(t->sectors),
                               static_cast<uint64_t>(t->sector_size), &bytes))
      return fail(code, CFGREC_E_NO_SECTORS, size, text,
                  "Invalid disk type '%s'\nSectors times sector size must be below 2^64 bytes",
                  t->name);
  }
  return 1;
}

int cfgrec_check_disks(const CfgRecord* rec, uint32_t* code, size_t size, char* text) {
  char why[kReasonSize];
  for (const CfgRecDisk* d = rec->disks; d; d = d->next) {
    why[0] = '\0';
    if (!cfgrec_check_name(d->name, sizeof why, why))
      return fail(code, CFGREC_E_NAME, size, text, "Invalid disk name '%s'\n%s", d->name, why);
    if (!cfgrec_dtype_find(rec->disk_types, d->type_name))
      return fail(code, CFGREC_E_DISK_TYPE_MISSING, size, text,
                  "Disk type '%s' not found for disk '%s'", d->type_name, d->name);
  }
  return 1;
}

int cfgrec_check_stripegroups(const CfgRecord* rec, uint32_t* code, size_t size, char* text) {
  char why[kReasonSize];
  for (const CfgRecStripeGroup* sg = rec->stripe_groups; sg; sg = sg->next) {
    why[0] = '\0';
    if (!cfgrec_check_name(sg->name, sizeof why, why))
      return fail(code, CFGREC_E_SG_NAME, size, text, "Invalid stripe name '%s'\n%s", sg->name,
                  why);
    if (sg->MultiPathMethod > CFGREC_MP_CYCLE)
      return fail(code, CFGREC_E_MULTIPATH, size, text, "Invalid Path Method for stripe name '%s'",
                  sg->name);
    // An automatic Stripe Align Size takes the largest breadth into a
    // signed 32-bit count of blocks.
    if (sg->StripeBreadth < 1 || sg->StripeBreadth > 2147483647u)
      return fail(code, CFGREC_E_STRIPE_BREADTH, size, text,
                  "Invalid Stripe Breadth for stripe name '%s'\nValid range is 1 - 2147483647",
                  sg->name);
    const struct {
      int32_t value;
      int32_t max;
      uint32_t code;
      const char* what;
    } realtime[] = {
        {sg->Rtios, INT32_MAX, CFGREC_E_RTIOS, "realtime I/O rate"},
        {sg->Rtmb, INT32_MAX, CFGREC_E_RTMB, "realtime MB rate"},
        {sg->RtiosReserve, INT32_MAX, CFGREC_E_RTIOS_RESERVE, "realtime I/O reserve"},
        {sg->RtmbReserve, INT32_MAX, CFGREC_E_RTMB_RESERVE, "realtime MB reserve"},
        {sg->RtTokenTimeout, 2147, CFGREC_E_RT_TOKEN_TIMEOUT, "realtime token timeout"},
    };
    for (const auto& r : realtime)
      if (r.value < 0 || r.value > r.max)
        return fail(code, r.code, size, text,
                    "Invalid %s for stripe name '%s'\nValid range is 0 - %d", r.what, sg->name,
                    r.max);
    // The reserves and the time-out are written only with a rate; without
    // one they would be lost.
    if (sg->Rtios == 0 && sg->Rtmb == 0)
      for (size_t i = 2; i < std::size(realtime); ++i)
        if (realtime[i].value != 0)
          return fail(code, realtime[i].code, size, text,
                      "Invalid %s for stripe name '%s'\nIt needs a realtime I/O or MB rate",
                      realtime[i].what, sg->name);
    for (const CfgRecName* n = sg->nodes; n; n = n->next)
      if (!cfgrec_disk_find(rec->disks, n->text))
        return fail(code, CFGREC_E_NODE_MISSING, size, text, "Disk '%s' not found for strip '%s'",
                    n->text, sg->name);
  }
  // The groups with the disks, disk types and globals they use, as the
  // configuration language takes them and the writer writes them: what the
  // rules of each field cannot see (each disk holds a stripe, one sector size
  // in a group, capacities and their sums within 64 bits, the realtime rates
  // over the group's stripe, the reserved space over the total data space,
  // ...). Only when the other parts pass: their failures are theirs to report.
  if (!rec->stripe_groups || !cfgrec_check_globals(rec, nullptr, 0, nullptr) ||
      !cfgrec_check_disktypes(rec, nullptr, 0, nullptr) ||
      !cfgrec_check_disks(rec, nullptr, 0, nullptr))
    return 1;
  std::string written, refusal;
  int rc = cfgrec_format(rec, &written);
  if (rc == 0) rc = cfgrec_detail::text_refusal(rec, written, rec->path, &refusal);
  if (rc == 0) return 1;
  if (refusal.empty()) refusal = rc == W_ENOMEM ? "Not enough memory" : "It cannot be written";
  return fail(code, CFGREC_E_SG_CONFIG, size, text, "Invalid stripe group configuration\n%s",
              refusal.c_str());
}

int cfgrec_validate(const CfgRecord* rec, int mask, uint32_t* code, size_t text_size, char* text) {
  char internal[80];
  if (!text || text_size == 0) {
    text = internal;
    text_size = sizeof internal;
  }
  text[0] = '\0';
  if (!rec) return 0;
  using check_fn = int (*)(const CfgRecord*, uint32_t*, size_t, char*);
  static const struct {
    int part;
    check_fn check;
  } kParts[] = {
      {CFGREC_PART_GLOBALS, cfgrec_check_globals},
      {CFGREC_PART_DISKTYPES, cfgrec_check_disktypes},
      {CFGREC_PART_DISKS, cfgrec_check_disks},
      {CFGREC_PART_STRIPEGROUPS, cfgrec_check_stripegroups},
  };
  int ok = 1;
  for (const auto& p : kParts) {
    if (!(mask & p.part)) continue;
    size_t used = strnlen(text, text_size - 1);
    if (!p.check(rec, code, text_size - used, text + used)) ok = 0;
  }
  return ok;
}
