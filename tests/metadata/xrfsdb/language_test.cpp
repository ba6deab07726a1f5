// The command language: token forms of the scanner, the grammar's choices
// where one form is a prefix of another, error recovery and QUIT.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "db_fixture.h"

namespace {

using db_test::DbTest;

// Each syslog message captured while capture_syslog is installed, as "level:text"; tests clear it
// before installing the hook and read it after restoring the saved one.
std::vector<std::string> g_syslog;
// Formats into a 2048-byte buffer, so a message longer than 2047 characters is cut; the level is
// prefixed in decimal, so level 3 gives "3:" followed by the text.
void capture_syslog(int level, const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_syslog.push_back(std::to_string(level) + ":" + text);
}

// One scanned token: its code plus the number and text the scanner holds right after it; both are
// read for every token, but the tests check them only for the kinds that set them.
struct Tok {
  int token;
  uint64_t num;
  std::string text;
};

class ScanTest : public DbTest {
 protected:
  // Every token of text after the start token, up to end of input.
  std::vector<Tok> scan(const std::string& text) {
    // fmemopen takes a writable buffer, so the text is copied into input and the stream reads from
    // that copy.
    input = text;
    FILE* in = fmemopen(input.data(), input.size(), "r");
    db_set_input(in);
    // Command mode must be set before the first db_lex, because the scan expects the start token
    // first.
    db_command_mode();
    std::vector<Tok> toks;
    EXPECT_EQ(db_lex(), DB_TOK_COMMAND_START);
    // db_lex returns 0 at end of input, which ends the loop; a trailing newline is therefore a
    // token of its own (294).
    for (int t; (t = db_lex()) != 0;) toks.push_back({t, db_token_number(), db_token_text()});
    // The scanner is pointed back at stdin before the memory stream is closed, so it is never left
    // reading a closed FILE.
    db_set_input(stdin);
    fclose(in);
    return toks;
  }
};

TEST_F(ScanTest, NumberNameAndKeywordForms) {
  struct Case {
    const char* text;
    int token;
    uint64_t num;      // NUMBER
    const char* word;  // NAME / PATH
  } cases[] = {
      {"0x10", 257, 16, nullptr},
      {"0X1f", 257, 31, nullptr},
      {"010", 257, 8, nullptr},
      {"-1", 257, ~uint64_t{0}, nullptr},
      {"+12", 257, 12, nullptr},
      {"0xffffffffffffffff", 257, ~uint64_t{0}, nullptr},
      {"18446744073709551615", 257, ~uint64_t{0}, nullptr},
      {"-9223372036854775808", 257, uint64_t{1} << 63, nullptr},
      {"-0x8000000000000000", 257, uint64_t{1} << 63, nullptr},
      {"00", 257, 0, nullptr},
      {"-0", 257, 0, nullptr},
      {"CONVERTER>0x20", 257, 32, nullptr},
      {"12ab", 258, 0, "12ab"},
      {"0x", 258, 0, "0x"},
      {"-", 258, 0, "-"},
      {"-D", 258, 0, "-D"},
      {"ShowS", 258, 0, "ShowS"},
      {"a.b_c", 258, 0, "a.b_c"},
      {"/tmp/x", 259, 0, "/tmp/x"},
      {"C:\\dir\\f", 259, 0, "C:\\dir\\f"},
      {"-d", 281, 0, nullptr},
      {"-f", 282, 0, nullptr},
      {"SHOW", 290, 0, nullptr},
      {"Inode", 272, 0, nullptr},
      {"dumpxrbtree", 270, 0, nullptr},
      {"DC", 270, 0, nullptr},
      {"b", 297, 0, nullptr},
      {"Block", 297, 0, nullptr},
      {"s", 300, 0, nullptr},
      {"StripeGroup", 300, 0, nullptr},
      {"q", 291, 0, nullptr},
      {"EXIT", 291, 0, nullptr},
      {"?", 293, 0, nullptr},
      {"help", 293, 0, nullptr},
      {"\n", 294, 0, nullptr},
  };
  // Each text must scan to exactly one token; num is compared only for numbers (257) and text only
  // where a word is given, since keyword text is not checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto toks = scan(c.text);
    ASSERT_EQ(toks.size(), 1u);
    EXPECT_EQ(toks[0].token, c.token);
    if (c.token == 257) {
      EXPECT_EQ(toks[0].num, c.num);
    }
    if (c.word) {
      EXPECT_EQ(toks[0].text, c.word);
    }
  }
}

// A number that has no 64-bit value as typed is refused with its text, in
// words, never read as another: octal digits 8 and 9 (08 is not 0), more
// than 64 bits (not all ones), a negative one below -2^63 (which would wrap
// to a small positive one). A number's text is kept beside its value.
TEST_F(ScanTest, NumbersWithoutAValueAreRefused) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"08", "Bad octal number '08'"},
      {"0779", "Bad octal number '0779'"},
      {"-09", "Bad octal number '-09'"},
      {"18446744073709551616", "Number out of range '18446744073709551616'"},
      {"99999999999999999999999", "Number out of range '99999999999999999999999'"},
      {"0x10000000000000000", "Number out of range '0x10000000000000000'"},
      {"02000000000000000000000", "Number out of range '02000000000000000000000'"},
      {"-9223372036854775809", "Number out of range '-9223372036854775809'"},
      {"-18446744073709551608", "Number out of range '-18446744073709551608'"},
      {"-0x8000000000000001", "Number out of range '-0x8000000000000001'"},
  };
  // A refused number gives its message on standard error and still shows as one token, of code
  // 256.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    auto toks = scan(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(c.err) + ". Enter \"help\" or \"?\" for help.\n");
    ASSERT_EQ(toks.size(), 1u);
    EXPECT_EQ(toks[0].token, 256);
  }
  // Accepted numbers keep their text as typed: "0x1F" stays "0x1F" beside its value 31.
  for (const char* text : {"010", "+7", "0x1F", "-1"}) {
    auto toks = scan(text);
    ASSERT_EQ(toks.size(), 1u);
    EXPECT_EQ(toks[0].token, 257);
    EXPECT_EQ(toks[0].text, text);
  }
}

TEST_F(ScanTest, BlanksSkippedOtherCharactersEchoed) {
  // The space, tab and carriage return are skipped, and "[" is echoed to the output without a
  // token, leaving three tokens: show, icb (271) and the newline.
  auto toks = scan(" \tshow [ icb\r\n");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0].token, 290);
  EXPECT_EQ(toks[1].token, 271);
  EXPECT_EQ(toks[2].token, 294);
  EXPECT_EQ(take(), "[");
  // End of input resets the buffer: the next stream is read from its start.
  auto again = scan("raw");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].token, 298);
}

TEST_F(ScanTest, OverlongNameIsReportedAndCut) {
  auto saved = lib_hooks.syslog_hook;
  lib_hooks.syslog_hook = capture_syslog;
  g_syslog.clear();
  const std::string name(300, 'a');
  auto toks = scan(name);
  lib_hooks.syslog_hook = saved;
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].token, 258);
  EXPECT_EQ(toks[0].text, std::string(255, 'a'));
  ASSERT_EQ(g_syslog.size(), 1u);
  EXPECT_EQ(g_syslog[0], "3:" + std::string(cfg_path) + ":1: Name is too long '" + name + "'.\n");
}

TEST_F(DbTest, OverlongNameGivesSyntaxErrorAndTheNextLineRuns) {
  auto saved = lib_hooks.syslog_hook;
  lib_hooks.syslog_hook = capture_syslog;
  testing::internal::CaptureStderr();
  // In the grammar the overlong name is a syntax error on standard error, and its length message
  // goes only to syslog; the abm line after it still runs.
  int rc = run(std::string(300, 'x') + "\nabm\n");
  std::string err = testing::internal::GetCapturedStderr();
  lib_hooks.syslog_hook = saved;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "syntax error. Enter \"help\" or \"?\" for help.\n");
  EXPECT_EQ(db_mode, DB_MODE_ABM);
}

TEST_F(DbTest, OverlongPathDropsTheCommand) {
  testing::internal::CaptureStderr();
  // A 5001-character path drops the dump with "Path is too long" and does no disk read, and the
  // raw line that follows still sets the mode.
  int rc = run("dump /" + std::string(5000, 'p') + "\nraw\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "Path is too long. Enter \"help\" or \"?\" for help.\n");
  EXPECT_EQ(db_mode, DB_MODE_RAW);
  EXPECT_EQ(disk.reads, 0) << "no dump ran";
}

TEST_F(DbTest, ShiftPreferredWherAFormIsAPrefix) {
  // "inode" alone sets the mode; with a number on the line it sets the inode.
  EXPECT_EQ(run("inode\n"), 0);
  EXPECT_EQ(db_mode, DB_MODE_INODE);
  db_init_state();
  // With a number on the same line, inode sets db_inode and leaves the mode NONE; on separate
  // lines, "inode" sets the mode and the lone 7 then sets the inode within it.
  EXPECT_EQ(run("inode 7\n"), 0);
  EXPECT_EQ(db_mode, DB_MODE_NONE);
  EXPECT_EQ(db_inode, 7u);
  db_init_state();
  EXPECT_EQ(run("inode\n7\n"), 0);
  EXPECT_EQ(db_mode, DB_MODE_INODE);
  EXPECT_EQ(db_inode, 7u);
  // Commands need no separator: the second number is a command of its own.
  db_init_state();
  // "b 12" sets block 12, then the lone 9 is a command of its own in raw mode and sets block 9.
  EXPECT_EQ(run("raw b 12 9\n"), 0);
  EXPECT_EQ(db_block, 9u);
  db_init_state();
  EXPECT_EQ(run("block 12\n"), 0);
  EXPECT_EQ(db_block, 12u);
  // A command is run even without a trailing newline.
  EXPECT_EQ(run("b 13"), 0);
  EXPECT_EQ(db_block, 13u);
}

TEST_F(DbTest, SyntaxErrorReportedOnceAndLineDiscarded) {
  struct Case {
    const char* text;
    int mode_after;
  } cases[] = {
      {"show inode\nraw\n", DB_MODE_RAW},         // SHOW INODE needs a number
      {"show ondisk\nabm\n", DB_MODE_ABM},
      {"ondisk 5\nraw\n", DB_MODE_RAW},           // ONDISK cannot start a command
      {"show ntsd fromfile 1\nabm\n", DB_MODE_ABM},
      {"inode -D x y z 1 2 3\nraw\n", DB_MODE_RAW},
      {"show sg\nraw\n", DB_MODE_RAW},
  };
  // db_init_state resets the mode, so mode_after can only come from the line after the error; that
  // shows the bad line was discarded and the next one ran.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    db_init_state();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(c.text), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "syntax error. Enter \"help\" or \"?\" for help.\n");
    EXPECT_EQ(db_mode, c.mode_after);
  }
}

TEST_F(DbTest, EndOfInputWhileDiscardingAbandonsTheParse) {
  testing::internal::CaptureStderr();
  // Input that ends while a bad line is being discarded makes run return non-zero, yet the raw
  // mode set before it stays.
  EXPECT_NE(run("raw\nshow inode"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(db_mode, DB_MODE_RAW);
  testing::internal::CaptureStderr();
  EXPECT_NE(run(""), 0) << "the start token alone is no command";
  testing::internal::GetCapturedStderr();
}

TEST_F(DbTest, ManyCommandsDoNotExhaustTheStack) {
  std::string lines;
  // Twenty-five thousand commands in one run; recursion that grew with each command would overflow
  // the stack, and none may print anything.
  for (int i = 0; i < 25000; ++i) lines += "raw\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(lines), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DbTest, QuitEndsTheProcessWithStatusZero) {
  // quit, Q and exit each end the process with status 0, whether followed by a line, a command on
  // the same line or nothing.
  for (const char* text : {"raw\nquit\nabm\n", "raw\nQ abm\n", "raw exit"}) {
    EXPECT_EXIT(run(text), ::testing::ExitedWithCode(0), "") << text;
  }
}

TEST_F(DbTest, ReportsInTheConfigurationForm) {
  // Before db_command_mode the reporters use the configuration form.
  xrfsdb_reset_for_test();
  std::strcpy(cfg_path, "fs1.cfg");
  auto saved = lib_hooks.syslog_hook;
  testing::internal::CaptureStderr();
  db_report_error("bad thing");
  db_report_note("a note");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fs1.cfg:1: *Error* bad thing\n \nfs1.cfg:1: *NOTE* a note\n \n");
  g_syslog.clear();
  lib_hooks.syslog_hook = capture_syslog;
  // With the report flag set, reports go to syslog instead: errors at level 3, notes at level 5.
  db_set_report_flag(1);
  db_report_error("bad thing");
  db_report_note("a note");
  lib_hooks.syslog_hook = saved;
  // cfg_path is emptied so later tests do not report under this name.
  cfg_path[0] = 0;
  ASSERT_EQ(g_syslog.size(), 2u);
  EXPECT_EQ(g_syslog[0], "3:fs1.cfg:1: *Error* bad thing\n");
  EXPECT_EQ(g_syslog[1], "5:fs1.cfg:1: *NOTE* a note\n");
  // Both error reports count, the one to standard error and the one to syslog, while neither note
  // does, giving 2.
  EXPECT_EQ(db_reported_errors(), 2) << "errors count, notes do not";
}

}  // namespace
