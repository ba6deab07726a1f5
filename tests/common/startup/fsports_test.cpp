// The port-range file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/startup/fsports.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "startup_fixture.h"

using namespace startup_test;

namespace {

std::vector<std::string> g_lines;

void capture_msg(int level, const char* text) {
  g_lines.push_back("msg" + std::to_string(level) + ": " + text);
}

void capture_syslog(int level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_lines.push_back("syslog" + std::to_string(level) + ": " + buf);
}

class FsportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    lib_settings_reset_for_test();
    lib_hooks.msg_hook = capture_msg;
    lib_hooks.syslog_hook = capture_syslog;
    path_ = std::string(get_install_root()) + "/config/fsports";
    std::remove(path_.c_str());
  }
  void TearDown() override {
    std::remove(path_.c_str());
    lib_settings_reset_for_test();
  }
  struct ports {
    uint16_t min = 7, max = 7, alt = 7;
  };
  ports read(const std::string& text, int verbose = 0) {
    write_file(path_, text);
    ports p;
    fsports_read(&p.min, &p.max, &p.alt, verbose);
    return p;
  }
  std::string path_;
};

TEST_F(FsportsTest, Table) {
  struct {
    const char* text;
    uint16_t min, max, alt;
    std::vector<std::string> lines;
  } cases[] = {
      {"maxport 100\n", 1, 100, 0, {}},
      {"minport 9000\nmaxport 8000\n", 9000, 65535, 0, {"msg2: fsports: max port set to 65535\n"}},
      {"minport 9000\n", 9000, 65535, 0, {"msg2: fsports: max port set to 65535\n"}},
      {"MinPort 0x2000\nMAXPORT 020001\n", 8192, 8193 /* octal */, 0, {}},
      {"altpmap 70000\n", 0, 0, 0,
       {"msg2: fsports: Invalid value (70000) specified on line 1 - ignored.\n"}},
      {"# comment\n\n   \naltpmap 5000\naltpmap 5001\n", 0, 0, 5001, {}},
      {"minport\n", 0, 0, 0, {"msg2: fsports: No value recognized on line 1 - ignored.\n"}},
      {"bogus 1\nminport 0\nmaxport abc\n", 0, 0, 0,
       {"msg2: fsports: Unsupported directive 'bogus' on line 1\n",
        "msg2: fsports: Invalid value (0) specified on line 2 - ignored.\n",
        "msg2: fsports: Invalid value (abc) specified on line 3 - ignored.\n"}},
      {"\tminport\t1000 trailing\nmaxport 2000", 1000, 2000, 0, {}},
      // Lines ending in a carriage return and a line feed read as text lines.
      {"minport\r\nmaxport 2000\r\nbogus\r\n", 1, 2000, 0,
       {"msg2: fsports: No value recognized on line 1 - ignored.\n",
        "msg2: fsports: Unsupported directive 'bogus' on line 3\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    g_lines.clear();
    ports p = read(c.text);
    EXPECT_EQ(p.min, c.min);
    EXPECT_EQ(p.max, c.max);
    EXPECT_EQ(p.alt, c.alt);
    EXPECT_EQ(g_lines, c.lines);
  }
}

TEST_F(FsportsTest, VerboseAndWithoutMessageHook) {
  ports p = read("minport 100\naltpmap 200\n", 1);
  EXPECT_EQ(p.max, 65535);
  EXPECT_EQ(g_lines, (std::vector<std::string>{"msg0: fsports: min port set to 100\n",
                                               "msg0: fsports: altpmap port set to 200\n",
                                               "msg2: fsports: max port set to 65535\n"}));
  g_lines.clear();
  lib_hooks.msg_hook = nullptr;
  read("maxport 300\nfoo\n", 1);
  EXPECT_EQ(g_lines, (std::vector<std::string>{"syslog6: fsports: max port set to 300\n",
                                               "syslog4: fsports: Unsupported directive 'foo' on line 2\n"}));
}

TEST_F(FsportsTest, OnlyWhatWasAskedForAndMissingFile) {
  write_file(path_, "minport 10\nmaxport 5\naltpmap 7000\n");
  uint16_t alt = 1;
  fsports_read(nullptr, nullptr, &alt, 0);
  EXPECT_EQ(alt, 7000);
  uint16_t max = 1;
  fsports_read(nullptr, &max, nullptr, 0);
  EXPECT_EQ(max, 5);  // the fix-ups need both min and max
  EXPECT_TRUE(g_lines.empty());

  std::remove(path_.c_str());
  ports p;
  fsports_read(&p.min, &p.max, &p.alt, 0);
  EXPECT_EQ(p.min + p.max + p.alt, 0);
  EXPECT_EQ(g_lines, std::vector<std::string>{
                         "msg1: No fsports file - port range enforcement disabled.\n"});
  g_lines.clear();
  fsports_read(nullptr, nullptr, &alt, 0);  // only altpmap asked: no report
  lib_hooks.msg_hook = nullptr;             // no message hook: no report either
  fsports_read(&p.min, nullptr, nullptr, 0);
  EXPECT_TRUE(g_lines.empty());
}

// A port-range file that cannot be read is not taken for a missing one: the
// reader says why, whatever was asked for (an alternate port-mapper port lost
// without a word sends every tool to another port). A FIFO in its place, which
// nobody writes, is refused at once rather than waited on.
TEST_F(FsportsTest, AFileThatCannotBeReadIsReportedNotWaitedOn) {
  const struct {
    const char* kind;
    int (*make)(const char*);
    const char* reason;
  } kinds[] = {
      {"fifo", [](const char* p) { return mkfifo(p, 0600); }, "not a regular file"},
      {"folder", [](const char* p) { return mkdir(p, 0700); }, "Is a directory"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    ASSERT_EQ(k.make(path_.c_str()), 0);
    g_lines.clear();
    ports p;
    EXPECT_TRUE(returns_without_writer(path_, [&] { fsports_read(&p.min, &p.max, &p.alt, 0); }));
    EXPECT_EQ(p.min + p.max + p.alt, 0);
    uint16_t alt = 1;
    EXPECT_TRUE(returns_without_writer(path_, [&] { fsports_read(nullptr, nullptr, &alt, 0); }));
    EXPECT_EQ(alt, 0);
    const std::string line = "msg2: fsports: Cannot read " + path_ + " (" + k.reason +
                             ") - port range enforcement disabled.\n";
    EXPECT_EQ(g_lines, (std::vector<std::string>{line, line}));
    std::filesystem::remove(path_);
  }
}

// A line is read whole or refused with its number: a piece of a long line
// is never taken for a line of its own, and a line too long to take, or
// one holding a NUL byte, sets nothing.
TEST_F(FsportsTest, LinesAreWholeOrRefused) {
  const std::string too_long(5000, 'x');
  struct {
    std::string text;
    uint16_t min, max, alt;
    std::vector<std::string> lines;
  } cases[] = {
      // A comment whose 254th character ends its first 254-character piece.
      {"#" + std::string(252, 'c') + " maxport 100\n", 0, 0, 0, {}},
      // A trailing note past byte 254 of a minport line.
      {"minport 2000 # note" + std::string(240, ' ') + "altpmap 7\n", 2000, 65535, 0,
       {"msg2: fsports: max port set to 65535\n"}},
      // An unsupported directive of 266 characters (the message quotes its
      // start).
      {std::string(254, 'd') + " altpmap 6000\n", 0, 0, 0,
       {"msg2: fsports: Unsupported directive '" + std::string(64, 'd') + "...' on line 1\n"}},
      {"minport " + std::string(300, '9') + "\n", 0, 0, 0,
       {"msg2: fsports: Invalid value (" + std::string(64, '9') +
        "...) specified on line 1 - ignored.\n"}},
      {"maxport 100 " + std::string(250, ' ') + "minport 50\n", 1, 100, 0, {}},
      // Lines past the longest the reader takes, and a NUL byte: refused,
      // and the lines after them still count.
      {too_long + "\naltpmap 6000\n" + too_long + " altpmap 7", 0, 0, 6000,
       {"msg2: fsports: Line 1 is too long - ignored.\n",
        "msg2: fsports: Line 3 is too long - ignored.\n"}},
      {std::string("maxport 100\0 altpmap 7\nminport 3\n", 33), 3, 65535, 0,
       {"msg2: fsports: Line 1 holds a NUL byte - ignored.\n",
        "msg2: fsports: max port set to 65535\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    g_lines.clear();
    ports p = read(c.text);
    EXPECT_EQ(p.min, c.min);
    EXPECT_EQ(p.max, c.max);
    EXPECT_EQ(p.alt, c.alt);
    EXPECT_EQ(g_lines, c.lines);
  }
}

// A value is a port as typed, whole, or it is refused, and the message
// shows it as it was typed: a number beyond 16 or 32 bits is no port, not
// the port its low bits make, and a sign cannot wrap it into range.
TEST_F(FsportsTest, ValuesAreWholeOrRefused) {
  const struct {
    const char* value;
    uint16_t alt;
  } cases[] = {
      {"4294967297", 0}, {"65537", 0},     {"65536", 0},  {"-18446744073709551535", 0},
      {"-1", 0},         {"80x", 0},       {"08", 0},     {"0x", 0},
      {"65535", 65535},  {"0x1F90", 8080}, {"+80", 80},   {"017", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    g_lines.clear();
    ports p = read(std::string("altpmap ") + c.value + "\n");
    EXPECT_EQ(p.alt, c.alt);
    std::vector<std::string> want;
    if (c.alt == 0)
      want.push_back(std::string("msg2: fsports: Invalid value (") + c.value +
                     ") specified on line 1 - ignored.\n");
    EXPECT_EQ(g_lines, want);
  }
}

}  // namespace
