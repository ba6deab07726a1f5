// The configuration record: defaults, the list families, copying,
// comparison and validation with its codes and messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "labelcore_env.h"
#include "labeler/cfgrecord.h"

namespace {

using labeltest::new_record;
using labeltest::RecordPtr;

// A small valid record: one disk type, two disks of 4 GB, one group holding
// both (8 GB of data, enough for the reserved space).
void fill_small(CfgRecord* r) {
  // The disk type is added before the disks because each disk names its type through type_name,
  // and validation reports 0x1003 when that name matches no disk type.
  CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, "dt");
  ASSERT_NE(t, nullptr);
  // 8,000,000 sectors of 512 bytes give 4,096,000,000 bytes, about 4 GB per disk, so the two disks
  // give the group about 8 GB.
  t->sectors = 8000000;
  t->sector_size = 512;
  for (const char* n : {"d0", "d1"}) {
    CfgRecDisk* d = cfgrec_disk_add(&r->disks, n);
    ASSERT_NE(d, nullptr);
    // type_name must equal the disk type's name exactly, because disk lookup compares names
    // exactly.
    strcpy(d->type_name, "dt");
  }
  CfgRecStripeGroup* sg = cfgrec_sg_add(&r->stripe_groups, "sg0");
  ASSERT_NE(sg, nullptr);
  // A group's nodes list refers to disks by name. A node naming no disk fails validation with
  // 0x400D.
  ASSERT_NE(cfgrec_name_add(&sg->nodes, "d0"), nullptr);
  ASSERT_NE(cfgrec_name_add(&sg->nodes, "d1"), nullptr);
}

// Pins every default that new_record gives the globals and lists, so a changed default shows up
// here by field name.
TEST(RecordDefaults, NewRecordHoldsTheRecordDefaults) {
  RecordPtr r = new_record();
  const CfgRecGlobals& g = r->g;
  EXPECT_STREQ(r->name, "");
  EXPECT_STREQ(r->path, "");
  EXPECT_EQ(g.AllocationStrategy, 1);
  EXPECT_EQ(g.AttrTokenSize, 4096);
  EXPECT_EQ(g.BrlResyncTimeout, 20);
  EXPECT_EQ(g.BufferCacheSize, 33554432);
  EXPECT_EQ(g.BufferPoolSize, 4);
  EXPECT_EQ(g.DataMigrationThreadPoolSize, 128);
  EXPECT_EQ(g.DirCacheSize, 512);
  EXPECT_EQ(g.DirFDCacheSize, 128);
  EXPECT_EQ(g.DirWarp, 1);
  EXPECT_EQ(g.FsBlockSize, 16384);
  EXPECT_EQ(g.GlobalSuperUser, 1);
  EXPECT_EQ(g.InodeCacheSize, 32768);
  EXPECT_EQ(g.InodeExpandMin, 0);
  EXPECT_EQ(g.InodeExpandInc, 0);
  EXPECT_EQ(g.InodeExpandMax, 0);
  EXPECT_EQ(g.JournalIcBufSize, 8);
  EXPECT_EQ(g.JournalIcBufNum, 2);
  EXPECT_EQ(g.JournalSize, 16777216);
  EXPECT_EQ(g.MaxConnections, 32);
  EXPECT_EQ(g.MaxLogSize, 4194304);
  EXPECT_EQ(g.MaxLogs, 4);
  EXPECT_EQ(g.ReservedSpace, 1);
  EXPECT_EQ(g.MbufSize, 4096);
  EXPECT_EQ(g.Mbufs, 32);
  EXPECT_EQ(g.OpHangLimitSecs, 180);
  EXPECT_EQ(g.StripeAlignSize, -1);
  EXPECT_EQ(g.ThreadPoolSize, 16);
  EXPECT_EQ(g.UnixDirectoryCreationModeOnWindows, 0755);
  EXPECT_EQ(g.UnixFileCreationModeOnWindows, 0644);
  EXPECT_EQ(g.UnixNobodyUidOnWindows, 60001);
  EXPECT_EQ(g.UnixNobodyGidOnWindows, 60001);
  EXPECT_EQ(g.WindowsSecurity, 1);
  EXPECT_EQ(g.EventFiles, 1);
  EXPECT_STREQ(g.EventFileDir, "");
  EXPECT_STREQ(g.RestoreJournalDir, "");
  EXPECT_STREQ(g.XrRootDir, "/");
  EXPECT_EQ(g.HaFsType, 0);
  EXPECT_EQ(g.PerfectFitSize, 8);
  // The fields whose default is zero are summed into one check instead of one assertion each.
  EXPECT_EQ(g.DataMigration + g.Debug + g.FileLocks + g.ForcePerfectFit + g.FSMRealtime +
                g.FSMMemlock + g.Quotas + g.RestoreJournal + g.UnixIdFabricationOnWindows +
                g.ABMFreeLimit + g.Reserved,
            0);
  // An empty list is a null head, and the add, count and find helpers all take such a head.
  EXPECT_EQ(r->disk_types, nullptr);
  EXPECT_EQ(r->disks, nullptr);
  EXPECT_EQ(r->stripe_groups, nullptr);
}

// cfgrec_set_defaults resets the globals and empties the three lists. It clears path but keeps
// name.
TEST(RecordDefaults, SetDefaultsEmptiesListsAndPathButKeepsName) {
  RecordPtr r = new_record();
  fill_small(r.get());
  strcpy(r->name, "fs1");
  strcpy(r->path, "C:\\x.cfg");
  r->g.ThreadPoolSize = 99;
  // ThreadPoolSize was set to 99 and the lists were filled by fill_small. Both must go back to the
  // state new_record gives.
  cfgrec_set_defaults(r.get());
  EXPECT_EQ(r->g.ThreadPoolSize, 16);
  EXPECT_STREQ(r->path, "");
  EXPECT_STREQ(r->name, "fs1");
  EXPECT_EQ(cfgrec_disk_count(r->disks), 0);
  EXPECT_EQ(cfgrec_sg_count(r->stripe_groups), 0);
  EXPECT_EQ(cfgrec_dtype_count(r->disk_types), 0);
}

// cfgrec_new takes the address of the caller's pointer, returns a status, and writes null there
// when it fails.
TEST(RecordLife, OutOfMemoryGivesEightAndNull) {
  // r starts non-null, so the later check shows that cfgrec_new wrote null into it rather than
  // leaving it alone.
  CfgRecord* r = reinterpret_cast<CfgRecord*>(1);
  // With the next allocation made to fail, cfgrec_new must return 8.
  alloc_fail_next_for_test(1);
  EXPECT_EQ(cfgrec_new(&r), 8);
  EXPECT_EQ(r, nullptr);
  cfgrec_free(&r);  // null record: nothing happens
  // cfgrec_free also accepts a null pointer-to-pointer without touching anything.
  CfgRecord** none = nullptr;
  cfgrec_free(none);
}

// Disk add appends at the tail, so a is the head and b follows. A new disk has no status, no type
// and no device names.
TEST(RecordLists, AddFindRemoveAndDuplicates) {
  RecordPtr r = new_record();
  CfgRecDisk* a = cfgrec_disk_add(&r->disks, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, 0);
  EXPECT_STREQ(a->type_name, "");
  EXPECT_EQ(a->device_names, nullptr);
  EXPECT_EQ(a->used, 0);
  // b is added so that a refused duplicate can be seen to leave both the count and the order
  // unchanged.
  ASSERT_NE(cfgrec_disk_add(&r->disks, "b"), nullptr);
  // A name already present is refused and changes nothing.
  EXPECT_EQ(cfgrec_disk_add(&r->disks, "a"), nullptr);
  EXPECT_EQ(cfgrec_disk_count(r->disks), 2);
  EXPECT_STREQ(r->disks->name, "a");
  EXPECT_STREQ(r->disks->next->name, "b");
  // Names are compared exactly.
  EXPECT_EQ(cfgrec_disk_find(r->disks, "A"), nullptr);
  EXPECT_EQ(cfgrec_disk_find(r->disks, "b"), r->disks->next);
  // Remove returns 0 when the name was found and unlinked, and 2 when no element has that name.
  EXPECT_EQ(cfgrec_disk_remove(&r->disks, "a"), 0);
  EXPECT_EQ(cfgrec_disk_remove(&r->disks, "a"), 2);
  EXPECT_STREQ(r->disks->name, "b");
  EXPECT_EQ(cfgrec_disk_count(r->disks), 1);

  // A new stripe group starts readable and writable, with breadth 16 and the rotate path method.
  CfgRecStripeGroup* sg = cfgrec_sg_add(&r->stripe_groups, "g");
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(sg->Read, 1);
  EXPECT_EQ(sg->Write, 1);
  EXPECT_EQ(sg->status, 0);
  EXPECT_EQ(sg->StripeBreadth, 16);
  EXPECT_EQ(sg->MultiPathMethod, CFGREC_MP_ROTATE);
  ASSERT_NE(cfgrec_name_add(&sg->nodes, "b"), nullptr);
  ASSERT_NE(cfgrec_name_add(&sg->affinities, "fast"), nullptr);
  EXPECT_EQ(cfgrec_sg_remove(&r->stripe_groups, "g"), 0);  // lists freed with it (ASan)
  EXPECT_EQ(r->stripe_groups, nullptr);

  // A new disk type has zero sectors and zero sector size. Validation rejects both until the
  // caller sets them, as fill_small does.
  CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->sectors, 0);
  EXPECT_EQ(t->sector_size, 0);
}

// Every name field holds at most 255 characters. Longer input is cut on add, and find and the
// duplicate check compare using the cut form.
TEST(RecordLists, EveryNameAFileCarriesIsKeptWholeLongerOnesCutTo255) {
  RecordPtr r = new_record();
  std::string longer(300, 'x');
  // 300 x's are stored as the first 255.
  CfgRecDisk* d = cfgrec_disk_add(&r->disks, longer.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(strlen(d->name), 255u);
  // The same long name, or its cut form, finds the element and is not added twice.
  EXPECT_EQ(cfgrec_disk_find(r->disks, longer.c_str()), d);
  EXPECT_EQ(cfgrec_disk_add(&r->disks, longer.c_str()), nullptr);
  // 255 x's equal the stored cut name, so the add is refused as a duplicate.
  EXPECT_EQ(cfgrec_disk_add(&r->disks, std::string(255, 'x').c_str()), nullptr);
  // 254 x's differ from the stored name by length, so this is a new element.
  EXPECT_NE(cfgrec_disk_add(&r->disks, std::string(254, 'x').c_str()), nullptr);
  CfgRecStripeGroup* sg = cfgrec_sg_add(&r->stripe_groups, longer.c_str());
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(strlen(sg->name), 255u);
  CfgRecName* n = cfgrec_name_add(&sg->nodes, longer.c_str());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(strlen(n->text), 255u);
  CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, longer.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(strlen(t->name), 255u);
}

// When an add's allocation fails, the add returns null and neither links a partial element nor
// changes the head.
TEST(RecordLists, FailedAddLeavesTheListAsItWas) {
  RecordPtr r = new_record();
  ASSERT_NE(cfgrec_disk_add(&r->disks, "a"), nullptr);
  alloc_fail_next_for_test(1);
  EXPECT_EQ(cfgrec_disk_add(&r->disks, "b"), nullptr);
  EXPECT_EQ(cfgrec_disk_count(r->disks), 1);
  alloc_fail_next_for_test(1);
  // On an empty list a failed add must leave the head null.
  EXPECT_EQ(cfgrec_sg_add(&r->stripe_groups, "g"), nullptr);
  EXPECT_EQ(r->stripe_groups, nullptr);
}

// Disk lists match elements by name whatever their order, but every field of matched elements must
// agree. Name lists are compared position by position.
TEST(RecordLists, DifferIgnoresOrderExceptForNameLists) {
  RecordPtr a = new_record(), b = new_record();
  for (const char* n : {"x", "y", "z"}) cfgrec_disk_add(&a->disks, n);
  for (const char* n : {"z", "x", "y"}) cfgrec_disk_add(&b->disks, n);
  EXPECT_EQ(cfgrec_disk_lists_differ(a->disks, b->disks), 0);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, a.get(), b.get()), 0);
  // Only y's type differs. That is enough for the lists to differ even though all names match.
  strcpy(cfgrec_disk_find(b->disks, "y")->type_name, "t");
  EXPECT_EQ(cfgrec_disk_lists_differ(a->disks, b->disks), 1);
  cfgrec_disk_remove(&b->disks, "y");
  EXPECT_EQ(cfgrec_disk_lists_differ(a->disks, b->disks), 1);  // one element missing
  // Two empty lists are equal, but an empty list and a filled one differ.
  EXPECT_EQ(cfgrec_disk_lists_differ(nullptr, nullptr), 0);
  EXPECT_EQ(cfgrec_disk_lists_differ(a->disks, nullptr), 1);

  // These are bare name lists, not fields of a record, so the test frees them itself.
  CfgRecName *n1 = nullptr, *n2 = nullptr;
  cfgrec_name_add(&n1, "p");
  cfgrec_name_add(&n1, "q");
  cfgrec_name_add(&n2, "q");
  cfgrec_name_add(&n2, "p");
  // The lists hold the same names in the other order, so they differ.
  EXPECT_EQ(cfgrec_name_lists_differ(n1, n2), 1);
  EXPECT_EQ(cfgrec_name_lists_differ(n1, n1), 0);
  cfgrec_name_remove(&n2, "q");
  // After removing q, n2 is [p] and n1 is [p, q]. A list that is a prefix of another still counts
  // as different, in either argument order.
  EXPECT_EQ(cfgrec_name_lists_differ(n2, n1), 1);  // prefix only
  cfgrec_name_free_list(&n1);
  cfgrec_name_free_list(&n2);
  // free_list frees every element and sets the head to null.
  EXPECT_EQ(n1, nullptr);
}

// Copying carries the globals and deep copies of all three lists into the destination, but leaves
// the destination's name and path alone.
TEST(RecordCopy, CopiesGlobalsAndListsButNotNameOrPath) {
  RecordPtr src = new_record(), dst = new_record();
  fill_small(src.get());
  strcpy(src->name, "src");
  strcpy(src->path, "p");
  src->g.MaxConnections = 77;
  strcpy(src->g.XrRootDir, "/srv");
  CfgRecStripeGroup* sg = src->stripe_groups;
  // These fields are set beyond fill_small so that the group's affinities, its realtime values,
  // the disk type's extra and a disk's device names are all shown to be copied.
  cfgrec_name_add(&sg->affinities, "fast");
  sg->Rtios = 5;
  sg->part_constant = 8;
  src->disk_types->extra = 42;
  cfgrec_name_add(&src->disks->device_names, "PhysicalDrive1");

  // Copying into an empty record returns 0.
  ASSERT_EQ(cfgrec_copy(dst.get(), src.get()), 0);
  EXPECT_STREQ(dst->name, "");
  EXPECT_STREQ(dst->path, "");
  // name and path are not among the compared parts, so the records compare equal even though src
  // has both set and dst has neither.
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, src.get(), dst.get()), 0);
  EXPECT_EQ(dst->disk_types->extra, 42);
  // The copy owns its own lists.
  EXPECT_NE(dst->stripe_groups->nodes, sg->nodes);
  EXPECT_NE(dst->disks->device_names, src->disks->device_names);

  // A second copy into the same record meets names already present.
  EXPECT_EQ(cfgrec_copy(dst.get(), src.get()), 1);
}

// Two null records compare equal. One null record against a real one differs, in either position.
TEST(RecordCompare, OrderOfPartsAndWhatIsIgnored) {
  RecordPtr a = new_record(), b = new_record();
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, nullptr, nullptr), 0);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, a.get(), nullptr), 1);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, nullptr, b.get()), 1);

  // HaFsType and Reserved are left out of the globals comparison, so changing them alone leaves
  // both the diff and the compare at 0.
  b->g.HaFsType = CFGREC_HA_UNMANAGED;
  b->g.Reserved = 3;
  EXPECT_EQ(cfgrec_globals_diff(a.get(), b.get()), 0);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, a.get(), b.get()), 0);

  b->g.Debug = 1;
  strcpy(b->g.EventFileDir, "/ev");
  // Debug and EventFileDir do take part. The diff returns 2 with these two fields changed.
  EXPECT_EQ(cfgrec_globals_diff(a.get(), b.get()), 2);
  cfgrec_disk_add(&b->disks, "d");
  cfgrec_dtype_add(&b->disk_types, "t");
  cfgrec_sg_add(&b->stripe_groups, "g");
  // Every part now differs, and compare returns the flag of the first differing part in the mask.
  // The checks below show the order: globals, disks, disk types, stripe groups.
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, a.get(), b.get()), CFGREC_PART_GLOBALS);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL & ~CFGREC_PART_GLOBALS, a.get(), b.get()),
            CFGREC_PART_DISKS);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_DISKTYPES | CFGREC_PART_STRIPEGROUPS, a.get(), b.get()),
            CFGREC_PART_DISKTYPES);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_STRIPEGROUPS, a.get(), b.get()), CFGREC_PART_STRIPEGROUPS);
  // An empty mask compares nothing and reports equal.
  EXPECT_EQ(cfgrec_compare(0, a.get(), b.get()), 0);
}

// Names may hold only letters, digits, '-' and '_'. An empty name gets its own message, and
// non-ASCII bytes fail just as a space does.
TEST(RecordHelpers, NameCheckSingleBitAndNameFromPath) {
  char why[80];
  EXPECT_EQ(cfgrec_check_name("Disk_1-a", sizeof why, why), 1);
  EXPECT_EQ(cfgrec_check_name("", sizeof why, why), 0);
  EXPECT_STREQ(why, "Name field is required");
  EXPECT_EQ(cfgrec_check_name("Disk Generic", sizeof why, why), 0);
  EXPECT_STREQ(why, "Name must be alpha-numeric\nexcept for '-' (dash)\nand '_' (underbar)");
  EXPECT_EQ(cfgrec_check_name("caf\xc3\xa9", sizeof why, why), 0);
  // The reason buffer may be null with size 0 when only the verdict is wanted.
  EXPECT_EQ(cfgrec_check_name("x", 0, nullptr), 1);

  // Zero counts as having a single bit set, and so does the top bit of a 64-bit value. 3 has two
  // bits and fails.
  EXPECT_EQ(cfgrec_single_bit(0), 1);
  EXPECT_EQ(cfgrec_single_bit(1ull << 63), 1);
  EXPECT_EQ(cfgrec_single_bit(3), 0);

  char name[64];
  // The name is the last path component, found after a backslash, a slash or a drive colon, with a
  // .cfg ending removed. A name without .cfg is kept whole.
  cfgrec_name_from_path("C:\\Program Files\\Halcyra\\config\\fs1.cfg", name, sizeof name);
  EXPECT_STREQ(name, "fs1");
  cfgrec_name_from_path("/root/config/fs2", name, sizeof name);
  EXPECT_STREQ(name, "fs2");
  cfgrec_name_from_path("C:fs3.cfg", name, sizeof name);
  EXPECT_STREQ(name, "fs3");
  // With a 5-byte buffer only 4 characters fit before the terminator, so "averylongname" becomes
  // "aver".
  cfgrec_name_from_path("a/averylongname.cfg", name, 5);
  EXPECT_STREQ(name, "aver");
}

// ---- Validation ----

TEST(RecordValidate, NewAndSmallRecordsPass) {
  // Validation of a default record passes, and it clears both the code and the text, so "junk"
  // becomes empty.
  RecordPtr r = new_record();
  uint32_t code = 0;
  char text[256] = "junk";
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, &code, sizeof text, text), 1);
  EXPECT_EQ(code, 0u);
  EXPECT_STREQ(text, "");
  fill_small(r.get());
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, &code, sizeof text, text), 1);
  // Code and text may both be null when only the verdict is needed.
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, nullptr, 0, nullptr), 1);
}

// One row of the globals table: change alters a default record, code is the bit expected on
// failure (0 when the change must pass), and a null message leaves the text unchecked.
struct GlobalCase {
  const char* what;
  void (*change)(CfgRecGlobals*);
  uint32_t code;  // 0: passes
  const char* message;
};

// The record check is no looser than the language's validation: each message
// states the range it enforces, and each limit passes.
const GlobalCase kGlobalCases[] = {
    {"strategy 0", [](CfgRecGlobals* g) { g->AllocationStrategy = 0; }, 0x3001,
     "Invalid Allocation Strategy\nValid values are 1 (Round), 2 (Fill) and 3 (Balance)"},
    {"strategy 4", [](CfgRecGlobals* g) { g->AllocationStrategy = 4; }, 0x3001, nullptr},
    {"strategy 3", [](CfgRecGlobals* g) { g->AllocationStrategy = 3; }, 0, nullptr},
    {"brl resync 61", [](CfgRecGlobals* g) { g->BrlResyncTimeout = 61; }, 0x3003,
     "Invalid BRL Resync Timeout\nValid range is 0 - 60 seconds"},
    {"brl resync negative", [](CfgRecGlobals* g) { g->BrlResyncTimeout = -1; }, 0x3003, nullptr},
    {"brl resync 60", [](CfgRecGlobals* g) { g->BrlResyncTimeout = 60; }, 0, nullptr},
    {"cache 64K", [](CfgRecGlobals* g) { g->BufferCacheSize = 65536; }, 0x3004,
     "Invalid Buffer Cache Size\nValid range is 128K to 1024M\nAnd must be a power of 2"},
    {"cache 3M", [](CfgRecGlobals* g) { g->BufferCacheSize = 3 << 20; }, 0x3004, nullptr},
    {"cache negative", [](CfgRecGlobals* g) { g->BufferCacheSize = INT32_MIN; }, 0x3004, nullptr},
    {"cache 1G", [](CfgRecGlobals* g) { g->BufferCacheSize = 1 << 30; }, 0, nullptr},
    {"cache 128K", [](CfgRecGlobals* g) { g->BufferCacheSize = 131072; }, 0, nullptr},
    {"migration pool 0", [](CfgRecGlobals* g) { g->DataMigrationThreadPoolSize = 0; }, 0x3008,
     "Invalid Data Migration Thread Pool Size\nValid range is 1 - 2147483647"},
    {"migration pool 1", [](CfgRecGlobals* g) { g->DataMigrationThreadPoolSize = 1; }, 0, nullptr},
    {"block size 2K", [](CfgRecGlobals* g) { g->FsBlockSize = 2048; }, 0x300F,
     "Invalid FS Block Size\nValid range is 4K to 512K\nAnd must be a power of 2"},
    {"block size 6000", [](CfgRecGlobals* g) { g->FsBlockSize = 6000; }, 0x300F, nullptr},
    {"block size 1M", [](CfgRecGlobals* g) { g->FsBlockSize = 1 << 20; }, 0x300F, nullptr},
    {"block size 512K",
     [](CfgRecGlobals* g) {
       // The journal must be a whole number of FS blocks and at least 40 of them. With 512K blocks
       // the default 16M journal is only 32 blocks, so it is raised to 64M, which is 128 blocks.
       g->FsBlockSize = 512 << 10;
       g->JournalSize = 64 << 20;
     },
     0, nullptr},
    {"inode cache 0", [](CfgRecGlobals* g) { g->InodeCacheSize = 0; }, 0x3011,
     "Invalid Inode Cache Size value\nValid range is 4096 to 4MB (4194304)"},
    {"inode cache 4095", [](CfgRecGlobals* g) { g->InodeCacheSize = 4095; }, 0x3011, nullptr},
    {"inode cache 4096", [](CfgRecGlobals* g) { g->InodeCacheSize = 4096; }, 0, nullptr},
    {"inode cache 4M+1", [](CfgRecGlobals* g) { g->InodeCacheSize = 4194305; }, 0x3011, nullptr},
    {"delete max 9", [](CfgRecGlobals* g) { g->InodeDeleteMax = 9; }, 0x3015,
     "Invalid Inode Delete Max\nValid values are 0 and 10 or more"},
    {"delete max 10", [](CfgRecGlobals* g) { g->InodeDeleteMax = 10; }, 0, nullptr},
    {"expand mixed",
     [](CfgRecGlobals* g) {
       // The increment stays 0 while min and max are non-zero. That mix fails with 0x3013.
       g->InodeExpandMin = 8;
       g->InodeExpandMax = 2048;
     },
     0x3013, "All expansion values (min/inc/max)\nmust be zero or non-zero"},
    {"expand min big",
     [](CfgRecGlobals* g) {
       // Inc and max are valid here, so only the minimum, one above 32768, fails.
       g->InodeExpandMin = 32769;
       g->InodeExpandInc = 1;
       g->InodeExpandMax = 32768;
     },
     0x3012, "Invalid minimum expansion value\nValid range is 0 - 32768"},
    {"expand min negative is big",
     [](CfgRecGlobals* g) {
       // A negative minimum fails the same check, with the same code, as one above 32768.
       g->InodeExpandMin = -1;
       g->InodeExpandInc = 1;
       g->InodeExpandMax = 2;
     },
     0x3012, nullptr},
    {"expand max below min",
     [](CfgRecGlobals* g) {
       // The maximum is below the minimum, so the maximum check fails with 0x3014.
       g->InodeExpandMin = 64;
       g->InodeExpandInc = 1;
       g->InodeExpandMax = 32;
     },
     0x3014,
     "Invalid Maximum expansion value\nValid range is 0 - 32768 and\nmust be greater than the "
     "minimum value"},
    {"expand max equal min",
     [](CfgRecGlobals* g) {
       // A maximum equal to the minimum passes.
       g->InodeExpandMin = 64;
       g->InodeExpandInc = 1;
       g->InodeExpandMax = 64;
     },
     0, nullptr},
    {"expand inc big",
     [](CfgRecGlobals* g) {
       // Min and max are valid, so the increment's own range check fails. It shares code 0x3013
       // with the mixed-zero case but has its own message.
       g->InodeExpandMin = 8;
       g->InodeExpandInc = 40000;
       g->InodeExpandMax = 2048;
     },
     0x3013, "Invalid expansion increment value\nValid range is 0 - 32768"},
    {"journal 0", [](CfgRecGlobals* g) { g->JournalSize = 0; }, 0x301A,
     "Invalid Journal Log Size\nValid range is 64K to 512M"},
    {"journal 32K", [](CfgRecGlobals* g) { g->JournalSize = 32768; }, 0x301A, nullptr},
    {"journal 64K", [](CfgRecGlobals* g) { g->JournalSize = 65536; }, 0x301A,
     "Invalid Journal Log Size\nMust be a whole number of FS blocks, at least 40"},
    // The run-time journal is a count of blocks (16K here), at least 40.
    {"journal 39 blocks", [](CfgRecGlobals* g) { g->JournalSize = 39 * 16384; }, 0x301A, nullptr},
    {"journal 40 blocks", [](CfgRecGlobals* g) { g->JournalSize = 40 * 16384; }, 0, nullptr},
    {"journal 64K of 4K blocks",
     [](CfgRecGlobals* g) {
       // 65536 bytes is inside the byte range, but with 4K blocks it is only 16 blocks, below the
       // minimum of 40.
       g->FsBlockSize = 4096;
       g->JournalSize = 65536;
     },
     0x301A, nullptr},
    {"journal not whole blocks", [](CfgRecGlobals* g) { g->JournalSize = (16 << 20) + 4096; },
     0x301A, nullptr},
    {"journal 16M of 512K blocks",
     [](CfgRecGlobals* g) {
       // 16M in 512K blocks is 32 blocks, below 40, so the default journal size fails at the
       // largest block size.
       g->FsBlockSize = 512 << 10;
       g->JournalSize = 16 << 20;
     },
     0x301A, nullptr},
    {"journal 512M", [](CfgRecGlobals* g) { g->JournalSize = 512 << 20; }, 0, nullptr},
    {"journal 1G", [](CfgRecGlobals* g) { g->JournalSize = 1 << 30; }, 0x301A, nullptr},
    {"journal 2G", [](CfgRecGlobals* g) { g->JournalSize = 2147483648LL; }, 0x301A, nullptr},
    {"connections 0", [](CfgRecGlobals* g) { g->MaxConnections = 0; }, 0x301B,
     "Invalid 'Max Connectioins' value\nValid range is 2 - 65791"},
    {"connections 1", [](CfgRecGlobals* g) { g->MaxConnections = 1; }, 0x301B, nullptr},
    {"connections 2", [](CfgRecGlobals* g) { g->MaxConnections = 2; }, 0, nullptr},
    {"connections 65791", [](CfgRecGlobals* g) { g->MaxConnections = 65791; }, 0, nullptr},
    {"connections 65792", [](CfgRecGlobals* g) { g->MaxConnections = 65792; }, 0x301B, nullptr},
    {"log size 1M-1", [](CfgRecGlobals* g) { g->MaxLogSize = 1048575; }, 0x301C,
     "Invalid Log Size value\nValid range is 1 - 2047"},
    {"log size 2047M", [](CfgRecGlobals* g) { g->MaxLogSize = 2146435072; }, 0, nullptr},
    // The loader keeps the size in a signed 32-bit byte count.
    {"log size 2048M",
     [](CfgRecGlobals* g) { g->MaxLogSize = static_cast<int32_t>(2147483648u); }, 0x301C, nullptr},
    {"log size 4095M",
     [](CfgRecGlobals* g) { g->MaxLogSize = static_cast<int32_t>(4293918720u); }, 0x301C, nullptr},
    {"perfect fit 0", [](CfgRecGlobals* g) { g->PerfectFitSize = 0; }, 0x3039,
     "Invalid perfect fit value\nValid range is 1 - 32768"},
    {"perfect fit negative", [](CfgRecGlobals* g) { g->PerfectFitSize = -8; }, 0x3039, nullptr},
    {"restore hours 169", [](CfgRecGlobals* g) { g->RestoreJournalMaxHours = 169; }, 0x3028,
     "Invalid Restore Journal Max Hours\nValid range is 0 - 168"},
    {"restore mb 102401", [](CfgRecGlobals* g) { g->RestoreJournalMaxMB = 102401; }, 0x3029,
     "Invalid Restore Journal Max MB\nValid range is 0 - 102400"},
    {"align -2", [](CfgRecGlobals* g) { g->StripeAlignSize = -2; }, 0x302B,
     "Invalid Stripe Align Size\nValid values are -1 (automatic) and 0 - 2147483647"},
    {"align 0", [](CfgRecGlobals* g) { g->StripeAlignSize = 0; }, 0, nullptr},
    {"threads 1", [](CfgRecGlobals* g) { g->ThreadPoolSize = 1; }, 0x302D,
     "Invalid 'Thread Pool Size'\nValid range is 16 - 500"},
    {"threads 15", [](CfgRecGlobals* g) { g->ThreadPoolSize = 15; }, 0x302D, nullptr},
    {"threads 16", [](CfgRecGlobals* g) { g->ThreadPoolSize = 16; }, 0, nullptr},
    {"threads 501", [](CfgRecGlobals* g) { g->ThreadPoolSize = 501; }, 0x302D, nullptr},
    {"dir mode", [](CfgRecGlobals* g) { g->UnixDirectoryCreationModeOnWindows = 01000; }, 0x302E,
     "Invalid 'Default Directory Mode'\nValid range is 0 - 0777 (511 decimal)"},
    {"dir mode negative", [](CfgRecGlobals* g) { g->UnixDirectoryCreationModeOnWindows = -1; },
     0x302E, nullptr},
    {"file mode", [](CfgRecGlobals* g) { g->UnixFileCreationModeOnWindows = 01000; }, 0x3030,
     "Invalid 'Default File Mode'\nValid range is 0 - 0777 (511 decimal)"},
    {"uid", [](CfgRecGlobals* g) { g->UnixNobodyUidOnWindows = -1; }, 0x3031,
     "Invalid 'Nobody UID'\nValid range is 0 - 0x7FFFFFFF (2147483647 decimal)"},
    {"gid", [](CfgRecGlobals* g) { g->UnixNobodyGidOnWindows = INT32_MIN; }, 0x3032,
     "Invalid 'Nobody GID'\nValid range is 0 - 0x7FFFFFFF (2147483647 decimal)"},
    // The writer writes HaUnmanaged or no line (HaUnmonitored); the wizard
    // counts HaShared and HaManaged files as broken.
    {"ha unmonitored", [](CfgRecGlobals* g) { g->HaFsType = 0; }, 0, nullptr},
    {"ha shared", [](CfgRecGlobals* g) { g->HaFsType = 1; }, 0x3038,
     "Invalid HA Type\nValid values are 0 (HaUnmonitored) and 3 (HaUnmanaged)"},
    {"ha managed", [](CfgRecGlobals* g) { g->HaFsType = 2; }, 0x3038, nullptr},
    {"ha unmanaged", [](CfgRecGlobals* g) { g->HaFsType = 3; }, 0, nullptr},
    {"ha 4", [](CfgRecGlobals* g) { g->HaFsType = 4; }, 0x3038, nullptr},
    {"ha -1", [](CfgRecGlobals* g) { g->HaFsType = -1; }, 0x3038, nullptr},
};

// Each row starts from a fresh default record, so only the one change is under test.
TEST(RecordValidate, GlobalRangesCodesAndMessages) {
  for (const GlobalCase& c : kGlobalCases) {
    SCOPED_TRACE(c.what);
    RecordPtr r = new_record();
    c.change(&r->g);
    // The code is preset to 0x8000 to show that failure bits are OR-ed in and that a passing check
    // leaves the code untouched.
    uint32_t code = 0x8000;  // codes are OR-ed in
    char text[256] = "";
    int ok = cfgrec_check_globals(r.get(), &code, sizeof text, text);
    if (c.code == 0) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(code, 0x8000u);
      continue;
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(code, 0x8000u | c.code);
    // Rows with a null message only check the code. Their text comes from the same row family
    // above.
    if (c.message) {
      EXPECT_STREQ(text, c.message);
    }
  }
}

// Two globals are bad, but checking stops at the first one in check order. Only InodeCacheSize's
// 0x3011 appears, and ThreadPoolSize's 0x302D does not.
TEST(RecordValidate, FirstGlobalFailureWinsAndTextIsBounded) {
  RecordPtr r = new_record();
  r->g.InodeCacheSize = 0;
  r->g.ThreadPoolSize = 0;
  uint32_t code = 0;
  // A 12-byte buffer holds 11 characters and the terminator, which gives "Invalid Ino".
  char text[12];
  EXPECT_EQ(cfgrec_check_globals(r.get(), &code, sizeof text, text), 0);
  EXPECT_EQ(code, 0x3011u);
  EXPECT_STREQ(text, "Invalid Ino");
}

// Cases for disk types, disks and stripe groups, each applied to the small valid record.
TEST(RecordValidate, DiskTypesDisksAndGroups) {
  struct Case {
    const char* what;
    void (*change)(CfgRecord*);
    uint32_t code;
    const char* message;
  } const cases[] = {
      {"type name blank", [](CfgRecord* r) { strcpy(r->disk_types->name, "Disk Generic"); }, 0x2001,
       "Invalid disk type name 'Disk Generic'\nName must be alpha-numeric\nexcept for '-' "
       "(dash)\nand '_' (underbar)"},
      {"no sectors", [](CfgRecord* r) { r->disk_types->sectors = 0; }, 0x2002,
       "Invalid disk type 'dt'\nNumber of sectors must be > 0"},
      {"sector 256", [](CfgRecord* r) { r->disk_types->sector_size = 256; }, 0x2003,
       "Invalid sector size for disk type 'dt'\nSector size must be between 512 and 65536"},
      {"sector 520", [](CfgRecord* r) { r->disk_types->sector_size = 520; }, 0x2003,
       "Invalid sector size for disk type 'dt'\nSector size must be a power of 2"},
      {"sector 4096", [](CfgRecord* r) { r->disk_types->sector_size = 4096; }, 0, nullptr},
      {"disk name empty", [](CfgRecord* r) { r->disks->name[0] = '\0'; }, 0x2001,
       "Invalid disk name ''\nName field is required"},
      {"disk type missing", [](CfgRecord* r) { strcpy(r->disks->type_name, "none"); }, 0x1003,
       "Disk type 'none' not found for disk 'd0'"},
      {"group name", [](CfgRecord* r) { strcpy(r->stripe_groups->name, "a.b"); }, 0x4001,
       "Invalid stripe name 'a.b'\nName must be alpha-numeric\nexcept for '-' (dash)\nand '_' "
       "(underbar)"},
      {"path method", [](CfgRecord* r) { r->stripe_groups->MultiPathMethod = 5; }, 0x4009,
       "Invalid Path Method for stripe name 'sg0'"},
      {"node missing", [](CfgRecord* r) { cfgrec_name_add(&r->stripe_groups->nodes, "d9"); },
       0x400D, "Disk 'd9' not found for strip 'sg0'"},
      {"breadth 0", [](CfgRecord* r) { r->stripe_groups->StripeBreadth = 0; }, 0x400B,
       "Invalid Stripe Breadth for stripe name 'sg0'\nValid range is 1 - 2147483647"},
      {"breadth 2^31", [](CfgRecord* r) { r->stripe_groups->StripeBreadth = 2147483648u; }, 0x400B,
       "Invalid Stripe Breadth for stripe name 'sg0'\nValid range is 1 - 2147483647"},
      {"breadth 65536", [](CfgRecord* r) { r->stripe_groups->StripeBreadth = 65536; }, 0, nullptr},
      {"realtime rate negative", [](CfgRecord* r) { r->stripe_groups->Rtios = -1; }, 0x400F,
       "Invalid realtime I/O rate for stripe name 'sg0'\nValid range is 0 - 2147483647"},
      {"realtime reserve negative", [](CfgRecord* r) { r->stripe_groups->RtmbReserve = -5; },
       0x4012, "Invalid realtime MB reserve for stripe name 'sg0'\nValid range is 0 - 2147483647"},
      {"token timeout 2148", [](CfgRecord* r) { r->stripe_groups->RtTokenTimeout = 2148; }, 0x4013,
       "Invalid realtime token timeout for stripe name 'sg0'\nValid range is 0 - 2147"},
      {"token timeout 2147",
       [](CfgRecord* r) {
         // A realtime rate of 100 with the largest allowed token timeout of 2147 passes every
         // part.
         r->stripe_groups->Rtios = 100;
         r->stripe_groups->RtTokenTimeout = 2147;
       },
       0, nullptr},
  };
  // Each case gets a fresh small record, so one change never leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordPtr r = new_record();
    fill_small(r.get());
    c.change(r.get());
    uint32_t code = 0;
    char text[512] = "";
    // Only the part under test: a renamed element also breaks the parts
    // that refer to it. A change that passes passes them all.
    int part = c.code == 0 ? CFGREC_PART_ALL
               : (c.code >> 12) == 1 ? CFGREC_PART_DISKS
               : (c.code >> 12) == 4 ? CFGREC_PART_STRIPEGROUPS
               : c.code == 0x2001 && strstr(c.what, "disk name") ? CFGREC_PART_DISKS
                                                                 : CFGREC_PART_DISKTYPES;
    // The mask follows the code's high nibble: 1 means disks and 4 means stripe groups. 0x2001
    // from the disk-name case means disks, and other 0x2 codes mean disk types. For example,
    // 0x400D shifted right by 12 gives 4, which selects stripe groups.
    int ok = cfgrec_validate(r.get(), part, &code, sizeof text, text);
    EXPECT_EQ(ok, c.code == 0 ? 1 : 0);
    // The code starts at 0, so it must equal exactly the one failure bit, or stay 0 for a passing
    // case.
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(text, c.message ? c.message : "");
  }
}

// Every part fails once. Validation ORs the codes together and appends the messages with no
// separator, in the order globals, disk types, disks, stripe groups.
TEST(RecordValidate, FailingPartsAppendInOrderAndMaskSelects) {
  RecordPtr r = new_record();
  fill_small(r.get());
  r->g.ThreadPoolSize = 1;
  r->disk_types->sectors = 0;
  strcpy(r->disks->type_name, "none");
  r->stripe_groups->MultiPathMethod = 9;
  uint32_t code = 0;
  char text[1024];
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, &code, sizeof text, text), 0);
  EXPECT_EQ(code, 0x302Du | 0x2002u | 0x1003u | 0x4009u);
  EXPECT_STREQ(text,
               "Invalid 'Thread Pool Size'\nValid range is 16 - 500"
               "Invalid disk type 'dt'\nNumber of sectors must be > 0"
               "Disk type 'none' not found for disk 'd0'"
               "Invalid Path Method for stripe name 'sg0'");
  // Codes are OR-ed into the caller's value, so it is reset before the next call.
  code = 0;
  // With only the disks part in the mask, the text holds just the disk message. The earlier
  // contents are replaced, not appended to.
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_DISKS, &code, sizeof text, text), 0);
  EXPECT_EQ(code, 0x1003u);
  EXPECT_STREQ(text, "Disk type 'none' not found for disk 'd0'");
  // A small buffer holds what fits; without one an internal buffer is used.
  char small[20];
  // The code pointer may be null. The text is cut to what fits, here 19 characters and the
  // terminator.
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, nullptr, sizeof small, small), 0);
  EXPECT_EQ(strlen(small), sizeof small - 1);
  // With no text buffer the messages are built in an internal buffer, and the verdict is still
  // returned.
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, nullptr, 0, nullptr), 0);
}

}  // namespace
