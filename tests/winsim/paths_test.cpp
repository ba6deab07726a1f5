// Path translation: drive paths, POSIX paths, relative paths, "..", refusals.
#include "winsim/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fresh_host.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/status.h"

namespace {

using xrfs_test::FreshHostTest;

// Adds no members: every test reads the expected host folder from host(), which FreshHostTest
// supplies.
class PathsTest : public FreshHostTest {};

TEST_F(PathsTest, TranslatesAcceptedPaths) {
  // The drive letter becomes a lower-case folder under the drives folder, so "X:\a\b" is expected
  // as d + "/x/a/b" and "Q:" as d + "/q".
  const std::string d = host() + "/drives";
  struct Case {
    const char* in;
    // A std::string, not a literal, because most expected values are built from host() while the
    // test runs.
    std::string want;
  } cases[] = {
      {"C:\\Program Files\\Halcyra\\config", d + "/c/Program Files/Halcyra/config"},
      {"X:\\a\\b", d + "/x/a/b"},
      {"x:/a/b/", d + "/x/a/b"},
      {"Q:", d + "/q"},
      {"Q:\\", d + "/q"},
      {"D:a\\b", d + "/d/a/b"},
      {"C:\\a\\.\\b\\..\\c", d + "/c/a/c"},
      {"C:\\a\\..", d + "/c"},
      {"C:\\a\\\\b", d + "/c/a/b"},
      {"/tmp/a\\b", "/tmp/a/b"},
      {"/", "/"},
      {"\\etc\\xrfs", "/etc/xrfs"},
      {"/a/b/../../c", "/c"},
      {"a\\b", "a/b"},
      {"./a/./b", "a/b"},
      {"a\\..\\..\\b", "../b"},
      {"..\\..", "../.."},
      {".", "."},
      {"a\\..", "."},
  };
  for (const Case& c : cases) {
    std::string out;
    // Both forms of host_path are checked. This one fills out and returns true; the one-argument
    // form below returns the same text directly.
    EXPECT_TRUE(winsim::host_path(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(winsim::host_path(c.in), c.want) << c.in;
  }
}

TEST_F(PathsTest, RefusesWithTheRightLastError) {
  struct Case {
    std::string_view in;
    int error;
  } cases[] = {
      {"C:\\..", ERROR_PATH_NOT_FOUND},
      {"C:\\a\\..\\..\\b", ERROR_PATH_NOT_FOUND},
      {"c:..", ERROR_PATH_NOT_FOUND},
      {"/..", ERROR_PATH_NOT_FOUND},
      {"/a/../../etc", ERROR_PATH_NOT_FOUND},
      {"\\\\.\\PhysicalDrive0", ERROR_INVALID_NAME},
      {"//./XrfsCtl", ERROR_INVALID_NAME},
      {"\\\\?\\C:\\a", ERROR_INVALID_NAME},
      {"\\\\server\\share\\a", ERROR_BAD_NETPATH},
      {"", ERROR_INVALID_NAME},
      {"1:\\a", ERROR_INVALID_NAME},
      {std::string_view("C:\\a\0b", 6), ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // The code is cleared first so that a value left by an earlier call cannot satisfy the check
    // on GetLastError.
    SetLastError(0);
    // Preset so that the check below proves a refusal leaves the output string unchanged.
    std::string out = "untouched";
    EXPECT_FALSE(winsim::host_path(c.in, &out)) << c.in;
    EXPECT_EQ(out, "untouched") << c.in;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.in;
    // On refusal the one-argument form gives an empty string.
    EXPECT_EQ(winsim::host_path(c.in), "") << c.in;
  }
}

// The form messages show: one kind of separator, and still the same file.
TEST_F(PathsTest, BackslashedFormNamesTheSameFile) {
  for (const char* path : {"/srv/xrfs\\bin\\syslog", "C:\\Program Files/Halcyra\\bin",
                           "\\bin\\syslog", "relative/a\\b"}) {
    SCOPED_TRACE(path);
    // Mixed separators come out with backslashes only, and host_path of that form must equal
    // host_path of the original.
    std::string shown = winsim::backslashed(path);
    EXPECT_EQ(shown.find('/'), std::string::npos);
    EXPECT_EQ(winsim::host_path(shown), winsim::host_path(path));
  }
  EXPECT_EQ(winsim::backslashed("/srv/xrfs\\bin\\syslog"), "\\srv\\xrfs\\bin\\syslog");
}

// Naming the host folder or translating a path creates nothing; the host
// store makes the folder when it opens.
TEST_F(PathsTest, HostFolderIsMadeByTheStoreAndDriveFoldersAreNot) {
  std::string dir = winsim::host_dir();
  EXPECT_EQ(dir, host());
  EXPECT_FALSE(winsim::host_path("C:\\a\\b").empty());
  // host_dir() and host_path() have only computed names so far, so the folder must not exist yet.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(winsim::host_store_exists());
  // Setting a value opens the store, and that alone creates the host folder. The drives folder
  // below it is still not made.
  EXPECT_EQ(winsim::host_setting_set("paths.test", "1"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(winsim::host_store_exists());
  EXPECT_FALSE(std::filesystem::exists(dir + "/drives"));
}

TEST_F(PathsTest, HostFolderFollowsTheEnvironmentAfterReset) {
  ASSERT_EQ(winsim::host_dir(), host());
  std::string other = host() + "-other/";
  setenv("XRFS_HOST_DIR", other.c_str(), 1);
  EXPECT_EQ(winsim::host_dir(), host());  // cached until reset
  // The reset makes host_dir() read XRFS_HOST_DIR again.
  winsim::host_dir_reset_for_tests();
  EXPECT_EQ(winsim::host_dir(), host() + "-other");  // trailing "/" dropped
  // Path translation follows the new folder as well.
  EXPECT_EQ(winsim::host_path("E:\\f"), host() + "-other/drives/e/f");
}

}  // namespace
