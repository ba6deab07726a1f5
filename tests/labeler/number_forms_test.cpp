// Numbers at and around every limit, through every reader and writer of a
// configuration: the text's parser and validation, the run-time loader in
// each of its modes, the labeler's record load, the record check and the
// record writer with its read-back. For each numeric statement and each
// written form (2^31-1, 2^31, 2^32-1, 2^32, 2^32+k, 2^63-1, 2^64-1 and
// beyond, each statement's own limits; plain, hex, octal, signed, with a
// size suffix) they agree: either validation refuses the statement with an
// error at its line and no load takes it, or the written value reaches every
// run-time variable, the record and the rewritten file as the language's
// conversion of it (blocks of a byte size, the buffer cache rounded down to
// a power of two, ...), never cut, wrapped, saturated or with another sign.
// And the record check refuses every value the language refuses, so a record
// that passes it is written, and reads back, as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "labelcore_env.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "server/cfgtables.h"
#include "support/scratch.h"

namespace {

using labeltest::write_file;
using i128 = __int128;
using u128 = unsigned __int128;

constexpr i128 P(int n) { return i128{1} << n; }  // 2^n

// A value the language takes, or none when it refuses it.
struct want {
  bool ok = false;
  i128 value = 0;
  want() = default;
  want(i128 v) : ok(true), value(v) {}  // implicit: a value is taken
  explicit operator bool() const { return ok; }
  i128 operator*() const { return value; }
};

constexpr i128 kI32Min = -P(31), kI32Max = P(31) - 1, kU32Max = P(32) - 1;
constexpr i128 kI64Min = -P(63), kI64Max = P(63) - 1, kU64Max = P(64) - 1;
constexpr i128 kBlock = 4096;      // the block size of the base configuration
constexpr i128 kBreadth = 512;     // its stripe breadth, in blocks
const int kModes[] = {CFG_MODE_SERVER, 2, CFG_MODE_WIZARD, 10, CFG_MODE_CHECK};

std::string digits(u128 v, unsigned base) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdef"[static_cast<int>(v % base)]);
    v /= base;
  } while (v != 0);
  return s;
}

std::string show(i128 v) { return (v < 0 ? "-" : "") + digits(v < 0 ? u128(-v) : u128(v), 10); }

// One way of writing a number.
struct form {
  std::string text;
  i128 value;
  bool bytes;  // written with a K, M, G or T suffix
};

// Plain, with its sign; unsigned also hexadecimal and octal; a multiple of
// 1 KiB also with the largest suffix that divides it.
std::vector<form> forms_of(i128 v) {
  const u128 m = v < 0 ? u128(-v) : u128(v);
  const std::string sign = v < 0 ? "-" : "";
  std::vector<form> out{{sign + digits(m, 10), v, false}};
  if (v > 0) {
    out.push_back({"0x" + digits(m, 16), v, false});
    out.push_back({"0" + digits(m, 8), v, false});
  }
  static const struct {
    int shift;
    char suffix;
  } kSuffixes[] = {{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
  for (const auto& s : kSuffixes) {
    if (m != 0 && m % (u128{1} << s.shift) == 0) {
      out.push_back({sign + digits(m >> s.shift, 10) + s.suffix, v, true});
      break;
    }
  }
  return out;
}

// The boundary values every statement is written with.
const i128 kBoundaries[] = {
    0,           -1,           kI32Max,     P(31),          kU32Max,      P(32),
    P(32) + 100, kI64Max,      P(63),       kU64Max,        P(64),        P(64) + 100,
    P(65),       -P(31),       -P(31) - 1,  -P(32),         -P(63),       -P(63) - 1,
    -kU64Max,    -P(64),
};

want in(i128 w, i128 lo, i128 hi) { return w >= lo && w <= hi ? want(w) : want{}; }
// A size in blocks: a byte size (suffix) must be whole blocks.
want blocks(i128 w, bool bytes) {
  if (!bytes) return w;
  if (w % kBlock != 0) return want{};
  return w / kBlock;
}

template <typename T>
bool fits(i128 v) {
  return v >= i128(std::numeric_limits<T>::min()) && v <= i128(std::numeric_limits<T>::max());
}
// A record field set to a value its statement reads: false when the field
// cannot hold it.
template <typename T>
bool put(T* field, i128 v) {
  if (!fits<T>(v)) return false;
  *field = static_cast<T>(v);
  return true;
}
// The 64-bit record fields of unsigned settings hold the value's bit pattern.
bool put_bits(int64_t* field, i128 v) {
  if (v < 0 || v > kU64Max) return false;
  *field = static_cast<int64_t>(static_cast<uint64_t>(v));
  return true;
}
i128 bits(int64_t v) { return i128(static_cast<uint64_t>(v)); }

enum place { GLOBAL, DISKTYPE, GROUP };
enum sign { UNSIGNED, SIGNED, EITHER };

// A numeric statement and how each reader must see it.
struct statement {
  const char* keyword;
  place where;
  sign reads;
  // What the language makes of a written value w (in the statement's
  // domain): the run-time value a load in mode gives it, or nothing when
  // validation refuses it.
  want (*expect)(i128 w, bool bytes, int mode);
  i128 typical;                  // a value the base configuration is written with
  std::vector<i128> limits;      // its own limits, and their neighbours
  i128 (*loaded)() = nullptr;    // the run-time value after a load (null: none)
  // A value derived from it at load that must agree (null: none).
  bool (*derived)(i128 expected, int mode) = nullptr;
  // The record field, in the run-time's unit (null: not in the record).
  i128 (*record_get)(const CfgRecord& r) = nullptr;
  bool (*record_set)(CfgRecord* r, i128 w) = nullptr;
  const char* context = "";      // lines before it in its section
};

CfgRecStripeGroup& group(const CfgRecord& r) { return *r.stripe_groups; }
const part_entry_t& part() { return PartTable[0]; }

const std::vector<statement>& statements() {
  static const std::vector<statement> table = {
      {"BrlResyncTimeout", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 0, 60); }, 20, {60, 61},
       [] { return i128(BrlResyncTimeout); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.BrlResyncTimeout); },
       [](CfgRecord* r, i128 w) { return put(&r->g.BrlResyncTimeout, w); }},
      // Rounded down to a power of two.
      {"BufferCacheSize", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) -> want {
         i128 r = w;
         while (r & (r - 1)) r &= r - 1;
         return in(r, 131072, kI32Max);
       },
       P(25), {131071, 131072, P(30)},
       [] { return i128(BufferCacheSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.BufferCacheSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.BufferCacheSize, w); }},
      {"DataMigrationThreadPoolSize", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 1, kI32Max); }, 128, {1},
       [] { return i128(DataMigrationThreadPoolSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.DataMigrationThreadPoolSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.DataMigrationThreadPoolSize, w); }},
      // A mask of 32 bits.
      {"Debug", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 0, kU32Max); }, 0, {0x20000, 0x100020000},
       [] { return i128(static_cast<uint32_t>(Debug)); }, nullptr,
       [](const CfgRecord& r) { return i128(static_cast<uint32_t>(r.g.Debug)); },
       [](CfgRecord* r, i128 w) {
         if (w < 0 || w > kU32Max) return false;
         r->g.Debug = static_cast<int32_t>(static_cast<uint32_t>(w));
         return true;
       }},
      // Kept in whole KiB with bit 15 set from 32 KiB on.
      {"ExtentCountThreshold", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w > 33553408) return want{};
         return w >= 32768 ? ((w >> 10) | 32768) : w;
       },
       32816, {32767, 32768, 33553408, 33553409},
       [] { return i128(ExtentCountThreshold); }},
      {"FsBlockSize", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w < 4096 || w > 524288 || (w & (w - 1)) != 0) return want{};
         return w;
       },
       4096, {2048, 6000, 524288, 1048576},
       [] { return i128(FsBlockSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.FsBlockSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.FsBlockSize, w); }},
      {"FsCapacityThreshold", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 0, 100); }, 0, {100, 101},
       [] { return i128(FsCapacityThreshold); }},
      {"InodeCacheSize", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 4096, kI32Max); }, 32768, {4095, 4096},
       [] { return i128(InodeCacheSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.InodeCacheSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.InodeCacheSize, w); }},
      // 0 gives ten times the expansion maximum, except in the labeler's mode.
      {"InodeDeleteMax", GLOBAL, UNSIGNED,
       [](i128 w, bool, int mode) -> want {
         if (w == 0) return mode == CFG_MODE_WIZARD ? 0 : 20480;
         return in(w, 10, kU64Max);
       },
       0, {9, 10},
       [] { return i128(InodeDeleteMax); }, nullptr,
       [](const CfgRecord& r) { return bits(r.g.InodeDeleteMax); },
       [](CfgRecord* r, i128 w) { return put_bits(&r->g.InodeDeleteMax, w); }},
      // The default InodeDeleteMax is ten times it, within 64 bits.
      {"InodeExpandMax", GLOBAL, UNSIGNED,
       [](i128 w, bool bytes, int) -> want {
         want b = blocks(w, bytes);
         if (!b || *b > kU64Max / 10) return want{};
         return *b == 0 ? 2048 : *b;
       },
       16, {kU64Max / 10, kU64Max / 10 + 1},
       [] { return i128(InodeExpandMax); },
       [](i128 max, int mode) {
         return i128(InodeDeleteMax) == (mode == CFG_MODE_WIZARD ? 0 : 10 * max);
       },
       [](const CfgRecord& r) { return bits(r.g.InodeExpandMax); },
       [](CfgRecord* r, i128 w) { return put_bits(&r->g.InodeExpandMax, w); },
       "InodeExpandMin 8\nInodeExpandInc 8\n"},
      // Refused from 2^32 on, in bytes or blocks alike.
      {"InodeStripeWidth", GLOBAL, UNSIGNED,
       [](i128 w, bool bytes, int) -> want {
         if (w > kU32Max) return want{};
         return blocks(w, bytes);
       },
       0, {},
       [] { return i128(InodeStripeWidth); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.InodeStripeWidth); },
       [](CfgRecord* r, i128 w) { return put(&r->g.InodeStripeWidth, w); }},
      // Always bytes, loaded in blocks, raised to 40 blocks.
      {"JournalSize", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w < 65536 || w > 536870912) return want{};
         return w / kBlock < 40 ? 40 : w / kBlock;
       },
       P(24), {32768, 65536, 536870912, 1073741824},
       [] { return i128(JournalSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.JournalSize) / kBlock; },
       [](CfgRecord* r, i128 w) { return put(&r->g.JournalSize, w); }},
      {"MaxConnections", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 2, 65791); }, 10, {1, 2, 65791, 65792},
       [] { return i128(MaxConnections); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.MaxConnections); },
       [](CfgRecord* r, i128 w) { return put(&r->g.MaxConnections, w); }},
      {"MaxLogSize", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 1048576, kI32Max); }, P(22), {1048575, 1048576},
       [] { return i128(MaxLogSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.MaxLogSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.MaxLogSize, w); }},
      {"MaxLogs", GLOBAL, SIGNED,
       [](i128 w, bool, int) { return in(w, kI32Min, kI32Max); }, 4, {},
       [] { return i128(MaxLogs); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.MaxLogs); },
       [](CfgRecord* r, i128 w) { return put(&r->g.MaxLogs, w); }},
      {"OpHangLimitSecs", GLOBAL, SIGNED,
       [](i128 w, bool, int) { return in(w, kI32Min, kI32Max); }, 180, {},
       [] { return i128(OpHangLimitSecs); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.OpHangLimitSecs); },
       [](CfgRecord* r, i128 w) { return put(&r->g.OpHangLimitSecs, w); }},
      {"PerfectFitSize", GLOBAL, UNSIGNED,
       [](i128 w, bool bytes, int) -> want {
         want b = blocks(w, bytes);
         if (w == 0 || !b) return want{};
         return in(*b, 1, kI32Max);
       },
       8, {1},
       [] { return i128(PerfectFitSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.PerfectFitSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.PerfectFitSize, w); }},
      {"RestoreJournalMaxHours", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 0, 168); }, 0, {168, 169},
       [] { return i128(RestoreJournalMaxHours); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.RestoreJournalMaxHours); },
       [](CfgRecord* r, i128 w) { return put(&r->g.RestoreJournalMaxHours, w); }},
      {"RestoreJournalMaxMB", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 0, 102400); }, 0, {102400, 102401},
       [] { return i128(RestoreJournalMaxMB); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.RestoreJournalMaxMB); },
       [](CfgRecord* r, i128 w) { return put(&r->g.RestoreJournalMaxMB, w); }},
      // -1 is automatic: the loader takes the largest stripe breadth.
      {"StripeAlignSize", GLOBAL, SIGNED,
       [](i128 w, bool bytes, int) -> want {
         if (w == -1 && !bytes) return kBreadth;
         if (w < 0) return want{};
         want b = blocks(w, bytes);
         return b ? in(*b, 0, kI32Max) : want{};
       },
       -1, {-2, 0},
       [] { return i128(StripeAlignSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.StripeAlignSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.StripeAlignSize, w); }},
      {"ThreadPoolSize", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 16, kI32Max); }, 16, {15, 16},
       [] { return i128(ThreadPoolSize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.ThreadPoolSize); },
       [](CfgRecord* r, i128 w) { return put(&r->g.ThreadPoolSize, w); }},
      {"TrimOnClose", GLOBAL, UNSIGNED,
       [](i128 w, bool, int) { return in(w, 0, kU64Max); }, 0, {},
       [] { return i128(TrimOnClose); }, nullptr,
       [](const CfgRecord& r) { return bits(r.g.TrimOnClose); },
       [](CfgRecord* r, i128 w) { return put_bits(&r->g.TrimOnClose, w); }},
      {"UnixDirectoryCreationModeOnWindows", GLOBAL, SIGNED,
       [](i128 w, bool, int) { return in(w, 0, 0777); }, 0755, {0777, 01000},
       [] { return i128(UnixDirectoryCreationModeOnWindows); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.UnixDirectoryCreationModeOnWindows); },
       [](CfgRecord* r, i128 w) { return put(&r->g.UnixDirectoryCreationModeOnWindows, w); }},
      {"UnixFileCreationModeOnWindows", GLOBAL, SIGNED,
       [](i128 w, bool, int) { return in(w, 0, 0777); }, 0644, {0777, 01000},
       [] { return i128(UnixFileCreationModeOnWindows); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.UnixFileCreationModeOnWindows); },
       [](CfgRecord* r, i128 w) { return put(&r->g.UnixFileCreationModeOnWindows, w); }},
      {"UnixNobodyUidOnWindows", GLOBAL, SIGNED,
       [](i128 w, bool, int) { return in(w, kI32Min, kI32Max); }, 60001, {-2},
       [] { return i128(UnixNobodyUidOnWindows); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.UnixNobodyUidOnWindows); },
       [](CfgRecord* r, i128 w) { return put(&r->g.UnixNobodyUidOnWindows, w); }},
      {"UnixNobodyGidOnWindows", GLOBAL, SIGNED,
       [](i128 w, bool, int) { return in(w, kI32Min, kI32Max); }, 60001, {-2},
       [] { return i128(UnixNobodyGidOnWindows); }, nullptr,
       [](const CfgRecord& r) { return i128(r.g.UnixNobodyGidOnWindows); },
       [](CfgRecord* r, i128 w) { return put(&r->g.UnixNobodyGidOnWindows, w); }},
      // Withdrawn: only reported, whatever 64-bit number it has.
      {"AttrTokenSize", GLOBAL, EITHER, [](i128 w, bool, int) -> want { return w; }, 4096, {}},
      // A disk of the base group holds 2^37 blocks of 4 KiB; it needs at
      // least one stripe, and its bytes must fit 64 bits.
      {"Sectors", DISKTYPE, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w < kBreadth * 8 || w * 512 > kU64Max) return want{};
         return w;
       },
       P(40), {},
       [] { return i128(UnitTypeTable[0].sectors); }, nullptr,
       [](const CfgRecord& r) { return bits(r.disk_types->sectors); },
       [](CfgRecord* r, i128 w) { return put_bits(&r->disk_types->sectors, w); }},
      {"SectorSize", DISKTYPE, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w == 0) return 512;
         if (w < 512 || w > 4096 || (w & (w - 1)) != 0) return want{};
         return w;
       },
       512, {256, 4096, 8192},
       [] { return i128(UnitTypeTable[0].sectorsize); }, nullptr,
       [](const CfgRecord& r) { return i128(r.disk_types->sector_size); },
       [](CfgRecord* r, i128 w) { return put(&r->disk_types->sector_size, w); }},
      // Blocks; the automatic Stripe Align Size takes it into 31 bits.
      {"StripeBreadth", GROUP, UNSIGNED,
       [](i128 w, bool bytes, int) -> want {
         want b = blocks(w, bytes);
         return b ? in(*b, 1, kI32Max) : want{};
       },
       kBreadth, {1, 65535, 65536},
       [] { return i128(part().stripe_breadth); },
       [](i128 breadth, int) { return i128(StripeAlignSize) == breadth; },
       [](const CfgRecord& r) { return i128(group(r).StripeBreadth); },
       [](CfgRecord* r, i128 w) { return put(&group(*r).StripeBreadth, w); }},
      // Realtime amounts over a stripe of 2 MiB (a reserve of at least 1).
      {"Rtios", GROUP, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w == 1) return want{};
         return in(w, 0, kI32Max);
       },
       0, {2},
       [] { return i128(part().rt_limit); },
       [](i128 limit, int) { return i128(part().rt_reserve) == (limit ? 1 : 0); }},
      {"Rtmb", GROUP, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w > kU32Max || w / 2 == 1) return want{};
         return w / 2;
       },
       0, {4},
       [] { return i128(part().rt_limit); }},
      {"RtiosReserve", GROUP, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w > kI32Max || w >= 1000) return want{};
         return w < 1 ? 1 : w;
       },
       0, {999, 1000},
       [] { return i128(part().rt_reserve); }, nullptr, nullptr, nullptr, "Rtios 1000\n"},
      {"RtmbReserve", GROUP, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w > kU32Max || w / 2 >= 1000) return want{};
         return w / 2 < 1 ? 1 : w / 2;
       },
       0, {1999, 2000},
       [] { return i128(part().rt_reserve); }, nullptr, nullptr, nullptr, "Rtios 1000\n"},
      // Seconds, held in microseconds (1.5 s when 0).
      {"RtTokenTimeout", GROUP, UNSIGNED,
       [](i128 w, bool, int) -> want {
         if (w > 2147) return want{};
         return w == 0 ? 1500000 : w * 1000000;
       },
       0, {2147, 2148},
       [] { return i128(part().rt_token_timeout); }},
      // The only disk of the group: index 0.
      {"Node", GROUP, SIGNED,
       [](i128 w, bool, int) -> want { return w == 0 ? want(0) : want{}; }, 0, {1},
       [] { return i128(DiskTable[0].pg_position); }},
  };
  return table;
}

bool in_domain(sign s, i128 w) {
  switch (s) {
    case UNSIGNED: return w >= 0 && w <= kU64Max;
    case SIGNED: return w >= kI64Min && w <= kI64Max;
    case EITHER: return w >= kI64Min && w <= kU64Max;
  }
  return false;
}

// The base configuration with the statement written as number; *line is the
// statement's line.
std::string text_with(const statement& s, const std::string& number, int* line) {
  const std::string stmt = s.where == GROUP && std::string(s.keyword) == "Node"
                               ? "Node d0 " + number + "\n"
                               : std::string(s.keyword) + " " + number + "\n";
  std::string t = "ReservedSpace No\n";
  auto add = [&](place p) {
    if (s.where != p) return;
    t += s.context;
    *line = static_cast<int>(std::count(t.begin(), t.end(), '\n')) + 1;
    t += stmt;
  };
  add(GLOBAL);
  t += "[DiskType dt]\nSectors 1099511627776\nSectorSize 512\n";
  add(DISKTYPE);
  t += "[Disk d0]\nType dt\n[StripeGroup sg0]\nMetadata Yes\nJournal Yes\nStripeBreadth 512\n";
  if (std::string(s.keyword) != "Node") t += "Node d0 0\n";
  add(GROUP);
  return t;
}

class NumberForms : public labeltest::LabelCoreTest {
 protected:
  // The texts and the writer's files (each flushed) go to a folder in memory
  // where there is one, so that the thousands of rewrites stay fast.
  void SetUp() override {
    LabelCoreTest::SetUp();
    out_dir_ = labeltest::config_dir();
    std::string shm = xrfs_test::memory_base() + "/xrfs-numforms-" + std::to_string(getpid());
    if (mkdir(shm.c_str(), 0700) == 0) out_dir_ = shm;
  }
  void TearDown() override {
    if (out_dir_ != labeltest::config_dir()) {
      std::error_code ec;
      std::filesystem::remove_all(out_dir_, ec);
    }
    LabelCoreTest::TearDown();
  }

  std::string path(const char* name) { return out_dir_ + "/" + name + ".cfg"; }

  // Loads the file in mode: the result and the messages.
  int load(int mode, const std::string& file, std::string* messages) {
    set_fs_name("numfs");
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -2;
    char* text = nullptr;
    int rc = cfg_load_fd(mode, fd, &text, nullptr);
    close(fd);
    *messages = text ? text : "";
    free(text);
    return rc;
  }

  // The lines of the errors that parsing and validating the file records.
  std::vector<int> error_lines(const std::string& file, std::string* all) {
    std::vector<int> lines;
    config_context* ctx = nullptr;
    if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0) return lines;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)parse_config_fd(ctx, CFG_MODE_SERVER, "numfs", nullptr, fd);
      close(fd);
    }
    for (const config_msg_rec& m : ctx->messages) {
      if (m.level != CONFIG_MSG_ERROR) continue;
      lines.push_back(m.source ? m.source->line : 0);
      *all += "line " + std::to_string(lines.back()) + ": " + m.text + "\n";
    }
    config_context_free(ctx);
    return lines;
  }

  labeltest::RecordPtr load_record(const std::string& file, int* rc, std::string* msg) {
    labeltest::RecordPtr r = labeltest::new_record();
    strcpy(r->path, file.c_str());
    char buf[1024] = "";
    *rc = cfgrec_load(r.get(), buf, sizeof buf);
    *msg = buf;
    return r;
  }

  // The record writer and what it wrote, read back through a load: 0 and the
  // reloaded record, or the writer's or the load's failure.
  labeltest::RecordPtr write_and_reload(CfgRecord* rec, int* rc, std::string* msg) {
    const std::string out = path("numout");
    *rc = cfgrec_write(rec, out.c_str());
    if (*rc != 0) {
      *msg = "the writer refused it (" + std::to_string(*rc) + ")";
      return nullptr;
    }
    return load_record(out, rc, msg);
  }

  void check(const statement& s, const form& f);
  void check_record_check(const statement& s, i128 w, const CfgRecord& base);

  std::string out_dir_;
};

void NumberForms::check(const statement& s, const form& f) {
  int line = 0;
  const std::string file = path("numfs");
  write_file(file, text_with(s, f.text, &line));
  const bool domain = in_domain(s.reads, f.value);

  // Parser and validation: a refused statement has an error at its line.
  std::string errors;
  std::vector<int> lines = error_lines(file, &errors);
  const want first = domain ? s.expect(f.value, f.bytes, CFG_MODE_SERVER) : want{};
  if (first) {
    EXPECT_TRUE(lines.empty()) << "validation refuses it:\n" << errors;
  } else {
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), line) != lines.end())
        << "no error at line " << line << ":\n" << errors;
  }

  // The loader in each mode: refused by validation, or loaded as expected.
  // The modes differ in what the loader does with a value, the forms in how
  // the text gives it: a plain number goes through every mode, the other
  // forms of the same value through the server's.
  for (int mode : kModes) {
    if (f.text != show(f.value) && mode != CFG_MODE_SERVER) continue;
    const want expected = domain ? s.expect(f.value, f.bytes, mode) : want{};
    std::string messages;
    int rc = load(mode, file, &messages);
    if (!expected) {
      EXPECT_EQ(rc, -1) << "mode " << mode << " loads it";
      EXPECT_EQ(messages.find("Internal error"), std::string::npos)
          << "mode " << mode << ": refused by the tables, not validation:\n" << messages;
      continue;
    }
    ASSERT_EQ(rc, 0) << "mode " << mode << " refuses it:\n" << messages;
    if (s.loaded) {
      EXPECT_EQ(show(s.loaded()), show(*expected)) << "mode " << mode << " loads another value";
    }
    if (s.derived) {
      EXPECT_TRUE(s.derived(*expected, mode)) << "mode " << mode << ": derived value";
    }
  }

  // The record: loaded as the labeler's mode loads it, and when it passes the
  // record check, written and read back as it is.
  const want in_record = domain ? s.expect(f.value, f.bytes, CFG_MODE_WIZARD) : want{};
  int rc = 0;
  std::string msg;
  labeltest::RecordPtr rec = load_record(file, &rc, &msg);
  if (!in_record) {
    EXPECT_NE(rc, 0) << "the record load takes it";
    return;
  }
  ASSERT_EQ(rc, 0) << "the record load refuses it: " << msg;
  if (s.record_get) {
    EXPECT_EQ(show(s.record_get(*rec)), show(*in_record)) << "the record holds another value";
  }
  char why[512] = "";
  if (!cfgrec_validate(rec.get(), CFGREC_PART_ALL, nullptr, sizeof why, why)) return;
  labeltest::RecordPtr back = write_and_reload(rec.get(), &rc, &msg);
  ASSERT_EQ(rc, 0) << "a loaded record that passes its check: " << msg;
  // The record carries the statement (the realtime values it does not load).
  if (s.record_get) {
    EXPECT_EQ(show(s.loaded()), show(*in_record)) << "the written record loads another value";
  }
}

// The record check against the language: a record holding a value the
// language refuses fails the check; one that passes is written and read
// back as the language's conversion of that value.
void NumberForms::check_record_check(const statement& s, i128 w, const CfgRecord& base) {
  labeltest::RecordPtr rec = labeltest::new_record();
  ASSERT_EQ(cfgrec_copy(rec.get(), &base), 0);
  if (!s.record_set(rec.get(), w)) return;  // the field cannot hold it
  const want expected =
      in_domain(s.reads, w) ? s.expect(w, false, CFG_MODE_WIZARD) : want{};
  char why[512] = "";
  const bool passes = cfgrec_validate(rec.get(), CFGREC_PART_ALL, nullptr, sizeof why, why) == 1;
  if (!expected) {
    EXPECT_FALSE(passes) << "the record check passes what the language refuses";
    return;
  }
  if (!passes) return;  // the record check may be stricter
  int rc = 0;
  std::string msg;
  labeltest::RecordPtr back = write_and_reload(rec.get(), &rc, &msg);
  ASSERT_EQ(rc, 0) << "a record that passes its check: " << msg;
  EXPECT_EQ(show(s.loaded()), show(*expected)) << "the written record loads another value";
}

TEST_F(NumberForms, EveryReaderAndWriterAgrees) {
  for (const statement& s : statements()) {
    // The base configuration with the statement at a usual value loads in
    // every mode, and gives the record the other checks start from.
    int line = 0;
    const std::string file = path("numfs");
    write_file(file, text_with(s, show(s.typical), &line));
    std::string msg;
    for (int mode : kModes) ASSERT_EQ(load(mode, file, &msg), 0) << s.keyword << ":\n" << msg;
    int rc = 0;
    labeltest::RecordPtr base = load_record(file, &rc, &msg);
    ASSERT_EQ(rc, 0) << s.keyword << ": " << msg;

    std::vector<i128> values(std::begin(kBoundaries), std::end(kBoundaries));
    values.insert(values.end(), s.limits.begin(), s.limits.end());
    for (i128 v : values) {
      for (const form& f : forms_of(v)) {
        SCOPED_TRACE(std::string(s.keyword) + " " + f.text);
        check(s, f);
      }
      if (s.record_set) {
        SCOPED_TRACE(std::string(s.keyword) + " in the record: " + show(v));
        check_record_check(s, v, *base);
      }
    }
  }
}

}  // namespace
