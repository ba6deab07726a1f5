// The record check against the writer: a record that passes its check is
// written and loads back as it is, and one the writer refuses (its text
// would not load, or would load as another record) fails the check. Numbers
// that depend on several fields are where they part: a disk against its
// group's stripe, capacities and their sums near 2^64, realtime rates over a
// group's stripe, the reserved space over the total data space, a journal
// in blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "labelcore_env.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "server/cfgtables.h"
#include "winsim/status.h"
#include "support/scratch.h"

namespace {

using labeltest::new_record;
using labeltest::RecordPtr;

constexpr int64_t P(int n) { return int64_t{1} << n; }

// Two groups: sg0 holds the metadata and the journal on d0, sg1 data on d1;
// disks of 2^24 sectors of 512 bytes (8 GiB), 16K blocks.
RecordPtr two_groups() {
  RecordPtr r = new_record();
  CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, "dt");
  t->sectors = P(24);
  t->sector_size = 512;
  for (const char* n : {"d0", "d1"}) strcpy(cfgrec_disk_add(&r->disks, n)->type_name, "dt");
  CfgRecStripeGroup* meta = cfgrec_sg_add(&r->stripe_groups, "sg0");
  meta->MetaData = meta->Journal = 1;
  cfgrec_name_add(&meta->nodes, "d0");
  cfgrec_name_add(&cfgrec_sg_add(&r->stripe_groups, "sg1")->nodes, "d1");
  return r;
}

CfgRecStripeGroup* data_group(CfgRecord* r) { return r->stripe_groups->next; }

void add_disk(CfgRecord* r, const char* name, const char* type) {
  strcpy(cfgrec_disk_add(&r->disks, name)->type_name, type);
  cfgrec_name_add(&data_group(r)->nodes, name);
}

class CheckWriter : public labeltest::LabelCoreTest {
 protected:
  // The writer's files (each flushed) go to a folder in memory where there
  // is one, so that the rounds stay fast.
  void SetUp() override {
    LabelCoreTest::SetUp();
    dir_ = labeltest::config_dir();
    std::string shm = xrfs_test::memory_base() + "/xrfs-checkwriter-" + std::to_string(getpid());
    if (mkdir(shm.c_str(), 0700) == 0) dir_ = shm;
  }
  void TearDown() override {
    if (dir_ != labeltest::config_dir()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    LabelCoreTest::TearDown();
  }
  std::string path() { return dir_ + "/chk.cfg"; }
  std::string dir_;

  // The check's verdict and the writer's, and when written, whether the
  // file loads back as the record.
  void agree(CfgRecord* r, bool expect_pass) {
    uint32_t code = 0;
    char why[512] = "";
    const bool passes = cfgrec_validate(r, CFGREC_PART_ALL, &code, sizeof why, why) == 1;
    EXPECT_EQ(passes, expect_pass) << why;
    const int written = cfgrec_write(r, path().c_str());
    if (!passes) {
      // Refused by the writer, or written as a record that loads as another.
      if (written == 0) EXPECT_FALSE(loads_back(r)) << "the check refuses a record that is written: "
                                                    << why;
      return;
    }
    ASSERT_EQ(written, 0) << "the check passes a record the writer refuses";
    EXPECT_TRUE(loads_back(r));
  }

  bool loads_back(const CfgRecord* r) {
    RecordPtr back = new_record();
    strcpy(back->path, path().c_str());
    char msg[1024] = "";
    if (cfgrec_load(back.get(), msg, sizeof msg) != 0) {
      ADD_FAILURE() << "a written record does not load: " << msg;
      return false;
    }
    // The loaded record holds the run-time values; compare what the record
    // chose (an automatic alignment loads as the largest breadth, realtime
    // values are not loaded).
    const CfgRecGlobals& a = r->g;
    const CfgRecGlobals& b = back->g;
    bool same = a.JournalSize == b.JournalSize && a.FsBlockSize == b.FsBlockSize &&
                a.InodeExpandMin == b.InodeExpandMin && a.InodeExpandInc == b.InodeExpandInc &&
                a.InodeExpandMax == b.InodeExpandMax && a.PerfectFitSize == b.PerfectFitSize &&
                a.ReservedSpace == b.ReservedSpace && a.HaFsType == b.HaFsType;
    same = same && cfgrec_dtype_lists_differ(r->disk_types, back->disk_types) == 0;
    for (const CfgRecDisk* d = r->disks; d; d = d->next) {
      const CfgRecDisk* e = cfgrec_disk_find(back->disks, d->name);
      same = same && e && strcmp(e->type_name, d->type_name) == 0;
    }
    for (const CfgRecStripeGroup* g = r->stripe_groups; g; g = g->next) {
      const CfgRecStripeGroup* h = cfgrec_sg_find(back->stripe_groups, g->name);
      same = same && h && h->StripeBreadth == g->StripeBreadth &&
             cfgrec_name_lists_differ(g->nodes, h->nodes) == 0;
    }
    return same;
  }
};

TEST_F(CheckWriter, NumbersOfSeveralFieldsAtTheirLimits) {
  struct Case {
    const char* what;
    void (*change)(CfgRecord*);
    bool passes;
  } const cases[] = {
      {"two groups", [](CfgRecord*) {}, true},
      // 2^24 sectors of 512 bytes are 2^19 blocks of 16K: one stripe at most.
      {"breadth of the whole disk", [](CfgRecord* r) { data_group(r)->StripeBreadth = P(19); }, true},
      {"breadth past the disk", [](CfgRecord* r) { data_group(r)->StripeBreadth = P(19) + 1; },
       false},
      {"disk of 15 blocks, breadth 16", [](CfgRecord* r) { r->disk_types->sectors = 15 * 32; },
       false},
      // Each disk within 64 bits, their sum not.
      {"group of 2^64 bytes",
       [](CfgRecord* r) {
         r->disk_types->sectors = P(54);
         add_disk(r, "d2", "dt");
         r->stripe_groups->Exclusive = 1;
         r->disk_types->sectors = P(54);
       },
       false},
      {"group just below 2^64 bytes",
       [](CfgRecord* r) {
         CfgRecDiskType* big = cfgrec_dtype_add(&r->disk_types, "big");
         big->sectors = P(54) - 32;
         big->sector_size = 512;
         strcpy(r->disks->next->type_name, "big");
         add_disk(r, "d2", "big");
         r->stripe_groups->Exclusive = 1;
       },
       true},
      // Two data groups whose data spaces add past 2^64.
      {"total data space of 2^64 bytes",
       [](CfgRecord* r) { r->disk_types->sectors = P(54) + 32; }, false},
      {"total data space below 2^64 bytes",
       [](CfgRecord* r) { r->disk_types->sectors = P(54) - 32; }, true},
      {"disks of two sector sizes",
       [](CfgRecord* r) {
         CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, "dt4k");
         t->sectors = P(21);
         t->sector_size = 4096;
         add_disk(r, "d2", "dt4k");
       },
       false},
      // One stripe of sg1: 16 blocks of 16K, 256K: a reserve of at least 4.
      {"rate 5 over a reserve of 4", [](CfgRecord* r) { data_group(r)->Rtios = 5; }, true},
      {"rate 4, the least reserve", [](CfgRecord* r) { data_group(r)->Rtios = 4; }, false},
      {"rate of 2^31 I/Os from MB/s",
       [](CfgRecord* r) { data_group(r)->Rtmb = static_cast<int32_t>(P(29)); }, false},
      {"rate just below 2^31 I/Os from MB/s",
       [](CfgRecord* r) { data_group(r)->Rtmb = static_cast<int32_t>(P(29) - 1); }, true},
      {"reserve equal to the rate",
       [](CfgRecord* r) {
         data_group(r)->Rtios = 100;
         data_group(r)->RtiosReserve = 100;
       },
       false},
      {"reserve without a rate", [](CfgRecord* r) { data_group(r)->RtmbReserve = 3; }, false},
      {"time-out without a rate", [](CfgRecord* r) { data_group(r)->RtTokenTimeout = 3; }, false},
      {"time-out with a rate",
       [](CfgRecord* r) {
         data_group(r)->Rtios = 100;
         data_group(r)->RtTokenTimeout = 2147;
       },
       true},
      // 8 GiB of data; the metadata group holds none when exclusive.
      {"reserved space over 4 GiB of data",
       [](CfgRecord* r) {
         r->disk_types->sectors = P(23);
         r->stripe_groups->Exclusive = 1;
       },
       false},
      {"no reserved space over 4 GiB of data",
       [](CfgRecord* r) {
         r->disk_types->sectors = P(23);
         r->stripe_groups->Exclusive = 1;
         r->g.ReservedSpace = 0;
       },
       true},
      {"reserved space over 5 GiB of data",
       [](CfgRecord* r) {
         r->disk_types->sectors = 5 * P(21);
         r->stripe_groups->Exclusive = 1;
       },
       true},
      // The journal runs in whole blocks, at least 40.
      {"journal of 39 blocks", [](CfgRecord* r) { r->g.JournalSize = 39 * 16384; }, false},
      {"journal of 40 blocks", [](CfgRecord* r) { r->g.JournalSize = 40 * 16384; }, true},
      {"journal 16M of 512K blocks",
       [](CfgRecord* r) {
         r->g.FsBlockSize = 512 * 1024;
         r->g.PerfectFitSize = 1;
       },
       false},
      {"journal 20M of 512K blocks",
       [](CfgRecord* r) {
         r->g.FsBlockSize = 512 * 1024;
         r->g.PerfectFitSize = 1;
         r->g.JournalSize = 20 << 20;
       },
       true},
      {"journal of 1024 blocks and 4K", [](CfgRecord* r) { r->g.JournalSize += 4096; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordPtr r = two_groups();
    c.change(r.get());
    agree(r.get(), c.passes);
  }
}

// Random records around those limits: the check and the writer agree on
// every one.
// The record's HA type as the writer writes it: HaUnmonitored (no line) and
// HaUnmanaged are written and load back; any other type is refused by the
// check and by the writer alike, never written as another type.
TEST_F(CheckWriter, HaTypesTheWriterCannotWriteAreRefused) {
  for (int32_t type : {0, 1, 2, 3, 4, -1}) {
    SCOPED_TRACE("HaFsType " + std::to_string(type));
    std::filesystem::remove(path());
    RecordPtr r = two_groups();
    r->g.HaFsType = type;
    const bool writable = type == CFGREC_HA_UNMONITORED || type == CFGREC_HA_UNMANAGED;
    uint32_t code = 0;
    EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, &code, 0, nullptr), writable ? 1 : 0);
    EXPECT_EQ(code, writable ? 0u : uint32_t{CFGREC_E_HA_FS_TYPE});
    EXPECT_EQ(cfgrec_write(r.get(), path().c_str()), writable ? 0 : W_EINVAL);
    EXPECT_EQ(std::filesystem::exists(path()), writable);
    if (writable) {
      EXPECT_TRUE(loads_back(r.get()));
    }
  }
}

TEST_F(CheckWriter, RandomRecordsAgree) {
  std::mt19937_64 rng(31);
  auto rnd = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  const int rounds = 400;
  int passed = 0;
  for (int i = 0; i < rounds; ++i) {
    RecordPtr r = two_groups();
    CfgRecGlobals& g = r->g;
    g.FsBlockSize = static_cast<int32_t>(4096 << rnd(8));
    g.JournalSize = rnd(2) ? 64 << 20 : 65536 * (1 + rnd(1024));
    if (rnd(2)) g.ReservedSpace = 0;
    r->disk_types->sectors = rnd(2) ? P(static_cast<int>(12 + rnd(44))) : P(54) + rnd(64) - 32;
    if (rnd(3) == 0) r->stripe_groups->Exclusive = 1;
    if (rnd(3) == 0) {
      CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, "other");
      t->sectors = P(static_cast<int>(10 + rnd(45)));
      t->sector_size = rnd(2) ? 512 : 4096;
      add_disk(r.get(), "d2", rnd(2) ? "other" : "dt");
    }
    CfgRecStripeGroup* sg = data_group(r.get());
    sg->StripeBreadth = static_cast<uint32_t>(rnd(2) ? 1 + rnd(64) : P(static_cast<int>(rnd(31))));
    if (rnd(2)) sg->Rtios = static_cast<int32_t>(rnd(3) == 0 ? rnd(8) : rnd(P(31)));
    if (rnd(2)) sg->Rtmb = static_cast<int32_t>(rnd(3) == 0 ? rnd(8) : rnd(P(31)));
    if (rnd(3) == 0) sg->RtiosReserve = static_cast<int32_t>(rnd(200));
    if (rnd(3) == 0) sg->RtmbReserve = static_cast<int32_t>(rnd(200));
    if (rnd(4) == 0) sg->RtTokenTimeout = static_cast<int32_t>(rnd(2148));
    if (rnd(4) == 0) g.HaFsType = static_cast<int32_t>(rnd(6) - 1);
    SCOPED_TRACE("round " + std::to_string(i));
    uint32_t code = 0;
    char why[512] = "";
    const bool passes = cfgrec_validate(r.get(), CFGREC_PART_ALL, &code, sizeof why, why) == 1;
    passed += passes;
    const int written = cfgrec_write(r.get(), path().c_str());
    if (passes) {
      ASSERT_EQ(written, 0) << "the check passes a record the writer refuses";
      EXPECT_TRUE(loads_back(r.get()));
    } else if (written == 0) {
      EXPECT_FALSE(loads_back(r.get())) << "the check refuses a record that is written: " << why;
    }
  }
  // Both verdicts are met.
  EXPECT_GT(passed, rounds / 10);
  EXPECT_LT(passed, rounds - rounds / 10);
}

}  // namespace
