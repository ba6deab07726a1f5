// The versions tool's report: the text of each half, the box it shows, and
// where it looks for the two files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fixtures/fixture_record.h"
#include "versions_fixture.h"
#include "winsim/msgbox.h"
#include "xrversions.h"

using namespace versions_test;

namespace {

// Copies each of the four texts into a zeroed BuildStrings, at most BUILD_STRING_SIZE - 1 bytes
// each, so every text keeps its terminator even when the source is longer. All four pointers must
// be non-null.
BuildStrings strings_of(const char* a, const char* b, const char* c, const char* d) {
  BuildStrings s{};
  const char* in[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) strncpy(s.text[i], in[i], BUILD_STRING_SIZE - 1);
  return s;
}

// Runs the tool's steps after the start and returns the one box it showed.
winsim::MessageBoxCall show() {
  // The scripted sink records the boxes instead of showing them; the scope installs it only until
  // show returns.
  winsim::ScriptedMessageBoxSink sink;
  winsim::ScopedMessageBoxSink scope(&sink);
  EXPECT_EQ(xrversions_show(), 0);
  auto calls = sink.calls();
  EXPECT_EQ(calls.size(), 1u);
  // When no box was recorded, an empty call is returned so that later checks fail on its fields
  // instead of indexing past the end.
  return calls.empty() ? winsim::MessageBoxCall{} : calls[0];
}

// Each build string sits on its own line, indented by two spaces, and each half ends with a
// newline.
const std::string kServerHalf = std::string("\nFile System Server:\n  ") + FIXTURE_SERVER_1 +
                                "\n  " + FIXTURE_SERVER_2 + "\n  " + FIXTURE_SERVER_3 + "\n  " +
                                FIXTURE_SERVER_4 + "\n";
const std::string kClientHalf = std::string("\nFile System Client:\n  ") + FIXTURE_DRIVER_1 +
                                "\n  " + FIXTURE_DRIVER_2 + "\n  " + FIXTURE_DRIVER_3 + "\n  " +
                                FIXTURE_DRIVER_4 + "\n";

}  // namespace

// A half is listed only when its first string is nonempty. The last case shows that three later
// strings do not make the client count as installed.
TEST_F(VersionsTest, TextHalvesFollowTheFirstString) {
  struct Case {
    const char* name;
    BuildStrings server, client;
    std::string text;
  } cases[] = {
      {"nothing found", {}, {}, "\nServer not installed.\n\nClient not installed.\n"},
      {"both found", strings_of("S1", "S2", "S3", "S4"), strings_of("C1", "C2", "C3", "C4"),
       "\nFile System Server:\n  S1\n  S2\n  S3\n  S4\n"
       "\nFile System Client:\n  C1\n  C2\n  C3\n  C4\n"},
      {"missing strings show as empty lines", strings_of("S1", "", "", ""), {},
       "\nFile System Server:\n  S1\n  \n  \n  \n\nClient not installed.\n"},
      {"an empty first string counts as not installed", {}, strings_of("", "C2", "C3", "C4"),
       "\nServer not installed.\n\nClient not installed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer has room for two halves. n must equal the text's length without the terminator.
    char text[2 * VERSIONS_HALF_SIZE];
    size_t n = versions_text(c.server, c.client, text, sizeof text);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(n, c.text.size());
  }
}

TEST_F(VersionsTest, LongestStringsFitTheText) {
  std::string s(255, 'x');
  BuildStrings full = strings_of(s.c_str(), s.c_str(), s.c_str(), s.c_str());
  char text[2 * VERSIONS_HALF_SIZE];
  size_t n = versions_text(full, full, text, sizeof text);
  std::string half = "\nFile System Server:\n  " + s + "\n  " + s + "\n  " + s + "\n  " + s + "\n";
  // The client half has the same length as the server half, because "Client" and "Server" both
  // have six letters, so the total is twice the server half.
  EXPECT_EQ(n, 2 * half.size());
  EXPECT_EQ(std::string(text).substr(0, half.size()), half);
}

TEST_F(VersionsTest, BoxWithNeitherFilePresent) {
  winsim::MessageBoxCall box = show();
  EXPECT_EQ(box.text, "\nServer not installed.\n\nClient not installed.\n");
  EXPECT_EQ(box.caption, "Halcyra Subsystem Versions");
  // One OK button, the information icon, and no owner window.
  EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(box.owner, nullptr);
}

TEST_F(VersionsTest, BoxShowsBothBuilds) {
  copy_file(FIXTURE_SERVER, server_file());
  copy_file(FIXTURE_DRIVER, driver_file());
  EXPECT_EQ(show().text, kServerHalf + kClientHalf);

  // Removing the server file between calls checks that each call scans the files again.
  std::filesystem::remove(server_file());
  EXPECT_EQ(show().text, "\nServer not installed.\n" + kClientHalf);
}

TEST_F(VersionsTest, DriverDefaultsToWinntOnDriveC) {
  // With SystemRoot unset, the root falls back to C:/winnt. The file that driver_file() names is
  // then outside that root, so the client stays not installed until the driver sits under the host
  // folder's drive c.
  unsetenv("SystemRoot");
  EXPECT_STREQ(versions_system_root(), "C:/winnt");
  copy_file(FIXTURE_DRIVER, driver_file());  // not where the tool looks now
  EXPECT_EQ(show().text, "\nServer not installed.\n\nClient not installed.\n");

  copy_file(FIXTURE_DRIVER, std::string(getenv("XRFS_HOST_DIR")) +
                                "/drives/c/winnt/system32/drivers/xrfs.sys");
  EXPECT_EQ(show().text, "\nServer not installed.\n" + kClientHalf);
}

TEST_F(VersionsTest, CaptionCarriesTheBrandName) {
  write_bytes(xrfs_test::install_root() + "/config/oem/oem.inf", "BrandName Acme SAN\n");
  // Clears the brand that is already loaded, so that brand_load reads the oem.inf just written.
  brand_reset_for_tests();
  brand_load();
  EXPECT_EQ(show().caption, "Acme SAN Subsystem Versions");
}

TEST_F(VersionsTest, PathTooLongForTheToolIsNotScanned) {
  // The driver's path needs 1004 + 26 characters. Cut to the tool's 1023, it
  // would name "<root>/system32/drivers/x", which exists here: the tool must
  // report the client as not installed rather than scan the cut path.
  std::string root = system_root();
  while (root.size() < 1004) root += "/" + std::string(std::min<size_t>(200, 1003 - root.size()), 'd');
  ASSERT_EQ(root.size(), 1004u);
  // The cut path would name this file, so finding its marker would mean the tool scanned the cut
  // path.
  write_bytes(root + "/system32/drivers/x", marked("cut path"));
  setenv("SystemRoot", root.c_str(), 1);
  EXPECT_EQ(show().text, "\nServer not installed.\n\nClient not installed.\n");
}
