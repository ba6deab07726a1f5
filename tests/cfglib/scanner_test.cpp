// Token classes of the configuration scanner: longest match, numbers, keywords
// per state, quoted text, comments and line counting.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "cfglib/scanner.h"

namespace {

class text_input : public cfg_input {
 public:
  explicit text_input(std::string text) : text_(std::move(text)) {}
  long read(char* buffer, size_t size, int*) override {
    size_t n = std::min(size, text_.size() - pos_);
    memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

std::string describe(const cfg_token& t, int line) {
  std::string s;
  switch (t.kind) {
    case CFG_TOK_END: s = "END"; break;
    case CFG_TOK_START: s = "START"; break;
    case CFG_TOK_LBRACK: s = "["; break;
    case CFG_TOK_RBRACK: s = "]"; break;
    case CFG_TOK_NUMBER: {
      // The magnitude with its sign as written; "NUM!" when it does not fit 64 bits.
      const config_number& n = t.number;
      const std::string sign = n.negative ? "-" : "";
      s = n.overflow ? "NUM!(" + sign : "NUM(" + sign + std::to_string(n.magnitude);
      if (n.scale != 1) s += "x" + std::to_string(n.scale);
      s += ")";
      break;
    }
    case CFG_TOK_WORD: s = (t.quoted ? "Q(" : "W(") + t.text + ")"; break;
    case CFG_TOK_PATH: s = "P(" + t.text + ")"; break;
    case CFG_TOK_MEDIA_TEXT: s = "M(" + t.text + ")"; break;
    case CFG_TOK_KEYWORD: s = std::string("K(") + cfg_keyword_name(t.keyword) + ")"; break;
    case CFG_TOK_TOO_LONG: s = "LONG"; break;
  }
  return s + "@" + std::to_string(line);
}

std::vector<std::string> scan(const std::string& text) {
  cfgtest::context ctx;
  text_input in(text);
  cfg_scanner sc(&in, ctx);
  sc.reset();
  std::vector<std::string> out;
  EXPECT_EQ(sc.next().kind, CFG_TOK_START);
  for (int i = 0; i < 1000; ++i) {
    cfg_token t = sc.next();
    if (t.kind == CFG_TOK_END) break;
    out.push_back(describe(t, sc.line()));
  }
  return out;
}

struct scan_case {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
};

class ScannerTable : public ::testing::TestWithParam<scan_case> {};

TEST_P(ScannerTable, Tokens) {
  const scan_case& c = GetParam();
  EXPECT_EQ(scan(c.text), c.tokens) << c.name;
}

const scan_case kCases[] = {
    // Numbers: automatic base, sign, overflow.
    {"decimal", "42", {"NUM(42)@1"}},
    {"octal", "0644", {"NUM(420)@1"}},
    {"eight is not octal", "08", {"NUM(0)@1"}},
    {"negative", "-1", {"NUM(-1)@1"}},
    {"minus zero is zero", "-0", {"NUM(0)@1"}},
    {"plus sign", "+7", {"NUM(7)@1"}},
    {"hex", "0x1F 0XfF", {"NUM(31)@1", "NUM(255)@1"}},
    // Every form is read exactly up to 2^64-1 and marked beyond, never cut
    // to all ones nor negated modulo 2^64.
    {"largest plain", "18446744073709551615 -18446744073709551615",
     {"NUM(18446744073709551615)@1", "NUM(-18446744073709551615)@1"}},
    {"plain overflow", "18446744073709551616 99999999999999999999999 -18446744073709551616",
     {"NUM!()@1", "NUM!()@1", "NUM!(-)@1"}},
    {"largest hex", "0xffffffffffffffff 0x0000000000000000ffffffffffffffff",
     {"NUM(18446744073709551615)@1", "NUM(18446744073709551615)@1"}},
    {"hex overflow", "0x10000000000000000 0x1fffffffffffffffe", {"NUM!()@1", "NUM!()@1"}},
    {"largest octal", "01777777777777777777777", {"NUM(18446744073709551615)@1"}},
    {"octal overflow", "02000000000000000000000 -02000000000000000000000",
     {"NUM!()@1", "NUM!(-)@1"}},
    {"plus overflow", "+18446744073709551616", {"NUM!()@1"}},
    {"bad hex is a word", "0x1G", {"W(0x1G)@1"}},
    // Suffixes: the scale decides the unit; the digit part has base 0.
    {"suffix K", "8k", {"NUM(8192x1024)@1"}},
    {"suffix M G T", "1M 2g 3T",
     {"NUM(1048576x1048576)@1", "NUM(2147483648x1073741824)@1",
      "NUM(3298534883328x1099511627776)@1"}},
    {"octal suffix", "016K", {"NUM(14336x1024)@1"}},
    {"negative suffix", "-1K", {"NUM(-1024x1024)@1"}},
    {"largest suffixed", "16777215T -16777215T",
     {"NUM(18446742974197923840x1099511627776)@1", "NUM(-18446742974197923840x1099511627776)@1"}},
    {"suffix overflow marked", "99999999999T 16777216T -16777216T",
     {"NUM!(x1099511627776)@1", "NUM!(x1099511627776)@1", "NUM!(-x1099511627776)@1"}},
    {"suffix digits overflow", "99999999999999999999k", {"NUM!(x1024)@1"}},
    {"plus suffix", "+2K", {"NUM(2048x1024)@1"}},
    // Longest match: a longer run is a word.
    {"8kb is a word", "8kb", {"W(8kb)@1"}},
    {"1.5M is a word", "1.5M", {"W(1.5M)@1"}},
    {"5-3 is a word", "5-3", {"W(5-3)@1"}},
    {"keyword prefix", "Yesterday", {"W(Yesterday)@1"}},
    {"plus then word", "+12abc", {"NUM(12)@1", "W(abc)@1"}},
    {"plus suffix then word", "+12kb", {"NUM(12288x1024)@1", "W(b)@1"}},
    // Paths need a separator; a run with one is a path whatever else it holds.
    {"unix path", "/usr/local", {"P(/usr/local)@1"}},
    {"drive path", "C:/events", {"P(C:/events)@1"}},
    {"backslash path", "a\\b", {"P(a\\b)@1"}},
    {"number with slash", "12/3", {"P(12/3)@1"}},
    // Keywords are case-insensitive; in the Globals state every keyword counts.
    {"globals keyword any case", "fsblocksize FSBLOCKSIZE", {"K(FsBlockSize)@1", "K(FsBlockSize)@1"}},
    {"globals knows section words", "Status Up Node", {"K(Status)@1", "K(Up)@1", "K(Node)@1"}},
    // Section heads switch the keyword set.
    {"head state", "[Disk Status]",
     {"[@1", "K(Disk)@1", "K(Status)@1", "]@1"}},
    {"globals keyword after head is a word", "[DiskType dt] FsBlockSize Sectors",
     {"[@1", "K(DiskType)@1", "W(dt)@1", "]@1", "W(FsBlockSize)@1", "K(Sectors)@1"}},
    {"disk state", "[Disk d] Regular DeviceName Node",
     {"[@1", "K(Disk)@1", "W(d)@1", "]@1", "W(Regular)@1", "K(DeviceName)@1", "W(Node)@1"}},
    {"stripe group state", "[StripeGroup sg] Regular Node Sectors Yes",
     {"[@1", "K(StripeGroup)@1", "W(sg)@1", "]@1", "K(Regular)@1", "K(Node)@1", "W(Sectors)@1",
      "K(Yes)@1"}},
    {"unknown head word keeps head state", "[Foo] Disk",
     {"[@1", "W(Foo)@1", "]@1", "K(Disk)@1"}},
    {"media type lines", "[MediaType m] a b  \nc # x\n[Disk",
     {"[@1", "K(MediaType)@1", "M(m)@1", "]@1", "M(a b)@1", "M(c)@2", "[@3", "K(Disk)@3"}},
    // Quoted text counts as a word, keeps backslashes and counts its lines.
    {"quoted", "\"a b\"", {"Q(a b)@1"}},
    {"quoted escape", "\"a\\\"b\" x", {"Q(a\\\"b)@1", "W(x)@1"}},
    {"quoted newline", "\"a\nb\" x", {"Q(a\nb)@2", "W(x)@2"}},
    {"quoted empty", "\"\"", {"Q()@1"}},
    {"unterminated quote is skipped", "\"abc def", {"W(abc)@1", "W(def)@1"}},
    {"quotes after an unterminated one stay open", "\"a \\\"b \\\"c",
     {"W(a)@1", "P(\\)@1", "W(b)@1", "P(\\)@1", "W(c)@1"}},
    // Comments eat their line end but count the line; CR is a blank.
    {"comment", "# hello\nYes", {"K(Yes)@2"}},
    {"comment at end", "Yes # c", {"K(Yes)@1"}},
    {"crlf", "Yes\r\nNo\r\n", {"K(Yes)@1", "K(No)@2"}},
    {"bad chars skipped", "a ! b + c \x01 \x80 d", {"W(a)@1", "W(b)@1", "W(c)@1", "W(d)@1"}},
    {"nul is a bad char", std::string("a\0b", 3), {"W(a)@1", "W(b)@1"}},
    {"nul ends a quoted text like the end", std::string("\"a\0b\" x \"c\"", 11),
     {"W(a)@1", "W(b)@1", "Q( x )@1", "W(c)@1"}},
    {"escaped nul too", std::string("\"a\\\0b\" \"c\"", 10),
     {"P(a\\)@1", "W(b)@1", "Q( )@1", "W(c)@1"}},
    {"brackets", "[ ]", {"[@1", "]@1"}},
};

INSTANTIATE_TEST_SUITE_P(Tokens, ScannerTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return cfgtest::case_name(info.param.name); });

TEST(Scanner, LongValuesAreRefusedNotTruncated) {
  std::string word(4095, 'a');
  EXPECT_EQ(scan(word), std::vector<std::string>{"W(" + word + ")@1"});
  EXPECT_EQ(scan(word + "a"), std::vector<std::string>{"LONG@1"});
  EXPECT_EQ(scan("/" + word), std::vector<std::string>{"LONG@1"});
  EXPECT_EQ(scan("\"" + word + "a\" x"), (std::vector<std::string>{"LONG@1", "W(x)@1"}));
  // A long number is still a number.
  EXPECT_EQ(scan(std::string(5000, '0') + "7"), std::vector<std::string>{"NUM(7)@1"});
}

TEST(Scanner, TokensAcrossTheInputWindow) {
  // Tokens straddling the 16 KiB read window, and an unterminated quote that
  // must be rescanned from far back.
  std::string text(16380, ' ');
  text += "Yesterday \"q\nq\" ";
  text += std::string(20000, ' ');
  text += "\"open\nend";
  EXPECT_EQ(scan(text), (std::vector<std::string>{"W(Yesterday)@1", "Q(q\nq)@2", "W(open)@2",
                                                  "W(end)@3"}));
}

TEST(Scanner, ManyQuotesThatNeverCloseStayLinear) {
  // Every quote after an unterminated one is escaped inside it and cannot
  // close either; rescanning each to the end would make this text quadratic
  // (many minutes here), scanning it once takes milliseconds.
  constexpr int kPairs = 200000;
  std::string text = "\"";
  for (int i = 0; i < kPairs; ++i) text += "\\\"";
  cfgtest::syslog_capture quiet;
  cfgtest::context ctx;
  text_input in(text);
  cfg_scanner sc(&in, ctx);
  sc.reset();
  ASSERT_EQ(sc.next().kind, CFG_TOK_START);
  auto started = std::chrono::steady_clock::now();
  int paths = 0;
  for (cfg_token t = sc.next(); t.kind != CFG_TOK_END; t = sc.next()) {
    ASSERT_EQ(t.kind, CFG_TOK_PATH);
    ++paths;
  }
  EXPECT_EQ(paths, kPairs);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // One bad-character line for each quote.
  EXPECT_EQ(cfgtest::syslog_capture::lines().size(), static_cast<size_t>(kPairs) + 1);
}

TEST(Scanner, BadCharGoesToSyslogAsSignedByte) {
  cfgtest::syslog_capture cap;
  cfgtest::context ctx;
  ctx->config_path = "/x/fs.cfg";
  cfgtest::parse_text(ctx, "\n+ \x80 Yes");
  ASSERT_EQ(cfgtest::syslog_capture::lines().size(), 2u);
  EXPECT_EQ(cfgtest::syslog_capture::lines()[0],
            std::make_pair(3, std::string("/x/fs.cfg:2: Bad input char '0x2b'.\n")));
  EXPECT_EQ(cfgtest::syslog_capture::lines()[1],
            std::make_pair(3, std::string("/x/fs.cfg:2: Bad input char '0xffffff80'.\n")));
  // Not recorded and not counted; "Yes" alone is the only (syntax) error.
  EXPECT_EQ(ctx->error_count, 1);
}

}  // namespace
