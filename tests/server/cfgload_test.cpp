// The run-time loader: the tables and variables a configuration leaves
// behind, its conversions and defaults by mode, and its failures.
#include <gmock/gmock.h>

#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/startup/libinit.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server_env.h"
#include "support/unloadable_configs.h"

namespace {

using srvtest::load_text;

// Two disk types, three disks, a metadata/journal group and a data group
// with affinities, a stripe breadth that does not divide the label area,
// realtime and access settings.
const char kRich[] =
    "FsBlockSize 16K\n"
    "JournalSize 8M\n"
    "GlobalSuperUser Yes\n"
    "WindowsSecurity Yes\n"
    "FileLocks Yes\n"
    "Quotas No\n"
    "InodeCacheSize 8192\n"
    "MaxConnections 32\n"
    "AllocSessionReservation Yes\n"
    "DataMigration Yes\n"
    "XrRootDir /srv/xr\n"
    "[DiskType meta_dt]\nSectors 1000000\nSectorSize 512\n"
    "[DiskType data_dt]\nSectors 2000000\nSectorSize 512\n"
    "[Disk m0]\nType meta_dt\n"
    "[Disk d0]\nType data_dt\n"
    "[Disk d1]\nType data_dt\n"
    "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nStripeBreadth 64K\n"
    "Node m0 0\n"
    "[StripeGroup data]\nStripeBreadth 48\nAffinity fast\nAffinity slow\n"
    "Write Disabled\nMultiPathMethod Balance\nRtios 100\nRtTokenTimeout 2\n"
    "Node d1 1\nNode d0 0\n";

class Loader : public srvtest::ServerTest {};

TEST_F(Loader, RichConfigurationFillsTablesExactly) {
  std::string msgs;
  ASSERT_EQ(load_text(CFG_MODE_SERVER, kRich, &msgs), 0) << msgs;

  // Globals and derived values.
  EXPECT_EQ(FsBlockSize, 16384);
  EXPECT_EQ(FsBlockShift, 14);
  EXPECT_EQ(InodesPerFsBlock, 0);
  EXPECT_EQ(JournalSize, 512);
  EXPECT_EQ(InodeCacheSize, 8192);
  EXPECT_EQ(MaxConnections, 32);
  EXPECT_EQ(alloc_session_blocks, 65536u);
  EXPECT_EQ(StripeAlignSize, 0);  // session reservation without an explicit size
  EXPECT_EQ(cfg_flags & (CFG_GLOBAL_SUPER_USER | CFG_WINDOWS_SECURITY | CFG_FILE_LOCKS | CFG_QUOTAS),
            CFG_GLOBAL_SUPER_USER | CFG_WINDOWS_SECURITY | CFG_FILE_LOCKS);
  EXPECT_EQ(storage_manager, 1);
  EXPECT_STREQ(XrRootDir, "/srv/xr");
  EXPECT_STREQ(EventFileDir, "/usr/bexa/VRM/internal/event_dir");
  EXPECT_STREQ(RestoreJournalDir, "/usr/bexa/database/metadumps");
  EXPECT_EQ(hash_prime, 4093);
  EXPECT_EQ(InodeExpandMin, 8u);
  EXPECT_EQ(InodeExpandInc, 32u);
  EXPECT_EQ(InodeExpandMax, 2048u);
  EXPECT_EQ(InodeDeleteMax, 20480u);

  ASSERT_EQ(NumDiskTypes, 2);
  EXPECT_STREQ(UnitTypeTable[0].name, "meta_dt");
  EXPECT_EQ(UnitTypeTable[1].sectors, 2000000u);
  EXPECT_EQ(UnitTypeTable[1].sectorsize, 512);

  ASSERT_EQ(NumDisks, 3);
  const char* const names[] = {"m0", "d0", "d1"};
  const int groups[] = {0, 1, 1};
  const int positions[] = {0, 0, 1};
  const int types[] = {0, 1, 1};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(DiskTable[i].name, names[i]);
    EXPECT_EQ(DiskTable[i].disknum, i + 1);
    EXPECT_EQ(DiskTable[i].partgroup, groups[i]);
    EXPECT_EQ(DiskTable[i].pg_position, positions[i]);
    EXPECT_EQ(DiskTable[i].unittype, types[i]);
    EXPECT_EQ(DiskTable[i].down, 0);
  }

  ASSERT_EQ(NumParts, 2);
  const part_entry_t& meta = PartTable[0];
  EXPECT_STREQ(meta.name, "meta");
  EXPECT_EQ(meta.flags, PG_UP | PG_METADATA | PG_JOURNAL | PG_NO_USER_DATA);
  EXPECT_EQ(meta.class_mask, PG_CLASS_METADATA | PG_CLASS_JOURNAL);
  EXPECT_EQ(meta.stripe_breadth, 4u);
  EXPECT_EQ(meta.constant8, 8);
  EXPECT_EQ(meta.total_blocks, 31248u);  // 1000000 / 32 = 31250, down to a multiple of 4
  EXPECT_EQ(meta.capacity, 31248u);
  EXPECT_EQ(meta.access, PG_ACCESS_READ | PG_ACCESS_WRITE);
  EXPECT_EQ(meta.counter1, 1u);
  EXPECT_EQ(meta.ptab, nullptr);  // no comparison copy in mode 1
  EXPECT_EQ(journal_sg_index, meta.index);
  EXPECT_EQ(meta_sg_index, 0);

  const part_entry_t& data = PartTable[1];
  EXPECT_EQ(data.flags, PG_UP | PG_REALTIME);
  EXPECT_EQ(data.stripe_breadth, 48u);
  EXPECT_EQ(data.num_disks, 2);
  EXPECT_EQ(data.access, PG_ACCESS_READ);
  EXPECT_EQ(data.multipath, 3);
  EXPECT_EQ(data.rt_token_timeout, 2000000);
  EXPECT_GT(data.rt_limit, 0);
  EXPECT_EQ(data.units[0], &DiskTable[1]);
  EXPECT_EQ(data.units[1], &DiskTable[2]);
  // 2000000 / 32 = 62500 blocks, 62496 in whole stripes of 48.
  EXPECT_EQ(data.total_blocks, 2 * 62496u);
  EXPECT_EQ(data.min_disk_blocks, 62496u);
  EXPECT_EQ(data.capacity, 2 * 62496u);
  // 48 x 16K stripes push the 1 MiB label area to 1.5 MiB: 1024 sectors fewer.
  EXPECT_EQ(data.min_disk_blocks_fsa, (2000000u - 1024) / 32 / 48 * 48);
  EXPECT_EQ(data.names_size, 2 * 256 + 1);
  EXPECT_STREQ(data.names, "d0");
  EXPECT_STREQ(data.names + 3, "d1");
  // Affinities: keys are the names' 8 bytes big-endian, the group's list
  // newest first, the distinct-key list as well.
  ASSERT_EQ(data.natkey_count, 2);
  EXPECT_EQ(lnatkey_count, 2);
  EXPECT_EQ(max_natkeys, 2);
  const uint64_t fast = 0x6661737400000000ull, slow = 0x736c6f7700000000ull;
  EXPECT_TRUE((data.natkeys->key == fast && data.natkeys->next->key == slow) ||
              (data.natkeys->key == slow && data.natkeys->next->key == fast));
  EXPECT_EQ(max_stripe_breadth, 48u);  // the metadata-only group does not count in mode 1
  EXPECT_EQ(cfg_geometry_at_risk, 0);
}

TEST_F(Loader, ComparisonModesBuildTemporaryTableWithOwnRecords) {
  ASSERT_EQ(load_text(CFG_MODE_CHECK, kRich), 0);
  ASSERT_NE(TempPartTable, nullptr);
  for (int i = 0; i < NumParts; ++i) {
    ASSERT_NE(PartTable[i].ptab, nullptr);
    EXPECT_NE(TempPartTable[i].ptab, PartTable[i].ptab);
    EXPECT_EQ(PartTable[i].ptab->first, -1);
    EXPECT_EQ(PartTable[i].ptab->bitmap_size, (PartTable[i].total_blocks + 7) / 8);
    EXPECT_EQ(TempPartTable[i].ptab->bitmap_size, PartTable[i].ptab->bitmap_size);
    EXPECT_EQ(TempPartTable[i].total_blocks, PartTable[i].total_blocks);
  }
  // Outside mode 1 the metadata-only group counts for the alignment too.
  EXPECT_EQ(max_stripe_breadth, 48u);
}

TEST_F(Loader, WizardModeLeavesDirectoriesAndDeleteMaxAlone) {
  // A file system this small must turn reserved space off in this mode.
  std::string msgs;
  ASSERT_EQ(load_text(CFG_MODE_WIZARD, std::string("ReservedSpace No\n") + kRich, &msgs), 0)
      << msgs;
  EXPECT_STREQ(EventFileDir, "");
  EXPECT_STREQ(RestoreJournalDir, "");
  EXPECT_EQ(InodeDeleteMax, 0u);
}

TEST_F(Loader, DefaultRestoreJournalDirUsesFixedRootAndFsName) {
  const char text[] =
      "[DiskType dt]\nSectors 20971520\nSectorSize 512\n[Disk d0]\nType dt\n"
      "[StripeGroup sg0]\nNode d0 0\n";
  ASSERT_EQ(load_text(CFG_MODE_SERVER, text, nullptr, "fsx"), 0);
  EXPECT_STREQ(RestoreJournalDir, "C:\\Program Files\\Halcyra/data/fsx");
  EXPECT_EQ(JournalSize, 1024);  // 4194304 / 4096 without a JournalSize line
}

struct ConversionCase {
  const char* name;
  const char* globals;
  const char* breadth;
  int32_t journal;
  uint32_t stripe_breadth;
  uint64_t expand_min, expand_inc, expand_max;
  int32_t perfect_fit;
};

class Conversions : public srvtest::ServerTest,
                    public testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversions, ApplyDividesByTheBlockSize) {
  const ConversionCase& c = GetParam();
  std::string text = std::string(c.globals) +
                     "[DiskType dt]\nSectors 20971520\nSectorSize 512\n[Disk d0]\nType dt\n"
                     "[StripeGroup sg0]\nStripeBreadth " + c.breadth + "\nNode d0 0\n";
  std::string msgs;
  ASSERT_EQ(load_text(CFG_MODE_SERVER, text, &msgs), 0) << msgs;
  EXPECT_EQ(JournalSize, c.journal);
  EXPECT_EQ(PartTable[0].stripe_breadth, c.stripe_breadth);
  EXPECT_EQ(InodeExpandMin, c.expand_min);
  EXPECT_EQ(InodeExpandInc, c.expand_inc);
  EXPECT_EQ(InodeExpandMax, c.expand_max);
  EXPECT_EQ(PerfectFitSize, c.perfect_fit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conversions,
    testing::Values(
        ConversionCase{"journal_8M_16K", "FsBlockSize 16K\nJournalSize 8M\n", "64K", 512, 4, 8,
                       32, 2048, 8},
        ConversionCase{"breadth_in_blocks", "", "4", 1024, 4, 8, 32, 2048, 8},
        ConversionCase{"perfect_fit_bytes", "FsBlockSize 4K\nPerfectFitSize 64K\n", "16", 1024,
                       16, 8, 32, 2048, 16},
        ConversionCase{"expand_zero_defaults", "InodeExpandMin 0\nInodeExpandInc 0\nInodeExpandMax 0\n",
                       "16", 1024, 16, 8, 32, 2048, 8}),
    [](const testing::TestParamInfo<ConversionCase>& i) { return std::string(i.param.name); });

// Sizes are divided by the block size as 64-bit numbers: a byte count of 2G
// or more gives its whole number of blocks, and every value that validates
// is held by its run-time field as written, up to the field's limit.
TEST_F(Loader, ValuesThatValidateLoadAsWritten) {
  const struct {
    const char* globals;
    const int32_t* field;
    int64_t expected;
  } cases[] = {
      {"FsBlockSize 512K\nPerfectFitSize 16G\n", &PerfectFitSize, 32768},
      {"FsBlockSize 64K\nPerfectFitSize 2G\n", &PerfectFitSize, 32768},
      {"PerfectFitSize 8589934588K\n", &PerfectFitSize, INT32_MAX},
      {"PerfectFitSize 2147483647\n", &PerfectFitSize, INT32_MAX},
      {"StripeAlignSize 16G\n", &StripeAlignSize, 4194304},
      {"FsBlockSize 512K\nStripeAlignSize 4G\n", &StripeAlignSize, 8192},
      {"StripeAlignSize 2147483647\n", &StripeAlignSize, INT32_MAX},
      {"BufferCacheSize 2147483647\n", &BufferCacheSize, 1 << 30},  // a power of two
      {"MaxLogSize 2147483647\n", &MaxLogSize, INT32_MAX},
      {"InodeCacheSize 2147483647\n", &InodeCacheSize, INT32_MAX},
      {"ThreadPoolSize 2147483647\n", &ThreadPoolSize, INT32_MAX},
      {"DataMigrationThreadPoolSize 2147483647\n", &DataMigrationThreadPoolSize, INT32_MAX},
      {"MaxLogs 2147483647\n", &MaxLogs, INT32_MAX},
      {"OpHangLimitSecs -2147483648\n", &OpHangLimitSecs, INT32_MIN},
  };
  const std::string body =
      "ReservedSpace No\n[DiskType dt]\nSectors 34359738368\nSectorSize 512\n"
      "[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\n";
  for (const auto& c : cases) {
    for (int mode : {CFG_MODE_SERVER, CFG_MODE_WIZARD, CFG_MODE_CHECK}) {
      SCOPED_TRACE(std::string(c.globals) + " in mode " + std::to_string(mode));
      std::string msgs;
      ASSERT_EQ(load_text(mode, c.globals + body, &msgs), 0) << msgs;
      EXPECT_EQ(*c.field, c.expected);
    }
  }
  // The realtime token time-out, in seconds, is held in 32-bit microseconds.
  {
    std::string msgs;
    ASSERT_EQ(load_text(CFG_MODE_SERVER, body + "RtTokenTimeout 2147\n", &msgs), 0) << msgs;
    EXPECT_EQ(PartTable[0].rt_token_timeout, 2147000000);
    EXPECT_EQ(load_text(CFG_MODE_SERVER, body + "RtTokenTimeout 3600\n", &msgs), -1) << msgs;
  }
  // Values beyond a field are refused by the load, never cut.
  for (const char* globals :
       {"BufferCacheSize 2G\n", "MaxLogSize 4G\n", "PerfectFitSize 8T\n", "StripeAlignSize 8T\n",
        "InodeCacheSize 4294971392\n", "ThreadPoolSize 4294967312\n", "MaxLogs 4294967300\n"}) {
    SCOPED_TRACE(globals);
    std::string msgs;
    EXPECT_EQ(load_text(CFG_MODE_SERVER, globals + body, &msgs), -1) << msgs;
    EXPECT_NE(msgs.find("error: "), std::string::npos) << msgs;
  }
}

TEST_F(Loader, GroupBlocksRoundDownToStripeBreadth) {
  const char text[] =
      "[DiskType dt]\nSectors 1000000\nSectorSize 512\n[Disk a]\nType dt\n[Disk b]\nType dt\n"
      "[StripeGroup sg0]\nStripeBreadth 16\nNode a 0\nNode b 1\n";
  ASSERT_EQ(load_text(CFG_MODE_SERVER, text), 0);
  EXPECT_EQ(PartTable[0].min_disk_blocks, 124992u);
  EXPECT_EQ(PartTable[0].capacity, 249984u);
  EXPECT_EQ(cfg_calculate_blocks("a", 1000000, 512, 16, 0), 124992u);
}

std::string metadata_group(int disks) {
  std::string text = "[DiskType dt]\nSectors 34359738368\nSectorSize 512\n";
  for (int i = 0; i < disks; ++i) text += "[Disk m" + std::to_string(i) + "]\nType dt\n";
  text += "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 1\n";
  for (int i = 0; i < disks; ++i)
    text += "Node m" + std::to_string(i) + " " + std::to_string(i) + "\n";
  return text;
}

TEST_F(Loader, MetadataGeometryAtRiskUnlessPowerOfTwoDisks) {
  // 3 disks of 16 TiB in 4K blocks with a stripe of one block: 3 x 2^32
  // stripes do not fit in 32 bits.
  std::string msgs;
  ASSERT_EQ(load_text(CFG_MODE_CHECK, metadata_group(3), &msgs), 0) << msgs;
  EXPECT_EQ(cfg_geometry_at_risk, 1);
  ASSERT_EQ(load_text(CFG_MODE_CHECK, metadata_group(4), &msgs), 0) << msgs;
  EXPECT_EQ(cfg_geometry_at_risk, 0);
}

TEST_F(Loader, ErrorsGiveMinusOneWithMessagesAndKeepTables) {
  ASSERT_EQ(load_text(CFG_MODE_SERVER, kRich), 0);
  part_entry_t* before = PartTable;
  std::string msgs;
  EXPECT_EQ(load_text(CFG_MODE_SERVER, "FsBlockSize 3000\n[DiskType dt]\nSectors 10\n", &msgs),
            -1);
  EXPECT_NE(msgs.find("FS Block Size must be a power of 2"), std::string::npos) << msgs;
  EXPECT_GT(cfg_error_count, 0);
  EXPECT_EQ(PartTable, before);  // the last good apply stays
}

// Files that each parse and once passed validation but could not be applied
// to the tables: every one is now refused by validation, in every load mode,
// with its own message, and the process and the last good tables survive.
TEST_F(Loader, FilesTheTablesCannotHoldAreErrorsInEveryMode) {
  ASSERT_EQ(load_text(CFG_MODE_SERVER, kRich), 0);
  part_entry_t* good = PartTable;
  for (const auto& c : xrfs_test::unloadable_configs()) {
    std::string path = srvtest::write_config(c.name, c.text);
    for (int mode : {CFG_MODE_CHECK, CFG_MODE_WIZARD, CFG_MODE_SERVER}) {
      SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(mode));
      char* m = nullptr;
      EXPECT_EQ(cfg_load_path(mode, path.c_str(), &m, nullptr), -1);
      std::string msgs = m ? m : "";
      free(m);
      EXPECT_NE(msgs.find(std::string("error: ") + c.message + "\n"), std::string::npos) << msgs;
      EXPECT_EQ(PartTable, good);
    }
  }
}

// A spare disk type without sectors, which no disk of a stripe group uses,
// does not stop a file from loading; its table entry has 0 sectors.
TEST_F(Loader, SpareDiskTypeWithoutSectorsLoads) {
  const char text[] =
      "ReservedSpace No\n[DiskType dt]\nSectors 20971520\nSectorSize 512\n"
      "[DiskType spare]\nSectorSize 4096\n[DiskType none]\nSectors 0\n"
      "[Disk d0]\nType dt\n[Disk d1]\nType spare\n[StripeGroup sg0]\nNode d0 0\n";
  for (int mode : {CFG_MODE_CHECK, CFG_MODE_WIZARD, CFG_MODE_SERVER}) {
    SCOPED_TRACE(mode);
    std::string msgs;
    ASSERT_EQ(load_text(mode, text, &msgs), 0) << msgs;
    ASSERT_EQ(NumDiskTypes, 3);
    EXPECT_STREQ(UnitTypeTable[1].name, "spare");
    EXPECT_EQ(UnitTypeTable[1].sectors, 0u);
    EXPECT_EQ(UnitTypeTable[1].sectorsize, 4096);
    EXPECT_EQ(UnitTypeTable[2].sectors, 0u);
    ASSERT_EQ(NumDisks, 2);
    EXPECT_EQ(DiskTable[1].partgroup, -1);
  }
}

TEST_F(Loader, PathLoadsAndMissingFileFails) {
  std::string path = srvtest::write_config("pathfs", kRich);
  set_fs_name("pathfs");
  EXPECT_EQ(cfg_load_path(CFG_MODE_SERVER, path.c_str(), nullptr, nullptr), 0);
  EXPECT_STREQ(cfg_path, path.c_str());
  std::string msgs;
  char* m = nullptr;
  EXPECT_EQ(cfg_load_path(CFG_MODE_SERVER, (path + ".missing").c_str(), &m, nullptr), -1);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(std::string(m).find("Unable to open"), std::string::npos) << m;
  free(m);
  // A path too long for the configuration path is refused, not cut.
  std::string long_path(1100, 'a');
  EXPECT_EQ(cfg_load_path(CFG_MODE_SERVER, long_path.c_str(), nullptr, nullptr), -1);
}

TEST_F(Loader, DefaultLoadFindsTheFileSystemsFile) {
  srvtest::write_config("deffs", kRich);
  set_fs_name("deffs");
  EXPECT_EQ(cfg_load_default(CFG_MODE_SERVER, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(std::string(cfg_path).find("deffs.cfg"), std::string::npos);
  set_fs_name("nosuchfs");
  EXPECT_EQ(cfg_load_default(CFG_MODE_SERVER, nullptr, nullptr, nullptr), -1);
}

TEST_F(Loader, ResetPutsBackResetValuesButNotTheOthers) {
  ASSERT_EQ(load_text(CFG_MODE_SERVER,
                      std::string("HaFsType HaShared\nRemoteNotification Yes\n") + kRich),
            0);
  ASSERT_EQ(HaFsType, 1);
  cfg_install_reset_hook();
  config_global_defaults();
  EXPECT_EQ(FsBlockSize, 4096);
  EXPECT_EQ(JournalSize, 4194304);
  EXPECT_EQ(InodeCacheSize, 32768);
  EXPECT_EQ(StripeAlignSize, -1);
  EXPECT_EQ(meta_sg_index, -1);
  EXPECT_EQ(journal_sg_index, -1);
  EXPECT_EQ(PioTable, nullptr);
  EXPECT_STREQ(cfg_path, "");
  EXPECT_STREQ(XrRootDir, "/");
  EXPECT_EQ(storage_manager, 0);
  // Not reset: these keep what the load left.
  EXPECT_EQ(HaFsType, 1);
  EXPECT_EQ(RemoteNotification, 1);
  EXPECT_NE(cfg_flags & CFG_GLOBAL_SUPER_USER, 0u);
  EXPECT_STREQ(EventFileDir, "/usr/bexa/VRM/internal/event_dir");
}

// A context that validation passed, bent afterwards so that the table pass
// meets what validation should have excluded.
config_context* parsed(const char* text) {
  std::string path = srvtest::write_config("bent", text);
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0) return nullptr;
  if (parse_config_file(ctx, CFG_MODE_SERVER, "bent", path.c_str()) != 0) {
    config_context_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The table pass refuses what it cannot hold with an error in the context:
// the process goes on, and the last good tables and variables stay in force.
TEST_F(Loader, BrokenNodeInvariantsAreErrorsNotAborts) {
  const char text[] =
      "[DiskType dt]\nSectors 1000000\nSectorSize 512\n[Disk a]\nType dt\n[Disk b]\nType dt\n"
      "[StripeGroup sg0]\nStripeBreadth 16\nNode a 0\nNode b 1\n";
  const struct {
    int64_t a_index;
    const char* text;
  } cases[] = {
      {2,
       "Internal error in apply_stripegroups(): \"dk->index.value >= 0 && dk->index.value < "
       "static_cast<int64_t>(ndisks)\" fails for disk a in stripe group sg0"},
      {-1,
       "Internal error in apply_stripegroups(): \"dk->index.value >= 0 && dk->index.value < "
       "static_cast<int64_t>(ndisks)\" fails for disk a in stripe group sg0"},
      {1,
       "Internal error in apply_stripegroups(): \"pgroup->units[dk->index.value] == nullptr\" "
       "fails for disk b in stripe group sg0"},
  };
  ASSERT_EQ(load_text(CFG_MODE_SERVER, kRich), 0);
  part_entry_t* good = PartTable;
  const int good_parts = NumParts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a_index);
    config_context* ctx = parsed(text);
    ASSERT_NE(ctx, nullptr);
    ctx->disks.front().index.value = c.a_index;
    EXPECT_EQ(apply_config(CFG_MODE_SERVER, ctx), -1);
    EXPECT_EQ(config_error_count(ctx), 1);
    EXPECT_EQ(ctx->messages.back().level, CONFIG_MSG_ERROR);
    EXPECT_EQ(ctx->messages.back().text, c.text);
    EXPECT_EQ(PartTable, good);
    EXPECT_EQ(NumParts, good_parts);
    EXPECT_EQ(FsBlockSize, 16384);  // kRich's, in force: not the bent file's nor the reset 4K
    EXPECT_EQ(meta_sg_index, 0);
    config_context_free(ctx);
  }
  // A sector size changed after validation, and a stripe breadth cut to 0.
  config_context* ctx = parsed(text);
  ASSERT_NE(ctx, nullptr);
  ctx->disk_types.push_back(ctx->disk_types.front());
  ctx->disk_types.back().name.text = "big";
  ctx->disk_types.back().SectorSize.value = 4096;
  ctx->disks.back().type_name.text = "big";
  EXPECT_EQ(apply_config(CFG_MODE_CHECK, ctx), -1);
  EXPECT_NE(ctx->messages.back().text.find("\"unittype->sectorsize == sectorsize\" fails for disk "),
            std::string::npos)
      << ctx->messages.back().text;
  config_context_free(ctx);
  ctx = parsed(text);
  ASSERT_NE(ctx, nullptr);
  ctx->stripe_groups.front().StripeBreadth.value = int64_t{1} << 32;
  EXPECT_EQ(apply_config(CFG_MODE_WIZARD, ctx), -1);
  EXPECT_EQ(PartTable, good);
  config_context_free(ctx);
}

// Every value goes to its run-time variable through one checked conversion:
// a value bent past validation fails the load with an error naming it, and
// never reaches the variable cut, wrapped or with another sign.
TEST_F(Loader, ValuesBentPastValidationFailTheLoadNotCut) {
  const char text[] =
      "[DiskType dt]\nSectors 1000000\nSectorSize 512\n[Disk a]\nType dt\n"
      "[StripeGroup sg0]\nStripeBreadth 16\nNode a 0\n";
  const struct {
    const char* what;
    void (*bend)(config_context* ctx);
    const char* message;
  } cases[] = {
      {"a count beyond 32 bits",
       [](config_context* c) { c->MaxConnections.value = (int64_t{1} << 32) + 10; },
       "Internal error in apply_globals(): MaxConnections 4294967306 does not fit its run-time "
       "variable"},
      {"a mask beyond 32 bits", [](config_context* c) { c->Debug.value = 0x100004000; },
       "Internal error in apply_globals(): Debug 4294983680 does not fit its run-time variable"},
      {"a signed value below 32 bits",
       [](config_context* c) { c->MaxLogs.value = int64_t{INT32_MIN} - 1; },
       "Internal error in apply_globals(): MaxLogs -2147483649 does not fit its run-time "
       "variable"},
      {"the default delete max beyond 64 bits",
       [](config_context* c) {
         c->InodeExpandMin.value = 8;
         c->InodeExpandInc.value = 8;
         c->InodeExpandMax.value = int64_t{1} << 62;
       },
       "Internal error in apply_globals(): InodeDeleteMax (ten times InodeExpandMax) "
       "4611686018427387904 does not fit its run-time variable"},
      {"a token time-out beyond its microseconds",
       [](config_context* c) { c->stripe_groups.front().RtTokenTimeout.value = 3000; },
       "Internal error in apply_stripegroups(): \"sg_apply_realtime(mode, pgroup, sg)\" fails "
       "for stripe group sg0"},
      {"an automatic alignment beyond 31 bits",
       [](config_context* c) {
         c->stripe_groups.front().StripeBreadth.value = int64_t{1} << 31;
         c->disk_types.front().Sectors.value = int64_t{1} << 40;
       },
       "Internal error in apply_stripegroups(): \"config_fit(int64_t{v.max_stripe_breadth}, "
       "CONFIG_UNSIGNED, &v.StripeAlignSize)\" fails for stripe group sg0"},
  };
  ASSERT_EQ(load_text(CFG_MODE_SERVER, kRich), 0);
  part_entry_t* good = PartTable;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config_context* ctx = parsed(text);
    ASSERT_NE(ctx, nullptr);
    c.bend(ctx);
    EXPECT_EQ(apply_config(CFG_MODE_SERVER, ctx), -1);
    ASSERT_FALSE(ctx->messages.empty());
    EXPECT_EQ(ctx->messages.back().text, c.message);
    EXPECT_EQ(PartTable, good);
    // The variables stay those of kRich, in force, as after any refused load.
    EXPECT_EQ(MaxConnections, 32);
    EXPECT_EQ(Debug, 0);
    EXPECT_EQ(MaxLogs, 4);
    EXPECT_EQ(StripeAlignSize, 0);
    EXPECT_EQ(FsBlockSize, 16384);
    config_context_free(ctx);
  }
}

TEST(LoaderPrimes, HashPrimeIsLargestNotAboveAttrTokenSize) {
  EXPECT_EQ(cfg_prime_table[76], 131071);
  EXPECT_EQ(cfg_prime_table[77], 0);
}

}  // namespace

// A second start in one process (or a second ICB check) chooses the
// totals again: each time they follow the stripe alignment then in force,
// and the data total counts every data group once.
TEST_F(Loader, TotalsChosenAgainFollowTheAlignmentAndCountOnce) {
  // 4K blocks, a stripe of 48 blocks: the aligned label area costs 256
  // sectors of each disk.
  const char text[] =
      "[DiskType dt]\nSectors 1000000\nSectorSize 512\n[Disk m]\nType dt\n"
      "[Disk a]\nType dt\n[Disk b]\nType dt\n"
      "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nStripeBreadth 48\n"
      "Node m 0\n"
      "[StripeGroup data]\nStripeBreadth 48\nNode a 0\nNode b 1\n";
  ASSERT_EQ(load_text(CFG_MODE_SERVER, text), 0);
  const uint64_t plain = 2 * 124992u, aligned = 2 * 124944u;
  const struct {
    int force;
    uint64_t total;
  } starts[] = {{0, plain}, {0, plain}, {1, aligned}, {1, aligned}, {0, plain}, {1, aligned}};
  for (const auto& s : starts) {
    force_stripe_alignment = s.force;
    ASSERT_EQ(cfg_partition_totals(), 0);
    EXPECT_EQ(PartTable[1].total_blocks, s.total) << "force " << s.force;
    EXPECT_EQ(PartTable[1].capacity, s.total) << "force " << s.force;
    EXPECT_EQ(data_total_blocks, s.total) << "force " << s.force;
  }
  // A reload counts the tables in force, not the old ones as well.
  force_stripe_alignment = 0;
  ASSERT_EQ(load_text(CFG_MODE_SERVER, text), 0);
  ASSERT_EQ(cfg_partition_totals(), 0);
  EXPECT_EQ(data_total_blocks, plain);
}

// The geometry check looks at every metadata group: one of a power-of-two
// number of disks is safe, and a later one that is not is still judged.
TEST_F(Loader, GeometryCheckJudgesEveryMetadataGroup) {
  std::string text = "[DiskType dt]\nSectors 34359738368\nSectorSize 512\n";
  for (int i = 0; i < 7; ++i) text += "[Disk m" + std::to_string(i) + "]\nType dt\n";
  text += "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 1\n";
  for (int i = 0; i < 4; ++i) text += "Node m" + std::to_string(i) + " " + std::to_string(i) + "\n";
  text += "[StripeGroup meta2]\nMetadata Yes\nStripeBreadth 1\n";
  for (int i = 4; i < 7; ++i)
    text += "Node m" + std::to_string(i) + " " + std::to_string(i - 4) + "\n";
  std::string msgs;
  ASSERT_EQ(load_text(CFG_MODE_CHECK, text, &msgs), 0) << msgs;
  EXPECT_EQ(cfg_geometry_at_risk, 1);
}
