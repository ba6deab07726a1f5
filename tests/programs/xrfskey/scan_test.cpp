// The scan for embedded build strings: markers anywhere in the file, at its
// edges, cut short, too long, too many, and files that cannot be read.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "fixtures/fixture_record.h"
#include "versions_fixture.h"
#include "xrversions.h"

using namespace versions_test;

namespace {

// One scan's return code, with its four outputs as strings.
struct ScanResult {
  int rc;
  std::array<std::string, 4> out;
};

ScanResult scan(const std::string& path) {
  char out[4][BUILD_STRING_SIZE];
  // Filling with 'Z' makes any byte the scan leaves unwritten show up in the checks below.
  memset(out, 'Z', sizeof out);  // the scan must clear every byte
  ScanResult r;
  r.rc = scan_build_strings(path.c_str(), out[0], out[1], out[2], out[3]);
  for (int i = 0; i < 4; ++i) {
    // Every byte from the string's end to BUILD_STRING_SIZE must be zero. strnlen stays within the
    // buffer even if an output lacks a terminator.
    for (size_t b = strnlen(out[i], BUILD_STRING_SIZE); b < BUILD_STRING_SIZE; ++b)
      EXPECT_EQ(out[i][b], 0) << "output " << i << " byte " << b << " not cleared";
    r.out[i] = std::string(out[i], strnlen(out[i], BUILD_STRING_SIZE));
  }
  return r;
}

struct Case {
  const char* name;
  std::string bytes;
  int rc;
  std::array<std::string, 4> out;
};

// Longer than the 255 characters an output keeps, so the scan must cut it and then read on.
const std::string kLong300(300, 'L');

// Going by these cases, a scan that runs out of data with no hash left after the strings it found
// gives -1, as does a marker cut off by the file's end. A lone trailing hash, or a string open at
// the end, gives 0.
std::vector<Case> cases() {
  // A one-byte string holding NUL is needed: a "\0" literal concatenated in would add nothing.
  std::string nul(1, '\0');
  return {
      {"four strings amid binary data",
       std::string("\x7f" "ELF\x01\x02", 6) + marked("one") + "junk#x" + marked("two") +
           marked("three") + std::string("\0\0#", 3) + marked("four") + "tail",
       0, {"one", "two", "three", "four"}},
      {"more than four: the first four in file order",
       marked("a") + marked("b") + marked("c") + marked("d") + marked("e"), 0,
       {"a", "b", "c", "d"}},
      {"a hash not followed by the marker is passed over",
       "#!@$x#!@ #" + marked("real") + "#", 0, {"real", "", "", ""}},
      {"marker in the first byte, file ends after its terminator", marked("first"), 0,
       {"first", "", "", ""}},
      {"last string runs to the end of the file unterminated", marked("a") + "#!@$ open end", 0,
       {"a", "open end", "", ""}},
      {"marker cut by the end of the file", marked("a") + "#!@$", -1, {"a", "", "", ""}},
      {"hash as the last byte", marked("a") + "#", 0, {"a", "", "", ""}},
      {"long string cut to 255, the rest scanned on",
       "#!@$ " + kLong300 + nul + marked("next"), 0,
       {std::string(255, 'L'), "next", "", ""}},
      {"a marker inside the uncopied rest of a long string is found",
       "#!@$ " + std::string(255, 'L') + "xx#!@$ inner" + nul, 0,
       {std::string(255, 'L'), "inner", "", ""}},
      {"string of exactly 255 characters", marked(std::string(255, 'M')), 0,
       {std::string(255, 'M'), "", "", ""}},
      {"empty first string", marked("") + marked("second"), 0, {"", "second", "", ""}},
      {"no further hash after the strings found", marked("a") + marked("b") + "plain data", -1,
       {"a", "b", "", ""}},
      {"no build string at all", "just some bytes without a hash", -1, {"", "", "", ""}},
      {"empty file", "", -1, {"", "", "", ""}},
  };
}

}  // namespace

// Every case rewrites the same file before it is scanned.
TEST_F(VersionsTest, ScanFindsBuildStrings) {
  std::string path = xrfs_test::base_dir() + "/scan/sample.bin";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    ScanResult r = scan(path);
    EXPECT_EQ(r.rc, c.rc);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.out[i], c.out[i]) << "output " << i;
  }
}

// A missing file, a folder, and a system path that climbs above the drive root all give -1 and
// four empty outputs.
TEST_F(VersionsTest, ScanOfUnreadableFilesGivesEmptyOutputs) {
  std::string folder = xrfs_test::base_dir() + "/scan/a_folder";
  std::filesystem::create_directories(folder);
  for (const std::string& path :
       {xrfs_test::base_dir() + "/scan/missing.bin", folder, std::string("C:\\..\\..\\x")}) {
    SCOPED_TRACE(path);
    ScanResult r = scan(path);
    EXPECT_EQ(r.rc, -1);
    for (const auto& o : r.out) EXPECT_EQ(o, "");
  }
}

TEST_F(VersionsTest, ScanTakesSystemPaths) {
  // A system path goes through the host translation: "C:\..." lies under the
  // host folder's drive C.
  write_bytes(std::string(getenv("XRFS_HOST_DIR")) + "/drives/c/tools/fsm.exe",
              marked("via drive C"));
  // Backslashes and the drive letter are given as the tool would receive them.
  ScanResult r = scan("C:\\tools\\fsm.exe");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out[0], "via drive C");
}

TEST_F(VersionsTest, ScanReadsBuiltExecutables) {
  // The fixture executables were built with known strings. The driver checks only the first and
  // last of its four.
  ScanResult server = scan(FIXTURE_SERVER);
  EXPECT_EQ(server.rc, 0);
  EXPECT_EQ(server.out[0], FIXTURE_SERVER_1);
  EXPECT_EQ(server.out[1], FIXTURE_SERVER_2);
  EXPECT_EQ(server.out[2], FIXTURE_SERVER_3);
  EXPECT_EQ(server.out[3], FIXTURE_SERVER_4);
  ScanResult driver = scan(FIXTURE_DRIVER);
  EXPECT_EQ(driver.out[0], FIXTURE_DRIVER_1);
  EXPECT_EQ(driver.out[3], FIXTURE_DRIVER_4);
}

// The tool's own program carries the record and no other marker: scanning it
// gives this build's four strings (a marker constant ahead of the record
// would give an empty first string, "not installed").
TEST_F(VersionsTest, ScanReadsTheToolItself) {
  // own_build_strings gives the strings this build embeds, so the expectation follows the build.
  ScanResult tool = scan(XRNTVERSIONS_EXE);
  EXPECT_EQ(tool.rc, 0);
  std::array<std::string, 4> own = own_build_strings();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tool.out[i], own[i]) << "output " << i;
}
