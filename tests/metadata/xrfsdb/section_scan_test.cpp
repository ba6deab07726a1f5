// The scanner's bracketed-section states (1, 2 and 4 to 10), which no
// command-state rule enters: each state's tokens, echo, bad-input report and
// the state it leaves the scanner in.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "db_fixture.h"

namespace {

using db_test::DbTest;

std::vector<std::string> g_log;
void capture_log(int level, const char* format, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_log.push_back(std::to_string(level) + ":" + text);
}

// One token as "<number>" for a bare token, "<number>=<value>*<multiplier>"
// for NUMBER, "<number>'<text>'" for the tokens that carry text.
std::string describe(int token) {
  if (token == DB_TOK_NUMBER)
    return "257=" + std::to_string(db_token_number()) + "*" + std::to_string(db_token_multiplier());
  if (token == DB_TOK_NAME || token == DB_TOK_PATH || token == DB_TOK_SECTION_WORD)
    return std::to_string(token) + "'" + db_token_text() + "'";
  return std::to_string(token);
}

class SectionScanTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    saved_hook = lib_hooks.syslog_hook;
    lib_hooks.syslog_hook = capture_log;
    g_log.clear();
    std::strcpy(cfg_path, "fs1.cfg");
  }
  void TearDown() override {
    lib_hooks.syslog_hook = saved_hook;
    cfg_path[0] = 0;
    DbTest::TearDown();
  }
  // Tokens of text scanned from state up to end of input, joined by blanks.
  std::string scan_from(int state, const std::string& text) {
    input = text;
    FILE* in = fmemopen(input.data(), input.size(), "r");
    db_set_input(in);
    db_scan_begin_for_test(state);
    std::string toks;
    for (int t, guard = 0; (t = db_lex()) != 0 && guard < 100; ++guard)
      toks += (toks.empty() ? "" : " ") + describe(t);
    end_state = db_scan_state_for_test();
    db_set_input(stdin);
    fclose(in);
    return toks;
  }
  syslog_hook_fn saved_hook = nullptr;
  int end_state = -1;
};

TEST_F(SectionScanTest, StatesAreNumberedAsTheLanguageNumbersThem) {
  EXPECT_EQ(db_scan_state_for_test(), 0);
  db_command_mode();
  EXPECT_EQ(db_scan_state_for_test(), 3);
}

TEST_F(SectionScanTest, EachStateTakesItsOwnRules) {
  const std::string big = std::string(20, '9');
  struct Case {
    int state;
    const char* text;
    const char* tokens;
    const char* echo;
    int end_state;
    const char* log;  // the bad-input reports, one per character
  } cases[] = {
      // State 1: "[" opens a section (state 5); a line feed is echoed; any
      // other character is reported and skipped.
      {1, "x\n[", "260", "\n", 5, "3:fs1.cfg:1: Bad input char '0x78'.\n"},
      {1, " ", "", "", 1, "3:fs1.cfg:1: Bad input char '0x20'.\n"},
      // State 2: a word character and a run of word characters and blanks.
      {2, "ab c\t]x", "269'ab c\t' 261", "x", 2, ""},
      {2, "a;[", "260", "a;", 5, ""},
      // States 4, 6, 7 and 8 take only "[".
      {4, "ab]\n[", "260", "ab]\n", 5, ""},
      {6, "x[", "260", "x", 5, ""},
      {7, "x[", "260", "x", 5, ""},
      {8, "x[", "260", "x", 5, ""},
      // State 5: MediaType (any case) moves to state 2; "[" stays.
      {5, "q[mediaTYPE", "260 269'mediaTYPE'", "q", 2, ""},
      {5, "]", "", "]", 5, ""},
      // State 9: numbers, scaled numbers, "type", names, paths, quoted text.
      {9, "12", "257=12*1", "", 9, ""},
      {9, "-3", "257=18446744073709551613*1", "", 9, ""},
      {9, "010", "257=10*1", "", 9, ""},
      {9, "4k", "257=4096*1024", "", 9, ""},
      {9, "2M", "257=2097152*1048576", "", 9, ""},
      {9, "3g", "257=3221225472*1073741824", "", 9, ""},
      {9, "1T", "257=1099511627776*1099511627776", "", 9, ""},
      {9, "TyPe", "264", "", 9, ""},
      {9, "types", "258'types'", "", 9, ""},
      {9, "4kb", "258'4kb'", "", 9, ""},
      {9, "/dev/sdb1", "259'/dev/sdb1'", "", 9, ""},
      {9, "\"a b\\\"c\"", "258'a b\\\"c'", "", 9, ""},
      {9, "]\n[", "261 260", "\n", 5, ""},
      {9, "a\tb", "258'a' 258'b'", "", 9, "3:fs1.cfg:1: Bad input char '0x9'.\n"},
      // State 10 only echoes.
      {10, "show [x] 12\n", "", "show [x] 12\n", 10, ""},
      // The CONVERTER form is a number in every state.
      {10, "CONVERTER>0x10", "257=16*1", "", 10, ""},
      {0, "abc", "", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + ": " + c.text);
    g_log.clear();
    EXPECT_EQ(scan_from(c.state, c.text), c.tokens);
    EXPECT_EQ(take(), c.echo);
    EXPECT_EQ(end_state, c.end_state);
    std::string log;
    for (const auto& m : g_log) log += m;
    EXPECT_EQ(log, c.log);
  }
  // A scaled number that does not fit gives all ones.
  EXPECT_EQ(scan_from(9, big + "T"), "257=18446744073709551615*1099511627776");
}

TEST_F(SectionScanTest, OverlongSectionTextIsReportedAndCut) {
  const std::string word(5000, 'w');
  EXPECT_EQ(scan_from(9, word), "258'" + std::string(4095, 'w') + "'");
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].rfind("3:fs1.cfg:1: Name is too long 'www", 0), 0u);
}

}  // namespace
