// The configuration writer: its exact text, the round trip through the
// parser, names that need quotes, the text limit and writing to a file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_sample.h"
#include "cfg_test_util.h"
#include "cfglib/validate.h"
#include "cfglib/writer.h"
#include "support/test_env.h"

namespace {

using cfgtest::context;

// Parse, post-parse, defaults and validation, as parse_config_fd runs them.
void load(config_context* ctx, const std::string& text, int mode) {
  // The mode is set before parsing because the parser reads it from the context; the order of the
  // four steps below follows parse_config_fd, so defaults are applied before validation sees the
  // values.
  ctx->mode = mode;
  cfgtest::parse_text(ctx, text);
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);
  config_validate(ctx);
}

std::string generate(config_context* ctx) {
  char* text = nullptr;
  // EXPECT rather than ASSERT, so that a failed write still returns a string, empty when no text
  // came back, and the caller's own comparison reports the difference.
  EXPECT_EQ(config_text_generate(&text, ctx), 0);
  std::string out = text != nullptr ? text : "";
  // The writer's text is released with free, so it must not be kept past this point.
  free(text);
  return out;
}

std::string all_messages(const config_context* ctx) {
  std::string out;
  // Each message becomes "level: text" on its own line and is appended to assertion output to show
  // why a load failed.
  for (const auto& m : ctx->messages) out += std::to_string(m.level) + ": " + m.text + "\n";
  return out;
}

// Loads text, writes it, loads the written text and compares the two.
void expect_round_trip(const std::string& text, int mode, const std::string& label) {
  context first;
  load(first, text, mode);
  // ASSERT stops here, since writing a configuration that did not load cleanly would only produce
  // follow-on failures.
  ASSERT_EQ(first->error_count, 0) << label << "\n" << all_messages(first);
  std::string written = generate(first);
  context second;
  load(second, written, mode);
  EXPECT_EQ(second->error_count, 0) << label << "\n" << written << all_messages(second);
  std::string diff;
  // config_written_equal compares the two loaded contexts rather than the two texts, and fills
  // diff with the first difference it finds.
  EXPECT_TRUE(config_written_equal(first, second, &diff)) << label << ": " << diff << "\n"
                                                          << written;
  // Writing is stable. Each reading reverses a group's affinities, so the
  // text written after two readings is the first one.
  context third;
  load(third, generate(second), mode);
  // Because the second reading reverses the affinities again, the third generation must match the
  // first text byte for byte.
  EXPECT_EQ(generate(third), written) << label;
}

const char kGolden[] =
    "# Globals\n"
    "\n"
    "ABMFreeLimit no\n"
    "AllocationStrategy Round\n"
    "HaFsType HaUnmonitored\n"
    "FileLocks No\n"
    "BrlResyncTimeout 20\n"
    "BufferCacheSize 32M\n"
    "XrRootDir /\n"
    "DataMigration No\n"
    "DataMigrationThreadPoolSize 128\n"
    "Debug 0xff\n"
    "DirWarp Yes\n"
    "ExtentCountThreshold 32K\n"
    "ForcePerfectFit No\n"
    "FsBlockSize 8K\n"
    "GlobalSuperUser No\n"
    "InodeCacheSize 32K\n"
    "InodeExpandMin 0\n"
    "InodeExpandInc 0\n"
    "InodeExpandMax 0\n"
    "InodeDeleteMax 0\n"
    "InodeStripeWidth 0\n"
    "JournalSize 4M\n"
    "MaxConnections 10\n"
    "MaxLogs 4\n"
    "PerfectFitSize 8\n"
    "RemoteNotification No\n"
    "ReservedSpace Yes\n"
    "FSMRealtime No\n"
    "FSMMemlock No\n"
    "OpHangLimitSecs 180\n"
    "Quotas No\n"
    "RestoreJournal No\n"
    "RestoreJournalMaxHours 0\n"
    "RestoreJournalMaxMB 0\n"
    "StripeAlignSize -1\n"
    "TrimOnClose 0\n"
    "ThreadPoolSize 16\n"
    "UnixDirectoryCreationModeOnWindows 0755\n"
    "UnixIdFabricationOnWindows No\n"
    "UnixFileCreationModeOnWindows 0644\n"
    "UnixNobodyUidOnWindows 60001\n"
    "UnixNobodyGidOnWindows 60001\n"
    "WindowsSecurity No\n"
    "EventFiles Yes\n"
    "AllocSessionReservation No\n"
    "# Disk Types\n"
    "\n"
    "[DiskType dt]\n"
    "Sectors 20971520\n"
    "SectorSize 512\n"
    "# Disks\n"
    "\n"
    "[Disk d0]\n"
    "Type dt\n"
    "Status UP\n"
    "# Stripe Groups\n"
    "\n"
    "[StripeGroup sg0]\n"
    "Status Up\n"
    "StripeBreadth 256K\n"
    "Metadata Yes\n"
    "Journal Yes\n"
    "Exclusive No\n"
    "Read Enabled\n"
    "Write Enabled\n"
    "Rtmb 0\n"
    "Rtios 0\n"
    "RtmbReserve 0\n"
    "RtiosReserve 0\n"
    "RtTokenTimeout 0\n"
    "MultiPathMethod Rotate\n"
    "Node d0 0\n"
    "Affinity b\n"
    "Affinity a\n"
    "\n";

// The input gives Debug in decimal, affinities as a then b, and a DeviceName. The golden text
// expects Debug as 0xff, the affinities as b then a, no DeviceName line, and every default written
// out in a fixed order.
TEST(Writer, GoldenText) {
  context ctx;
  load(ctx,
       "FsBlockSize 8K\nDebug 255\n[DiskType dt]\nSectors 20971520\n[Disk d0]\nType dt\n"
       "DeviceName \"\\\\.\\PhysicalDrive1\"\n"
       "[StripeGroup sg0]\nStripeBreadth 256K\nAffinity a\nAffinity b\nNode d0 0\n",
       CONFIG_MODE_ADMIN);
  ASSERT_EQ(ctx->error_count, 0) << all_messages(ctx);
  EXPECT_EQ(generate(ctx), kGolden);
}

// Every keyword of the language, withdrawn ones included.
const char kRich[] =
    "ABMFreeLimit Yes\nAllocationStrategy Balance\nAllocSessionReservation Yes\n"
    "BrlResyncTimeout 30\nBufferCacheSize 64M\nXrRootDir /xr/root\nDataMigration Yes\n"
    "DataMigrationThreadPoolSize 64\nDebug 0x1f\nDirWarp No\nEnableSpotlight Yes\n"
    "EnforceACLs Yes\nEventFileDir C:/events\nEventFiles No\nExtentCountThreshold 64K\n"
    "FileLocks Yes\nForcePerfectFit Yes\nForceStripeAlignment Yes\nFsBlockSize 16K\n"
    "FsCapacityThreshold 90\nFSMMemlock Yes\nFSMRealtime Yes\nGlobalSuperUser Yes\n"
    "HaFsType HaManaged\nInodeCacheSize 64K\nInodeDeleteMax 2048\n"
    "InodeExpandMin 32K InodeExpandInc 64K InodeExpandMax 1M\nInodeStripeWidth 64K\n"
    "JournalSize 64M\nMaxConnections 100\nMaxLogSize 8M\nMaxLogs 8\nOpHangLimitSecs 300\n"
    "PerfectFitSize 128K\nQuotas Yes\nRemoteNotification Yes\nReservedSpace No\n"
    "RestoreJournal Yes\nRestoreJournalDir /var/rj\nRestoreJournalMaxHours 24\n"
    "RestoreJournalMaxMB 1024\nStripeAlignSize 256K\nThreadPoolSize 32\nTrimOnClose 1\n"
    "UnixDirectoryCreationModeOnWindows 0700\nUnixFileCreationModeOnWindows 0600\n"
    "UnixIdFabricationOnWindows Yes\nUnixNobodyGidOnWindows -2\nUnixNobodyUidOnWindows 65534\n"
    "WindowsSecurity Yes\nBlocklets Yes\n"
    "AttrTokenSize 5 MaxMBPerClientReserve 0 StaticInodes 1 BufferPoolSize 1 DirCacheSize 1\n"
    "DirFDCacheSize 1 IoHangLimitSecs 1 MbufSize 1 Mbufs 1 JournalIcBufSize 16K\n"
    "JournalIcBufNum 1 ReaddirForcedVersion 1\n"
    "[DiskType MetaDrive]\nSectors 99999744\nSectorSize 512\n"
    "[DiskType DataDrive]\nSectors 1953458176\nSectorSize 4096\n"
    "[Disk meta0]\nStatus Up\nType MetaDrive\nDeviceName \"\\\\.\\PhysicalDrive1\"\n"
    "[Disk data0]\nType DataDrive\n"
    "[Disk data1]\nStatus Down\nType DataDrive\n"
    "[Disk \"Up\"]\nType DataDrive\n"
    "[Disk \"with space\"]\nType \"Data Drive\"\n"
    "[DiskType \"Data Drive\"]\nSectors 1953458176\n"
    "[StripeGroup MetaFiles]\nStatus Up\nMetadata Yes\nJournal Yes\nExclusive Yes\n"
    "Read Enabled\nWrite Disabled\nStripeBreadth 256K\nMultiPathMethod Static\nNode meta0 0\n"
    "[StripeGroup DataFiles]\nStatus Down\nStripeBreadth 16\nRtios 1000 Rtmb 100\n"
    "RtiosReserve 50 RtmbReserve 5 RtTokenTimeout 30\nMultiPathMethod Cycle\n"
    "Affinity fast\nAffinity slow\nNode data1 1\nNode data0 0\nNode \"Up\" 2\nType Regular\n"
    "StripeClusters 4 BWMFields 1\n"
    "[StripeGroup \"Yes\"]\nMultiPathMethod Sticky\nNode \"with space\" 0\n"
    "[StripeGroup \"\"]\nMultiPathMethod Balance\nRead Disabled\n";

TEST(Writer, RichConfigurationRoundTrips) {
  // The last group is empty (an error), so it is dropped for the clean run.
  std::string text = kRich;
  // find locates the empty-named group, which is an error; if it were absent, npos would make
  // substr keep the whole text.
  text = text.substr(0, text.find("[StripeGroup \"\"]"));
  expect_round_trip(text, CONFIG_MODE_ADMIN, "rich");
  context ctx;
  load(ctx, text, CONFIG_MODE_ADMIN);
  // This is a second load of the same text, made to inspect the written text directly.
  std::string written = generate(ctx);
  // Settings never written: those that only report or are withdrawn.
  for (const char* absent : {"ForceStripeAlignment", "DeviceName", "AttrTokenSize",
                             "StripeClusters", "JournalIcBufSize"})
    EXPECT_EQ(written.find(absent), std::string::npos) << absent;
  // Settings the file system runs with are kept by a rewrite.
  for (const char* kept : {"EnforceACLs Yes\n", "FsCapacityThreshold 90\n"})
    EXPECT_NE(written.find(kept), std::string::npos) << kept;
  // Names that would scan as keywords, or hold a blank, are quoted.
  for (const char* quoted : {"[Disk \"Up\"]\n", "Node \"Up\" 2\n", "[StripeGroup \"Yes\"]\n",
                             "Type \"Data Drive\"\n", "Node \"with space\" 0\n"})
    EXPECT_NE(written.find(quoted), std::string::npos) << quoted;
  // Affinities go out newest first: the reverse of the text.
  EXPECT_NE(written.find("Affinity slow\nAffinity fast\n"), std::string::npos);
}

// kMinimalBody ends inside a stripe group, so both Affinity lines belong to its group.
TEST(Writer, AffinitiesReverseOnEachReading) {
  const std::string text = std::string(cfgtest::kMinimalBody) + "Affinity a\nAffinity b\n";
  context first;
  load(first, text, CONFIG_MODE_ADMIN);
  std::string written = generate(first);
  EXPECT_NE(written.find("Affinity b\nAffinity a\n"), std::string::npos) << written;
  context second;
  load(second, written, CONFIG_MODE_ADMIN);
  std::vector<std::string> names;
  for (const auto& a : second->stripe_groups.front().affinities) names.push_back(a.name);
  // The written text held b before a, and reading it reverses them back to the order of the
  // source.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // The comparison of a round trip takes the affinities whatever their
  // order, but not another name.
  std::string diff;
  EXPECT_TRUE(config_written_equal(first, second, &diff)) << diff;
  // Changing one name breaks the match, which shows the comparison checks names even though it
  // ignores order.
  second->stripe_groups.front().affinities.front().name = "c";
  EXPECT_FALSE(config_written_equal(first, second, &diff));
  EXPECT_NE(diff.find("affinity"), std::string::npos) << diff;
}

TEST(Writer, EmptyNameIsQuoted) {
  context ctx;
  // The full kRich text is loaded, empty group included. Its validation error does not stop the
  // writer from producing text.
  load(ctx, kRich, CONFIG_MODE_ADMIN);
  std::string written = generate(ctx);
  EXPECT_NE(written.find("[StripeGroup \"\"]\n"), std::string::npos);
  context back;
  // Only the parser is run on the written text, because validating it would reject the empty group
  // again.
  cfgtest::parse_text(back, written);
  // The empty-named group is read back as the last group, with its quotes gone.
  EXPECT_EQ(back->stripe_groups.back().name.text, "");
}

TEST(Writer, CorpusSeedsRoundTrip) {
  int tried = 0;
  // CFG_CORPUS_DIRS holds a colon-separated list of folders, each of which must open.
  std::stringstream dirs(CFG_CORPUS_DIRS);
  std::string folder;
  while (std::getline(dirs, folder, ':')) {
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    while (dirent* e = readdir(dir)) {
      // This skips "." and "..", and any hidden file.
      if (e->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // Each seed is tried in all three modes. A seed that fails to load in a mode is not a
      // round-trip case for that mode.
      for (int mode : {CONFIG_MODE_SERVER, CONFIG_MODE_ADMIN, CONFIG_MODE_CHECK_ALL}) {
        context probe;
        load(probe, ss.str(), mode);
        if (probe->error_count != 0) continue;
        ++tried;
        expect_round_trip(ss.str(), mode, e->d_name);
      }
    }
    closedir(dir);
  }
  // This guards against a corpus in which no seed loads cleanly, which would make the test pass
  // vacuously.
  EXPECT_GT(tried, 0);
}

TEST(Writer, ValueForms) {
  context ctx;
  load(ctx,
       std::string("ExtentCountThreshold 1000\nInodeDeleteMax 2048\n"
                   "UnixFileCreationModeOnWindows 420\n") +
           cfgtest::kMinimalBody + "StripeBreadth 64\n",
       CONFIG_MODE_ADMIN);
  std::string written = generate(ctx);
  // The expected lines show how values are written. 1000 is not a multiple of 1024 and is written
  // as is. 2048 becomes 2K. Decimal 420 is octal 644, written with a leading 0. StripeBreadth 64
  // stays a plain number.
  for (const char* line : {"ExtentCountThreshold 1000\n", "InodeDeleteMax 2K\n",
                           "UnixFileCreationModeOnWindows 0644\n", "StripeBreadth 64\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  // A stored encoded threshold of 32816 is 48 KiB.
  ctx->ExtentCountThreshold.value = 32816;
  EXPECT_NE(generate(ctx).find("ExtentCountThreshold 48K\n"), std::string::npos);
  // Out-of-range enumerations.
  ctx->AllocationStrategy.value = 0;
  ctx->HaFsType.value = 9;
  ctx->stripe_groups.front().MultiPathMethod.value = 7;
  written = generate(ctx);
  for (const char* line :
       {"AllocationStrategy BAD!\n", "HaFsType BadHaType\n", "MultiPathMethod Invalid\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  ctx->AllocationStrategy.value = 5;
  EXPECT_NE(generate(ctx).find("AllocationStrategy Invalid\n"), std::string::npos);
}

TEST(Writer, ValueTheLanguageCannotCarryIsRefused) {
  context ctx;
  load(ctx, cfgtest::kMinimalBody, CONFIG_MODE_ADMIN);
  // A path with blanks cannot be written unquoted, so the writer refuses it with 22 and logs the
  // value it could not express.
  config_set_global_path(ctx, TK_EventFileDir, "/a dir/with blanks");
  // The non-null starting pointer shows that the writer resets the output to nullptr when it
  // refuses.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(config_text_generate(&text, ctx), 22);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(cfgtest::errors_of(ctx).back(),
            "Unable to write EventFileDir '/a dir/with blanks': the configuration language cannot "
            "express it");
  context ctx2;
  load(ctx2, cfgtest::kMinimalBody, CONFIG_MODE_ADMIN);
  // A double quote inside a name cannot be quoted either, so this name is refused with the same
  // code.
  ctx2->stripe_groups.front().name.text = "a\"b";
  EXPECT_EQ(config_text_generate(&text, ctx2), 22);
}

TEST(Writer, TextOverOneMebibyteIsRefused) {
  context ctx;
  load(ctx, cfgtest::kMinimalBody, CONFIG_MODE_ADMIN);
  // Each affinity adds the line "Affinity affinity\n" of 18 bytes, so 60000 of them make about
  // 1,080,000 bytes, beyond the 1,048,576-byte limit.
  for (int i = 0; i < 60000; ++i) config_sg_add_affinity(ctx, nullptr, "affinity");
  char* text = nullptr;
  EXPECT_EQ(config_text_generate(&text, ctx), 7);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(cfgtest::errors_of(ctx).back(), "Config file too large, output truncated");
}

TEST(TextBuffer, GrowsToItsLimitThenFails) {
  // The arguments are a start of 8 bytes, doubled at most twice, giving 8, then 16, then 32.
  config_text_buffer* buf = config_text_buffer_new(8, 2, 2);  // at most 32 bytes
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(config_text_append(buf, "%s", "1234567"), 0);
  // With "1234567" (7 bytes) already stored, adding 10 more needs 18 bytes with the terminator.
  // That is over 16, so the buffer doubles twice.
  EXPECT_EQ(config_text_append(buf, "%s", "abcdefghij"), 0);  // grew twice
  EXPECT_EQ(buf->capacity, 32u);
  // 17 stored bytes plus 16 more and a terminator would need 34, more than 32, so the append fails
  // and the buffer is marked failed.
  EXPECT_EQ(config_text_append(buf, "%s", "0123456789abcdef"), 27);
  EXPECT_TRUE(config_text_failed(buf));
  // Once the buffer has failed, every later append returns 1, even one that would fit.
  EXPECT_EQ(config_text_append(buf, "x"), 1);
  EXPECT_EQ(config_text_size(buf), 18u);
  char out[8];
  // The copy is cut to the size of out: 7 characters and a terminator.
  config_text_copy(buf, out, sizeof out);
  EXPECT_STREQ(out, "1234567");
  config_text_buffer_free(buf);
  // A null buffer is refused with 22 rather than dereferenced.
  EXPECT_EQ(config_text_append(nullptr, "x"), 22);
}

TEST(Writer, WritesToADescriptor) {
  context ctx;
  load(ctx, cfgtest::kMinimalBody, CONFIG_MODE_ADMIN);
  std::string path = xrfs_test::base_dir() + "/written.cfg";
  // The file lives under the test's base directory, and O_TRUNC clears what an earlier run left.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(config_text_write(fd, ctx), 0);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Writing to a descriptor must produce exactly the text that config_text_generate returns.
  EXPECT_EQ(ss.str(), generate(ctx));

  int rd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(config_text_write(rd, ctx), 9);  // EBADF: not open for writing
  close(rd);
  // The write failure is also logged, with the system's error text appended.
  EXPECT_EQ(cfgtest::errors_of(ctx).back(), "Unable to write config file: Bad file descriptor");
}

}  // namespace
