// The debugger's cursor: modes, stripe-group checks, the prompt, the bare
// SHOW and the help text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db_fixture.h"

namespace {

using db_test::DbTest;
using db_test::kFile;

std::string prompt() {
  char p[DB_PROMPT_SIZE];
  get_prompt(p);
  return p;
}

TEST_F(DbTest, StripeGroupChecks) {
  struct Case {
    int mode;
    int sg;
    const char* err;
    int sg_after;
  } cases[] = {
      {DB_MODE_NONE, 1, "Not in [ABM | RAW | INODE] mode.\n", 0},
      {DB_MODE_ABM, -1, "StripeGroup must be greater than zero and less than 2.\n", 0},
      {DB_MODE_ABM, 2, "StripeGroup must be greater than zero and less than 2.\n", 0},
      {DB_MODE_RAW, 1, "", 1},
      {DB_MODE_INODE, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sg);
    db_init_state();
    set_mode(c.mode);
    testing::internal::CaptureStderr();
    set_sg(c.sg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(db_sg, c.sg_after);
  }
  parts[1].flags = 0;
  set_mode(DB_MODE_ABM);
  testing::internal::CaptureStderr();
  set_sg(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "StripeGroup 1 is not active in this configuration.\n");
}

TEST_F(DbTest, NumberAloneFollowsTheMode) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("5\n"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid input.\nEnter \"help\" or \"?\" for help.\n");
  EXPECT_EQ(run("abm 1\n"), 0);
  EXPECT_EQ(db_sg, 1);
  EXPECT_EQ(run("raw -2\n"), 0);
  EXPECT_EQ(db_block, ~uint64_t{1}) << "sign-widened";
  EXPECT_EQ(run("inode 4294967295\n"), 0);
  EXPECT_EQ(db_inode, ~uint64_t{0}) << "the low word, sign-widened";
  EXPECT_EQ(run("inode -1\n"), 0);
  EXPECT_EQ(db_inode, ~uint64_t{0});
  testing::internal::CaptureStderr();
  set_mode(9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid Mode.\n");
  EXPECT_EQ(db_mode, DB_MODE_RAW);
}

// A block is taken whole: 2^32 or 2^63 is that block (read and refused),
// never block 0.
TEST_F(DbTest, BlockTakesTheWholeNumber) {
  struct Case {
    const char* cmds;
    uint64_t block;   // the cursor's block afterwards
    const char* err;  // standard error begins with it
  } cases[] = {
      {"raw\ns 1\nb 0x100000000\nshow\n", uint64_t{1} << 32,
       "ShowRawBlock: PioIO read of stripe 1 block 4294967296 xfered (-1)"},
      {"raw\ns 1\nb 0x8000000000000000\nshow\n", uint64_t{1} << 63,
       "ShowRawBlock: PioIO read of stripe 1 block -9223372036854775808 xfered (-1) errno (22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmds);
    db_init_state();
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(c.cmds), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, std::strlen(c.err)), c.err);
    EXPECT_EQ(db_block, c.block);
    EXPECT_EQ(take(), "");
  }
}

// With a journal of four buffers (nothing logged: each is shown raw and
// reported) for SHOW LOG.
class LowWordTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    put_journal(1800, 4, 1);
  }
  // Standard error of SHOW LOG that went through `n` buffers.
  static std::string rejected(int n) {
    std::string s;
    char line[128];
    for (int i = 0; i < n; ++i) {
      snprintf(line, sizeof line,
               "Log record at block 0x%x REJECTED [Record has no record header log signature].\n",
               1800 + i);
      s += line;
    }
    return s;
  }
};

// INODE, SG, a number alone, the group of SHOW SG and SHOW ABM, the count of
// SHOW LOG and the byte count of SHOW take the low 32 bits of the number
// typed as an int, which is then checked as any int typed: 4294967295 is -1
// (an inode or block of all ones, a group refused, a count of all, a whole
// block), 4294967296 is 0 and 4294967297 is 1.
TEST_F(LowWordTest, CommandsOnTheLowWord) {
  const uint64_t all = ~uint64_t{0};
  const std::string range = "StripeGroup must be greater than zero and less than 2.\n";
  const std::string help = ". Enter \"help\" or \"?\" for help.\n";
  struct Case {
    const char* cmds;
    int sg;              // the cursor afterwards
    uint64_t block;
    uint64_t inode;
    std::string err;     // standard error, whole
    const char* shown;   // the display holds it ("": not asked)
    const char* absent;  // and not this ("": not asked)
  } cases[] = {
      // INODE
      {"inode 4294967295\n", 0, 0, all, "", "", ""},
      {"inode 7\ninode 4294967296\n", 0, 0, 0, "", "", ""},
      {"inode 4294967297\n", 0, 0, 1, "", "", ""},
      {"inode -4294967291\n", 0, 0, 5, "", "", ""},
      // A number without a 64-bit value is refused before any low word is
      // taken: 08 is not inode 0, 2^64 is not group 0.
      {"inode 7\ninode 08\n", 0, 0, 7, "Bad octal number '08'" + help, "", ""},
      {"raw\ns 1\ns 18446744073709551616\n", 1, 0, 0,
       "Number out of range '18446744073709551616'" + help, "", ""},
      {"inode 0x100019001\ninode\nshow\n", 0, 0, kFile, "", "ShowInode 0x19001 (IelKey: 0x64,", ""},
      // SG
      {"raw\ns 1\ns 4294967295\n", 1, 0, 0, range, "", ""},
      {"raw\ns 1\ns 4294967296\n", 0, 0, 0, "", "", ""},
      {"raw\ns 4294967297\n", 1, 0, 0, "", "", ""},
      {"raw\ns 0x100000002\n", 0, 0, 0, range, "", ""},
      // A number alone: a group in ABM mode, an inode in INODE mode, a block
      // (the low word widened with its sign) in RAW mode.
      {"abm\n4294967297\n", 1, 0, 0, "", "", ""},
      {"abm\ns 1\n4294967296\n", 0, 0, 0, "", "", ""},
      {"abm\n-4294967295\n", 1, 0, 0, "", "", ""},
      {"abm\n4294967295\n", 0, 0, 0, range, "", ""},
      {"inode\n4294967295\n", 0, 0, all, "", "", ""},
      {"inode\n0x80000000019001\nshow\n", 0, 0, kFile, "", "ShowInode 0x19001 (IelKey: 0x64,", ""},
      {"raw\n4294967295\n", 0, all, 0, "", "", ""},
      {"raw\nb 7\n4294967296\n", 0, 0, 0, "", "", ""},
      {"raw\ns 1\n0x1000001f4\nshow 16\n", 1, 500, 0, "", "StripeGroup 1  Disk Block 500:", ""},
      // SHOW SG
      {"show sg 4294967295\n", 0, 0, 0, "ShowSg: Bad stripe group number\n", "", ""},
      {"show sg 4294967296\n", 0, 0, 0, "", "Parti Block for StripeGroup 0\n", ""},
      {"show sg 4294967297\n", 0, 0, 0, "", "Parti Block for StripeGroup 1\n", ""},
      {"show sg 0x100000009\n", 0, 0, 0, "ShowSg: Bad stripe group number\n", "", ""},
      // SHOW ABM
      {"show abm 4294967295\n", 0, 0, 0, "", "ShowAlloc\n", "ShowAlloc:  stripegroup"},
      {"show abm 4294967296\n", 0, 0, 0, "", "ShowAlloc:  stripegroup 0 block 0\n", ""},
      {"show abm 4294967297\n", 0, 0, 0, "", "ShowAlloc:  stripegroup 1 block 0\n", ""},
      // SHOW LOG
      {"show log 4294967297\n", 0, 0, 0, rejected(1), "Raw Data:[0x708]", "Raw Data:[0x709]"},
      {"show log 4294967298\n", 0, 0, 0, rejected(2), "Raw Data:[0x709]", "Raw Data:[0x70a]"},
      {"show log 4294967296\n", 0, 0, 0, rejected(4), "Raw Data:[0x70b]", ""},
      {"show log 4294967295\n", 0, 0, 0, rejected(4), "Raw Data:[0x70b]", ""},
      // SHOW in RAW mode: bytes of the block (0 or below: all of it)
      {"raw\ns 1\nb 500\nshow 4294967312\n", 1, 500, 0, "", "00000000001f4000:  ",
       "00000000001f4010:  "},
      {"raw\ns 1\nb 500\nshow 4294967296\n", 1, 500, 0, "", "00000000001f4ff0:  ", ""},
      {"raw\ns 1\nb 500\nshow 4294967295\n", 1, 500, 0, "", "00000000001f4ff0:  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmds);
    db_init_state();
    take();
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(c.cmds), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(db_sg, c.sg);
    EXPECT_EQ(db_block, c.block);
    EXPECT_EQ(db_inode, c.inode);
    const std::string shown = take();
    if (*c.shown) {
      EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    }
    if (*c.absent) {
      EXPECT_EQ(shown.find(c.absent), std::string::npos) << shown;
    }
  }
}

TEST_F(DbTest, PromptFollowsTheState) {
  lib_settings.program_name = "xrfsdb";
  EXPECT_EQ(prompt(), "xrfsdb> ");
  run("inode\nblock 100\n");
  EXPECT_EQ(prompt(), "INODE:s[0]blk[100]> ");
  run("inode 5\n");
  EXPECT_EQ(prompt(), "INODE:number[5]> ");
  run("abm s 1 b 7\n");
  EXPECT_EQ(prompt(), "ABM:s[1]blk[7]> ");
  run("raw\n");
  EXPECT_EQ(prompt(), "RAW:s[1]blk[7]> ");
  db_mode = DB_MODE_DIR;
  EXPECT_EQ(prompt(), "DIR> ");
  lib_settings_reset_for_test();
}

TEST_F(DbTest, BareShowNeedsAMode) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("show\nshow 5\n"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Mode not set. Enter \"help\" or \"?\" for help.\n"
            "Mode not set. Enter \"help\" or \"?\" for help.\n");
  EXPECT_EQ(take(), "");
}

TEST_F(DbTest, HelpText) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run("?\nHELP\n"), 0);
  std::string text = testing::internal::GetCapturedStdout();
  const std::string first = "Help:\nCommand Summary:\n  show inode abm raw stripegroup block <number>\n\n";
  const std::string last = "  stripegroup <number>\n                  Change the stripeGroup to <number>.\n";
  ASSERT_EQ(text.size() % 2, 0u);
  std::string one = text.substr(0, text.size() / 2);
  EXPECT_EQ(one + one, text);
  EXPECT_EQ(one.substr(0, first.size()), first);
  EXPECT_EQ(one.substr(one.size() - last.size()), last);
  EXPECT_NE(one.find("    show ntsd [<number>] fromfile <number> <number> [long]\n"), std::string::npos);
}

}  // namespace
