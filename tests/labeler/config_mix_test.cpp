// Whole configurations of random shape through every reader and writer:
// block sizes other than 4K, several disk types, disks and stripe groups
// (down ones, exclusive ones, breadths in blocks and in bytes, realtime
// amounts), and numeric Globals at and around their limits in every written
// form, sums and products the loader derives from several statements
// included. For each text: validation in each load mode and the load in that
// mode agree (a load succeeds exactly when validation records no error, and
// never fails on a value the tables cannot hold); the text the library
// writes back from the validated context loads as the original; and the
// labeler's record of it, when it passes its check, is written and loads
// back as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "cfglib/writer.h"
#include "labelcore_env.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "server/cfgtables.h"
#include "support/scratch.h"

namespace {

constexpr uint64_t P(int n) { return uint64_t{1} << n; }
const int kModes[] = {CFG_MODE_SERVER, 2, CFG_MODE_WIZARD, 10, CFG_MODE_CHECK};
// Shapes per run; fewer in sanitizer builds, where each load is slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCases = 500;
#else
constexpr int kCases = 1500;
#endif

class Rand {
 public:
  explicit Rand(uint64_t seed) : rng_(seed) {}
  uint64_t below(uint64_t n) { return n ? rng_() % n : 0; }
  bool one_in(uint64_t n) { return below(n) == 0; }
  template <typename T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

 private:
  std::mt19937_64 rng_;
};

// The number in one of the language's forms: decimal, hexadecimal, octal,
// or with the largest suffix that divides it.
std::string written(Rand& r, uint64_t v) {
  char b[40];
  switch (r.below(4)) {
    case 0:
      if (v == 0) break;
      snprintf(b, sizeof b, "0x%" PRIx64, v);
      return b;
    case 1:
      if (v == 0) break;
      snprintf(b, sizeof b, "0%" PRIo64, v);
      return b;
    case 2:
      for (int shift : {40, 30, 20, 10})
        if (v != 0 && v % P(shift) == 0) return std::to_string(v >> shift) + "KMGT"[shift / 10 - 1];
      break;
    default:
      break;
  }
  return std::to_string(v);
}

const std::vector<uint64_t> kLimits = {
    0,     1,     2,     9,       10,      15,      16,       40,       60,       61,
    100,   101,   168,   169,     511,     512,     1023,     1024,     4095,     4096,
    32767, 32768, 65535, 65536,   65791,   65792,   131071,   131072,   1048575,  1048576,
    P(22), P(24), P(29), P(29) + 1, 33553408, 33553409, P(31) - 1, P(31), P(32) - 1, P(32),
    P(40), P(55), P(63) - 1, P(63), UINT64_MAX};

// A numeric Globals statement with values it is usually written with.
struct global {
  const char* keyword;
  std::vector<uint64_t> usual;
};
const std::vector<global>& globals() {
  static const std::vector<global> g = {
      {"BrlResyncTimeout", {0, 20, 60}},
      {"BufferCacheSize", {P(17), P(25), 3 * P(20), P(30)}},
      {"DataMigrationThreadPoolSize", {1, 128}},
      {"Debug", {0, 0x20000, 0xffffbfff}},
      {"ExtentCountThreshold", {1000, 32816, 40000, 33553408}},
      {"FsCapacityThreshold", {0, 100}},
      {"InodeCacheSize", {4096, 32768, 100000}},
      {"InodeDeleteMax", {0, 10, 1000}},
      {"InodeStripeWidth", {0, 4, 64}},
      {"JournalSize", {65536, 163840, P(22), P(24), P(29)}},
      {"MaxConnections", {2, 10, 65791}},
      {"MaxLogSize", {P(20), P(22), P(31) - 1}},
      {"MaxLogs", {0, 4, 1000}},
      {"OpHangLimitSecs", {0, 180}},
      {"PerfectFitSize", {1, 8, 32768}},
      {"RestoreJournalMaxHours", {0, 168}},
      {"RestoreJournalMaxMB", {0, 102400}},
      {"StripeAlignSize", {0, 16, 512}},
      {"ThreadPoolSize", {16, 500}},
      {"TrimOnClose", {0, 1, P(40)}},
      {"UnixDirectoryCreationModeOnWindows", {0, 0755, 0777}},
      {"UnixFileCreationModeOnWindows", {0, 0644, 0777}},
      {"UnixNobodyUidOnWindows", {0, 60001, P(31) - 1}},
      {"UnixNobodyGidOnWindows", {0, 60001, P(31) - 1}},
      {"AttrTokenSize", {4096}},
      {"MaxMBPerClientReserve", {0, 1}},
      {"JournalIcBufSize", {8}},
  };
  return g;
}

std::string random_config(Rand& r) {
  std::string t = "ReservedSpace No\n";
  uint64_t bs = 4096;
  if (!r.one_in(5)) {
    bs = r.one_in(12) ? r.pick(kLimits) : P(12 + static_cast<int>(r.below(8)));
    t += "FsBlockSize " + written(r, bs) + "\n";
  }
  const uint64_t block = bs != 0 && (bs & (bs - 1)) == 0 ? bs : 4096;
  for (int i = static_cast<int>(r.below(4)); i > 0; --i) {
    const global& g = r.pick(globals());
    uint64_t v = r.one_in(3) ? r.pick(kLimits) : r.pick(g.usual);
    if (r.one_in(4)) v *= block;  // whole blocks in bytes (modulo 2^64: another number)
    std::string text = written(r, v);
    if (r.one_in(25)) text = "-" + text;
    t += std::string(g.keyword) + " " + text + "\n";
  }
  // The withdrawn expansion values: all three (kept), or the minimum alone
  // (reset, but it gives Perfect Fit Size its value).
  if (r.one_in(4)) {
    auto expand = [&] {
      return r.one_in(3) ? r.pick(kLimits) : r.below(40000) * (r.one_in(2) ? 1 : block);
    };
    t += "InodeExpandMin " + written(r, expand()) + "\n";
    if (!r.one_in(3))
      t += "InodeExpandInc " + written(r, expand()) + "\nInodeExpandMax " +
           written(r, expand()) + "\n";
  }
  if (r.one_in(4)) t += "AllocSessionReservation Yes\n";
  if (r.one_in(8)) t += "StripeAlignSize -1\n";

  // Usual sizes, and now and then one at a limit: a disk smaller than a
  // stripe, capacities around 2^64 bytes, sector sizes the blocks or the
  // language refuse.
  const std::vector<uint64_t> sectors = {1000000, P(30), P(40)};
  const std::vector<uint64_t> odd_sectors = {100,   4096,      P(52), P(54),
                                             P(55) - 1, P(55), UINT64_MAX};
  const std::vector<uint64_t> sector_sizes = {0, 512, 512, 4096};
  const std::vector<uint64_t> odd_sector_sizes = {1024, 65536, 520};
  const int types = 1 + static_cast<int>(r.below(2));
  for (int i = 0; i < types; ++i) {
    t += "[DiskType t" + std::to_string(i) + "]\nSectors " +
         written(r, r.one_in(6) ? r.pick(odd_sectors) : r.pick(sectors)) + "\n";
    if (!r.one_in(4))
      t += "SectorSize " +
           written(r, r.one_in(8) ? r.pick(odd_sector_sizes) : r.pick(sector_sizes)) + "\n";
  }
  const int disks = 1 + static_cast<int>(r.below(5));
  for (int i = 0; i < disks; ++i)
    t += "[Disk d" + std::to_string(i) + "]\nType t" + std::to_string(r.below(types)) + "\n";
  const int groups = 1 + static_cast<int>(r.below(disks < 3 ? disks : 3));
  std::vector<int> owner(disks);
  for (int i = 0; i < disks; ++i) owner[i] = i < groups ? i : static_cast<int>(r.below(groups));
  const std::vector<uint64_t> breadths = {1, 16, 512};
  const std::vector<uint64_t> odd_breadths = {65535,     65536, P(20),    P(31) - 1,
                                              P(31), P(32) - 1, P(32)};
  for (int s = 0; s < groups; ++s) {
    t += "[StripeGroup g" + std::to_string(s) + "]\n";
    if (s == 0) t += "Metadata Yes\nJournal Yes\n";
    if (r.one_in(4)) t += "Exclusive Yes\n";
    if (r.one_in(6)) t += "Status Down\n";
    if (r.one_in(2)) {
      const uint64_t breadth = r.one_in(5) ? r.pick(odd_breadths) : r.pick(breadths);
      t += "StripeBreadth " + written(r, breadth * (r.one_in(3) ? block : 1)) + "\n";
    }
    for (const char* rt : {"Rtios", "Rtmb", "RtiosReserve", "RtmbReserve", "RtTokenTimeout"})
      if (r.one_in(8))
        t += std::string(rt) + " " +
             written(r, r.one_in(2) ? r.below(2200) : r.pick(kLimits)) + "\n";
    int index = 0;
    for (int i = 0; i < disks; ++i)
      if (owner[i] == s) {
        const uint64_t at = r.one_in(40) ? r.pick(kLimits) : static_cast<uint64_t>(index);
        t += "Node d" + std::to_string(i) + " " + written(r, at) + "\n";
        ++index;
      }
  }
  return t;
}

// The run-time variables and tables a load leaves.
std::string runtime_snapshot() {
  char b[1024];
  snprintf(b, sizeof b,
           "bs %d js %d ics %d bcs %d pfs %d sas %d isw %u ie %" PRIu64 "/%" PRIu64 "/%" PRIu64
           " idm %" PRIu64 " mc %d mls %d ml %d oh %d tps %d trim %" PRIu64
           " ect %d dbg %d brl %d dm %d rjh %d rjm %d mode %o/%o id %d/%d asb %" PRIu64,
           FsBlockSize, JournalSize, InodeCacheSize, BufferCacheSize, PerfectFitSize,
           StripeAlignSize, InodeStripeWidth, InodeExpandMin, InodeExpandInc, InodeExpandMax,
           InodeDeleteMax, MaxConnections, MaxLogSize, MaxLogs, OpHangLimitSecs, ThreadPoolSize,
           TrimOnClose, ExtentCountThreshold, Debug, BrlResyncTimeout,
           DataMigrationThreadPoolSize, RestoreJournalMaxHours, RestoreJournalMaxMB,
           UnixDirectoryCreationModeOnWindows, UnixFileCreationModeOnWindows,
           UnixNobodyUidOnWindows, UnixNobodyGidOnWindows, alloc_session_blocks);
  std::string s = b;
  for (int i = 0; i < NumDiskTypes; ++i) {
    snprintf(b, sizeof b, " [%s %" PRIu64 " %d]", UnitTypeTable[i].name, UnitTypeTable[i].sectors,
             UnitTypeTable[i].sectorsize);
    s += b;
  }
  for (int i = 0; i < NumParts; ++i) {
    const part_entry_t& p = PartTable[i];
    snprintf(b, sizeof b,
             " [%s f %x br %u disks %d tot %" PRIu64 " min %" PRIu64 " cap %" PRIu64
             " rt %d/%d to %d]",
             p.name, p.flags, p.stripe_breadth, p.num_disks, p.total_blocks, p.min_disk_blocks,
             p.capacity, p.rt_limit, p.rt_reserve, p.rt_token_timeout);
    s += b;
  }
  return s;
}

class ConfigMix : public labeltest::LabelCoreTest {
 protected:
  void SetUp() override {
    LabelCoreTest::SetUp();
    dir_ = labeltest::config_dir();
    std::string shm = xrfs_test::memory_base() + "/xrfs-cfgmix-" + std::to_string(getpid());
    if (mkdir(shm.c_str(), 0700) == 0) dir_ = shm;
  }
  void TearDown() override {
    if (dir_ != labeltest::config_dir()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    LabelCoreTest::TearDown();
  }
  std::string path(const char* name) const { return dir_ + "/" + name + ".cfg"; }

  // The errors that validation in mode records for the file.
  static std::string validation_errors(const std::string& file, int mode) {
    std::string errors;
    config_context* ctx = nullptr;
    if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0) return "no context";
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    (void)parse_config_fd(ctx, mode, "mixfs", nullptr, fd);
    if (fd >= 0) close(fd);
    for (const config_msg_rec& m : ctx->messages)
      if (m.level == CONFIG_MSG_ERROR) errors += m.text + "\n";
    config_context_free(ctx);
    return errors;
  }

  // The text the library writes from the file's context validated in mode.
  static std::string regenerated(const std::string& file, int mode) {
    config_context* ctx = nullptr;
    if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0) return {};
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    (void)parse_config_fd(ctx, mode, "mixfs", nullptr, fd);
    if (fd >= 0) close(fd);
    char* text = nullptr;
    std::string out;
    if (config_text_generate(&text, ctx) == 0 && text) out = text;
    free(text);
    config_context_free(ctx);
    return out;
  }

  // Loads the file in mode: the result, the messages and the snapshot.
  static int load(int mode, const std::string& file, std::string* messages, std::string* snapshot) {
    set_fs_name("mixfs");
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -2;
    char* text = nullptr;
    int rc = cfg_load_fd(mode, fd, &text, nullptr);
    close(fd);
    *messages = text ? text : "";
    free(text);
    if (rc == 0) *snapshot = runtime_snapshot();
    return rc;
  }

  static labeltest::RecordPtr load_record(const std::string& file, int* rc, std::string* msg) {
    labeltest::RecordPtr r = labeltest::new_record();
    snprintf(r->path, sizeof r->path, "%s", file.c_str());
    char buf[2048] = "";
    *rc = cfgrec_load(r.get(), buf, sizeof buf);
    *msg = buf;
    return r;
  }

  std::string dir_;
};

TEST_F(ConfigMix, EveryReaderAndWriterAgrees) {
  const std::string file = path("mixfs"), again = path("again"), out = path("recout");
  bool some_loaded = false, some_refused = false, some_written = false;
  for (int c = 0; c < kCases; ++c) {
    Rand r(0x5eed0000u + static_cast<uint64_t>(c));
    const std::string text = random_config(r);
    labeltest::write_file(file, text);
    SCOPED_TRACE("case " + std::to_string(c) + ":\n" + text);

    std::string wizard_snapshot;
    for (int mode : kModes) {
      const std::string errors = validation_errors(file, mode);
      std::string messages, snapshot;
      const int rc = load(mode, file, &messages, &snapshot);
      EXPECT_EQ(rc == 0, errors.empty()) << "mode " << mode << ": validation says\n"
                                         << errors << "the load says\n" << messages;
      EXPECT_EQ(messages.find("Internal error"), std::string::npos)
          << "mode " << mode << ": the tables refuse what validation passed:\n" << messages;
      if (mode == CFG_MODE_WIZARD && rc == 0) wizard_snapshot = snapshot;
    }
    if (wizard_snapshot.empty()) {
      some_refused = true;
      continue;
    }
    some_loaded = true;

    // The library's own text of the validated configuration loads as it.
    const std::string regen = regenerated(file, CFG_MODE_WIZARD);
    ASSERT_FALSE(regen.empty());
    labeltest::write_file(again, regen);
    std::string messages, snapshot;
    ASSERT_EQ(load(CFG_MODE_WIZARD, again, &messages, &snapshot), 0)
        << "the written text does not load:\n" << regen << messages;
    EXPECT_EQ(snapshot, wizard_snapshot) << "the written text loads as another:\n" << regen;

    // The record: loaded, and when it passes its check, written and loaded
    // back as it is.
    int rc = 0;
    std::string msg;
    labeltest::RecordPtr rec = load_record(file, &rc, &msg);
    ASSERT_EQ(rc, 0) << "the record load refuses what the labeler's mode loads: " << msg;
    char why[512] = "";
    if (!cfgrec_validate(rec.get(), CFGREC_PART_ALL, nullptr, sizeof why, why)) continue;
    ASSERT_EQ(cfgrec_write(rec.get(), out.c_str()), 0) << "a record that passes its check";
    labeltest::RecordPtr back = load_record(out, &rc, &msg);
    ASSERT_EQ(rc, 0) << "the written record does not load: " << msg;
    EXPECT_EQ(cfgrec_globals_diff(rec.get(), back.get()), 0)
        << "the written record loads other globals:\n" << labeltest::read_file(out);
    EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, rec.get(), back.get()), 0)
        << "the written record loads other lists:\n" << labeltest::read_file(out);
    some_written = true;
  }
  // The shapes reach every verdict.
  EXPECT_TRUE(some_loaded && some_refused && some_written);
}

}  // namespace
