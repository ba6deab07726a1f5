// The debugger's cursor: modes, stripe-group checks, the prompt, the bare
// SHOW and the help text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db_fixture.h"

namespace {

using db_test::DbTest;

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
  EXPECT_EQ(db_inode, 0xFFFFFFFFu) << "the number typed, whole";
  EXPECT_EQ(run("inode -1\n"), 0);
  EXPECT_EQ(db_inode, ~uint64_t{0});
  testing::internal::CaptureStderr();
  set_mode(9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid Mode.\n");
  EXPECT_EQ(db_mode, DB_MODE_RAW);
}

// Every number reaches its command whole: a block, an inode or a number
// alone of 2^32 or 2^63 is that block or inode (read and refused, or shown),
// never its low word (block 500 for 0x1000001f4, inode 5 of group 0 for
// inode 5 of group 1); a group, a count or a byte count beyond an int is
// beyond every one the command takes: a group is refused, a count shows all.
TEST_F(DbTest, NumbersReachEveryCommandWhole) {
  struct Case {
    const char* cmds;
    uint64_t block;    // the cursor's block afterwards
    int sg;            // the cursor's group afterwards
    const char* err;   // standard error begins with it
    const char* shown; // the display holds it ("" for nothing)
  } cases[] = {
      {"raw\ns 1\nb 0x100000000\nshow\n", uint64_t{1} << 32, 1,
       "ShowRawBlock: PioIO read of stripe 1 block 4294967296 xfered (-1)", ""},
      {"raw\ns 1\nb 0x8000000000000000\nshow\n", uint64_t{1} << 63, 1,
       "ShowRawBlock: PioIO read of stripe 1 block -9223372036854775808 xfered (-1) errno (22)",
       ""},
      {"raw\ns 1\n0x1000001f4\nshow 16\n", 0x1000001f4, 1,
       "ShowRawBlock: PioIO read of stripe 1 block 4294967796 xfered (-1)", ""},
      {"raw\ns 1\nb 500\nshow 0x100000010\n", 500, 1, "", "00000000001f4ff0:  "},
      {"raw\ns 1\nb 500\nshow 16\n", 500, 1, "", "StripeGroup 1  Disk Block 500:\n00000000001f4000:  "},
      {"raw\ns 0x100000001\n", 0, 0, "StripeGroup must be greater than zero and less than 2.\n", ""},
      {"abm\n0x100000001\n", 0, 0, "StripeGroup must be greater than zero and less than 2.\n", ""},
      {"abm\n-4294967295\n", 0, 0, "StripeGroup must be greater than zero and less than 2.\n", ""},
      {"show sg 0x100000001\n", 0, 0, "ShowSg: Bad stripe group number\n", ""},
      {"show abm 0x100000000\n", 0, 0, "", "ShowAlloc\n"},
      {"inode\n0x80000000000005\nshow\n", 0, 0, "", "ShowInode 0x80000000000005 (IelKey: 0x0, Sg: 1,"},
      {"inode 0x100000005\ninode\nshow\n", 0, 0, "", "ShowInode 0x100000005 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmds);
    db_init_state();
    take();
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(c.cmds), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, std::strlen(c.err)), c.err);
    EXPECT_EQ(db_block, c.block);
    EXPECT_EQ(db_sg, c.sg);
    const std::string shown = take();
    if (*c.shown) {
      EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    }
    EXPECT_EQ(shown.find("ShowAlloc:  stripegroup"), std::string::npos) << shown;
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
