// Statements of the configuration language, their units and source lines,
// and the parser's error recovery with its exact messages.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_env.h"
#include "cfg_test_util.h"

namespace {

using cfgtest::context;
using cfgtest::message;
using cfgtest::parse_text;

// ---- Statements and units ----

TEST(ParserStatements, GlobalsValuesAndUnits) {
  context ctx;
  // Each line is a separate statement, so the source lines run from 1 for FsBlockSize to 13 for
  // BufferCacheSize.
  parse_text(ctx,
             "FsBlockSize 8k\n"
             "StripeAlignSize 64K\n"
             "InodeStripeWidth 16\n"
             "JournalSize 4096\n"
             "UnixFileCreationModeOnWindows 0644\n"
             "UnixDirectoryCreationModeOnWindows 755\n"
             "AllocationStrategy Fill\n"
             "HaFsType HaManaged\n"
             "DirWarp No\n"
             "Quotas yes\n"
             "XrRootDir /xr/root\n"
             "EventFileDir C:/events\n"
             "BufferCacheSize 48M\n");
  EXPECT_TRUE(cfgtest::messages_of(ctx).empty());
  // The unit depends on the keyword as well as the suffix. FsBlockSize 8k is 8192 recorded plain,
  // while StripeAlignSize 64K is 65536 in bytes. With no suffix, InodeStripeWidth records blocks
  // but JournalSize records bytes.
  EXPECT_EQ(ctx->FsBlockSize.value, 8192);
  EXPECT_EQ(ctx->FsBlockSize.source->unit, CONFIG_UNIT_PLAIN);
  EXPECT_EQ(ctx->StripeAlignSize.value, 65536);
  EXPECT_EQ(ctx->StripeAlignSize.source->unit, CONFIG_UNIT_BYTES);
  EXPECT_EQ(ctx->InodeStripeWidth.value, 16);
  EXPECT_EQ(ctx->InodeStripeWidth.source->unit, CONFIG_UNIT_BLOCKS);
  EXPECT_EQ(ctx->JournalSize.value, 4096);
  EXPECT_EQ(ctx->JournalSize.source->unit, CONFIG_UNIT_BYTES);
  // The octal 0644 is read as 420, while the directory mode 755, written without a leading zero,
  // stays decimal 755.
  EXPECT_EQ(ctx->UnixFileCreationModeOnWindows.value, 420);
  EXPECT_EQ(ctx->UnixDirectoryCreationModeOnWindows.value, 755);
  // The words Fill and HaManaged are stored as the value 2.
  EXPECT_EQ(ctx->AllocationStrategy.value, 2);
  EXPECT_EQ(ctx->HaFsType.value, 2);
  EXPECT_EQ(ctx->DirWarp.value, 0);
  EXPECT_TRUE(ctx->DirWarp.is_set());
  EXPECT_EQ(ctx->Quotas.value, 1);
  EXPECT_EQ(ctx->XrRootDir.text, "/xr/root");
  EXPECT_EQ(ctx->EventFileDir.text, "C:/events");
  EXPECT_EQ(ctx->BufferCacheSize.value, 32 << 20);
  // Each statement has its own source at its own line, written explicitly.
  EXPECT_EQ(ctx->FsBlockSize.source->line, 1);
  EXPECT_EQ(ctx->BufferCacheSize.source->line, 13);
  EXPECT_EQ(ctx->BufferCacheSize.source->explicit_, 1);
}

TEST(ParserStatements, SectionsBuildRecords) {
  context ctx;
  parse_text(ctx,
             "[DiskType dt1]\n"
             "Sectors 1000\n"
             "SectorSize 0\n"
             "[Disk d0]\n"
             "Status Down\n"
             "Type dt1\n"
             "DeviceName \"/dev/sdb\"\n"
             "[Disk d1]\n"
             "Type dt1\n"
             "[StripeGroup sg0]\n"
             "Status Down Metadata Yes Journal No Exclusive Yes\n"
             "MultiPathMethod Sticky Read Disabled Write Enabled\n"
             "StripeBreadth 1M Rtios 5 Rtmb 0x100000001 RtTokenTimeout 3\n"
             "Affinity fast\n"
             "Node d1 0\n"
             "Node d0 1\n"
             "Type Regular\n"
             "[StripeGroup sg1]\n"
             "StripeBreadth 16\n");
  // On failure, PrintToString shows every message collected, so a stray error is visible.
  EXPECT_EQ(ctx->error_count, 0) << ::testing::PrintToString(cfgtest::messages_of(ctx));
  ASSERT_EQ(ctx->disk_types.size(), 1u);
  EXPECT_EQ(ctx->disk_types.front().Sectors.value, 1000);
  // "SectorSize 0" ends as 512.
  EXPECT_EQ(ctx->disk_types.front().SectorSize.value, 512);
  ASSERT_EQ(ctx->disks.size(), 2u);
  EXPECT_EQ(ctx->disk_count, 2);
  const config_disk& d0 = ctx->disks.front();
  EXPECT_EQ(d0.name.text, "d0");
  EXPECT_EQ(d0.Status.value, 0);
  EXPECT_EQ(d0.type_name.text, "dt1");
  EXPECT_EQ(d0.DeviceName.text, "/dev/sdb");
  // d0 has ordinal 0, its position among the disks, and index 1, the number given in "Node d0 1".
  EXPECT_EQ(d0.ordinal.value, 0);
  EXPECT_EQ(d0.index.value, 1);
  ASSERT_EQ(ctx->stripe_groups.size(), 2u);
  const config_stripegroup& sg = ctx->stripe_groups.front();
  EXPECT_EQ(sg.index.value, 0);
  EXPECT_EQ(sg.Status.value, 0);
  EXPECT_EQ(sg.Metadata.value, 1);
  EXPECT_EQ(sg.Journal.value, 0);
  EXPECT_EQ(sg.Exclusive.value, 1);
  EXPECT_EQ(sg.MultiPathMethod.value, 2);
  EXPECT_EQ(sg.Read.value, 0);
  EXPECT_EQ(sg.Write.value, 1);
  // "1M" is 1048576 recorded in bytes, whereas sg1's unsuffixed 16 is recorded in blocks.
  EXPECT_EQ(sg.StripeBreadth.value, 1 << 20);
  EXPECT_EQ(sg.StripeBreadth.source->unit, CONFIG_UNIT_BYTES);
  EXPECT_EQ(sg.Rtios.value, 5);
  EXPECT_EQ(sg.Rtmb.value, 4294967297);  // as written; validation refuses it
  EXPECT_EQ(sg.RtTokenTimeout.value, 3);
  // Nodes are kept in the order of the Node statements, d1 and then d0, not in disk order.
  ASSERT_EQ(sg.nodes.size(), 2u);
  EXPECT_EQ(sg.nodes[0]->name.text, "d1");
  EXPECT_EQ(sg.nodes[1]->name.text, "d0");
  EXPECT_EQ(sg.disk_count, 2);
  EXPECT_EQ(sg.affinities.front().name, "fast");
  const config_stripegroup& sg1 = ctx->stripe_groups.back();
  EXPECT_EQ(sg1.index.value, 1);
  EXPECT_EQ(sg1.StripeBreadth.source->unit, CONFIG_UNIT_BLOCKS);
}

TEST(ParserStatements, StatusAndTypeFollowTheFlatGrammar) {
  context ctx;
  // In a stripe group, Status is the group's, and Type sets the last disk's type.
  parse_text(ctx, "[Disk d0]\n[StripeGroup sg]\nStatus Down\nType t9\n");
  EXPECT_EQ(ctx->error_count, 0);
  // The disk's Status stays 1 because "Status Down" went to the stripe group.
  EXPECT_EQ(ctx->disks.back().Status.value, 1);
  EXPECT_EQ(ctx->stripe_groups.back().Status.value, 0);
  EXPECT_EQ(ctx->disks.back().type_name.text, "t9");
}

TEST(ParserStatements, WithdrawnKeywordsOnlyReport) {
  context ctx;
  // Each withdrawn keyword gives a level-3 message on its own line. MaxMBPerClientReserve also
  // turns the earlier "ReservedSpace Yes" into 0, because the statements run in order.
  parse_text(ctx, "ReservedSpace Yes\nMaxMBPerClientReserve 0\nJournalIcBufSize 16\nMbufs 3\n");
  EXPECT_EQ(cfgtest::messages_of(ctx),
            (std::vector<message>{
                {3, "Max MB Per Client Reserve' DEPRECATED, setting ReservedSpace to FALSE", 2},
                {3, "Journal IC Buffer Size is no longer used", 3},
                {3, "MBufs is no longer used", 4}}));
  EXPECT_EQ(ctx->ReservedSpace.value, 0);
  // The last message, for Mbufs, records the plain unit.
  EXPECT_EQ(ctx->messages.back().source->unit, CONFIG_UNIT_PLAIN);
  // JournalIcBufSize always records bytes.
  auto it = std::next(ctx->messages.begin());
  EXPECT_EQ(it->source->unit, CONFIG_UNIT_BYTES);
}

TEST(ParserStatements, StatementLineIsTheLineOfItsLastToken) {
  context ctx;
  parse_text(ctx, "FsBlockSize\n\n4096\n[Disk\nd0\n]\n");
  EXPECT_EQ(ctx->error_count, 0);
  EXPECT_EQ(ctx->FsBlockSize.source->line, 3);
  EXPECT_EQ(ctx->disks.front().ordinal.source->line, 6);
}

TEST(ParserStatements, QuotedDeviceNameAndStatementsSharingALine) {
  context ctx;
  // The C++ literal spells the configuration text \\.\PhysicalDrive1 in quotes. It is stored with
  // its backslashes unchanged, and the head, DeviceName and Status share one line.
  parse_text(ctx, "[Disk d0] DeviceName \"\\\\.\\PhysicalDrive1\" Status Up");
  EXPECT_EQ(ctx->error_count, 0);
  EXPECT_EQ(ctx->disks.front().DeviceName.text, "\\\\.\\PhysicalDrive1");
}

// The same statement gives only a message under CONFIG_MODE_NEW_FS but sets GlobalSuperUser to 1
// under CONFIG_MODE_SERVER.
TEST(ParserStatements, ForceStripeAlignmentDependsOnMode) {
  {
    context ctx;
    ctx->mode = CONFIG_MODE_NEW_FS;
    parse_text(ctx, "ForceStripeAlignment Yes");
    EXPECT_FALSE(ctx->GlobalSuperUser.is_set());
    EXPECT_EQ(cfgtest::messages_of(ctx),
              (std::vector<message>{{3, "Force Stripe Alignment is no longer used", 1}}));
  }
  {
    context ctx;
    ctx->mode = CONFIG_MODE_SERVER;
    parse_text(ctx, "ForceStripeAlignment Yes");
    EXPECT_EQ(ctx->GlobalSuperUser.value, 1);
  }
}

TEST(ParserStatements, StripeGroupIndexCountsGroupsCreated) {
  context ctx;
  std::string long_name(256, 'n');
  // The 256-character name is one over the 255 limit. That group is not created, so "b" gets index
  // 1: the index counts groups created, not headers seen.
  parse_text(ctx, "[StripeGroup a]\n[StripeGroup " + long_name + "]\n[StripeGroup b]\n");
  ASSERT_EQ(ctx->stripe_groups.size(), 2u);
  EXPECT_EQ(ctx->stripe_groups.back().index.value, 1);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Stripegroup name is too long. (max: 255)"});
}

// ---- Error recovery: text -> exact messages with lines ----

struct error_case {
  // The case name, which becomes the gtest suffix through case_name, then the input and the
  // messages expected in order.
  const char* name;
  std::string text;
  std::vector<message> messages;
};

// Parameterized over kErrorCases so each case runs and reports as its own test.
class ParserErrors : public ::testing::TestWithParam<error_case> {};

TEST_P(ParserErrors, Messages) {
  const error_case& c = GetParam();
  context ctx;
  parse_text(ctx, c.text);
  EXPECT_EQ(cfgtest::messages_of(ctx), c.messages) << c.name;
  int errors = 0;
  // Only level-1 messages are errors. The level-2 truncation and level-3 notices must not raise
  // error_count.
  for (const auto& m : c.messages) errors += m.level == 1;
  EXPECT_EQ(ctx->error_count, errors) << c.name;
}

const error_case kErrorCases[] = {
    {"empty text", "", {{1, "line 1: syntax error", 1}}},
    {"comments only", "# one\n# two\n", {{1, "line 3: syntax error", 3}}},
    {"offending token discarded, next one reported",
     "Sectors\nSectorSize 512",
     {{1, "line 2: syntax error", 2}, {1, "line 2: syntax error", 2}}},
    {"missing value at end", "FsBlockSize 4096\nDebug", {{1, "line 2: syntax error", 2}}},
    {"recovery resumes at the next statement", "Debug Yes\nMaxLogs 7\n",
     {{1, "line 1: syntax error", 1}}},
    {"setter refusal drops the statement without a syntax error", "Status Up\nDebug 1",
     {{1, "Bad status - no stripegroup section defined", 1}}},
    {"allocation strategy before another statement",
     "AllocationStrategy\nDebug 4\nMaxLogs 3",
     {{1, "Bad allocation strategy", 2}, {1, "line 2: syntax error", 2}}},
    {"allocation strategy at end", "AllocationStrategy\n",
     {{1, "Bad allocation strategy", 2}}},
    {"allocation strategy with a word", "AllocationStrategy Sideways\nDebug 1",
     {{1, "line 1: syntax error", 1}}},
    {"path keyword refuses a word", "EventFileDir events\n", {{1, "line 1: syntax error", 1}}},
    {"path keyword refuses quoted text", "XrRootDir \"/a b\"\n", {{1, "line 1: syntax error", 1}}},
    {"device name refuses a bare path", "[Disk d]\nDeviceName /dev/sda\n",
     {{1, "line 2: syntax error", 2}}},
    {"globals keyword after a section", "[Disk d]\nFsBlockSize 4096\n",
     {{1, "line 2: syntax error", 2}, {1, "line 2: syntax error", 2}}},
    {"name equal to a keyword", "[Disk Up]\n",
     {{1, "line 1: syntax error", 1}, {1, "line 1: syntax error", 1}}},
    {"name scanning as a number", "[Disk 123]\n",
     {{1, "line 1: syntax error", 1}, {1, "line 1: syntax error", 1}}},
    {"node named up", "[StripeGroup s]\nNode up 0\n",
     {{1, "line 2: syntax error", 2}, {1, "line 2: syntax error", 2}}},
    {"media type section", "[MediaType m]\nfoo bar\n[Disk d]\n",
     {{1, "line 1: syntax error", 1},
      {1, "line 1: syntax error", 1},
      {1, "line 1: syntax error", 1},
      {1, "line 2: syntax error", 2}}},
    {"sectors before any disk type", "Sectors 10", {{1, "Bad sector count, no disk section defined.", 1}}},
    {"type before any disk", "Type t", {{1, "Bad disk type, no disk section defined.", 1}}},
    {"node before any group", "Node d 0", {{1, "Bad disk entry - no stripegroup section defined", 1}}},
    {"stray plus is only a syslog line", "Debug 1 + MaxLogs 2", {}},
    {"a NUL in quoted text is not cut off silently",
     std::string("[Disk d]\nDeviceName \"/dev/a\0b\"\n", 31),
     {{1, "line 2: syntax error", 2}, {1, "line 2: syntax error", 2}}},
    {"suffix overflow is refused", "JournalSize 99999999999T\nDebug 1",
     {{1, "line 1: number too large: 99999999999T (max: 18446744073709551615)", 1}}},
    // Every number reaches its statement as written or is refused with the
    // limit: plain and hex overflow as the suffixed one, a "-" number in an
    // unsigned statement, a signed statement's number beyond 64 signed bits.
    {"plain overflow is refused", "MaxLogs 99999999999999999999\nDebug 1",
     {{1, "line 1: number too large: 99999999999999999999 (max: 9223372036854775807)", 1}}},
    {"hex overflow is refused", "Debug 0x1fffffffffffffffe",
     {{1, "line 1: number too large: 0x1fffffffffffffffe (max: 18446744073709551615)", 1}}},
    {"unsigned statement refuses a sign", "[StripeGroup s]\nRtios -4294967246\n",
     {{1, "line 2: negative number not allowed: -4294967246 (min: 0)", 2}}},
    {"signed statement above 2^63-1", "OpHangLimitSecs 18446744073709551615\n",
     {{1, "line 1: number too large: 18446744073709551615 (max: 9223372036854775807)", 1}}},
    {"signed statement below -2^63", "OpHangLimitSecs -18446744073709551615\n",
     {{1, "line 1: number too small: -18446744073709551615 (min: -9223372036854775808)", 1}}},
    {"node index beyond 64 bits", "[StripeGroup s]\nNode d 0x10000000000000000\n",
     {{1, "line 2: number too large: 0x10000000000000000 (max: 9223372036854775807)", 2}}},
    {"withdrawn keyword beyond 64 bits", "AttrTokenSize 18446744073709551616\n",
     {{1, "line 1: number too large: 18446744073709551616 (max: 18446744073709551615)", 1}}},
    {"a long number is shown cut", "Debug " + std::string(80, '9') + "\n",
     {{1, "line 1: number too large: " + std::string(64, '9') + " (max: 18446744073709551615)",
       1}}},
    {"token too long", "XrRootDir /" + std::string(4100, 'a') + "\nDebug 1",
     {{1, "line 1: value too long (max 4095 characters)", 1}}},
    {"affinity truncated", "[StripeGroup s] Affinity abcdefghij",
     {{2, "Affinity truncated from abcdefghij to abcdefgh (8 character limit).", 1}}},
    {"spotlight", "EnableSpotlight Yes",
     {{3, "Enable Spotlight has no effect on non-Ombrix systems", 1}}},
};

// case_name turns each case's text name into the gtest parameter name.
INSTANTIATE_TEST_SUITE_P(Recovery, ParserErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return cfgtest::case_name(info.param.name); });

TEST(ParserLimits, StackOverflowStopsTheParse) {
  context ctx;
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "Debug 1\n";
  parse_text(ctx, text);
  // 2 + 9997 statements + 1 token of the next one fill the 10000 entries.
  EXPECT_EQ(cfgtest::messages_of(ctx),
            (std::vector<message>{{1, "line 9998: yacc stack overflow", 9998}}));
}

TEST(ParserLimits, GarbageMessagesAreBounded) {
  context ctx;
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "] ";
  parse_text(ctx, text);
  EXPECT_EQ(ctx->error_count, 10000);
  EXPECT_EQ(ctx->messages.back().text, "line 1: yacc stack overflow");
}

TEST(ParserLimits, NotStoppedJustBelowTheLimit) {
  context ctx;
  std::string text;
  for (int i = 0; i < 9997; ++i) text += "Debug 1\n";
  parse_text(ctx, text);
  EXPECT_EQ(ctx->error_count, 0);
}

TEST(ParserState, ParsesAreIndependent) {
  // A parse keeps its state in its own object: freeing another context in
  // the middle of a parse (here from the message callback) changes nothing.
  static config_context* other = nullptr;
  // The other context is parsed first so that it holds a stripe group when the callback frees it.
  ASSERT_EQ(config_context_new(&other, 4), 0);
  cfgtest::parse_text(other, "[StripeGroup x]\n");
  context ctx;
  // The lambda has no capture, so it converts to the plain callback type. That is why other is
  // static. The callback fires on the syntax error from "Debug Yes".
  config_set_flags(ctx, [](int, const char*) {
    config_context_free(other);
    other = nullptr;
  });
  parse_text(ctx, "Debug Yes\n[Disk d0]\nType t\n");
  EXPECT_EQ(other, nullptr);
  // The parse goes on after the callback, and "Type t" still reaches d0, with exactly one error.
  EXPECT_EQ(ctx->disks.front().type_name.text, "t");
  EXPECT_EQ(ctx->error_count, 1);
}

TEST(ParserStream, ReadsThroughADuplicateOfTheDescriptor) {
  std::string path = xrfs_test::base_dir() + "/cfgtestXXXXXX";
  // mkstemp replaces the XXXXXX in place, which is why path.data() is passed, and it opens the
  // file for the write below.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  std::string text = "FsBlockSize 16K\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Rewinds to the start; otherwise the stream would begin at the end of what was just written.
  lseek(fd, 0, SEEK_SET);
  context ctx;
  EXPECT_EQ(config_parse_stream(fd, ctx), 0);
  EXPECT_EQ(ctx->FsBlockSize.value, 16384);
  // F_GETFD returns 0, so the descriptor is still open and has no close-on-exec flag. The parser
  // read through its own duplicate.
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // still open
  close(fd);
  unlink(path.c_str());
  context bad;
  // With -1 the duplicate cannot be made, so the call returns 1 with the strerror text.
  EXPECT_EQ(config_parse_stream(-1, bad), 1);
  EXPECT_EQ(cfgtest::errors_of(bad),
            std::vector<std::string>{"Unable to duplicate configuration file descriptor: Bad file descriptor"});
}

TEST(ParserStream, ReadFailureIsAnErrorNotATruncatedConfiguration) {
  // A directory descriptor opens but fails every read.
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  context ctx;
  ctx->config_path = "/tmp";
  // The call returns 0, but the read failure is recorded as an error with the path, rather than
  // being parsed as an empty configuration.
  EXPECT_EQ(config_parse_stream(fd, ctx), 0);
  close(fd);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Unable to read configuration file /tmp: Is a directory"});
}

}  // namespace
