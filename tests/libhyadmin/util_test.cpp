// The library's utilities: size text, service names, the entry
// formatter, the configuration-file wrappers and the port-mapper status.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfglib/config.h"
#include "hy_env.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "support/long_root.h"
#include "support/test_env.h"

namespace hy_test {
namespace {

// Every path the library builds in these tests starts from the install root, so expected strings
// are composed from it rather than written out.
std::string root() { return xrfs_test::install_root(); }

// ---- size text ----

struct SizeCase {
  // One row of the size table: the byte count given, the number text expected back, and the unit
  // text whose length is also the expected return value.
  int64_t bytes;
  const char* number;
  const char* unit;
};

TEST(SizeStr, UnitsAndRounding) {
  const SizeCase cases[] = {
      {0, "0.00", "B"},
      {1024, "1024.00", "B"},
      {1536, "1.50", "KB"},
      {1048576, "1024.00", "KB"},
      {1048577, "1.00", "MB"},
      {int64_t(1) << 30, "1024.00", "MB"},
      {int64_t(3) << 30, "3.00", "GB"},
      {int64_t(1) << 40, "1024.00", "GB"},
      {int64_t(5) << 40, "5.00", "TB"},
      {int64_t(7) << 50, "7.00", "PB"},
      {int64_t(1) << 62, "4.00", "EB"},
      {-5, "-5.00", "B"},
      {INT64_MIN, "-9223372036854775808.00", "B"},
  };
  for (const SizeCase& c : cases) {
    // 32 bytes holds the longest expected number, INT64_MIN's 23 characters plus the NUL.
    char number[32];
    char unit[8];
    EXPECT_EQ(HYAdmin_SizeStr(c.bytes, number, unit), int(strlen(c.unit))) << c.bytes;
    EXPECT_STREQ(number, c.number) << c.bytes;
    EXPECT_STREQ(unit, c.unit) << c.bytes;
  }
}

// ---- service names ----

class Split : public HyTest {
 protected:
  // Only fs1 has a configuration file and only xrfsck exists under bin, so fs9 and xrnothere are
  // the names that drive the negative kinds.
  void SetUp() override {
    HyTest::SetUp();
    std::ofstream(root() + "/config/fs1.cfg") << "[DiskType dt]\n";
    std::ofstream(root() + "/bin/xrfsck") << "#\n";
  }
  void TearDown() override {
    std::filesystem::remove(root() + "/config/fs1.cfg");
    std::filesystem::remove(root() + "/bin/xrfsck");
    HyTest::TearDown();
  }
  // Every output is filled with 'x' and kind with 99 before the call, so a test can see which
  // outputs were written and whether each was NUL-terminated.
  void split(const char* service) {
    memset(program_, 'x', sizeof program_);
    memset(args_, 'x', sizeof args_);
    memset(fsname_, 'x', sizeof fsname_);
    memset(cfgpath_, 'x', sizeof cfgpath_);
    kind_ = 99;
    HYAdmin_FSMName_Split(service, program_, args_, fsname_, cfgpath_, &kind_);
  }
  // Each buffer is 256 bytes, the limit the long-part tests probe.
  char program_[256], args_[256], fsname_[256], cfgpath_[256];
  int kind_ = 0;
};

TEST_F(Split, AProcessWithFileSystemAndArguments) {
  // The four parts split as kind, program, file system and arguments. The program resolves under
  // bin and the file system to config/<name>.cfg.
  split("process/xrfsck/fs1/-n");
  EXPECT_EQ(kind_, 1);
  EXPECT_EQ(std::string(program_), root() + "/bin/xrfsck");
  EXPECT_STREQ(fsname_, "fs1");
  EXPECT_STREQ(args_, "-n");
  EXPECT_EQ(std::string(cfgpath_), root() + "/config/fs1.cfg");
}

// A missing program gives kind -5, yet program_ still holds its resolved bin path rather than the
// error program.
TEST_F(Split, AMissingProgramIsKindMinusFive) {
  split("process/xrnothere/fs1");
  EXPECT_EQ(kind_, -5);
  EXPECT_EQ(std::string(program_), root() + "/bin/xrnothere");
}

// A name without "process/" is kind 0 with an empty program. fs9 has no configuration file, so it
// becomes -3 and the error program.
TEST_F(Split, APlainNameNeedsItsConfigurationFile) {
  split("fs1");
  EXPECT_EQ(kind_, 0);
  EXPECT_STREQ(fsname_, "fs1");
  EXPECT_STREQ(program_, "");
  EXPECT_EQ(std::string(cfgpath_), root() + "/config/fs1.cfg");
  split("fs9");
  EXPECT_EQ(kind_, -3);
  EXPECT_EQ(std::string(program_), root() + "/bin/xrerror");
}

// A wrong prefix gives -1 and an empty program part -2. A fifth part, even an empty one after a
// trailing slash, gives -4.
TEST_F(Split, MalformedServiceNamesGiveTheErrorProgram) {
  const std::pair<const char*, int> cases[] = {
      {"proc/x", -1},
      {"process//fs1", -2},
      {"process/xrfsck/fs1/-n/more", -4},
      {"process/xrfsck/fs1/-n/", -4},
  };
  for (const auto& [service, kind] : cases) {
    split(service);
    EXPECT_EQ(kind_, kind) << service;
    EXPECT_EQ(std::string(program_), root() + "/bin/xrerror") << service;
    // The buffers were pre-filled with 'x', so a length below the buffer size proves each was
    // terminated even on refusal.
    EXPECT_LT(strnlen(fsname_, sizeof fsname_), sizeof fsname_) << "terminated: " << service;
    EXPECT_LT(strnlen(args_, sizeof args_), sizeof args_) << service;
  }
}

TEST_F(Split, AProcessWithoutAFileSystem) {
  split("process/xrfsck");
  EXPECT_EQ(kind_, 1);
  EXPECT_STREQ(fsname_, "");
  EXPECT_STREQ(cfgpath_, "");
  EXPECT_STREQ(args_, "");
}

// A program named "..", ".", or with backslashes is treated as missing (-5) and replaced by the
// error program, so the resolved path stays inside bin.
TEST_F(Split, AProgramNameCannotLeaveTheBinFolder) {
  for (const char* service : {"process/../fs1", "process/..\\..\\bin\\sh", "process/./fs1"}) {
    split(service);
    EXPECT_EQ(kind_, -5) << service;
    EXPECT_EQ(std::string(program_), root() + "/bin/xrerror") << service;
  }
}

// A part longer than its 256-byte buffer holds is refused with the error
// program, never handed on cut: a cut file-system name names another file
// system, cut arguments run the program with others.
TEST_F(Split, APartItsBufferCannotHoldWholeIsRefused) {
  // 255 characters plus the NUL fill the 256-byte buffer exactly: the longest arguments accepted.
  const std::string longest(255, 'a');
  split(("process/xrfsck/fs1/" + longest).c_str());
  EXPECT_EQ(kind_, 1);
  EXPECT_EQ(std::string(args_), longest);
  const struct {
    std::string service;
    int kind;
  } refused[] = {
      {"process/xrfsck/fs1/" + longest + "a", -4},
      {"process/xrfsck/" + std::string(256, 'f'), -3},
      {std::string(256, 'f'), -3},
  };
  for (const auto& r : refused) {
    split(r.service.c_str());
    EXPECT_EQ(kind_, r.kind) << r.service.size();
    EXPECT_EQ(std::string(program_), root() + "/bin/xrerror");
    // A refused split clears the arguments instead of leaving the 'x' fill.
    EXPECT_STREQ(args_, "");
  }
}

// Under a root too long for "<root>/bin/xrerror" in 256 bytes the error
// program is left empty, never handed on as a path cut short; the longest
// root that fits still gets it whole.
TEST_F(Split, TheErrorProgramIsWholeOrEmpty) {
  // "/bin/xrerror" is 12 characters, so fits is 243. A 243-character root gives a 255-character
  // path that fits with its NUL, while 244 needs 257 bytes.
  const size_t fits = 255 - strlen("/bin/xrerror");
  for (size_t length : {fits, fits + 1, size_t{400}}) {
    // The expected program is built from long_root.path(), so the split is expected to resolve
    // against this root while it lives.
    xrfs_test::LongRoot long_root(length);
    for (const char* service : {"proc/x", "process//fs1", "fs9"}) {
      split(service);
      EXPECT_LT(kind_, 0) << service;
      const std::string whole = long_root.path() + "/bin/xrerror";
      // Under 256 characters the whole path is expected; otherwise an empty program.
      EXPECT_EQ(std::string(program_), whole.size() < sizeof program_ ? whole : "")
          << length << " " << service;
    }
  }
}

// Empty arguments add no trailing part, an empty or null program yields the bare file-system name,
// and all-null inputs yield an empty string.
TEST_F(Split, ServiceNamesAreBuiltBack) {
  char out[256];
  admin_service_name_build(out, "xrfsck", "", "fs1");
  EXPECT_STREQ(out, "process/xrfsck/fs1");
  admin_service_name_build(out, "xrfsck", "-n", "fs1");
  EXPECT_STREQ(out, "process/xrfsck/fs1/-n");
  admin_service_name_build(out, "", nullptr, "fs1");
  EXPECT_STREQ(out, "fs1");
  admin_service_name_build(out, nullptr, nullptr, nullptr);
  EXPECT_STREQ(out, "");
  // The longest name that fits is built whole; one more is refused (empty),
  // not built cut into another file system's service name.
  const std::string fs(255 - strlen("process/xrfsck/"), 'f');
  // "process/xrfsck/" is 15 characters, so 240 f's make 255 characters, which fit. One more f, or
  // the extra "/-n", would need more than 256 bytes and is refused.
  EXPECT_TRUE(admin_service_name_build(out, "xrfsck", "", fs.c_str()));
  EXPECT_EQ(std::string(out), "process/xrfsck/" + fs);
  EXPECT_FALSE(admin_service_name_build(out, "xrfsck", "", (fs + "f").c_str()));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(admin_service_name_build(out, "xrfsck", "-n", fs.c_str()));
  EXPECT_STREQ(out, "");
}

// The head receives the text up to the first separator and the return points just past it. With no
// separator the head takes everything and the return is null.
TEST(SplitAt, CutsAtTheFirstSeparator) {
  char text[] = "a/b/c";
  char head[256];
  char* rest = admin_split_at(text, head, '/');
  EXPECT_STREQ(head, "a");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "b/c");
  char plain[] = "abc";
  EXPECT_EQ(admin_split_at(plain, head, '/'), nullptr);
  EXPECT_STREQ(head, "abc");
}

// ---- formatters ----

TEST(FormatEntry, StatesAndFields) {
  // Bytes 10 and 11 set to 0xff mark an IPv4-mapped address, printed as dotted IPv4 from the last
  // four bytes: 10.0.0.7.
  FsmEntry e{};
  e.state = 2;
  e.priority = 3;
  e.port = 5000;
  e.pid = 42;
  e.ordinal = 1;
  e.address[10] = e.address[11] = 0xff;
  e.address[12] = 10;
  e.address[15] = 7;
  strcpy(e.name, "fs1");
  char buf[256];
  admin_format_ns_entry(&e, buf, sizeof buf);
  EXPECT_STREQ(buf, "Name=fs1 State=ACTIVE Addr=10.0.0.7:5000 Pid=42 Pri=3 Ordinal=1s");
  e.state = 7;
  admin_format_ns_entry(&e, buf, sizeof buf);
  EXPECT_NE(strstr(buf, "State=<Invalid 7>"), nullptr) << buf;
  // The name field now has no terminator. The formatter still stops at the buffer: 255 characters,
  // with the 250 after "Name=" all 'n'.
  memset(e.name, 'n', sizeof e.name);  // a name filling its field
  admin_format_ns_entry(&e, buf, sizeof buf);
  EXPECT_EQ(strlen(buf), sizeof buf - 1) << "cut to the buffer";
  EXPECT_EQ(strncmp(buf + 5, std::string(250, 'n').c_str(), 250), 0);
}

// ---- configuration-file wrappers ----

const char kConfig[] =
    "[DiskType dt]\nSectors 20971520\nSectorSize 512\n"
    "[Disk d0]\nType dt\n"
    "[StripeGroup sg0]\nNode d0 0\n";

// TearDown removes cfgfs's configuration file and its folder under data, which the install's
// history copy uses.
class Config : public HyTest {
 protected:
  std::string path(const char* fs) { return root() + "/config/" + fs + ".cfg"; }
  void TearDown() override {
    std::filesystem::remove(path("cfgfs"));
    std::filesystem::remove_all(root() + "/data/cfgfs");
    HyTest::TearDown();
  }
};

TEST_F(Config, CheckInstallReadAndRemove) {
  // A non-null placeholder: the free below only works if the check stores its own messages pointer
  // over it.
  char* messages = reinterpret_cast<char*>(1);
  EXPECT_EQ(admin_cfg_check_text("cfgfs", kConfig, 2, &messages), 0);
  free(messages);
  EXPECT_FALSE(std::filesystem::exists(path("cfgfs"))) << "a check installs nothing";

  messages = nullptr;
  EXPECT_EQ(admin_cfg_install_text("cfgfs", kConfig, 2, &messages), 0) << (messages ? messages : "");
  free(messages);
  ASSERT_TRUE(std::filesystem::exists(path("cfgfs")));

  messages = nullptr;
  // The read returns an allocated copy the caller frees, equal to kConfig byte for byte.
  char* text = admin_cfg_read("cfgfs", 0, 2, &messages);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), kConfig);
  free(text);
  free(messages);

  messages = nullptr;
  EXPECT_EQ(admin_cfg_remove("cfgfs", 2, &messages), 0);
  free(messages);
  EXPECT_FALSE(std::filesystem::exists(path("cfgfs")));
  messages = nullptr;
  // Removing a configuration that is already gone returns -1.
  EXPECT_EQ(admin_cfg_remove("cfgfs", 2, &messages), -1);
  free(messages);
}

// A read hands back the file, every byte with its length, or refuses it in
// words: a NUL byte (which every loader reads past) would end a text there,
// and an editor saving what it was given would drop the groups after it.
TEST_F(Config, ReadIsTheWholeFileOrARefusal) {
  // Non-ASCII bytes and a CRLF check that the read hands bytes back untouched. The length output
  // lets the comparison count every byte.
  const std::string whole = std::string(kConfig) + "# \xe9t\xe9\r\n[Disk d1]\nType dt\n" +
                            "[StripeGroup sg1]\nNode d1 0\n";
  std::ofstream(path("cfgfs"), std::ios::binary) << whole;
  char* messages = nullptr;
  size_t length = 0;
  char* text = admin_cfg_read("cfgfs", 0, 2, &messages, &length);
  ASSERT_NE(text, nullptr) << (messages ? messages : "");
  EXPECT_EQ(std::string(text, length), whole);
  EXPECT_TRUE(!messages || !strstr(messages, "error: ")) << messages;
  free(text);
  free(messages);

  std::string with_nul = whole;
  // The NUL lands just after the "# " that opens the comment line, at offset kConfig.size()+2, the
  // number the message must report.
  with_nul.insert(std::string(kConfig).size() + 2, 1, '\0');
  std::ofstream(path("cfgfs"), std::ios::binary | std::ios::trunc) << with_nul;
  messages = nullptr;
  // Preset to 5 so the test sees a refusal reset the length to 0.
  length = 5;
  EXPECT_EQ(admin_cfg_read("cfgfs", 0, 2, &messages, &length), nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_NE(messages, nullptr);
  EXPECT_NE(strstr(messages, "error: Configuration file "), nullptr) << messages;
  const std::string offset =
      "holds a NUL byte at offset " + std::to_string(std::string(kConfig).size() + 2);
  EXPECT_NE(strstr(messages, offset.c_str()), nullptr) << messages;
  free(messages);
}

TEST_F(Config, ABadTextIsRefusedWithItsMessages) {
  char* messages = nullptr;
  // A text that fails validation returns -1 with an "error: " message and creates no file.
  EXPECT_EQ(admin_cfg_install_text("cfgfs", "Debug Yes\n", 2, &messages), -1);
  ASSERT_NE(messages, nullptr);
  EXPECT_NE(strstr(messages, "error: "), nullptr) << messages;
  free(messages);
  EXPECT_FALSE(std::filesystem::exists(path("cfgfs")));
}

// A check refuses what the install would refuse, in the same words: a name
// whose files could not all be made is refused by both; one at the install
// limit passes both.
TEST_F(Config, TheCheckRefusesWhatTheInstallRefuses) {
  struct Case {
    size_t length;
    int result;
  };
  // Two lengths above CONFIG_FSNAME_INSTALL_MAX are refused by both calls, while exactly
  // CONFIG_FSNAME_INSTALL_MAX passes both.
  for (const Case c : {Case{CONFIG_FSNAME_INSTALL_MAX + 1, -1}, Case{CONFIG_FSNAME_MAX, -1},
                       Case{CONFIG_FSNAME_INSTALL_MAX, 0}}) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n');
    char* checked = nullptr;
    char* installed = nullptr;
    EXPECT_EQ(admin_cfg_check_text(name.c_str(), kConfig, 2, &checked), c.result);
    EXPECT_EQ(admin_cfg_install_text(name.c_str(), kConfig, 2, &installed), c.result);
    const std::string check_text = checked ? checked : "";
    const std::string install_text = installed ? installed : "";
    free(checked);
    free(installed);
    if (c.result != 0) {
      EXPECT_NE(check_text.find("cannot be installed"), std::string::npos) << check_text;
      // A refusal must read identically from check and install.
      EXPECT_EQ(check_text, install_text);
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::exists(path(name.c_str()), ec));
    } else {
      char* messages = nullptr;
      EXPECT_EQ(admin_cfg_remove(name.c_str(), 2, &messages), 0);
      free(messages);
      // TearDown only cleans up cfgfs, so the accepted name's data folder is removed here.
      std::filesystem::remove_all(root() + "/data/" + name);
    }
  }
}

// What stands in the file's place is part of what the install judges: a
// name held by something that is not a file it can read and keep a copy of
// is refused by the check as by the install, in the same words, and left as
// it is.
TEST_F(Config, TheCheckRefusesWhatStandsInTheFilesPlaceAsTheInstallDoes) {
  // Both refuse, in the same words (returned).
  auto both_refuse = [] {
    // Runs check and install on the same name and demands the same result and text from both, with
    // the install refusing. The text is returned so callers can look for particular words.
    char* checked = nullptr;
    char* installed = nullptr;
    const int check = admin_cfg_check_text("cfgfs", kConfig, 2, &checked);
    const int install = admin_cfg_install_text("cfgfs", kConfig, 2, &installed);
    const std::string check_text = checked ? checked : "";
    const std::string install_text = installed ? installed : "";
    free(checked);
    free(installed);
    EXPECT_EQ(install, -1) << install_text;
    EXPECT_EQ(check, install) << check_text;
    EXPECT_EQ(check_text, install_text);
    return check_text;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(path("cfgfs"));
    both_refuse();
    std::error_code ec;
    // symlink_status does not follow links, so this proves the refused object is still there,
    // untouched and still not a regular file.
    EXPECT_FALSE(std::filesystem::is_regular_file(path("cfgfs"), ec));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path("cfgfs"), ec)));
    std::filesystem::remove(path("cfgfs"), ec);
  }

  // The install keeps a copy of the file it replaces in the file system's
  // history folder: a level of it that is not a folder refuses both.
  char* messages = nullptr;
  // A first install must succeed so the next one has a file to replace and copy into the history
  // folder.
  ASSERT_EQ(admin_cfg_install_text("cfgfs", kConfig, 2, &messages), 0) << messages;
  free(messages);
  std::filesystem::remove_all(root() + "/data/cfgfs");
  // A plain file where the history folder should be makes the next install, and so the check,
  // refuse.
  std::ofstream(root() + "/data/cfgfs") << "not a folder\n";
  const std::string said = both_refuse();
  EXPECT_NE(said.find("path exists but it is not a directory"), std::string::npos) << said;
  std::filesystem::remove(root() + "/data/cfgfs");
}

TEST_F(Config, ArgumentChecks) {
  // A null messages pointer is refused with -22.
  EXPECT_EQ(admin_cfg_check_text("cfgfs", kConfig, 2, nullptr), -22);
  char* messages = reinterpret_cast<char*>(1);
  // A null text is refused too, and the messages pointer is reset to null.
  EXPECT_EQ(admin_cfg_check_text("cfgfs", nullptr, 2, &messages), -22);
  EXPECT_EQ(messages, nullptr);
  EXPECT_EQ(admin_cfg_read(nullptr, 0, 2, nullptr), nullptr);
  EXPECT_EQ(admin_cfg_default_text(nullptr, 2, nullptr), nullptr);
  // A file system with no configuration file reads as null.
  EXPECT_EQ(admin_cfg_read("nocfg", 0, 2, nullptr), nullptr);
}

TEST_F(Config, ConcurrentWrappersAreSerialised) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads each run five checks on the same name. All twenty must succeed.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        char* messages = nullptr;
        if (admin_cfg_check_text("cfgfs", kConfig, 2, &messages) != 0) ++failures;
        free(messages);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- port-mapper status ----

TEST_F(Config, PortMapperStatusWrappers) {
  int h = ns_handle();
  char text[256];
  EXPECT_EQ(admin_pm_status1(h, text), 0);
  EXPECT_EQ(admin_pm_status6(h, text), 0);
  // Status 3 is set through the knob numbered 40, after which status2 fails and reports the status
  // in its text.
  change_knob(40, [](xrpeer::CommandKnob& k) { k.status = 3; });
  EXPECT_EQ(admin_pm_status2(h, text), -1);
  EXPECT_STREQ(text, "msg.status = 3 (!PORTMAP_STATUS_OKAY)\n");
  // A null text fails, and so does a handle other than the connected one (1 when h is 0, else 0).
  EXPECT_EQ(admin_pm_status(h, 1, nullptr), -1);
  EXPECT_EQ(admin_pm_status(h == 0 ? 1 : 0, 1, text), -1);
  set_privileged(false);
  // Without privilege the call answers ADMIN_NOT_PRIVILEGED before it looks at the handle.
  EXPECT_EQ(admin_pm_status3(h, text), ADMIN_NOT_PRIVILEGED) << "even before the handle";
}

TEST_F(Config, HostNamePassThrough) {
  uint8_t address[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  uint8_t ns[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  char name[64];
  EXPECT_EQ(admin_host_name(address, ns, name, sizeof name), name);
  EXPECT_NE(name[0], '\0');
  // The text buffer comes back with byte 255 zero and goes back through admin_free_text.
  char* t = admin_alloc_text();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[255], '\0');
  admin_free_text(t);
}

}  // namespace
}  // namespace hy_test
