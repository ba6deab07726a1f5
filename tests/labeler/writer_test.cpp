// The configuration record writer: the exact text of small and rich
// records, the read-back through the configuration library, and the file
// handling (atomic replacement, refusals and failures leaving nothing).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "labelcore_env.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "winsim/status.h"

namespace {

using labeltest::config_dir;
using labeltest::new_record;
using labeltest::read_file;
using labeltest::RecordPtr;
using labeltest::write_file;

// The row of asterisks written above and below each section's heading comment.
const std::string kBanner =
    "# ***************************************************************************";

// Builds a section heading as two newlines, the banner, the comment, then the banner again. The
// comment must end in its own newline. The closing banner has none, so whatever the caller appends
// supplies the next line break.
std::string section(const char* comment) {
  return "\n\n" + kBanner + "\n" + comment + kBanner;
}

// The exact global section the writer produces for a record straight from new_record. There is no
// HaFsType line, sizes carry K or M suffixes (BufferCacheSize 32M, FsBlockSize 16K), Debug is in
// hex, flags are Yes or No, and the creation modes are in octal.
const std::string kFreshGlobals =
    "\n\n" + kBanner + "\n# A global section for defining file system-wide parameters.\n" +
    kBanner + "\n" +
    "AllocationStrategy\tRound\n"
    "BufferCacheSize\t\t32M\n"
    "Debug\t\t\t0x0\n"
    "FileLocks\t\tNo\n"
    "FsBlockSize\t\t16K\n"
    "GlobalSuperUser\t\tYes\n"
    "InodeCacheSize\t\t32K\n"
    "JournalSize\t\t16M\n"
    "MaxConnections\t\t32\n"
    "MaxLogSize\t\t4M\n"
    "OpHangLimitSecs\t\t180\n"
    "PerfectFitSize\t\t128K\n"
    "Quotas\t\t\tNo\n"
    "ThreadPoolSize\t\t16\n"
    "UnixDirectoryCreationModeOnWindows\t0755\n"
    "UnixFileCreationModeOnWindows\t\t0644\n"
    "UnixIdFabricationOnWindows\t\tNo\n"
    "UnixNobodyGidOnWindows\t\t60001\n"
    "UnixNobodyUidOnWindows\t\t60001\n"
    "WindowsSecurity\t\tYes\n";

// The three remaining section headings with nothing under them, for a record with no disk types,
// disks or stripe groups. The final "\n" ends the closing banner line.
const std::string kEmptySections =
    section("# A disktype section for defining disk hardware parameters.\n") +
    section("# A disk section for defining disks in the hardware configuration.\n") +
    section("# A stripe section for defining stripe groups.\n") + "\n";

// Puts a '\r' before every '\n', so "a\nb" becomes "a\r\nb". It does not look for an existing
// '\r'. The file tests compare cfgrec_write's output with this form of the LF text that
// cfgrec_format returns.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Records a non-fatal failure when cfgrec_format returns nonzero but still returns whatever text
// it left, so a test keeps running and also reports the text mismatch.
std::string format(const CfgRecord* r) {
  std::string text;
  EXPECT_EQ(cfgrec_format(r, &text), 0);
  return text;
}

// Everything a rich record can hold, with groups listed data first.
void fill_rich(CfgRecord* r) {
  CfgRecGlobals& g = r->g;
  // Of the HA types, only Unmanaged shows up in the text, as "HaUnmanaged" on the first global
  // line; the Shared and Managed cases in ValueForms expect no HaFsType line.
  g.HaFsType = CFGREC_HA_UNMANAGED;
  g.AllocationStrategy = CFGREC_ALLOC_BALANCE;
  // Written as 8192, but the read-back test expects 4096 from the text and sets the record to
  // match before comparing.
  g.AttrTokenSize = 8192;
  g.BrlResyncTimeout = 30;
  // 64 << 20 = 67108864 bytes, which the expected text shows as "64M".
  g.BufferCacheSize = 64 << 20;
  g.DataMigration = 1;
  g.Debug = 0x4000;
  g.DirWarp = 0;
  g.EventFiles = 0;
  strcpy(g.EventFileDir, "/var/ev");
  g.FileLocks = 1;
  g.ForcePerfectFit = 1;
  // The block size that block-counted settings are measured in: PerfectFitSize 16 × 4096 = 65536
  // is written "64K", InodeExpandMin 8 × 4 KiB is "32K", and InodeExpandMax 2048 × 4 KiB is
  // "8192K".
  g.FsBlockSize = 4096;
  g.FSMRealtime = 1;
  g.FSMMemlock = 1;
  g.InodeCacheSize = 5000;
  g.InodeDeleteMax = 100000;
  g.ABMFreeLimit = 1;
  g.InodeExpandMin = 8;
  g.InodeExpandInc = 32;
  g.InodeExpandMax = 2048;
  g.InodeStripeWidth = 4;
  g.JournalSize = 8 << 20;
  g.MaxConnections = 64;
  g.MaxLogs = 8;
  g.MaxLogSize = 16 << 20;
  g.ReservedSpace = 0;
  g.OpHangLimitSecs = 300;
  // A count of blocks, not bytes; see the 4096-byte block size above.
  g.PerfectFitSize = 16;
  g.Quotas = 1;
  g.RestoreJournal = 1;
  strcpy(g.RestoreJournalDir, "/var/rj");
  g.RestoreJournalMaxHours = 24;
  g.RestoreJournalMaxMB = 512;
  g.StripeAlignSize = 64;
  g.ThreadPoolSize = 32;
  g.TrimOnClose = 5;
  strcpy(g.XrRootDir, "/srv/xr");
  g.UnixDirectoryCreationModeOnWindows = 0700;
  g.UnixFileCreationModeOnWindows = 0600;
  g.UnixIdFabricationOnWindows = 1;
  g.UnixNobodyGidOnWindows = 100;
  g.UnixNobodyUidOnWindows = 200;
  g.WindowsSecurity = 0;

  CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, "meta_dt");
  t->sectors = 1000000;
  t->sector_size = 512;
  t = cfgrec_dtype_add(&r->disk_types, "data_dt");
  t->sectors = 2000000;
  // A sector size of 0 is written as "SectorSize 512", so read-back gives 512 rather than 0.
  t->sector_size = 0;

  CfgRecDisk* d = cfgrec_disk_add(&r->disks, "m0");
  strcpy(d->type_name, "meta_dt");
  // Only m0 gets a device name; a disk with two names does not survive the text, as
  // WhatTheTextCannotCarryIsNoticed checks.
  cfgrec_name_add(&d->device_names, "PhysicalDrive1");
  d = cfgrec_disk_add(&r->disks, "d0");
  strcpy(d->type_name, "data_dt");
  // d0 is written "Status DOWN"; the disks left untouched are written "Status UP".
  d->status = CFGREC_STATUS_DOWN;
  d = cfgrec_disk_add(&r->disks, "d1");
  strcpy(d->type_name, "data_dt");

  CfgRecStripeGroup* sg = cfgrec_sg_add(&r->stripe_groups, "data");
  cfgrec_name_add(&sg->nodes, "d0");
  cfgrec_name_add(&sg->nodes, "d1");
  // Affinities are written in the order added, one "Affinity" line each; the read-back test checks
  // that "slow" comes second.
  cfgrec_name_add(&sg->affinities, "fast");
  cfgrec_name_add(&sg->affinities, "slow");
  // Written as "Write Disabled"; the "meta" group, which leaves Write alone, shows "Write
  // Enabled".
  sg->Write = 0;
  sg->MultiPathMethod = CFGREC_MP_BALANCE;
  // Rtios and RtTokenTimeout appear in the data group's text, and the meta group, which sets
  // neither, has no such lines.
  sg->Rtios = 100;
  sg->RtTokenTimeout = 2;
  sg->StripeBreadth = 48;
  sg = cfgrec_sg_add(&r->stripe_groups, "meta");
  cfgrec_name_add(&sg->nodes, "m0");
  // MetaData moves this group ahead of "data" in the text even though it was added second.
  sg->MetaData = 1;
  sg->Journal = 1;
  sg->Exclusive = 1;
  sg->MultiPathMethod = CFGREC_MP_STATIC;
}

// The exact LF text cfgrec_format must give for fill_rich's record. Sections come in a fixed
// order: globals, disk types, disks, stripe groups. GlobalSuperUser appears though fill_rich never
// sets it. The meta group shows StripeBreadth 16 without setting it. Node lines number each
// group's disks from 0 in order.
const std::string kRichText =
    "\n\n" + kBanner + "\n# A global section for defining file system-wide parameters.\n" +
    kBanner + "\n" +
    "HaFsType\t\tHaUnmanaged\n"
    "AllocationStrategy\tBalance\n"
    "AttrTokenSize\t\t8192\n"
    "BrlResyncTimeout\t30\n"
    "BufferCacheSize\t\t64M\n"
    "DataMigration\t\tYes\n"
    "Debug\t\t\t0x4000\n"
    "DirWarp\t\t\tNo\n"
    "EventFiles\t\tNo\n"
    "EventFileDir\t\t/var/ev\n"
    "FileLocks\t\tYes\n"
    "ForcePerfectFit\t\tYes\n"
    "FsBlockSize\t\t4K\n"
    "FSMRealtime\t\tYes\n"
    "FSMMemlock\t\tYes\n"
    "GlobalSuperUser\t\tYes\n"
    "InodeCacheSize\t\t5000\n"
    "InodeDeleteMax\t\t100000\n"
    "ABMFreeLimit\t\tYes\n"
    "InodeExpandMin\t\t32K\n"
    "InodeExpandInc\t\t32\n"
    "InodeExpandMax\t\t8192K\n"
    "InodeStripeWidth\t4\n"
    "JournalSize\t\t8M\n"
    "MaxConnections\t\t64\n"
    "MaxLogs\t\t\t8\n"
    "MaxLogSize\t\t16M\n"
    "ReservedSpace\t\tNo\n"
    "OpHangLimitSecs\t\t300\n"
    "PerfectFitSize\t\t64K\n"
    "Quotas\t\t\tYes\n"
    "RestoreJournal\t\tYes\n"
    "RestoreJournalDir\t\t/var/rj\n"
    "RestoreJournalMaxHours\t24\n"
    "RestoreJournalMaxMB\t512\n"
    "StripeAlignSize\t\t64\n"
    "ThreadPoolSize\t\t32\n"
    "TrimOnClose\t\t5\n"
    "XrRootDir\t\t/srv/xr\n"
    "UnixDirectoryCreationModeOnWindows\t0700\n"
    "UnixFileCreationModeOnWindows\t\t0600\n"
    "UnixIdFabricationOnWindows\t\tYes\n"
    "UnixNobodyGidOnWindows\t\t100\n"
    "UnixNobodyUidOnWindows\t\t200\n"
    "WindowsSecurity\t\tNo\n" +
    section("# A disktype section for defining disk hardware parameters.\n") +
    "\n[DiskType meta_dt]\nSectors 1000000\nSectorSize 512\n"
    "\n[DiskType data_dt]\nSectors 2000000\nSectorSize 512\n" +
    section("# A disk section for defining disks in the hardware configuration.\n") +
    "\n[Disk m0]\nStatus UP\nType meta_dt\nDeviceName PhysicalDrive1\n"
    "\n[Disk d0]\nStatus DOWN\nType data_dt\n"
    "\n[Disk d1]\nStatus UP\nType data_dt\n" +
    section("# A stripe section for defining stripe groups.\n") +
    "\n[StripeGroup meta]\nStatus\t\tUP\nExclusive\tYes\nMetaData\tYes\nJournal\t\tYes\n"
    "Read\t\tEnabled\nWrite\t\tEnabled\nStripeBreadth\t16\nMultiPathMethod\tStatic\n"
    "Node\t\tm0 0\n"
    "\n[StripeGroup data]\nStatus\t\tUP\nExclusive\tNo\nAffinity\tfast\nAffinity\tslow\n"
    "Read\t\tEnabled\nWrite\t\tDisabled\nStripeBreadth\t48\nRtios\t\t100\nRtTokenTimeout\t2\n"
    "MultiPathMethod\tBalance\nNode\t\td0 0\nNode\t\td1 1\n"
    "\n";

// ---- Text ----

TEST(WriterText, FreshRecordExactly) {
  RecordPtr r = new_record();
  // The whole text is compared, so any change in spacing, order or banner wording fails here.
  EXPECT_EQ(format(r.get()), kFreshGlobals + kEmptySections);
}

TEST(WriterText, RichRecordExactly) {
  RecordPtr r = new_record();
  fill_rich(r.get());
  EXPECT_EQ(format(r.get()), kRichText);
}

// Each case starts from a fresh record, makes one change and checks one line that must appear and
// one text that must not. A null entry skips that check.
TEST(WriterText, ValueForms) {
  struct Case {
    const char* what;
    void (*change)(CfgRecord*);
    const char* present;  // a line that must be there
    const char* absent;   // a text that must not
  } const cases[] = {
      {"inode cache 5000", [](CfgRecord* r) { r->g.InodeCacheSize = 5000; },
       "InodeCacheSize\t\t5000\n", nullptr},
      {"inode cache 8192", [](CfgRecord* r) { r->g.InodeCacheSize = 8192; },
       "InodeCacheSize\t\t8K\n", nullptr},
      {"HaShared", [](CfgRecord* r) { r->g.HaFsType = CFGREC_HA_SHARED; }, nullptr, "HaFsType"},
      {"HaManaged", [](CfgRecord* r) { r->g.HaFsType = CFGREC_HA_MANAGED; }, nullptr, "HaFsType"},
      {"allocation 9", [](CfgRecord* r) { r->g.AllocationStrategy = 9; }, nullptr,
       "AllocationStrategy"},
      {"fill", [](CfgRecord* r) { r->g.AllocationStrategy = 2; }, "AllocationStrategy\tFill\n",
       nullptr},
      {"static 1",
       [](CfgRecord* r) { cfgrec_sg_add(&r->stripe_groups, "g")->MultiPathMethod = 1; },
       "MultiPathMethod\tStatic\n", nullptr},
      {"static 7",
       [](CfgRecord* r) { cfgrec_sg_add(&r->stripe_groups, "g")->MultiPathMethod = 7; },
       "MultiPathMethod\tStatic\n", nullptr},
      {"sticky and cycle",
       [](CfgRecord* r) {
         // Method 2 is written "Sticky". Group "h" gets 4, and the case only requires that
         // "Rotate" appears nowhere in the text.
         cfgrec_sg_add(&r->stripe_groups, "g")->MultiPathMethod = 2;
         cfgrec_sg_add(&r->stripe_groups, "h")->MultiPathMethod = 4;
       },
       "MultiPathMethod\tSticky\n", "Rotate"},
      {"realtime reserve alone is not written",
       [](CfgRecord* r) { cfgrec_sg_add(&r->stripe_groups, "g")->RtiosReserve = 5; }, nullptr,
       "RtiosReserve"},
      {"rtmb opens the realtime lines",
       [](CfgRecord* r) {
         // Setting Rtmb brings out the Rtmb and RtmbReserve lines but no Rtios line. RtiosReserve
         // on its own, in the case before, writes nothing.
         CfgRecStripeGroup* sg = cfgrec_sg_add(&r->stripe_groups, "g");
         sg->Rtmb = 3;
         sg->RtmbReserve = 1;
       },
       "Rtmb\t\t3\nRtmbReserve\t1\n", "Rtios\t"},
      {"sector size 0",
       [](CfgRecord* r) { cfgrec_dtype_add(&r->disk_types, "t")->sectors = 10; },
       "[DiskType t]\nSectors 10\nSectorSize 512\n", nullptr},
      {"negative debug is its 32 bits", [](CfgRecord* r) { r->g.Debug = -1; },
       "Debug\t\t\t0xffffffff\n", nullptr},
      {"nobody ids keep their sign",
       [](CfgRecord* r) { r->g.UnixNobodyGidOnWindows = r->g.UnixNobodyUidOnWindows = -2; },
       "UnixNobodyGidOnWindows\t\t-2\nUnixNobodyUidOnWindows\t\t-2\n", "4294967294"},
      {"nobody ids at the ends of their range",
       [](CfgRecord* r) {
         // The extreme 32-bit values come out in signed decimal with their sign, not as unsigned
         // patterns.
         r->g.UnixNobodyGidOnWindows = INT32_MIN;
         r->g.UnixNobodyUidOnWindows = INT32_MAX;
       },
       "UnixNobodyGidOnWindows\t\t-2147483648\nUnixNobodyUidOnWindows\t\t2147483647\n",
       nullptr},
      {"cache 128K is not 0M", [](CfgRecord* r) { r->g.BufferCacheSize = 131072; },
       "BufferCacheSize\t\t128K\n", "0M"},
      {"journal of bytes", [](CfgRecord* r) { r->g.JournalSize = 1000; }, "JournalSize\t\t1000\n",
       nullptr},
      {"half-K block size", [](CfgRecord* r) { r->g.FsBlockSize = 512; },
       "FsBlockSize\t\t512\nGlobalSuperUser", nullptr},
      {"perfect fit in blocks when not whole KiB",
       [](CfgRecord* r) {
         // 3 blocks of 512 bytes are 1536 bytes, not a whole number of KiB, so the value is
         // written as the block count 3 with no suffix.
         r->g.FsBlockSize = 512;
         r->g.PerfectFitSize = 3;
       },
       "PerfectFitSize\t\t3\n", nullptr},
      {"memlock keyword the language reads", [](CfgRecord* r) { r->g.FSMMemlock = 1; },
       "FSMMemlock\t\tYes\n", "FSMMemlocked"},
      // Every number with the sign its field holds: the signed settings read
      // back as written, and a negative count is refused by the language
      // instead of reading back as a large one.
      {"max logs keeps its sign", [](CfgRecord* r) { r->g.MaxLogs = -1; }, "MaxLogs\t\t\t-1\n",
       "4294967295"},
      {"op hang limit keeps its sign", [](CfgRecord* r) { r->g.OpHangLimitSecs = INT32_MIN; },
       "OpHangLimitSecs\t\t-2147483648\n", "\t2147483648"},
      {"a negative count is written negative", [](CfgRecord* r) { r->g.MaxConnections = -5; },
       "MaxConnections\t\t-5\n", "4294967291"},
      {"a negative size is written negative", [](CfgRecord* r) { r->g.MaxLogSize = -1048576; },
       "MaxLogSize\t\t-1048576\n", "4095M"},
      {"wide stripe width and breadth",
       [](CfgRecord* r) {
         // The stripe width must appear as the full unsigned value, and a breadth of 65536 must
         // not come out as 0, the value it would take if wrapped to 16 bits.
         r->g.InodeStripeWidth = 4294967295u;
         cfgrec_sg_add(&r->stripe_groups, "g")->StripeBreadth = 65536;
       },
       "InodeStripeWidth\t4294967295\n", "StripeBreadth\t0\n"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's description, since the checks are shared by all cases.
    SCOPED_TRACE(c.what);
    RecordPtr r = new_record();
    c.change(r.get());
    std::string text = format(r.get());
    if (c.present) {
      EXPECT_NE(text.find(c.present), std::string::npos) << text;
    }
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
}

// Group A, the only metadata group, must come first; B and C, without metadata, keep the order
// they were added.
TEST(WriterText, MetadataGroupsComeFirst) {
  RecordPtr r = new_record();
  cfgrec_sg_add(&r->stripe_groups, "B");
  cfgrec_sg_add(&r->stripe_groups, "A")->MetaData = 1;
  cfgrec_sg_add(&r->stripe_groups, "C");
  std::string text = format(r.get());
  size_t a = text.find("[StripeGroup A]"), b = text.find("[StripeGroup B]"),
         c = text.find("[StripeGroup C]");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(WriterText, BlockCountTooLargeForBytesIsRefused) {
  RecordPtr r = new_record();
  // INT64_MAX / 1024 blocks times the default 16384-byte block size is about 1.5e20 bytes, far
  // beyond INT64_MAX (about 9.2e18), so the byte value cannot be formed and the record is refused.
  r->g.InodeExpandMin = r->g.InodeExpandInc = r->g.InodeExpandMax = INT64_MAX / 1024;
  // Starts non-empty to show that a refusal empties the output rather than leaving partial or
  // earlier text.
  std::string text = "x";
  EXPECT_EQ(cfgrec_format(r.get(), &text), W_EINVAL);
  EXPECT_TRUE(text.empty());
}

// ---- Read-back ----

TEST(WriterReadBack, TheSpelledOutMemlockKeywordIsNotTheLanguages) {
  RecordPtr r = new_record();
  const char text[] = "FSMMemlocked\t\tYes\n";
  std::string why;
  // sizeof text - 1 leaves out the terminating NUL, so only the one line is parsed. The why string
  // must carry a reason.
  EXPECT_EQ(cfgrec_parse_text(text, sizeof text - 1, r.get(), &why), W_EINVAL);
  EXPECT_FALSE(why.empty());
}

TEST(WriterReadBack, RichTextParsesBackThroughTheLibrary) {
  RecordPtr r = new_record(), back = new_record();
  fill_rich(r.get());
  std::string text = format(r.get());
  std::string why;
  ASSERT_EQ(cfgrec_parse_text(text.data(), text.size(), back.get(), &why), 0) << why;
  // Equal by what the text carries. The record-to-record comparison further down needs the two
  // known differences applied first.
  EXPECT_EQ(cfgrec_written_equal(r.get(), back.get()), 1);
  // Everything but the withdrawn setting and the written-as-512 sector size
  // is the record itself, the expansion values too: 8, 32 and 2048 blocks of
  // 4 KiB are not written as 32K, 128K and 8M, an old default set that every
  // load would reset.
  r->g.AttrTokenSize = 4096;
  // The 0 sector size was written as 512, so the original is brought into line before the full
  // comparison.
  cfgrec_dtype_find(r->disk_types, "data_dt")->sector_size = 512;
  EXPECT_EQ(back->g.InodeExpandMin, 8);
  EXPECT_EQ(back->g.InodeExpandInc, 32);
  EXPECT_EQ(back->g.InodeExpandMax, 2048);
  // 0 means no difference in any part once the two adjustments are made.
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, r.get(), back.get()), 0);
  EXPECT_EQ(back->g.HaFsType, CFGREC_HA_UNMANAGED);
  // The parsed list follows the file order, where the metadata group "meta" was written first.
  EXPECT_STREQ(back->stripe_groups->name, "meta");  // file order
  EXPECT_STREQ(back->stripe_groups->next->affinities->next->text, "slow");
}

TEST(WriterReadBack, CrLfTextReadsTheSame) {
  RecordPtr r = new_record(), back = new_record();
  fill_rich(r.get());
  std::string text = crlf(format(r.get()));
  // A null reason pointer is accepted when the caller does not want the message.
  ASSERT_EQ(cfgrec_parse_text(text.data(), text.size(), back.get(), nullptr), 0);
  EXPECT_EQ(cfgrec_written_equal(r.get(), back.get()), 1);
}

// Each case holds something the text cannot express. The writer's text must either fail to parse
// or parse into a record that compares unequal; either outcome passes.
TEST(WriterReadBack, WhatTheTextCannotCarryIsNoticed) {
  struct Case {
    const char* what;
    void (*change)(CfgRecord*);
  } const cases[] = {
      {"blank in a name",
       [](CfgRecord* r) { cfgrec_dtype_add(&r->disk_types, "Disk Generic")->sectors = 1; }},
      {"cache not a power of two", [](CfgRecord* r) { r->g.BufferCacheSize = 3 << 20; }},
      {"allocation 9", [](CfgRecord* r) { r->g.AllocationStrategy = 9; }},
      {"two device names",
       [](CfgRecord* r) {
         // The second device name is the part that cannot be carried; the disk is otherwise
         // complete.
         CfgRecDisk* d = cfgrec_disk_add(&r->disks, "d");
         strcpy(d->type_name, "t");
         cfgrec_name_add(&d->device_names, "PhysicalDrive1");
         cfgrec_name_add(&d->device_names, "PhysicalDrive2");
       }},
      {"long affinity",
       [](CfgRecord* r) { cfgrec_name_add(&cfgrec_sg_add(&r->stripe_groups, "g")->affinities, "verylongname"); }},
      {"reserve without rate", [](CfgRecord* r) { cfgrec_sg_add(&r->stripe_groups, "g")->RtiosReserve = 5; }},
      {"number as a disk name",
       [](CfgRecord* r) { strcpy(cfgrec_disk_add(&r->disks, "12")->type_name, "t"); }},
      {"keyword as a node name",
       [](CfgRecord* r) { cfgrec_name_add(&cfgrec_sg_add(&r->stripe_groups, "g")->nodes, "Read"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordPtr r = new_record(), back = new_record();
    c.change(r.get());
    std::string text = format(r.get());
    int rc = cfgrec_parse_text(text.data(), text.size(), back.get(), nullptr);
    // Passing requires only that the loss be detectable, not which of the two ways it shows.
    EXPECT_TRUE(rc != 0 || !cfgrec_written_equal(r.get(), back.get()));
  }
}

// ---- Files ----

class WriterFile : public labeltest::LabelCoreTest {
 protected:
  // Joins with '/', the form the writer accepts directly; SystemPathFormIsTranslated covers the
  // backslash form.
  std::string path(const char* name) { return config_dir() + "/" + name; }
  // Names in the configuration folder.
  std::vector<std::string> entries() {
    // Sorted so the comparisons below do not depend on directory order. A list holding only the
    // target name shows no temporary file was left.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(config_dir()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WriterFile, WritesCrLfAtomicallyAndSetsThePath) {
  RecordPtr r = new_record();
  fill_rich(r.get());
  std::string p = path("rich.cfg");
  // An existing file in place makes this a replacement, not a first creation.
  write_file(p, "old text\n");
  ASSERT_EQ(cfgrec_write(r.get(), p.c_str()), 0);
  // The record remembers the path only after a successful write.
  EXPECT_EQ(r->path, p);
  // On disk the text is the CRLF form of exactly what cfgrec_format gives.
  EXPECT_EQ(read_file(p), crlf(kRichText));
  EXPECT_EQ(entries(), std::vector<std::string>{"rich.cfg"});
}

TEST_F(WriterFile, SystemPathFormIsTranslated) {
  RecordPtr r = new_record();
  fill_rich(r.get());
  // A backslash separator is accepted and ends up as the same file under the configuration folder.
  std::string p = config_dir() + "\\rich.cfg";
  ASSERT_EQ(cfgrec_write(r.get(), p.c_str()), 0);
  EXPECT_EQ(read_file(path("rich.cfg")), crlf(kRichText));
}

TEST_F(WriterFile, RefusalsLeaveNothingBehind) {
  RecordPtr r = new_record();
  std::string p = path("x.cfg");
  // Empty and null paths, and a null record, are refused before anything is touched.
  EXPECT_EQ(cfgrec_write(r.get(), ""), W_EINVAL);
  EXPECT_EQ(cfgrec_write(r.get(), nullptr), W_EINVAL);
  EXPECT_EQ(cfgrec_write(nullptr, p.c_str()), W_EINVAL);
  // A single name of 300 characters plus ".cfg" is refused as too long.
  std::string longer = config_dir() + "/" + std::string(300, 'a') + ".cfg";
  EXPECT_EQ(cfgrec_write(r.get(), longer.c_str()), W_ENAMETOOLONG);
  // A missing parent folder gives W_ENOENT rather than being created.
  EXPECT_EQ(cfgrec_write(r.get(), (config_dir() + "/nofolder/x.cfg").c_str()), W_ENOENT);
  // A path that climbs above the drive root is refused as invalid.
  EXPECT_EQ(cfgrec_write(r.get(), "C:\\..\\..\\x.cfg"), W_EINVAL);

  // A record whose text would not read back as itself.
  cfgrec_dtype_add(&r->disk_types, "Disk Generic")->sectors = 1;
  // The old contents must survive a record refused because its text would not read back as itself.
  write_file(p, "keep\n");
  EXPECT_EQ(cfgrec_write(r.get(), p.c_str()), W_EINVAL);
  EXPECT_EQ(read_file(p), "keep\n");
  // Path stays empty after a refusal, as it was on the fresh record.
  EXPECT_STREQ(r->path, "");
  EXPECT_EQ(entries(), std::vector<std::string>{"x.cfg"});
}

TEST_F(WriterFile, FailuresAtEveryStepKeepTheOldFile) {
  struct Case {
    // Which stage of the write to fail, the Linux errno to fail with, and the W_ code the caller
    // must see for it.
    int step;
    int linux_errno;
    int expected;
  } const cases[] = {
      {CFGREC_STEP_CREATE, EACCES, W_EACCES}, {CFGREC_STEP_WRITE, ENOSPC, W_ENOSPC},
      {CFGREC_STEP_FLUSH, EIO, W_EIO},        {CFGREC_STEP_READ_BACK, EIO, W_EIO},
      {CFGREC_STEP_RENAME, EXDEV, W_EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RecordPtr r = new_record();
    fill_rich(r.get());
    std::string p = path("fs.cfg");
    write_file(p, "old\n");
    // Arms one failure at the given step. The later checks show the old file stays, no temporary
    // remains and the path is not set.
    cfgrec_write_fault_for_tests(c.step, c.linux_errno);
    EXPECT_EQ(cfgrec_write(r.get(), p.c_str()), c.expected);
    EXPECT_EQ(read_file(p), "old\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"fs.cfg"});
    EXPECT_STREQ(r->path, "");
  }
  // The fault is used once: the next write goes through.
  RecordPtr r = new_record();
  fill_rich(r.get());
  // Succeeds because the armed failure was used up by the last case.
  EXPECT_EQ(cfgrec_write(r.get(), path("fs.cfg").c_str()), 0);
}

// A nobody id of -2 is written as -2, so the file loads and gives it back;
// its 32-bit pattern 4294967294 would be out of the setting's range.
TEST_F(WriterFile, SignedNobodyIdsLoadBack) {
  RecordPtr r = new_record();
  fill_rich(r.get());
  r->g.Debug = 0;  // no alignment traces from the load
  r->g.UnixNobodyUidOnWindows = -2;
  r->g.UnixNobodyGidOnWindows = -2;
  std::string p = path("nobody.cfg");
  ASSERT_EQ(cfgrec_write(r.get(), p.c_str()), 0);
  std::string text = read_file(p);
  EXPECT_NE(text.find("UnixNobodyGidOnWindows\t\t-2\r\nUnixNobodyUidOnWindows\t\t-2\r\n"),
            std::string::npos);
  RecordPtr back = new_record();
  // cfgrec_load reads from the record's path, so the path is set before loading.
  strcpy(back->path, p.c_str());
  char msg[512] = "";
  // msg receives the load's message, shown if the load fails.
  ASSERT_EQ(cfgrec_load(back.get(), msg, sizeof msg), 0) << msg;
  EXPECT_EQ(back->g.UnixNobodyUidOnWindows, -2);
  EXPECT_EQ(back->g.UnixNobodyGidOnWindows, -2);
}

// A group's multipath method 7 (as 1) is written Static and the write is
// accepted; the record's own validation still refuses 7.
TEST_F(WriterFile, PathMethodSevenIsWrittenStatic) {
  RecordPtr r = new_record();
  fill_rich(r.get());
  // Only the "data" group is changed; "meta" is already Static.
  CfgRecStripeGroup* data = cfgrec_sg_find(r->stripe_groups, "data");
  data->MultiPathMethod = 7;
  std::string p = path("seven.cfg");
  ASSERT_EQ(cfgrec_write(r.get(), p.c_str()), 0);
  std::string text = read_file(p);
  // Starts the search at the data group's header so the meta group's own "Static" line cannot
  // satisfy the check.
  const std::string data_group = text.substr(text.find("[StripeGroup data]"));
  EXPECT_NE(data_group.find("MultiPathMethod\tStatic\r\n"), std::string::npos) << data_group;
  unsigned code = 0;
  char why[256] = "";
  // Validation of the stripe groups returns 0 here but reports the refusal through code, which the
  // test expects to be 0x4009.
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_STRIPEGROUPS, &code, sizeof why, why), 0);
  EXPECT_EQ(code, 0x4009u);
}

// A record that reads back as itself but that the configuration library
// refuses is not installed: the old file stays and nothing is left behind.
TEST_F(WriterFile, ARecordThatWouldNotLoadIsRefused) {
  struct Case {
    const char* what;
    void (*change)(CfgRecord*);
  } const cases[] = {
      {"empty record", [](CfgRecord* r) { cfgrec_set_defaults(r); }},
      {"one connection", [](CfgRecord* r) { r->g.MaxConnections = 1; }},
      {"reserved space on 3G", [](CfgRecord* r) { r->g.ReservedSpace = 1; }},
      {"disk type of 0 sectors",
       [](CfgRecord* r) { cfgrec_dtype_find(r->disk_types, "data_dt")->sectors = 0; }},
      {"disks smaller than a stripe",
       [](CfgRecord* r) { cfgrec_dtype_find(r->disk_types, "data_dt")->sectors = 100; }},
      {"mixed sector sizes in a group",
       [](CfgRecord* r) {
         // d1 moves to a 4096-byte sector type while d0 in the same group keeps 512-byte sectors.
         CfgRecDiskType* t = cfgrec_dtype_add(&r->disk_types, "big_dt");
         t->sectors = 250000;
         t->sector_size = 4096;
         strcpy(cfgrec_disk_find(r->disks, "d1")->type_name, "big_dt");
       }},
      {"stripe breadth 0",
       [](CfgRecord* r) { cfgrec_sg_find(r->stripe_groups, "data")->StripeBreadth = 0; }},
      // Values the text carries but the loader's 32-bit variables do not hold.
      {"perfect fit of 2^31 blocks", [](CfgRecord* r) { r->g.PerfectFitSize = int64_t{1} << 31; }},
      {"buffer cache of 2G", [](CfgRecord* r) { r->g.BufferCacheSize = INT32_MIN; }},
      {"log size of 2G", [](CfgRecord* r) { r->g.MaxLogSize = INT32_MIN; }},
      {"stripe alignment of 2^32 - 2 blocks", [](CfgRecord* r) { r->g.StripeAlignSize = -2; }},
      {"inode cache of 4G - 4K", [](CfgRecord* r) { r->g.InodeCacheSize = -4096; }},
  };
  // Each case starts from the rich record, which cfgrec_write accepts on its own; only the one
  // change makes the library refuse it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordPtr r = new_record();
    fill_rich(r.get());
    c.change(r.get());
    std::string p = path("fs.cfg");
    write_file(p, "old\n");
    // Refused with W_EINVAL even though the text itself would read back.
    EXPECT_EQ(cfgrec_write(r.get(), p.c_str()), W_EINVAL);
    EXPECT_EQ(read_file(p), "old\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"fs.cfg"});
    EXPECT_STREQ(r->path, "");
  }
}

// What holds the name is replaced only when it is a file, as every writer of
// a configuration file does: a folder, FIFO or socket in its place is an
// error and stays, and nothing else is left.
TEST_F(WriterFile, WhatIsNoFileInTheWayIsAnError) {
  // Each kind names the entry, a call that creates that non-file object, and the code the write
  // must return.
  const struct {
    const char* name;
    std::function<int(const std::string&)> make;
    int rc;
  } kinds[] = {
      {"dir.cfg", [](const std::string& p) { return mkdir(p.c_str(), 0700); }, W_EISDIR},
      {"fifo.cfg", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }, W_EINVAL},
      {"node.cfg", [](const std::string& p) { return mknod(p.c_str(), S_IFSOCK | 0600, 0); },
       W_EINVAL},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // The object must exist before the write, or the test would only cover creating a new file.
    ASSERT_EQ(k.make(path(k.name)), 0);
    RecordPtr r = new_record();
    fill_rich(r.get());  // a record that is written where a file may go
    EXPECT_EQ(cfgrec_write(r.get(), path(k.name).c_str()), k.rc);
    // Only the object itself remains, so no temporary file was left beside it.
    EXPECT_EQ(entries(), std::vector<std::string>{k.name});
    struct stat st;
    // lstat does not follow links, so this checks the entry itself is still not a regular file.
    ASSERT_EQ(lstat(path(k.name).c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    // Removed so the next kind starts with only its own entry in the folder; an empty folder is
    // removed the same way.
    std::filesystem::remove(path(k.name));
  }
}

}  // namespace
