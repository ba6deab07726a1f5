// Parsing a configuration file: mode and path kept in the context, the
// file-system name check, format detection, the inode-expansion reset and
// the defaults.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cfg_sample.h"
#include "cfg_test_util.h"
#include "cfglib/format.h"
#include "support/test_env.h"

namespace {

using cfgtest::context;

// Writes the text in binary mode under the test base directory and returns the full path. The
// unnamed ofstream is destroyed at the end of the statement, which flushes and closes it, so the
// file is complete before any test opens it.
std::string write_file(const std::string& name, const std::string& text) {
  std::string path = xrfs_test::base_dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The ForceStripeAlignment line is prepended to the minimal body. Under CONFIG_MODE_NEW_FS that
// statement is only reported, so GlobalSuperUser keeps its unset value 0 with explicit_ 0. The
// file-system name comes from the call, and its source line is 0.
TEST(ParseConfig, FileKeepsModeAndPathAndName) {
  std::string path = write_file("fs1.cfg", std::string("ForceStripeAlignment Yes\n") + cfgtest::kMinimalBody);
  context ctx;
  EXPECT_EQ(parse_config_file(ctx, CONFIG_MODE_NEW_FS, "fs1", path.c_str()), 0);
  EXPECT_EQ(ctx->mode, CONFIG_MODE_NEW_FS);
  EXPECT_EQ(ctx->config_path, path);
  EXPECT_EQ(ctx->fs_name.text, "fs1");
  EXPECT_EQ(ctx->fs_name.source->line, 0);
  // "ASCII" is the handler the format detection chose for this plain-text file.
  EXPECT_EQ(ctx->handler->name, "ASCII");
  // Mode 3 reached the parse: ForceStripeAlignment only reported.
  EXPECT_EQ(ctx->GlobalSuperUser.value, 0);
  EXPECT_EQ(ctx->GlobalSuperUser.source->explicit_, 0);
}

TEST(ParseConfig, ErrorsGiveOne) {
  std::string path = write_file("bad.cfg", std::string("Debug Yes\n") + cfgtest::kMinimalBody);
  context ctx;
  EXPECT_EQ(parse_config_file(ctx, CONFIG_MODE_ADMIN, "bad", path.c_str()), 1);
  EXPECT_EQ(cfgtest::errors_of(ctx), std::vector<std::string>{"line 1: syntax error"});
}

// The descriptor form gets a null path. The mode is still stored, but config_path keeps the "kept"
// it held before the call. MaxLogs 9 shows that the body was read through fd. The test closes fd
// itself afterwards.
TEST(ParseConfig, DescriptorFormWithoutPath) {
  std::string path = write_file("fd.cfg", std::string("MaxLogs 9\n") + cfgtest::kMinimalBody);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  context ctx;
  ctx->config_path = "kept";
  EXPECT_EQ(parse_config_fd(ctx, CONFIG_MODE_LABELER, "fs", nullptr, fd), 0);
  close(fd);
  EXPECT_EQ(ctx->mode, CONFIG_MODE_LABELER);
  EXPECT_EQ(ctx->config_path, "kept");
  EXPECT_EQ(ctx->MaxLogs.value, 9);
}

// A name with a parent-directory part, a slash, nothing at all, or a space returns 22 with one
// "Invalid file system name" message. MaxLogs stays unset, so the refusal comes before the file is
// parsed.
TEST(ParseConfig, UnusableFileSystemNameIsRefusedFirst) {
  std::string path = write_file("x.cfg", "MaxLogs 9\n");
  for (const char* name : {"../x", "a/b", "", "a b"}) {
    context ctx;
    EXPECT_EQ(parse_config_file(ctx, CONFIG_MODE_ADMIN, name, path.c_str()), 22) << name;
    EXPECT_EQ(cfgtest::errors_of(ctx),
              std::vector<std::string>{std::string("Invalid file system name '") + name + "'"});
    EXPECT_FALSE(ctx->MaxLogs.is_set());
  }
}

// A missing file returns 2, and its message joins the path with the strerror text. The long path
// is "/" plus 1100 characters, 1101 in all, and returns 38.
TEST(ParseConfig, MissingFileAndLongPath) {
  context ctx;
  std::string path = xrfs_test::base_dir() + "/none.cfg";
  EXPECT_EQ(parse_config_file(ctx, CONFIG_MODE_ADMIN, "none", path.c_str()), 2);
  EXPECT_EQ(cfgtest::errors_of(ctx),
            std::vector<std::string>{"Unable to open " + path + ": No such file or directory"});
  context ctx2;
  std::string long_path = "/" + std::string(1100, 'p');
  EXPECT_EQ(parse_config_file(ctx2, CONFIG_MODE_ADMIN, "fs", long_path.c_str()), 38);
}

// A file starting with an XML declaration is refused: the call returns -1 with "Config file format
// unknown".
TEST(ParseConfig, XmlIsRefusedAsUnknownFormat) {
  std::string path = write_file("xml.cfg", "<?xml version=\"1.0\"?>\n");
  context ctx;
  EXPECT_EQ(parse_config_file(ctx, CONFIG_MODE_ADMIN, "xml", path.c_str()), -1);
  EXPECT_EQ(cfgtest::errors_of(ctx), std::vector<std::string>{"Config file format unknown"});
  // Detection from a text: a short text is not read past its end.
  EXPECT_EQ(config_detect_text(nullptr, -1, "<?xm"), 1);
  // Only the exact five characters "<?xml" give 0. The four-character "<?xm" and the upper-case
  // "<?XML" both give 1, so the match is case-sensitive and needs the whole prefix.
  EXPECT_EQ(config_detect_text(nullptr, -1, "<?xml"), 0);
  EXPECT_EQ(config_detect_text(nullptr, -1, "<?XML"), 1);
}

// Detection reads from the descriptor but leaves its offset at 0, so a later parse of the same fd
// starts at the first byte.
TEST(ParseConfig, DetectionLeavesTheDescriptorAtTheStart) {
  std::string path = write_file("pos.cfg", "MaxLogs 5\n");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  context ctx;
  EXPECT_EQ(config_detect_format(ctx, nullptr, fd, nullptr), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  close(fd);
}

// ---- Post-parse reset and defaults ----

struct expand_case {
  // One case: the input text and the InodeExpandMin, InodeExpandInc and InodeExpandMax values
  // expected after the reset and the defaults.
  const char* text;
  int64_t min, inc, max;
};

TEST(InodeExpandReset, OnlyThreeNonDefaultValuesSurvive) {
  // The first three texts end with all three values at 0: a lone Min of 16, the set 32K/128K/8M,
  // and the set 8/32/2048. The last three keep what was written. 32768/131072/8388608 is
  // numerically the same as 32K/128K/8M, so the reset compares the units as well as the numbers.
  const expand_case cases[] = {
      {"InodeExpandMin 16\n", 0, 0, 0},
      {"InodeExpandMin 32K InodeExpandInc 128K InodeExpandMax 8M", 0, 0, 0},
      {"InodeExpandMin 8 InodeExpandInc 32 InodeExpandMax 2048", 0, 0, 0},
      // The same numbers in another unit are not the old set.
      {"InodeExpandMin 32768 InodeExpandInc 131072 InodeExpandMax 8388608", 32768, 131072,
       8388608},
      {"InodeExpandMin 8K InodeExpandInc 32 InodeExpandMax 2048", 8192, 32, 2048},
      {"InodeExpandMin 16 InodeExpandInc 64 InodeExpandMax 4096", 16, 64, 4096},
  };
  for (const auto& c : cases) {
    context ctx;
    cfgtest::parse_text(ctx, c.text);
    // config_fix_inode_expand runs before config_apply_defaults, as it does in the defaults test
    // below.
    config_fix_inode_expand(-1, ctx);
    config_apply_defaults(ctx);
    EXPECT_EQ(ctx->InodeExpandMin.value, c.min) << c.text;
    EXPECT_EQ(ctx->InodeExpandInc.value, c.inc) << c.text;
    EXPECT_EQ(ctx->InodeExpandMax.value, c.max) << c.text;
  }
  // After the reset, a lone Min of 16 is left non-explicit in the plain unit. PerfectFitSize
  // becomes 16 blocks marked explicit, against the default of 8 seen in the next test.
  context ctx;
  cfgtest::parse_text(ctx, "InodeExpandMin 16\n");
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);
  EXPECT_EQ(ctx->InodeExpandMin.source->explicit_, 0);
  EXPECT_EQ(ctx->InodeExpandMin.source->unit, CONFIG_UNIT_PLAIN);
  EXPECT_EQ(ctx->PerfectFitSize.value, 16);
  EXPECT_EQ(ctx->PerfectFitSize.source->unit, CONFIG_UNIT_BLOCKS);
  EXPECT_EQ(ctx->PerfectFitSize.source->explicit_, 1);
}

// Defaults for one disk type and one stripe group. BufferCacheSize 32 << 20 is 33554432, recorded
// plain and not explicit. JournalSize 4 << 20 is 4194304 in bytes. StripeAlignSize defaults to -1
// in bytes. The octal modes 0644 and 0755 are 420 and 493.
TEST(Defaults, GlobalsRecordsAndTheirSources) {
  context ctx;
  cfgtest::parse_text(ctx, "[DiskType dt]\n[StripeGroup sg]\nRead Disabled\n");
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);
  EXPECT_EQ(ctx->XrRootDir.text, "/");
  EXPECT_TRUE(ctx->EventFileDir.is_set());
  EXPECT_EQ(ctx->AllocationStrategy.value, 1);
  EXPECT_EQ(ctx->BufferCacheSize.value, 32 << 20);
  EXPECT_EQ(ctx->ExtentCountThreshold.value, 32816);
  EXPECT_EQ(ctx->UnixFileCreationModeOnWindows.value, 0644);
  EXPECT_EQ(ctx->UnixDirectoryCreationModeOnWindows.value, 0755);
  EXPECT_EQ(ctx->DirWarp.value, 1);
  EXPECT_EQ(ctx->ReservedSpace.value, 1);
  EXPECT_EQ(ctx->BufferCacheSize.source->unit, CONFIG_UNIT_PLAIN);
  EXPECT_EQ(ctx->BufferCacheSize.source->explicit_, 0);
  EXPECT_EQ(ctx->PerfectFitSize.value, 8);
  EXPECT_EQ(ctx->PerfectFitSize.source->unit, CONFIG_UNIT_BLOCKS);
  EXPECT_EQ(ctx->StripeAlignSize.value, -1);
  EXPECT_EQ(ctx->StripeAlignSize.source->unit, CONFIG_UNIT_BYTES);
  EXPECT_EQ(ctx->JournalSize.value, 4 << 20);
  EXPECT_EQ(ctx->JournalSize.source->unit, CONFIG_UNIT_BYTES);
  // MaxLogSize, EnableSpotlight and Blocklets get no default and stay unset.
  for (config_int* none : {&ctx->MaxLogSize}) EXPECT_FALSE(none->is_set());
  for (config_bool* none : {&ctx->EnableSpotlight, &ctx->Blocklets}) EXPECT_FALSE(none->is_set());
  // The disk type's SectorSize defaults to 512 and is not marked explicit.
  EXPECT_EQ(ctx->disk_types.front().SectorSize.value, 512);
  EXPECT_EQ(ctx->disk_types.front().SectorSize.source->explicit_, 0);
  // The group's Status and Write default to 1, while the given "Read Disabled" keeps 0 and is
  // marked explicit.
  const config_stripegroup& sg = ctx->stripe_groups.front();
  EXPECT_EQ(sg.Status.value, 1);
  EXPECT_EQ(sg.Write.value, 1);
  EXPECT_EQ(sg.Read.value, 0);  // given
  EXPECT_EQ(sg.Read.source->explicit_, 1);
  EXPECT_TRUE(sg.MultiPathMethod.is_set());
  EXPECT_TRUE(sg.exclusive_data.is_set());
  EXPECT_FALSE(sg.StripeBreadth.is_set());  // left to validation
  EXPECT_EQ(ctx->error_count, 0);
}

// Written values survive config_apply_defaults. StripeAlignSize 16 has no suffix and is recorded
// in blocks. JournalSize 16M is 16777216.
TEST(Defaults, GivenValuesAreKept) {
  context ctx;
  cfgtest::parse_text(ctx, "StripeAlignSize 16\nJournalSize 16M\nXrRootDir /r\n");
  config_apply_defaults(ctx);
  EXPECT_EQ(ctx->StripeAlignSize.value, 16);
  EXPECT_EQ(ctx->StripeAlignSize.source->unit, CONFIG_UNIT_BLOCKS);
  EXPECT_EQ(ctx->JournalSize.value, 16 << 20);
  EXPECT_EQ(ctx->XrRootDir.text, "/r");
}

}  // namespace
