// The label write (a new label and a removal, over EFI and volume-header
// labels, at 512- and 4096-byte sectors, and the "short32" forms on a LUN
// past 2^32 blocks, which lay a label out for 2^32 blocks and write no
// backup at the LUN's end) cut, torn, failed and timed out at every one of
// its device writes, the restores included. After each run the
// label is read back through the LUN's other path and both GPT copies are
// checked by a reader of this test's own:
//  - the primary holds the old label or the new one whole;
//  - success is reported only when both copies are the new ones, and a
//    failure only when the disk is exactly as it was;
//  - a backup GPT (at the LUN's end, or where the primary's AlternateLBA
//    points) is always the primary's, or there is none: a removal never
//    leaves a backup without its label, nor a relabel the old label's
//    backup, which partition tools would bring back;
//  - the next run of the same operation completes it.
// Cuts are real kills (step_driver.h) of a child labelling an image-file
// LUN, just before each step that changes the image; the other faults are
// the disk stand-in's knobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "disks/diskscan.h"
#include "disks/gpt_reader.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "disks/ovlp.h"
#include "disks/vhlabel.h"
#include "step_driver.h"
#include "support/simdisk_farm.h"
#include "support/sweep_run.h"
#include "support/test_env.h"
#include "winsim/devmap.h"
#include "winsim/status.h"
#include "winsim/vclock.h"

namespace {

using winsim::DevOp;
using winsim::Fault;

constexpr const char* kWriter = "PhysicalDrive0";
constexpr const char* kReader = "PhysicalDrive1";
constexpr const char* kLun = "img";

enum Kind { kNone = 0, kVtoc = 7, kEfi = 8 };

using gpt_reader::le64;

std::vector<uint8_t> store_bytes(uint64_t off, size_t n) {
  return gpt_reader::lun_bytes(kLun, off, n);
}

// The disk GUID of a whole GPT copy at `lba` (this test's own reader), as
// hex; empty when there is none.
std::string gpt_copy(uint64_t lba, uint32_t bs) { return gpt_reader::gpt_copy(kLun, lba, bs); }

// What the LUN holds: the label as this system reads it through the other
// path, and both GPT copies.
struct Seen {
  int type = -1;
  std::string name;
  int64_t size = 0;
  std::string primary_gpt;
  std::string backup_gpt;     // at the LUN's last block
  std::string alternate_gpt;  // where the primary's AlternateLBA points, when not there
  std::string text() const {
    return "type " + std::to_string(type) + " name \"" + name + "\" size " +
           std::to_string(size) + " primary GPT [" + primary_gpt + "] backup GPT [" + backup_gpt +
           "] alternate GPT [" + alternate_gpt + "]";
  }
  bool same_label(const Seen& o) const {
    return type == o.type && name == o.name && size == o.size;
  }
};

dvhinfo record(const char* devname) {
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::snprintf(d.devname, sizeof d.devname, "%s", devname);
  std::snprintf(d.cfgname, sizeof d.cfgname, "%s", devname);
  return d;
}

struct Geometry {
  uint32_t bs;
  uint64_t blocks;
};
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.blocks << " blocks of " << g.bs; }

Seen observe(const Geometry& g) {
  Seen s;
  dvhinfo d = record(kReader);
  label_buffers* b = label_buffers_alloc();
  if (XrOpen_Device(&d, 0, nullptr) == 0 && XrReadLabel(&d, b, 0, nullptr) == 0) {
    s.type = XrAnalyzeLabel(&d, b, 0);
    if (s.type == kVtoc || s.type == kEfi) {
      s.name = d.label;
      s.size = d.size;
    } else {
      s.type = kNone;  // not ours, whatever else it is
    }
  }
  XrClose_Device(&d);
  label_buffers_free(b);
  s.primary_gpt = gpt_copy(1, g.bs);
  s.backup_gpt = gpt_copy(g.blocks - 1, g.bs);
  if (!s.primary_gpt.empty()) {
    const uint64_t alternate = le64(&store_bytes(g.bs, g.bs)[32]);
    if (alternate > 1 && alternate < g.blocks - 1) s.alternate_gpt = gpt_copy(alternate, g.bs);
  }
  return s;
}

// The operation as the labeler runs it on one device: open, read, build,
// write. kind kNone removes the label. The write's result.
int run_labeler(Kind kind, const char* name, int64_t size) {
  dvhinfo d = record(kWriter);
  if (XrOpen_Device(&d, 0, nullptr) != 0) return -100;
  label_buffers* b = label_buffers_alloc();
  label_buffers* work = label_buffers_alloc();
  int rc = -101;
  if (XrReadLabel(&d, b, 0, nullptr) == 0) {
    d.voltype = XrAnalyzeLabel(&d, b, 0);
    if (kind == kNone) {
      label_buffers_copy(work, b);
      rc = XrBuildNullLabel(work, &d) == 0 ? XrWriteLabel(&d, work, 0, nullptr) : -102;
    } else {
      int64_t limit = 0;
      rc = XrBuildLabel(b, &d, 16, 0, kind, name, size, 1) == 0 ? XrWriteLabel(&d, b, 0, &limit)
                                                                  : -103;
    }
  }
  XrClose_Device(&d);
  label_buffers_free(b);
  label_buffers_free(work);
  return rc;
}

struct Scenario {
  const char* what;
  Kind old_kind;
  Kind new_kind;  // kNone: a removal
  bool old_short = false;  // the old label in its "short32" form (else the default size)
  bool new_short = false;  // the new one in its "short32" form (else a given size)
};

const Scenario kScenarios[] = {
    {"EFI over EFI", kEfi, kEfi},       {"VTOC over EFI", kEfi, kVtoc},
    {"EFI over VTOC", kVtoc, kEfi},     {"EFI on a blank disk", kNone, kEfi},
    {"EFI removed", kEfi, kNone},       {"VTOC removed", kVtoc, kNone},
};
// On a LUN past 2^32 blocks, where the short forms write no backup at the end.
const Scenario kPast32Scenarios[] = {
    {"EFI short32 over EFI", kEfi, kEfi, false, true},
    {"VTOC short32 over EFI", kEfi, kVtoc, false, true},
    {"EFI over EFI short32", kEfi, kEfi, true, false},
    {"EFI short32 removed", kEfi, kNone, true, false},
};

class LabelWriteCrash : public ::testing::TestWithParam<Geometry> {
 protected:
  LabelWriteCrash() : farm(xrfs_test::base_dir()) {}

  void SetUp() override {
    disk_lib_reset_for_tests();
    efi_guid_reset_for_tests();
    lib_settings.program_name = "xrlabel";
    geo = GetParam();
    image = xrfs_test::base_dir() + "/label" + std::to_string(geo.bs) + ".img";
    std::remove(image.c_str());
    auto& L = farm.add_lun({.name = kLun, .store = image, .blocks = geo.blocks, .bs = geo.bs,
                            .serial80 = "SNCRASH", .naa = "600A0B80001200CC"});
    farm.add_path(kWriter, L, {.port = 2, .lunno = 0, .tgt_designator = "5005076801000001"});
    farm.add_path(kReader, L, {.port = 3, .lunno = 0, .tgt_designator = "5005076801000002"});
    farm.install();
  }
  void TearDown() override {
    disk_lib_reset_for_tests();
    std::remove(image.c_str());
  }

  // The old state of a scenario, written without faults.
  void setup(const Scenario& s) {
    winsim::devmap_clear_faults(kWriter);
    winsim::devmap_drop_pending();
    const std::vector<uint8_t> zero(65536, 0);
    for (uint64_t off = 0; off < VHSIZE; off += zero.size())
      ASSERT_EQ(winsim::devmap_lun_write(kLun, off, zero.data(), zero.size()), 0);
    ASSERT_EQ(winsim::devmap_lun_write(kLun, geo.blocks * geo.bs - zero.size(), zero.data(),
                                       zero.size()),
              0);
    if (s.old_kind != kNone) {
      ASSERT_EQ(run_labeler(s.old_kind, "old", s.old_short ? LABEL_SIZE_SHORT32 : 0), 0);
    }
    old = observe(geo);
    old_primary = store_bytes(0, VHSIZE);
    old_end = store_bytes(geo.blocks * geo.bs - 65536, 65536);
  }

  // The scenarios of the LUN's size.
  std::vector<Scenario> scenarios() const {
    if (geo.blocks > uint64_t{1} << 32)
      return {std::begin(kPast32Scenarios), std::end(kPast32Scenarios)};
    return {std::begin(kScenarios), std::end(kScenarios)};
  }
  int op(const Scenario& s) {
    return run_labeler(s.new_kind, "new", s.new_short ? LABEL_SIZE_SHORT32 : new_size());
  }
  int64_t new_size() const { return geo.bs == 512 ? 1000000 : 125000; }
  // The data size of the new label: a short form's as its run without
  // faults made it (count_writes).
  int64_t expected_size(const Scenario& s) const { return s.new_short ? short_size : new_size(); }

  bool is_old(const Seen& now) const {
    return now.same_label(old) && now.primary_gpt == old.primary_gpt &&
           now.backup_gpt == old.backup_gpt;
  }
  bool exactly_old() const {
    return store_bytes(0, VHSIZE) == old_primary &&
           store_bytes(geo.blocks * geo.bs - 65536, 65536) == old_end;
  }
  bool new_label(const Seen& now, const Scenario& s) const {
    if (s.new_kind == kNone) return now.type == kNone;
    return now.type == s.new_kind && now.name == "new" && now.size == expected_size(s);
  }
  // Both copies are the new ones (a short form has none at the end).
  bool complete(const Seen& now, const Scenario& s) const {
    if (!new_label(now, s) || !now.alternate_gpt.empty()) return false;
    if (s.new_kind == kEfi && !s.new_short)
      return !now.primary_gpt.empty() && now.backup_gpt == now.primary_gpt;
    return now.backup_gpt.empty();
  }
  // What may stand after any cut or failure.
  void expect_whole(const Seen& now, const Scenario& s) const {
    const bool was_old = now.same_label(old);
    EXPECT_TRUE(was_old || new_label(now, s)) << "neither the old label nor the new one: "
                                              << now.text() << "\nold: " << old.text();
    if (was_old && old.type == kEfi) {
      EXPECT_EQ(now.primary_gpt, old.primary_gpt) << now.text();
    }
    if (now.type == kNone && old.type == kEfi) {
      EXPECT_EQ(now.backup_gpt, "") << "a backup that brings a removed label back";
    }
    // A backup GPT is the primary's or none: partition tools take a backup
    // that differs for the disk's table (and one without a primary GPT for
    // a damaged one to bring back), which would bring the old label back.
    if (!now.backup_gpt.empty()) {
      EXPECT_EQ(now.backup_gpt, now.primary_gpt) << "a backup of another label: " << now.text();
    }
    if (!now.alternate_gpt.empty()) {
      EXPECT_EQ(now.alternate_gpt, now.primary_gpt) << "a backup of another label: " << now.text();
    }
  }
  void expect_rerun_completes(const Scenario& s) {
    winsim::devmap_clear_faults(kWriter);
    winsim::devmap_drop_pending();
    disk_lib_reset_for_tests();
    EXPECT_EQ(op(s), 0);
    const Seen now = observe(geo);
    EXPECT_TRUE(complete(now, s)) << "the next run did not complete it: " << now.text();
  }

  // The writes of a run without faults: how many (their lengths kept), and
  // success with both copies new.
  int count_writes(const Scenario& s) {
    setup(s);
    farm.clear_io_log();
    EXPECT_EQ(op(s), 0);
    lengths.clear();
    for (const auto& e : farm.io_log())
      if (e.op == DevOp::Write && e.path == kWriter) lengths.push_back(e.length);
    const Seen now = observe(geo);
    if (s.new_short) {
      short_size = now.size;
      EXPECT_GT(short_size, 0);
      EXPECT_LT(short_size, int64_t{1} << 32);
    }
    EXPECT_TRUE(complete(now, s)) << now.text();
    return static_cast<int>(lengths.size());
  }
  // A tear of write k (from 1): its first half at most, in whole sectors,
  // no more than 4 KiB.
  uint32_t torn_bytes(int k) const {
    const uint32_t len = k >= 1 && k <= static_cast<int>(lengths.size()) ? lengths[k - 1] : 0;
    return std::max(geo.bs, std::min<uint32_t>(4096, len / 2 / geo.bs * geo.bs));
  }

  // Faults on the writer's writes, given by the write's number (from 1).
  void faults(std::vector<std::pair<int, Fault>> plan) {
    // Each fault counts only the calls that come before it fires, so the
    // later write's fault goes first.
    std::sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [n, f] : plan) {
      f.op = DevOp::Write;
      f.skip = n - 1;
      f.times = 1;
      farm.fault(kWriter, f);
    }
  }
  static Fault fail() {
    Fault f;
    f.action = Fault::Fail;
    f.error = ERROR_IO_DEVICE;
    return f;
  }
  static Fault torn(uint32_t bytes) {
    Fault f;
    f.action = Fault::Short;
    f.bytes = bytes;
    return f;
  }
  static Fault late(Fault::Action a, bool nocancel, uint32_t ms = 0) {
    Fault f;
    f.action = a;
    f.nocancel = nocancel;
    f.ms = ms;
    return f;
  }

  simdisk::Farm farm;
  Geometry geo{};
  std::string image;
  Seen old;
  std::vector<uint8_t> old_primary, old_end;
  std::vector<uint32_t> lengths;
  int64_t short_size = 0;
};

// A write that fails, tears or times out (and is cancelled) at any step,
// alone or with its first restore failing or tearing too: the operation
// says it failed, and the disk is exactly as it was.
TEST_P(LabelWriteCrash, FailedTornAndCancelledWritesLeaveTheDiskAsItWas) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.what);
    const int writes = count_writes(s);
    ASSERT_GE(writes, 1);
    struct Case {
      const char* what;
      std::function<std::vector<std::pair<int, Fault>>(int)> plan;
    } cases[] = {
        {"failed", [](int k) { return std::vector<std::pair<int, Fault>>{{k, fail()}}; }},
        {"torn", [&](int k) { return std::vector<std::pair<int, Fault>>{{k, torn(torn_bytes(k))}}; }},
        {"timed out, cancelled",
         [](int k) {
           return std::vector<std::pair<int, Fault>>{{k, late(Fault::Pend, false, 60000)}};
         }},
        {"torn, its restore failed once",
         [&](int k) {
           return std::vector<std::pair<int, Fault>>{{k, torn(torn_bytes(k))}, {k + 1, fail()}};
         }},
        {"torn, its restore torn once",
         [&](int k) {
           return std::vector<std::pair<int, Fault>>{{k, torn(torn_bytes(k))},
                                                     {k + 1, torn(torn_bytes(k))}};
         }},
    };
    for (int k = 1; k <= writes; ++k) {
      for (const Case& c : cases) {
        // A write of one sector lands whole or not at all.
        if (std::strncmp(c.what, "torn", 4) == 0 && lengths[k - 1] <= geo.bs) continue;
        SCOPED_TRACE(std::string(c.what) + " at write " + std::to_string(k));
        setup(s);
        faults(c.plan(k));
        testing::internal::CaptureStdout();
        const int rc = op(s);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        // Nothing of the run lands later either.
        winsim::vclock_advance(120000);
        winsim::devmap_complete_pending();
        EXPECT_TRUE(exactly_old()) << observe(geo).text();
        expect_rerun_completes(s);
      }
    }
  }
}

// A write that did not end when cancelled: the operation says the disk may
// have changed and what it reads as; whatever the write does later, the
// primary is the old label or the new one whole, and the next run completes.
// One that ends late on its own is a write like any other.
TEST_P(LabelWriteCrash, WritesThatOutliveTheirCancelAreSaidAndStayWhole) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.what);
    const int writes = count_writes(s);
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE("write " + std::to_string(k));
      setup(s);
      faults({{k, late(Fault::Hang, true)}});
      testing::internal::CaptureStdout();
      EXPECT_EQ(op(s), LABEL_WRITE_CHANGED);
      const std::string said = testing::internal::GetCapturedStdout();
      EXPECT_NE(said.find("may have changed; it now reads as "), std::string::npos) << said;
      expect_whole(observe(geo), s);
      EXPECT_EQ(winsim::devmap_complete_pending(), 1u);  // the write lands after all
      expect_whole(observe(geo), s);
      expect_rerun_completes(s);

      // Ending within the cancel's wait: its outcome is known, and it counts.
      setup(s);
      faults({{k, late(Fault::Pend, true, OVLP_WAIT_MS + 1000)}});
      EXPECT_EQ(op(s), 0);
      EXPECT_TRUE(complete(observe(geo), s)) << observe(geo).text();
    }
  }
}

// The process killed just before each step that changes the LUN's image,
// in a run without faults and in runs whose write k times out and is
// cancelled (so that the restores are cut too). (A write torn by the device
// and the process killed before its restore is the one mix no order of
// whole writes can avoid: the label's format has no place for a mark.)
TEST_P(LabelWriteCrash, KilledAtEveryStepLeavesTheOldOrTheNewLabelWhole) {
  std::string why;
  if (!crash_test::tracing_available(&why)) GTEST_SKIP() << "no tracing: " << why;
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.what);
    const int writes = count_writes(s);
    // Sanitizer builds cut the restores on one geometry only (512-byte
    // sectors, 1 GiB).
    const bool first_geometry = geo.bs == 512 && geo.blocks <= uint64_t{1} << 32;
    const int last_failing = sweep_run::sanitized() && !first_geometry ? 0 : writes;
    for (int failing = 0; failing <= last_failing; ++failing) {
      SCOPED_TRACE(failing ? "write " + std::to_string(failing) + " cancelled" : "no fault");
      const int expected = failing ? -1 : 0;
      auto run = [&] { return op(s) == expected; };
      const Fault cancelled = late(Fault::Pend, false, 60000);
      setup(s);
      if (failing) faults({{failing, cancelled}});
      // The children's lines about the failing write.
      testing::internal::CaptureStdout();
      const int steps = crash_test::count_steps(run, &why);
      testing::internal::GetCapturedStdout();
      ASSERT_GT(steps, 0) << why;
      for (int n = 1; n <= steps; ++n) {
        SCOPED_TRACE("killed before step " + std::to_string(n) + " of " + std::to_string(steps));
        setup(s);
        if (failing) faults({{failing, cancelled}});
        testing::internal::CaptureStdout();
        const bool killed = crash_test::kill_before_step(run, n, &why);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(killed) << why;
        expect_whole(observe(geo), s);
        winsim::devmap_clear_faults(kWriter);
        ASSERT_TRUE(crash_test::run_in_child([&] { return op(s) == 0; }, &why)) << why;
        const Seen now = observe(geo);
        EXPECT_TRUE(complete(now, s)) << "the next run did not complete it: " << now.text();
      }
    }
  }
}

// A LUN of 1 GiB at both sector sizes, and one past 2^32 blocks of 512
// bytes (a sparse image; at 4096 bytes such a LUN is larger than an image
// file may grow on the usual host file systems).
INSTANTIATE_TEST_SUITE_P(
    Geometries, LabelWriteCrash,
    ::testing::Values(Geometry{512, (uint64_t{1} << 30) / 512},
                      Geometry{4096, (uint64_t{1} << 30) / 4096},
                      Geometry{512, (uint64_t{1} << 32) + (uint64_t{1} << 16)}),
    [](const auto& info) {
      return "bs" + std::to_string(info.param.bs) +
             (info.param.blocks > uint64_t{1} << 32 ? "_past2to32" : "");
    });

}  // namespace
