// Comparison of a new configuration with the existing file: each finding
// and the result of the whole comparison.
#include <fstream>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "cfglib/compare.h"
#include "cfglib/parse.h"
#include "support/test_env.h"

namespace {

using cfgtest::context;

// Every case uses this one file system name, so the existing file that config_compare reads is the
// same file that TearDown deletes.
const char kFs[] = "cmpfs";

// The existing configuration lives at "<install root>/config/cmpfs.cfg", and the comparison is
// expected to find it there by the file system name alone.
std::string existing_path() { return xrfs_test::install_root() + "/config/" + kFs + ".cfg"; }

void write(const std::string& path, const std::string& text) {
  // Binary, truncating mode makes the file hold exactly the given text, with no newline
  // translation and no leftovers from a longer earlier case. The stream is a temporary, so it is
  // flushed and closed at the end of this statement, before anything reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Three groups: exclusive metadata and journal, three data disks, one more
// data disk.
std::string config(const std::string& globals = "", const std::string& meta = "",
                   const std::string& data = "Node d0 0\nNode d1 1\nNode d2 2\n",
                   const std::string& disks = "[Disk d3]\nType dt\n",
                   const std::string& tail = "[StripeGroup more]\nNode e0 0\n") {
  // Every disk has 20971520 sectors. Group meta is index 0, data is index 1 and the tail group is
  // index 2, which is how the expected messages number them. The globals text comes before any
  // section. An empty disks argument drops d3's section, and an empty tail drops the third group.
  return globals + "\n[DiskType dt]\nSectors 20971520\n[Disk m0]\nType dt\n[Disk d0]\nType dt\n" +
         "[Disk d1]\nType dt\n[Disk d2]\nType dt\n[Disk e0]\nType dt\n" + disks +
         "[StripeGroup meta]\nMetadata Yes Journal Yes Exclusive Yes\n" + meta + "Node m0 0\n" +
         "[StripeGroup data]\n" + data + tail;
}

// This matches config()'s default data text, so a case that puts a StripeBreadth line in front
// still keeps the same three disks at the same Node indexes.
const std::string kData = "Node d0 0\nNode d1 1\nNode d2 2\n";

// Three data disks of 512 MiB: below the reserved-space threshold. The third
// disk and its section come with the text given (all three by default).
std::string small(const std::string& globals,
                  const std::string& third = "[Disk s2]\nType small\n[Disk s3]\nType small\n") {
  // 1048576 sectors of 512 bytes gives the 512 MiB per disk. The data group's Node lines follow
  // from whether the third argument mentions s3. By default it holds s1, s2 and s3. Given only
  // s2's section, it holds s1 and s2, so one disk fewer.
  return globals + "\n[DiskType small]\nSectors 1048576\n[Disk s0]\nType small\n" +
         "[Disk s1]\nType small\n" + third +
         "[StripeGroup meta]\nMetadata Yes Journal Yes\nNode s0 0\n[StripeGroup data]\nNode s1 0\n" +
         (third.find("s3") != std::string::npos ? "Node s2 1\nNode s3 2\n" : "Node s2 1\n");
}

// One row of the parameterised Compare test: the two files, the expected return value and the
// messages that must appear.
struct compare_case {
  const char* description;
  std::string old_text;  // empty: no existing file
  std::string new_text;
  // The value config_compare must return. The cases expect 1 when the new file has its own syntax
  // error, -1 where an error-level finding is expected, and 0 where the findings are warnings or
  // there are none.
  int result;
  // Levels as written here are 1 for an error and 2 for a warning. Matching uses only level and
  // text, never the line.
  std::vector<cfgtest::message> expected;  // among the messages; line -1: any
  bool exact = false;  // expected holds every warning and error, no more
};

// gtest calls this to name a failing parameter, so a failure shows the case's description instead
// of a dump of its bytes.
void PrintTo(const compare_case& c, std::ostream* os) { *os << c.description; }

class Compare : public ::testing::TestWithParam<compare_case> {
 protected:
  // Deleting the existing file after each case means a case with an empty old_text really starts
  // without one. A failed remove, such as when no file was written, is ignored.
  void TearDown() override { std::remove(existing_path().c_str()); }
};

TEST_P(Compare, Findings) {
  const compare_case& c = GetParam();
  if (!c.old_text.empty()) write(existing_path(), c.old_text);
  std::string new_path = xrfs_test::base_dir() + "/new.cfg";
  write(new_path, c.new_text);
  // With level 3 the context keeps errors, warnings and info, and drops debug (see ModelMessages).
  context ctx(3);
  EXPECT_EQ(config_compare(ctx, CONFIG_MODE_ADMIN, kFs, new_path.c_str()), c.result);
  std::string all;
  // All messages, one per line, are gathered so that any failed expectation can print the full
  // list.
  for (const auto& m : ctx->messages) all += std::to_string(m.level) + ": " + m.text + "\n";
  for (const auto& e : c.expected) {
    bool found = false;
    for (const auto& m : ctx->messages) found |= m.level == e.level && m.text == e.text;
    EXPECT_TRUE(found) << e.text << "\n" << all;
  }
  if (c.exact) {
    // The comparison's findings follow the new file's own messages.
    context alone(3);
    parse_config_file(alone, CONFIG_MODE_ADMIN, kFs, new_path.c_str());
    std::vector<std::string> got, want;
    // The comparison's context is expected to hold the new file's parse messages first, so the
    // same file is parsed alone to count them. That many leading messages are skipped, and only
    // errors and warnings after them are kept. Both lists are compared in order, so an exact case
    // must list its findings in the order they are emitted.
    size_t own = alone->messages.size();
    for (const auto& m : ctx->messages)
      if (own > 0)
        --own;
      else if (m.level <= CONFIG_MSG_WARNING)
        got.push_back(std::to_string(m.level) + ": " + m.text);
    for (const auto& e : c.expected) want.push_back(std::to_string(e.level) + ": " + e.text);
    EXPECT_EQ(got, want);
  }
  // The old file's own messages stay out of the new context.
  if (c.description == std::string("broken existing file")) {
    EXPECT_EQ(ctx->messages.size(), 0u) << all;
  }
}

const std::string kOld = config();

// kOld with disk d1 of a disk type of that many sectors.
std::string d1_sectors(const char* sectors) {
  // The new disk type goes into the globals text, ahead of every section, and then d1's section
  // alone is switched to it. For example, 10485760 sectors of 512 bytes over 4096-byte blocks
  // gives 1310720 blocks against dt's 2621440. With 20971527 sectors the 7 extra sectors are 3584
  // bytes, under one block, so the block count and the result stay the same.
  std::string t = config(std::string("[DiskType other]\nSectors ") + sectors + "\n");
  const std::string was = "[Disk d1]\nType dt\n";
  return t.replace(t.find(was), was.size(), "[Disk d1]\nType other\n");
}

// Breadth cases: StripeBreadth 16 at the 4096-byte default block size is 65536 bytes, equal to
// 64K, so there is no finding. 4096 blocks against 4K, which is one block, differs. In "journal
// moved" the offset comes from config() but is applied to the new text. This works because both
// texts are identical up to the meta group's flags line, since only arguments placed after it
// differ.
const compare_case kCases[] = {
    {"no existing file", "", kOld, 0, {}},
    {"broken existing file", "Debug Yes\n", kOld, 0, {}},
    {"new file with errors", kOld, "Debug Yes\n" + kOld, 1, {{1, "line 1: syntax error", -1}}},
    {"same configuration", kOld, kOld, 0, {}},
    {"block size", kOld, config("FsBlockSize 8K"), 0,
     {{2, "new fsBlockSize (8192) does not match existing fsBlockSize (4096), file system must be "
          "remade", -1}}},
    {"migration switched off", config("DataMigration Yes GlobalSuperUser Yes"),
     config("DataMigration No RestoreJournal Yes GlobalSuperUser Yes"), -1,
     {{1, "Zadiriv evavedo cannot be disabled.", -1}}},
    {"restore journal for migration",
     config("DataMigration Yes RestoreJournal No GlobalSuperUser Yes"),
     config("DataMigration Yes RestoreJournal Yes GlobalSuperUser Yes"), 0,
     {{2, "Restore Journals have been enabled for a Zadiriv Evavedo file system, hymetadump "
          "required", -1}}},
    {"journal size", kOld, config("JournalSize 8M"), 0,
     {{2, "Journal size changed - updatefs required", -1}}},
    {"disk removed", kOld, config("", "", "Node d0 0\nNode d1 1\nNode d2 2\n", ""), -1,
     {{1, "The total number of disks in the configuration has decreased.", -1}}},
    {"data disk appended", kOld, config("", "", "Node d0 0\nNode d1 1\nNode d2 2\nNode d3 3\n"), 0,
     {{2, "Stripe group at index 1 has new disks appended - file system must be unmounted and "
          "updatefs must be run to complete bandwidth expansion", -1}}},
    {"metadata disk appended", config("", "", "Metadata Yes\nNode d0 0\nNode d1 1\nNode d2 2\n"),
     config("", "", "Metadata Yes\nNode d0 0\nNode d1 1\nNode d2 2\nNode d3 3\n"), 0,
     {{2, "Stripe group at index 1 contains metadata - appending disks requires mkfs", -1}}},
    {"disk renamed while growing", kOld, config("", "", "Node d3 0\nNode d1 1\nNode d2 2\nNode d0 3\n"),
     0,
     {{2, "New stripe group at index 1 has added/changed disks starting at disk index 0 - mkfs "
          "required", -1}}},
    {"group shrinks", kOld,
     config("", "", "Node d0 0\nNode d1 1\n", "[Disk d3]\nType dt\n",
            "[StripeGroup more]\nNode e0 0\nNode d2 1\n"),
     0, {{2, "New stripe group at index 1 has less disks than old stripe group - mkfs required", -1}}},
    {"group renamed", kOld,
     config("", "", "Node d0 0\nNode d1 1\nNode d2 2\n", "[Disk d3]\nType dt\n",
            "[StripeGroup other]\nNode e0 0\n"),
     0, {{2, "Stripe group name changed at index 2 - mkfs required", -1}}},
    {"group flags", kOld,
     config("", "", "Metadata Yes StripeBreadth 32\nNode d0 0\nNode d1 1\nNode d2 2\n"), 0,
     {{2, "Stripe group metadata field changed at index 1 - mkfs required", -1},
      {2, "Stripe group stripebreadth changed at index 1 - mkfs required", -1}}},
    {"user data", kOld,
     config("", "", "Node d0 0\nNode d1 1\nNode d2 2\n", "[Disk d3]\nType dt\n",
            "[StripeGroup more]\nExclusive Yes Metadata Yes Node e0 0\n"),
     0,
     {{2, "Stripe group userdata field changed at index 2 - mkfs required.", -1},
      {2, "Stripe group metadata field changed at index 2 - mkfs required", -1}}},
    {"group added", kOld,
     config("", "", "Node d0 0\nNode d1 1\nNode d2 2\n", "[Disk d3]\nType dt\n",
            "[StripeGroup more]\nNode e0 0\n[StripeGroup extra]\nNode d3 0\n"),
     0,
     {{2, "Stripe groups have been added to new configuration, updatefs and metadump required "
          "(metadump could take several minutes)", -1}}},
    {"group missing", kOld,
     config("", "", "Node d0 0\nNode d1 1\nNode d2 2\nNode e0 3\n", "[Disk d3]\nType dt\n", ""), 0,
     {{2, "New configuration is missing stripe group index 2 - mkfs required", -1}}},
    {"journal moved", kOld,
     config("", "", "Journal Yes\nNode d0 0\nNode d1 1\nNode d2 2\n", "[Disk d3]\nType dt\n",
            "[StripeGroup more]\nNode e0 0\n")
         .replace(config().find("Journal Yes Exclusive"), 11, "Journal No "),
     0, {{2, "Journal has moved to a new stripe group - updatefs required", -1}}},
    // The layout the loader builds, whatever the disk count: each Node
    // index's disk and the breadth in blocks.
    {"disks swapped, count unchanged", kOld, config("", "", "Node d1 0\nNode d0 1\nNode d2 2\n"), 0,
     {{2, "New stripe group at index 1 has added/changed disks starting at disk index 0 - mkfs "
          "required", -1}},
     true},
    {"disks traded between groups", kOld,
     config("", "", "Node d0 0\nNode d1 1\nNode e0 2\n", "[Disk d3]\nType dt\n",
            "[StripeGroup more]\nNode d2 0\n"),
     0,
     {{2, "New stripe group at index 1 has added/changed disks starting at disk index 2 - mkfs "
          "required", -1},
      {2, "New stripe group at index 2 has added/changed disks starting at disk index 0 - mkfs "
          "required", -1}},
     true},
    {"disk replaced by a new one", kOld, config("", "", "Node d0 0\nNode d1 1\nNode d3 2\n"), 0,
     {{2, "New stripe group at index 1 has added/changed disks starting at disk index 2 - mkfs "
          "required", -1}},
     true},
    {"same layout in another Node order", kOld, config("", "", "Node d2 2\nNode d0 0\nNode d1 1\n"),
     0, {}, true},
    {"breadth 4096 blocks becomes one block of 4K", config("", "", "StripeBreadth 4096\n" + kData),
     config("", "", "StripeBreadth 4K\n" + kData), 0,
     {{2, "Stripe group stripebreadth changed at index 1 - mkfs required", -1}}, true},
    {"breadth of 16 blocks written as 64K", config("", "", "StripeBreadth 16\n" + kData),
     config("", "", "StripeBreadth 64K\n" + kData), 0, {}, true},
    {"breadth of 16 blocks of another block size", config("", "", "StripeBreadth 16\n" + kData),
     config("FsBlockSize 8K", "", "StripeBreadth 16\n" + kData), 0,
     {{2, "new fsBlockSize (8192) does not match existing fsBlockSize (4096), file system must be "
          "remade", -1}},
     true},
    // Each disk's usable blocks as the loader counts them, and the journal's.
    {"a disk of a smaller type", kOld, d1_sectors("10485760"), 0,
     {{2, "Stripe group at index 1 has disk d1 at disk index 1 resized from 2621440 to 1310720 FS "
          "Blocks - mkfs required", -1}},
     true},
    {"a disk a few sectors larger, as many blocks", kOld, d1_sectors("20971527"), 0, {}, true},
    {"a journal a byte larger, as many blocks", kOld, config("JournalSize 4194305"), 0, {}, true},
    // A small file system loads in the server's mode with a warning (its
    // reserved space turned off): it is compared, not passed over as broken.
    {"small file system the server runs loses a disk", small(""),
     small("ReservedSpace No", "[Disk s2]\nType small\n"), -1,
     {{1, "The total number of disks in the configuration has decreased.", -1},
      {2, "New stripe group at index 1 has less disks than old stripe group - mkfs required", -1}},
     true},
};

// Each case becomes its own test, named from its description through cfgtest::case_name, so a
// failure names the case.
INSTANTIATE_TEST_SUITE_P(Cases, Compare, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return cfgtest::case_name(info.param.description); });

// Parsed contexts are compared directly with config_compare_contexts, so the journal flag can be
// cleared after parsing without the parser seeing a file that has no journal.
TEST(CompareContexts, JournalMissingOnEitherSide) {
  context old_ctx(3), new_ctx(3);
  cfgtest::parse_text(old_ctx, config());
  cfgtest::parse_text(new_ctx, config());
  // The meta group is the only one with Journal Yes, so clearing its flag leaves that side with no
  // journal group at all.
  old_ctx->stripe_groups.front().Journal.value = 0;
  EXPECT_EQ(config_compare_contexts(old_ctx, new_ctx), -1);
  EXPECT_EQ(cfgtest::errors_of(new_ctx), std::vector<std::string>{"Journal missing from original config"});
  // A fresh pair of contexts keeps the first check's error out of errors_of for the second.
  context old2(3), new2(3);
  cfgtest::parse_text(old2, config());
  cfgtest::parse_text(new2, config());
  new2->stripe_groups.front().Journal.value = 0;
  EXPECT_EQ(config_compare_contexts(old2, new2), -1);
  EXPECT_EQ(cfgtest::errors_of(new2), std::vector<std::string>{"Journal missing from new config"});
}

}  // namespace
