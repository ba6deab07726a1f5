// Validation of a parsed configuration: every rule with its message and
// result by mode, the derived values, the sorts and the overflow checks.
#include <string>
#include <vector>

#include "cfg_sample.h"
#include "cfg_test_util.h"
#include "cfglib/validate.h"
#include "common/startup/root.h"

namespace {

using cfgtest::context;
using cfgtest::message;

// Parses text with its post-parse step and defaults, then validates it.
struct validated {
  context ctx;
  int result = 0;
  // Steps run in the order a real load would: the mode is stored before parsing so every later
  // step sees it, inode expansion is settled and defaults filled before validation, and `result`
  // keeps `config_validate`'s return, which the tests treat as nonzero on failure.
  validated(const std::string& text, int mode = CONFIG_MODE_ADMIN) {
    ctx->mode = mode;
    cfgtest::parse_text(ctx, text);
    config_fix_inode_expand(-1, ctx);
    config_apply_defaults(ctx);
    result = config_validate(ctx);
  }
  // Linear scan of every recorded message; both level and the full text must match exactly, so a
  // message at another level or with any changed wording does not count.
  bool has(int level, const std::string& text) const {
    for (const auto& m : ctx.ctx->messages)
      if (m.level == level && m.text == text) return true;
    return false;
  }
  // Counts exact-text matches at any level, adding each comparison's bool as 0 or 1; used where a
  // message must appear a precise number of times, such as once per duplicate.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& m : ctx.ctx->messages) n += m.text == text;
    return n;
  }
  // Renders every message as "level: text" lines so a failing expectation prints the whole message
  // log.
  std::string all() const {
    std::string out;
    for (const auto& m : ctx.ctx->messages) out += std::to_string(m.level) + ": " + m.text + "\n";
    return out;
  }
};

// A copy of the minimal sample body; most cases prepend global settings or append stripe-group
// settings to it.
const std::string kBody = cfgtest::kMinimalBody;

// With nothing but the minimal body, validation must pass yet still record the two warnings for
// the journal and metadata defaults, and fill in the derived values checked below.
TEST(Validate, MinimalConfigurationIsClean) {
  validated v(kBody);
  EXPECT_EQ(v.result, 0) << v.all();
  EXPECT_EQ(v.ctx->error_count, 0);
  // 10 << 30 is 10737418240 bytes, the sample's 10 GiB of data space.
  EXPECT_EQ(v.ctx->total_data_space, uint64_t{10} << 30);
  const config_stripegroup& sg = v.ctx->stripe_groups.front();
  EXPECT_EQ(sg.Journal.value, 1);
  EXPECT_EQ(sg.Metadata.value, 1);
  EXPECT_EQ(sg.user_data.value, 1);
  EXPECT_EQ(sg.StripeBreadth.value, 16);
  // The default breadth of 16 is counted in FS blocks, and its source points at the stripe group's
  // header rather than at a StripeBreadth line.
  EXPECT_EQ(sg.StripeBreadth.source->unit, CONFIG_UNIT_BLOCKS);
  EXPECT_EQ(sg.StripeBreadth.source->line, 6);  // the header's line
  // Compares addresses: the disk must refer to the record held in the context's disk-type list,
  // not to a separate copy.
  EXPECT_EQ(v.ctx->disks.front().disktype, &v.ctx->disk_types.front());
  EXPECT_TRUE(v.has(CONFIG_MSG_WARNING,
                    "Exactly one stripe group must contain journal data - defaulting to the first "
                    "stripe group"));
  EXPECT_TRUE(v.has(CONFIG_MSG_WARNING,
                    "At least one stripe group must contain metadata - defaulting to the first "
                    "stripe group"));
}

// One table row: the global setting text, the level its message must have (1 for an error, 2 for a
// warning, as used throughout) and the exact message; the mode defaults to admin.
struct rule_case {
  const char* description;
  const char* globals;
  int level;
  const char* text;
  int mode = CONFIG_MODE_ADMIN;
};

class GlobalsRule : public ::testing::TestWithParam<rule_case> {};

TEST_P(GlobalsRule, RecordsItsMessage) {
  const rule_case& c = GetParam();
  // The globals go on a line of their own ahead of the body, so each row needs no disks or groups
  // of its own.
  validated v(std::string(c.globals) + "\n" + kBody, c.mode);
  EXPECT_TRUE(v.has(c.level, c.text)) << v.all();
  // Result and level must agree both ways: an error fails validation, and a warning alone must
  // leave the result at zero.
  EXPECT_EQ(v.result != 0, c.level == CONFIG_MSG_ERROR) << v.all();
}

// Worked bounds for several rows: 2G is 2147483648, one past 2^31-1; 4294967312 is 2^32+16, so a
// value checked only in its low 32 bits would read as a valid 16; 8T over 4K blocks and 1024T over
// 512K blocks are both 2^31 blocks; ten times 1844674407370955162 exceeds 18446744073709551615,
// while ten times 1844674407370955161 does not; 644 read as decimal exceeds 0777, which is 511.
const rule_case kGlobalsRules[] = {
    {"brl resync", "BrlResyncTimeout 61", 1,
     "brlResyncTimeout is too large.  The maximum duration is 60 seconds."},
    {"buffer cache small", "BufferCacheSize 64K", 1,
     "Buffer Cache Size is too small (minimum 128K)."},
    {"buffer cache large", "BufferCacheSize 8G", 1,
     "Buffer Cache Size is too large (maximum 2147483647)."},
    // The run-time variables are signed 32-bit numbers: what they cannot hold
    // is refused, in bytes and in blocks alike.
    {"buffer cache 2G", "BufferCacheSize 2G", 1,
     "Buffer Cache Size is too large (maximum 2147483647)."},
    {"migration pool large", "DataMigrationThreadPoolSize 4294967296", 1,
     "Data Migration Thread Pool Size is too large (max. 2147483647)."},
    {"inode cache large", "InodeCacheSize 4294971392", 1,
     "Inode Cache Size (4294971392) too large, maximum size: 2147483647"},
    {"log size 2G", "MaxLogSize 2G", 1, "Max Log Size (2147483648) too large, (max: 2147483647)"},
    {"log size 4G", "MaxLogSize 4G", 1, "Max Log Size (4294967296) too large, (max: 2147483647)"},
    {"max logs", "MaxLogs 4294967300", 1,
     "Max Logs (4294967300) must be between -2147483648 and 2147483647"},
    {"op hang limit", "OpHangLimitSecs -2147483649", 1,
     "Op Hang Limit Secs (-2147483649) must be between -2147483648 and 2147483647"},
    {"perfect fit blocks", "PerfectFitSize 2147483648", 1,
     "Perfect Fit Size is too large (max: 2147483647 FS Blocks)"},
    {"perfect fit bytes", "PerfectFitSize 8T", 1,
     "Perfect Fit Size is too large (max: 2147483647 FS Blocks)"},
    {"align blocks", "StripeAlignSize 2147483648", 1,
     "Stripe Align Size is too large (max: 2147483647 FS Blocks)"},
    {"align bytes", "FsBlockSize 512K StripeAlignSize 1024T", 1,
     "Stripe Align Size is too large (max: 2147483647 FS Blocks)"},
    // Signed: -1 is automatic, any other negative number is refused.
    {"align negative", "StripeAlignSize -2", 1,
     "Stripe Align Size must be -1 (automatic) or between 0 and 2147483647 FS Blocks"},
    {"align negative bytes", "StripeAlignSize -4K", 1,
     "Stripe Align Size must be -1 (automatic) or between 0 and 2147483647 FS Blocks"},
    {"debug above 32 bits", "Debug 0x100004000", 1,
     "Debug mask 0x100004000 is too large (max: 0xffffffff)"},
    {"expand max for the default delete max",
     "InodeExpandMin 8 InodeExpandInc 8 InodeExpandMax 1844674407370955162", 1,
     "Inode Expand Max is too large for the default Inode Delete Max, ten times it (max: "
     "1844674407370955161 FS Blocks)"},
    {"thread pool large", "ThreadPoolSize 4294967312", 1,
     "threadPoolSize too large.  max: 2147483647"},
    {"migration pool", "DataMigrationThreadPoolSize 0", 1,
     "Data Migration Thread Pool Size is too small (min. 1)."},
    {"extent count", "ExtentCountThreshold 33553409", 1,
     "Extent Count Threshold must be between 0 and 33553408"},
    {"block size odd", "FsBlockSize 6000", 1,
     "FS Block Size must be a power of 2 between 4K and 512K (inclusive)"},
    {"block size large", "FsBlockSize 1M", 1,
     "FS Block Size must be a power of 2 between 4K and 512K (inclusive)"},
    {"capacity threshold", "FsCapacityThreshold 101", 1,
     "'Fs Capacity Threshold' must be between 0 and 100"},
    {"inode cache", "InodeCacheSize 100", 1, "Inode Cache Size (100) too small, minimum size: 4096"},
    {"inode delete low", "InodeDeleteMax 5", 1,
     "Inode Delete Max must be at least 10 blocks per second."},
    {"inode delete set", "InodeDeleteMax 10", 2, "Changing Inode Delete Max is not recommended"},
    {"expand min misfit", "InodeExpandMin 6K InodeExpandInc 8K InodeExpandMax 16K", 1,
     "Inode Expand Min must be a multiple of fsBlockSize."},
    {"expand max deprecated", "InodeExpandMin 8K InodeExpandInc 8K InodeExpandMax 16K", 2,
     "Inode Expand Max is deprecated and will no longer be supported in future releases"},
    {"expand inc misfit", "InodeExpandMin 8K InodeExpandInc 5K InodeExpandMax 16K", 1,
     "Inode Expand Inc must be a multiple of fsBlockSize."},
    {"stripe width misfit", "InodeStripeWidth 6K", 1,
     "InodeStripeWidth expressed in bytes (with a suffix) must be a multiple of FsBlockSize"},
    {"stripe width blocks", "InodeStripeWidth 4294967296", 1,
     "Inode Stripe Width must be <= 4294967295 FS Blocks.  4294967296 specified"},
    {"stripe width bytes", "InodeStripeWidth 4T", 1,
     "Inode Stripe Width must be <= 4294967295 bytes.  4398046511104 specified"},
    {"journal small", "JournalSize 32K", 1, "Journal Size must be between 64K and 512M (inclusive)"},
    {"journal large", "JournalSize 1G", 1, "Journal Size must be between 64K and 512M (inclusive)"},
    {"connections", "MaxConnections 1", 1, "Max Connections (1) must be between 2 and 65791"},
    {"connections high", "MaxConnections 65792", 1,
     "Max Connections (65792) must be between 2 and 65791"},
    {"log size", "MaxLogSize 1000", 1, "Max Log Size (1000) too small, (min: 1M)"},
    {"perfect fit zero", "PerfectFitSize 0", 1, "Perfect Fit Size must be non-zero."},
    {"perfect fit misfit", "PerfectFitSize 6K", 1,
     "Perfect Fit Size must be a multiple of fsBlockSize."},
    {"migration needs super user", "DataMigration Yes", 1,
     "Zadiriv Evavedo requires GlobalSuperUser to be enabled"},
    {"migration without journal", "DataMigration Yes RestoreJournal No GlobalSuperUser Yes", 2,
     "Zadiriv Evavedo requires RestoreJournal to be enabled. Disaster recovery information has "
     "been lost. RestoreJournal must be enabled and a new metadata dump must be created to recover "
     "from this error."},
    {"restore journal alone, server", "RestoreJournal Yes", 2,
     "restoreJournal is not useful without Zadiriv Evavedo.", CONFIG_MODE_SERVER},
    {"blocklets", "Blocklets Yes", 1, "hyPolicy requires GlobalSuperUser to be enabled"},
    {"restore hours", "RestoreJournalMaxHours 169", 1,
     "restoreJournalMaxHours must be between 0 and 168 hours"},
    {"restore mb", "RestoreJournalMaxMB 102401", 1,
     "Restore Journal Max Mb must be between 0 and 102400 MB"},
    {"align misfit", "StripeAlignSize 6K", 1,
     "Stripe Align Size expressed in bytes must be a multiple of fsBlockSize."},
    {"thread pool", "ThreadPoolSize 15", 1, "threadPoolSize too smal.  min: 16"},
    {"nobody uid", "UnixNobodyUidOnWindows 2147483648", 1,
     "'Unix Nobody UID On Windows must be between -2147483648 and 2147483647."},
    {"nobody gid", "UnixNobodyGidOnWindows -2147483649", 1,
     "'Unix Nobody GID On Windows must be between -2147483648 and 2147483647."},
    {"file mode decimal", "UnixFileCreationModeOnWindows 644", 1,
     "Unix File Creation Mode On Windows must be between 0 and 0777."},
    {"dir mode negative", "UnixDirectoryCreationModeOnWindows -1", 1,
     "Unix Directory Creation Mode On Windows must be between 0 and 0777."},
    // Low 32 bits in range, the whole value not: refused, since the writer
    // could not give it back.
    {"dir mode wide", "UnixDirectoryCreationModeOnWindows 0x1000001ed", 1,
     "Unix Directory Creation Mode On Windows must be between 0 and 0777."},
};

// Each row runs as its own named case, with the name built from its description.
INSTANTIATE_TEST_SUITE_P(Rules, GlobalsRule, ::testing::ValuesIn(kGlobalsRules),
                         [](const auto& info) { return cfgtest::case_name(info.param.description); });

// Every rule's limit value, at the edge that still passes, must produce no error.
TEST(Validate, RulesAreSilentOnGoodValues) {
  validated v(
      "BrlResyncTimeout 60 BufferCacheSize 128K FsBlockSize 512K FsCapacityThreshold 100 "
      "InodeCacheSize 4096 InodeDeleteMax 0 MaxConnections 65791 MaxLogSize 1M ThreadPoolSize 16 "
      "JournalSize 512M UnixNobodyUidOnWindows -2147483648 UnixFileCreationModeOnWindows 0777 "
      "RestoreJournalMaxHours 168 RestoreJournalMaxMB 102400 ExtentCountThreshold 33553408\n" +
      kBody);
  EXPECT_EQ(v.result, 0) << v.all();
  // The largest values the run-time variables hold.
  validated widest(
      "BufferCacheSize 2147483647 DataMigrationThreadPoolSize 2147483647 "
      "InodeCacheSize 2147483647 MaxLogSize 2147483647 MaxLogs -2147483648 "
      "OpHangLimitSecs 2147483647 PerfectFitSize 8589934588K StripeAlignSize 2147483647 "
      "ThreadPoolSize 2147483647\n" +
      kBody);
  EXPECT_EQ(widest.result, 0) << widest.all();
}

// The same setting that yields a warning in server mode must say nothing in admin mode.
TEST(Validate, RestoreJournalNoteOnlyForTheServer) {
  validated v("RestoreJournal Yes\n" + kBody, CONFIG_MODE_ADMIN);
  EXPECT_FALSE(v.has(2, "restoreJournal is not useful without Zadiriv Evavedo."));
}

// Turning DataMigration on also turns RestoreJournal on and gives it DataMigration's source; an
// explicit "RestoreJournal No" must survive.
TEST(Validate, DataMigrationSwitchesRestoreJournalOnUnlessWritten) {
  validated on("DataMigration Yes GlobalSuperUser Yes\n" + kBody);
  EXPECT_EQ(on.result, 0) << on.all();
  EXPECT_EQ(on.ctx->RestoreJournal.value, 1);
  EXPECT_EQ(on.ctx->RestoreJournal.source, on.ctx->DataMigration.source);
  validated kept("DataMigration Yes GlobalSuperUser Yes RestoreJournal No\n" + kBody);
  EXPECT_EQ(kept.ctx->RestoreJournal.value, 0);
  // The super-user error points at GlobalSuperUser's own line.
  validated v("DataMigration Yes\nGlobalSuperUser No\n" + kBody);
  for (const auto& m : v.ctx->messages)
    if (m.text == "Zadiriv Evavedo requires GlobalSuperUser to be enabled") {
      EXPECT_EQ(m.source->line, 2);
    }
}

// The cases fit a two-range encoding: values up to 32767 are stored as given, larger ones as 32768
// plus the value in units of 1024. 48K is 49152, stored as 32768+48 = 32816; 33553408 is
// 32767*1024, stored as 65535; the default is stored as 32800, that is 32768+32.
TEST(Validate, ExtentCountThresholdEncoding) {
  const struct {
    const char* given;
    int64_t stored;
  } cases[] = {{"", 32800}, {"ExtentCountThreshold 48K", 32816},
               {"ExtentCountThreshold 32767", 32767}, {"ExtentCountThreshold 33553408", 65535}};
  for (const auto& c : cases) {
    validated v(std::string(c.given) + "\n" + kBody);
    EXPECT_EQ(v.ctx->ExtentCountThreshold.value, c.stored) << c.given;
  }
}

// A bare context, never parsed: validation still gives FsBlockSize 4096 but leaves it without a
// source, so it does not count as written.
TEST(Validate, UnsetBlockSizeBecomes4096WithoutSource) {
  context ctx;
  config_validate(ctx);
  EXPECT_EQ(ctx->FsBlockSize.value, 4096);
  EXPECT_FALSE(ctx->FsBlockSize.is_set());
}

// The same small journal is an error when a new file system is made and only a warning in admin
// mode; the minimum depends on the block size, 8M for 8K and 128M for 256K.
TEST(Validate, JournalMinimumByMode) {
  validated mkfs("FsBlockSize 8K JournalSize 4M\n" + kBody, CONFIG_MODE_NEW_FS);
  EXPECT_TRUE(mkfs.has(1, "Journal Size must be least 8M for new file systems with blocksize of 8K"))
      << mkfs.all();
  validated admin("FsBlockSize 8K JournalSize 4M\n" + kBody);
  EXPECT_EQ(admin.result, 0);
  EXPECT_TRUE(admin.has(2,
                        "Journal Size of 4M is less than recommended minimum value; It must be at "
                        "least 8M for mkfs to succeed with an fs blocksize of 8K"))
      << admin.all();
  validated big("FsBlockSize 256K JournalSize 64M\n" + kBody, CONFIG_MODE_NEW_FS);
  EXPECT_TRUE(big.has(1,
                      "Journal Size must be least 128M for new file systems with blocksize of 256K"))
      << big.all();
}

// 65536 bytes is below 40 blocks of 4096, so the size is raised to 40*4096 = 163840 bytes, with
// one warning for the recommended minimum and one for the change, and the value stays in bytes.
TEST(Validate, TinyJournalGrowsToFortyBlocks) {
  validated v("JournalSize 65536\n" + kBody);
  EXPECT_EQ(v.ctx->JournalSize.value, 163840);
  EXPECT_TRUE(v.has(2,
                    "Journal Size of 64K is less than recommended minimum value; It must be at "
                    "least 4M for mkfs to succeed with an fs blocksize of 4K"));
  EXPECT_TRUE(v.has(2,
                    "Journal Size must be least 40 FS Block Size units - changing Journal Size to "
                    "minimum valid size (163840 bytes)"));
  EXPECT_EQ(v.ctx->JournalSize.source->unit, CONFIG_UNIT_BYTES);
}

// JournalSize is set through a source begun with the blocks unit; validation must refuse it as an
// internal error, and that must be the only error recorded.
TEST(Validate, JournalGivenInBlocksIsAnInternalError) {
  context ctx;
  cfgtest::parse_text(ctx, kBody);
  config_fix_inode_expand(-1, ctx);
  config_source_begin(ctx, 0, nullptr, nullptr, CONFIG_UNIT_BLOCKS, 1);
  config_set_global(ctx, TK_JournalSize, 1024);
  config_apply_defaults(ctx);
  EXPECT_NE(config_validate(ctx), 0);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Internal error: Journal size must always be specified in BYTES"});
}

TEST(Validate, ZeroBlockSizeDividesNothing) {
  // A zero block size together with several byte-sized settings that are measured against the
  // block size: validation must report the block-size error and keep going rather than divide by
  // zero.
  validated v(
      "FsBlockSize 0 JournalSize 64K StripeAlignSize 64K PerfectFitSize 8K InodeStripeWidth 8K\n"
      "[DiskType dt]\nSectors 20971520\n[Disk d0]\nType dt\n"
      "[StripeGroup sg0]\nStripeBreadth 64K Rtmb 10 RtmbReserve 1 Rtios 20 Node d0 0\n");
  EXPECT_NE(v.result, 0);
  EXPECT_TRUE(v.has(1, "FS Block Size must be a power of 2 between 4K and 512K (inclusive)"));
}

// -1 asks for automatic alignment; its source is then marked not written and measured in bytes.
TEST(Validate, AutomaticAlignmentIsMarkedNotWritten) {
  validated v("StripeAlignSize -1\n" + kBody);
  EXPECT_EQ(v.ctx->StripeAlignSize.source->explicit_, 0);
  EXPECT_EQ(v.ctx->StripeAlignSize.source->unit, CONFIG_UNIT_BYTES);
}

// Mode numbers 0 to 11 map to: 0 for no message with ReservedSpace kept at 1, 1 for a failing
// error, 2 for a warning that switches ReservedSpace to 0.
TEST(Validate, ReservedSpaceByMode) {
  // 4 GiB of data.
  const std::string small =
      "[DiskType dt]\nSectors 8388608\n[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\n";
  const char* error =
      "Total data space is less than 5G and Reserved Space is enabled.  If file system is meant "
      "to be less than 5G, turn off Reserved Space and try again.";
  const char* warning =
      "Total data space is less than 5G and Reserved Space is enabled - disabling Reserved Space.";
  const struct {
    int mode;
    int level;  // 0: nothing
  } cases[] = {{0, 0}, {1, 2}, {2, 2}, {3, 1}, {4, 2}, {5, 1}, {6, 1},
               {7, 2}, {8, 0}, {9, 0}, {10, 2}, {11, 0}};
  for (const auto& c : cases) {
    validated v(small, c.mode);
    EXPECT_EQ(v.ctx->total_data_space, uint64_t{4} << 30);
    EXPECT_EQ(v.has(1, error), c.level == 1) << "mode " << c.mode;
    EXPECT_EQ(v.has(2, warning), c.level == 2) << "mode " << c.mode;
    EXPECT_EQ(v.ctx->ReservedSpace.value, c.level == 2 ? 0 : 1) << "mode " << c.mode;
    EXPECT_EQ(v.result != 0, c.level == 1) << "mode " << c.mode;
  }
  // With ReservedSpace written as No, the same small layout passes.
  validated off("ReservedSpace No\n" + small, CONFIG_MODE_ADMIN);
  EXPECT_EQ(off.result, 0);
}

// When ReservedSpace is switched off, it gets a source marked as written, while Quotas, which
// shares the defaults' source, stays marked unwritten.
TEST(Validate, ReservedSpaceTurnedOffIsWrittenButOtherDefaultsAreNot) {
  validated v("[DiskType dt]\nSectors 8388608\n[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\n",
              CONFIG_MODE_SERVER);
  EXPECT_EQ(v.ctx->ReservedSpace.source->explicit_, 1);
  // Quotas shares the defaults' position; it must stay "not written".
  EXPECT_EQ(v.ctx->Quotas.source->explicit_, 0);
}

// 6291456 sectors of 512 bytes is 3221225472 bytes, 3 GiB; counted once, it is under 5G and
// validation fails.
TEST(Validate, RestartedFirstGroupIsCountedOnce) {
  // 3 GiB in one group that takes the journal and metadata by default: its
  // capacity must not count twice (which would pass the 5 GiB check).
  validated v("[DiskType dt]\nSectors 6291456\n[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\n");
  EXPECT_EQ(v.ctx->total_data_space, uint64_t{3} << 30);
  EXPECT_NE(v.result, 0);
}

// ---- Disk types and disks ----

TEST(Validate, DiskTypeRules) {
  // A disk without any disk type in the text must report the missing disk types.
  validated none("[Disk d0]\n");
  EXPECT_TRUE(none.has(1, "no diskTypes defined"));
  // Each case must yield exactly that one error: 256 is below 512, 131072 above 65536, 8192 above
  // the 4096-byte default block size, and 768 is not a power of 2.
  const struct {
    const char* size;
    const char* text;
  } cases[] = {
      {"256", "Sector Size 256 in diskType 'dt' is too small (min: 512 bytes)"},
      {"131072", "sectorSize 131072 in diskType 'dt' is too large (max: 65536)"},
      {"8192",
       "sectorSize 8192 in diskType 'dt' is too large, must be less than or equal to the file "
       "system blocksize (currently 4096)"},
      {"768", "sectorSize in diskType 'dt' must be a power of 2"},
  };
  for (const auto& c : cases) {
    // 20971520 sectors of 512 bytes gives each type 10 GiB, so the sector-size check is the only
    // rule that can fail.
    validated v(std::string("[DiskType dt]\nSectors 20971520\nSectorSize ") + c.size +
                "\n[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\n");
    EXPECT_EQ(cfgtest::errors_of(v.ctx), std::vector<std::string>{c.text}) << v.all();
  }
}

// Three types share one name: each of the two later ones is reported once, and the disk still
// resolves to the first of them.
TEST(Validate, DuplicateDiskTypesReportEachLaterOne) {
  validated v("[DiskType dt]\nSectors 20971520\n[DiskType dt]\nSectors 1\n[DiskType dt]\n"
              "[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\n");
  EXPECT_EQ(v.count("diskType: typeName 'dt' duplicately defined"), 2) << v.all();
  // The disk takes the first type of that name.
  EXPECT_EQ(v.ctx->disks.front().disktype, &v.ctx->disk_types.front());
}

TEST(Validate, DiskRules) {
  const std::string types = "[DiskType dt]\nSectors 20971520\n";
  // "ghost" names no disk, so its node line must be refused as an ordinal out of bounds.
  validated node_only(types + "[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\nNode ghost 1\n");
  EXPECT_TRUE(node_only.has(1, "Disk ordinal out of bounds for disk 'ghost'")) << node_only.all();

  // Two disks with the same label: one message, for the second.
  validated dup(types + "[Disk d0]\nType dt\n[Disk d0]\nType dt\n[StripeGroup sg0]\nNode d0 0\n");
  EXPECT_EQ(dup.count("diskLabel 'd0' duplicately defined"), 1) << dup.all();

  // Two disks on one device name are refused, and the message names both disks in list order.
  validated dev(types +
                "[Disk a]\nType dt\nDeviceName \"/dev/x\"\n[Disk b]\nType dt\nDeviceName "
                "\"/dev/x\"\n[StripeGroup sg0]\nNode a 0\nNode b 1\n");
  EXPECT_TRUE(dev.has(1, "deviceName '/dev/x' duplicately defined in disks 'a' and 'b'"))
      << dev.all();

  // One file however it is spelled: as the server opens it, a name without
  // a leading slash lies in the file system's data folder.
  const std::string data = std::string(get_install_root()) + "/data/";
  struct Spelling {
    std::string a, b;
    bool same;
  } const spellings[] = {
      {"d1.img", "./d1.img", true},
      {"d1.img", "sub/../d1.img", true},
      {"sub/d1.img", "sub//d1.img", true},
      {"/dev/x", "/dev/./x", true},
      {"d1.img", data + "d1.img", true},  // the test's context has no file-system name
      {"d1.img", "d2.img", false},
      {"/dev/x", "x", false},
  };
  for (const Spelling& c : spellings) {
    validated v(types + "[Disk a]\nType dt\nDeviceName \"" + c.a +
                "\"\n[Disk b]\nType dt\nDeviceName \"" + c.b +
                "\"\n[StripeGroup sg0]\nNode a 0\nNode b 1\n");
    // The duplicate message quotes the first disk's spelling, and appears once exactly when both
    // spellings resolve to the same file.
    EXPECT_EQ(v.count("deviceName '" + c.a + "' duplicately defined in disks 'a' and 'b'"),
              c.same ? 1 : 0)
        << c.a << " / " << c.b << "\n" << v.all();
  }

  // An unknown type gives two errors: one for the disk and one for the group that holds it.
  validated type(types + "[Disk d0]\nType nope\n[StripeGroup sg0]\nNode d0 0\n");
  EXPECT_TRUE(type.has(1, "diskType 'nope' for disk 'd0' not defined in config"));
  EXPECT_TRUE(type.has(1, "stripe group sg0 has disk d0 with no disk type"));

  // 513 disks built directly through the setters, one past the limit of 512; only
  // `config_validate_disks` runs, and the limit must be its single error.
  context ctx;
  config_source_begin(ctx, 1, nullptr, nullptr, 0, 1);
  config_add_disktype(ctx, "dt");
  config_disktype_set_sectors(ctx, nullptr, 20971520);
  for (int i = 0; i < 513; ++i) {
    config_add_disk(ctx, ("d" + std::to_string(i)).c_str());
    config_disk_set_type(ctx, nullptr, "dt");
  }
  config_validate_disks(ctx);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Too many disks in configuration (max: 512)"});
}

// The ordinal text "0" is given after disk b is added; the error names b as the disk holding the
// repeated ordinal.
TEST(Validate, DuplicateOrdinal) {
  context ctx;
  cfgtest::parse_text(ctx, "[DiskType dt]\nSectors 20971520\n[Disk a]\nType dt\n[Disk b]\nType dt\n");
  config_disk_set_ordinal_text(ctx, nullptr, "0");
  config_validate_disks(ctx);
  EXPECT_EQ(cfgtest::errors_of(ctx), std::vector<std::string>{"Duplicate disk ordinal 0 for disk 'b'"});
}

// ---- Stripe groups ----

const std::string kTwoDisks =
    "[DiskType dt]\nSectors 20971520\n[Disk d0]\nType dt\n[Disk d1]\nType dt\n";

// Each layout below breaks one stripe-group rule; most checks use has, so other messages may
// appear alongside.
TEST(Validate, StripeGroupRules) {
  validated none(kTwoDisks);
  EXPECT_TRUE(none.has(1, "no stripeGroups defined"));

  // An exclusive group holding metadata and journal gets user data 0; with no other group, no
  // group holds user data.
  validated excl(kTwoDisks + "[StripeGroup m]\nExclusive Yes Metadata Yes Journal Yes\nNode d0 0\n");
  EXPECT_EQ(excl.ctx->stripe_groups.front().user_data.value, 0);
  EXPECT_TRUE(excl.has(1, "At least one stripe group must contain user data")) << excl.all();

  validated aff(kTwoDisks +
                "[StripeGroup m]\nExclusive Yes Metadata Yes Journal Yes Affinity fast\nNode d0 0\n"
                "[StripeGroup d]\nNode d1 0\n");
  EXPECT_TRUE(aff.has(1,
                      "Stripe Group m has both exclusive metadata/journal and exclusive "
                      "affinities, not allowed"));

  // A breadth of 0 is refused outright; 6K is not a multiple of the 4096-byte block.
  validated zero(kTwoDisks + "[StripeGroup s]\nStripeBreadth 0 Node d0 0\n");
  EXPECT_TRUE(zero.has(1, "Stripe group s's Stripe Breadth must be non-zero"));
  validated misfit(kTwoDisks + "[StripeGroup s]\nStripeBreadth 6K Node d0 0\n");
  EXPECT_TRUE(misfit.has(1, "Stripe group s's Stripe Breadth is not a multiple of the FS Block Size"));

  validated names(kTwoDisks + "[StripeGroup s]\nNode d0 0\n[StripeGroup s]\nNode d1 0\n");
  EXPECT_EQ(names.count("stripeGroup name 's' duplicately defined"), 1) << names.all();

  validated journals(kTwoDisks +
                     "[StripeGroup a]\nJournal Yes Metadata Yes Node d0 0\n[StripeGroup b]\nJournal "
                     "Yes Node d1 0\n");
  EXPECT_EQ(journals.count("stripeGroups 'a' and 'b' both contain journal data, not allowed"), 1);

  // Group e has no node lines, so it is reported as having no disks.
  validated empty(kTwoDisks + "[StripeGroup e]\n[StripeGroup s]\nNode d0 0\nNode d1 1\n");
  EXPECT_TRUE(empty.has(1, "Stripe Group e has no disks!"));

  // With two disks in the group, index 5 is out of range and index 1 is left empty, so both errors
  // are reported.
  validated idx(kTwoDisks + "[StripeGroup s]\nNode d0 0\nNode d1 5\n");
  EXPECT_TRUE(idx.has(1, "Disk d1 in stripe group s has invalid index"));
  EXPECT_TRUE(idx.has(1, "Stripe Group s is missing a disk for index 1"));

  // Both disks take index 1: the second is the duplicate, and index 0 is left without a disk.
  validated dupidx(kTwoDisks + "[StripeGroup s]\nNode d0 1\nNode d1 1\n");
  EXPECT_TRUE(dupidx.has(1, "stripe group s has disk d1 with duplicate index"));
  EXPECT_TRUE(dupidx.has(1, "Stripe Group s is missing a disk for index 0"));

  // Only the first group written must hold metadata; metadata in a later group does not satisfy
  // the rule.
  validated first(kTwoDisks + "[StripeGroup a]\nMetadata No\nNode d0 0\n[StripeGroup b]\n"
                              "Metadata Yes Journal Yes Node d1 0\n");
  EXPECT_TRUE(first.has(1, "First stripe group must have metadata enabled")) << first.all();
}

// What the run-time tables need of a configuration: every disk type sized,
// one sector size per group, at least one stripe on every disk, a breadth
// that fits 32 bits of blocks (31 when it sets the automatic Stripe Align
// Size). An error in every mode, each with its message.
TEST(Validate, WhatTheRunTimeTablesNeedIsAnErrorInEveryMode) {
  // One disk and a group holding metadata and journal; each case supplies the disk type, and some
  // add a breadth, before the node line.
  const std::string one = "[Disk d0]\nType dt\n[StripeGroup sg0]\nMetadata Yes Journal Yes\n";
  const struct {
    const char* description;
    std::string text;
    std::vector<std::string> errors;
  } cases[] = {
      {"no Sectors line", "[DiskType dt]\nSectorSize 512\n" + one + "Node d0 0\n",
       {"Sectors not defined for diskType 'dt'"}},
      {"Sectors 0", "[DiskType dt]\nSectors 0\n" + one + "Node d0 0\n",
       {"Sectors in diskType 'dt' must be non-zero"}},
      {"mixed sector sizes",
       "[DiskType dt]\nSectors 20971520\n[DiskType big]\nSectors 2621440\nSectorSize 4096\n"
       "[Disk d0]\nType dt\n[Disk d1]\nType dt\n[Disk d2]\nType big\n[StripeGroup sg0]\n"
       "Metadata Yes Journal Yes\nNode d2 2\nNode d0 0\nNode d1 1\n",
       {"stripe group sg0 has disk d0 with sector size 512, but disk d2 has 4096",
        "stripe group sg0 has disk d1 with sector size 512, but disk d2 has 4096"}},
      {"100 sectors under a 64-block breadth",
       "[DiskType dt]\nSectors 100\n" + one + "StripeBreadth 64\nNode d0 0\n",
       {"Disk d0 in stripe group sg0 is smaller than its Stripe Breadth (12 of 64 FS Blocks)"}},
      {"a breadth in bytes larger than the disk",
       "[DiskType dt]\nSectors 1024\n" + one + "StripeBreadth 1M\nNode d0 0\n",
       {"Disk d0 in stripe group sg0 is smaller than its Stripe Breadth (128 of 256 FS Blocks)"}},
      {"breadth of 2^32 blocks", "[DiskType dt]\nSectors 20971520\n" + one +
                                     "StripeBreadth 4294967296\nNode d0 0\n",
       {"Stripe group sg0's Stripe Breadth is too large (max: 4294967295 FS Blocks)"}},
      {"negative breadth",
       "[DiskType dt]\nSectors 20971520\n" + one + "StripeBreadth -16\nNode d0 0\n",
       {"line 8: negative number not allowed: -16 (min: 0)"}},
      {"breadth of 2^31 blocks for the automatic alignment",
       "[DiskType dt]\nSectors 0x7FFFFFFF8\n" + one + "StripeBreadth 2147483648\nNode d0 0\n",
       {"Stripe group sg0's Stripe Breadth is too large for the automatic Stripe Align Size "
        "(max: 2147483647 FS Blocks)"}},
      {"breadth of 2^32 blocks in bytes",
       "[DiskType dt]\nSectors 20971520\n" + one + "StripeBreadth 16T\nNode d0 0\n",
       {"Stripe group sg0's Stripe Breadth is too large (max: 4294967295 FS Blocks)"}},
  };
  // The exact error list must match in every listed mode; ReservedSpace is off so the small disks
  // add no reserved-space error.
  for (const auto& c : cases) {
    for (int mode : {0, 1, 3, 5, 6, 10, 11}) {
      SCOPED_TRACE(std::string(c.description) + " in mode " + std::to_string(mode));
      validated v("ReservedSpace No\n" + c.text, mode);
      EXPECT_EQ(cfgtest::errors_of(v.ctx), c.errors) << v.all();
      EXPECT_GT(config_error_count(v.ctx), 0);
    }
  }
  // The limits themselves pass: one stripe exactly, the widest breadth on a
  // disk that holds it.
  validated exact("ReservedSpace No\n[DiskType dt]\nSectors 512\n" + one +
                  "StripeBreadth 64\nNode d0 0\n");
  EXPECT_EQ(exact.result, 0) << exact.all();
  // A written StripeAlignSize avoids the 31-bit limit of the automatic one, so the 32-bit maximum
  // breadth passes on a disk of exactly 2^32-1 blocks.
  validated widest("ReservedSpace No\nStripeAlignSize 16\n[DiskType dt]\nSectors 0x7FFFFFFF8\n" +
                   one + "StripeBreadth 4294967295\nNode d0 0\n");
  EXPECT_EQ(widest.result, 0) << widest.all();
  // Only disk types that a disk of a stripe group uses need sectors: a spare
  // type, or one used only by a disk in no group, is left alone.
  for (const char* spare : {"[DiskType spare]\n", "[DiskType spare]\nSectors 0\n"}) {
    for (int mode : {0, 1, 3, 5, 6, 10, 11}) {
      SCOPED_TRACE(std::string(spare) + " in mode " + std::to_string(mode));
      validated unused("ReservedSpace No\n[DiskType dt]\nSectors 20971520\n" + std::string(spare) +
                       "[Disk d9]\nType spare\n" + one + "Node d0 0\n", mode);
      EXPECT_EQ(cfgtest::errors_of(unused.ctx), std::vector<std::string>{}) << unused.all();
    }
  }
}

// Exclusive data is switched on after defaults, and validation must report the missing affinities
// as the only error.
TEST(Validate, ExclusiveDataNeedsAffinities) {
  context ctx;
  cfgtest::parse_text(ctx, kTwoDisks + "[StripeGroup s]\nMetadata Yes Journal Yes Node d0 0\n");
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);
  config_sg_set_exclusive_data(ctx, nullptr, 1);
  EXPECT_NE(config_validate(ctx), 0);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Stripe group s has exclusive data set, but no affinities"});
}

// Group b is given index 0 after parsing, so it collides with a's index; the message names both
// groups and the shared index.
TEST(Validate, DuplicateGroupIndex) {
  context ctx;
  cfgtest::parse_text(ctx, kTwoDisks + "[StripeGroup a]\nMetadata Yes Journal Yes Node d0 0\n"
                                       "[StripeGroup b]\nMetadata Yes Node d1 0\n");
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);
  config_sg_set_index(ctx, nullptr, 0);
  config_validate(ctx);
  EXPECT_EQ(cfgtest::errors_of(ctx), std::vector<std::string>{"'a' and 'b' have a duplicate index (0)"});
}

// A mixed group next to a data-only one is an error in modes 3 and 10 but only a warning in admin
// mode, where validation still passes.
TEST(Validate, MixedLayoutByMode) {
  const std::string text = kTwoDisks +
                           "[StripeGroup a]\nMetadata Yes Journal Yes Node d0 0\n"
                           "[StripeGroup b]\nNode d1 0\n";
  const char* error =
      "If one stripe group has mixed data/metadata, either all stripe groups must be mixed "
      "data/metadata or at least one stripe group must be exclusive metadata";
  const char* warning =
      "Sub-optimal stripe group configuration detected:  Combining mixed data/metadata stripe "
      "groups with exclusive data stripegroups may create a scenario where file system cannot "
      "create/modify files even if there is data space left.";
  for (int mode : {3, 10}) {
    validated v(text, mode);
    EXPECT_TRUE(v.has(1, error)) << mode;
  }
  validated v(text, CONFIG_MODE_ADMIN);
  EXPECT_TRUE(v.has(2, warning));
  EXPECT_EQ(v.result, 0) << v.all();
}

// 120 and 100 sectors: the group uses the smaller disk's size on each, wasting 20 sectors, 10240
// bytes, shown as 10K, and counting 2*100*512 bytes.
TEST(Validate, MismatchedDisksAndCapacity) {
  validated v("[DiskType small]\nSectors 100\n[DiskType big]\nSectors 120\n"
              "[Disk a]\nType small\n[Disk b]\nType big\n[StripeGroup s]\nNode a 0\nNode b 1\n");
  EXPECT_TRUE(v.has(2, "Stripe group s has mismatched size disks: 10K bytes wasted.")) << v.all();
  EXPECT_EQ(v.ctx->total_data_space, 2 * 100 * 512u);
}

TEST(Validate, CapacityOverflowIsRefused) {
  // 2^62 sectors of 512 bytes do not fit 64 bits.
  validated v("[DiskType dt]\nSectors 0x4000000000000000\n[Disk d0]\nType dt\n"
              "[StripeGroup s]\nNode d0 0\n");
  EXPECT_TRUE(v.has(1,
                    "Capacity of disk d0 in stripe group s is too large (4611686018427387904 "
                    "sectors of 512 bytes)"))
      << v.all();
  EXPECT_EQ(v.ctx->total_data_space, 0u);
  // Three disks of 2^63 bytes each: each fits, the group's sum does not. The
  // group is refused once, at the disk that takes it past the limit, not as
  // a disk too large.
  validated sum("[DiskType dt]\nSectors 0x40000000000000\n[Disk a]\nType dt\n[Disk b]\nType dt\n"
                "[Disk c]\nType dt\n[StripeGroup s]\nNode a 0\nNode b 1\nNode c 2\n");
  EXPECT_NE(sum.result, 0);
  EXPECT_EQ(sum.count("Capacity of stripe group s is too large: with disk b its disks hold more "
                      "than 18446744073709551615 bytes"),
            1)
      << sum.all();
  EXPECT_EQ(sum.all().find("Capacity of disk"), std::string::npos) << sum.all();
  EXPECT_EQ(sum.ctx->total_data_space, 0u);
}

TEST(Validate, WastedBytesPast2To63AreShownWhole) {
  // 12 EiB and 64 KiB in one group: all but 64 KiB of the large disk is
  // wasted, 2^63 bytes and more, in whole TiB (truncated).
  validated v("ReservedSpace No\n[DiskType big]\nSectors 0x60000000000000\n[DiskType small]\n"
              "Sectors 128\n[Disk a]\nType big\n[Disk b]\nType small\n[StripeGroup s]\n"
              "Metadata Yes\nJournal Yes\nNode a 0\nNode b 1\n");
  EXPECT_EQ(v.ctx->error_count, 0) << v.all();
  EXPECT_TRUE(v.has(2, "Stripe group s has mismatched size disks: 12582911T bytes wasted."))
      << v.all();
  EXPECT_EQ(v.ctx->total_data_space, 2 * 65536u);
  char text[CONFIG_SIZE_TEXT];
  // The same truncation to whole TiB: UINT64_MAX gives 2^24 - 1 = 16777215T, and INT64_MIN gives
  // -2^23 = -8388608T.
  EXPECT_STREQ(config_size_text_rounded_u64(text, UINT64_MAX), "16777215T");
  EXPECT_STREQ(config_size_text_rounded_u64(text, 0), "0");
  EXPECT_STREQ(config_size_text_rounded(text, INT64_MIN), "-8388608T");
}

TEST(Validate, RealtimeRates) {
  // Four disks with a 64-block breadth at 4K, 256K per disk, make a 1 MiB stripe, so 100 MB/s
  // corresponds to 100 I/Os.
  const std::string four =
      "FsBlockSize 4K\n[DiskType dt]\nSectors 20971520\n"
      "[Disk a]\nType dt\n[Disk b]\nType dt\n[Disk c]\nType dt\n[Disk d]\nType dt\n"
      "[StripeGroup s]\nStripeBreadth 64\nNode a 0\nNode b 1\nNode c 2\nNode d 3\n";
  validated mb(four + "Rtmb 100\n");
  EXPECT_EQ(mb.ctx->stripe_groups.front().rt_ios_effective.value, 100);
  EXPECT_EQ(mb.ctx->stripe_groups.front().rt_reserve_effective.value, 1);
  EXPECT_EQ(mb.result, 0) << mb.all();
  // An explicit Rtios takes precedence over the rate derived from Rtmb, and the effective value
  // takes Rtios's source.
  validated both(four + "Rtmb 100 Rtios 50\n");
  const config_stripegroup& sg = both.ctx->stripe_groups.front();
  EXPECT_EQ(sg.rt_ios_effective.value, 50);
  EXPECT_EQ(sg.rt_ios_effective.source, sg.Rtios.source);
  // Without Rtmb or Rtios, the effective values stay 0 and unset.
  validated none(four);
  EXPECT_EQ(none.ctx->stripe_groups.front().rt_ios_effective.value, 0);
  EXPECT_FALSE(none.ctx->stripe_groups.front().rt_ios_effective.is_set());
  EXPECT_EQ(none.ctx->stripe_groups.front().rt_reserve_effective.value, 0);

  // Rtios 1 leaves no room above the reserve, whose effective value is at least 1 in the Rtmb case
  // above, so the reserve is refused.
  validated reserve(four + "Rtios 1\n");
  EXPECT_TRUE(reserve.has(1,
                          "RT reserve amount in stripegroup s is equal to or greater than "
                          "configured RT amount"));
  // 64 KiB stripes: 2^32-1 MB/s is far beyond 2^31 I/Os.
  validated high(kBody + "Rtmb 4294967295\n");
  EXPECT_TRUE(high.has(1, "RTMB amount in stripegroup sg0 is too high, overflows RTIOS"))
      << high.all();
  validated rhigh(kBody + "Rtios 100000 RtmbReserve 4294967295\n");
  EXPECT_TRUE(rhigh.has(1, "RTMB reserve amount in stripegroup sg0 is too high, overflows RTIOS"))
      << rhigh.all();
}

// 2147 seconds are 2147000000 microseconds, under 2^31-1; 2148 seconds are 2148000000, over it,
// and 4294967295 is refused the same way.
TEST(Validate, RealtimeTokenTimeoutFitsItsRunTimeField) {
  // Seconds, kept as signed 32-bit microseconds at run time.
  validated fits(kBody + "RtTokenTimeout 2147\n");
  EXPECT_EQ(fits.result, 0) << fits.all();
  for (const char* text : {"RtTokenTimeout 2148\n", "RtTokenTimeout 4294967295\n"}) {
    validated v(kBody + text);
    EXPECT_TRUE(v.has(1, "Realtime token timeout in stripegroup sg0 is too large (max: 2147 "
                         "seconds)"))
        << text << v.all();
  }
}

// Rtios is written straight into the record after defaults, bypassing the parser's checks, so that
// validation's own range check must catch 2^31.
TEST(Validate, RealtimeRangesOnWideValues) {
  context ctx;
  cfgtest::parse_text(ctx, kBody + "Metadata Yes Journal Yes\n");
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);
  config_stripegroup& sg = ctx->stripe_groups.front();
  sg.Rtios.value = int64_t{1} << 31;
  config_validate(ctx);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"RTIOS amount in stripegroup sg0 is too high"});
}

// ---- Sorting and the checks after it ----

TEST(Validate, SortsNodesAndKeepsStampsInListOrder) {
  // Nodes written in the order index 1, then index 0 must come out sorted by index; d2 is in no
  // group.
  validated v(kTwoDisks + "[Disk d2]\nType dt\n[StripeGroup s]\nNode d1 1\nNode d0 0\n");
  const auto& nodes = v.ctx->stripe_groups.front().nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->name.text, "d0");
  EXPECT_EQ(nodes[1]->name.text, "d1");
  // The list stamps must rise strictly through the disk list, so they follow list order rather
  // than creation order.
  uint64_t last = 0;
  for (const auto& d : v.ctx->disks) {
    EXPECT_GT(d.list_stamp, last);
    last = d.list_stamp;
  }
  // Only d2 is left out of every group, so it is counted once and named by its position in a debug
  // message.
  EXPECT_EQ(v.ctx->unused_disks, 1);
  EXPECT_TRUE(v.has(CONFIG_MSG_DEBUG, "disk 2 is unused"));
}

// With the ordinals swapped, sorting must move d1 to the front and renumber the stamps to match
// its new place.
TEST(Validate, SortDisksByOrdinalRenumbersStamps) {
  context ctx;
  cfgtest::parse_text(ctx, kTwoDisks);
  // Swap the ordinals: the sort must reverse the list.
  ctx->disks.front().ordinal.value = 1;
  ctx->disks.back().ordinal.value = 0;
  sort_disks(ctx);
  EXPECT_EQ(ctx->disks.front().name.text, "d1");
  EXPECT_LT(ctx->disks.front().list_stamp, ctx->disks.back().list_stamp);
  // config_find_disk reads the stamps: it now finds d1's record first.
  config_add_disk(ctx, "d1");
  auto it = config_find_disk(ctx, "d1", [](const config_disk&) { return true; });
  EXPECT_EQ(&*it, &ctx->disks.front());
}

// Ordinal 9 among two disks and index 7 in a one-disk group are outside the lists: each sort
// reports an internal error and leaves the order unchanged.
TEST(Validate, SortRefusesNumbersOutsideTheList) {
  context ctx;
  cfgtest::parse_text(ctx, kTwoDisks + "[StripeGroup s]\nNode d0 7\n");
  ctx->disks.front().ordinal.value = 9;
  sort_disks(ctx);
  sort_disks_in_sg(ctx);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            (std::vector<std::string>{
                "Internal error in sort_disks(): disks's global index greater than total number of "
                "disks in config",
                "Internal error in sort_disks_in_sg(): disks's index greater than total number of "
                "disks in stripe group"}));
  EXPECT_EQ(ctx->disks.front().name.text, "d0");
}

TEST(Validate, DiskOrderCheck) {
  // Each group's first disk has the other's ordinal, so both are reported in debug messages, yet
  // out_of_order is expected to be exactly 1.
  validated v(kTwoDisks + "[StripeGroup a]\nNode d1 0\n[StripeGroup b]\nNode d0 0\n");
  EXPECT_EQ(v.ctx->out_of_order, 1);
  EXPECT_TRUE(v.has(CONFIG_MSG_DEBUG, "disk 0 in sg a is out of order with ordinal (is 1 should be 0)"))
      << v.all();
  EXPECT_TRUE(v.has(CONFIG_MSG_DEBUG, "disk 0 in sg b is out of order with ordinal (is 0 should be 1)"));
}

// 3000 extra groups named sg0 each asking for the journal: the name duplicate is counted exactly
// 3000 times, and the message total stays under 20000, so the journal conflict cannot be reported
// for every pair.
TEST(Validate, ManyDuplicatesStayLinear) {
  // Thousands of groups of one name and with the journal: each later one is
  // reported once, not once per pair.
  std::string text = kBody;
  for (int i = 0; i < 3000; ++i) text += "[StripeGroup sg0]\nJournal Yes\n";
  validated v(text);
  EXPECT_EQ(v.count("stripeGroup name 'sg0' duplicately defined"), 3000);
  EXPECT_LE(v.ctx->messages.size(), 20000u);
}

}  // namespace
