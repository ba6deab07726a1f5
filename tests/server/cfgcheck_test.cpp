// The check pass over the configuration folder and the status marker.
#include "server/cfgcheck.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server_env.h"
#include "support/long_root.h"
#include "support/unloadable_configs.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

const char kGood[] =
    "[DiskType dt]\nSectors 20971520\nSectorSize 512\n[Disk d0]\nType dt\n"
    "[StripeGroup sg0]\nNode d0 0\n";
const char kBroken[] = "FsBlockSize 3000\n[DiskType dt]\nSectors 10\n";

// Three 16 TiB metadata disks with one-block stripes: an at-risk geometry.
std::string at_risk() {
  std::string text = "[DiskType dt]\nSectors 34359738368\nSectorSize 512\n";
  for (int i = 0; i < 3; ++i) text += "[Disk m" + std::to_string(i) + "]\nType dt\n";
  text += "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nStripeBreadth 1\n";
  for (int i = 0; i < 3; ++i) text += "Node m" + std::to_string(i) + " " + std::to_string(i) + "\n";
  return text;
}

class CheckPass : public srvtest::ServerTest {
 protected:
  void SetUp() override {
    srvtest::ServerTest::SetUp();
    config = xrfs_test::install_root() + "/config";
    fs::create_directories(config);
    clean();
    fs::remove_all(xrfs_test::install_root() + "/data");
  }
  void TearDown() override {
    clean();
    srvtest::ServerTest::TearDown();
  }
  // Removes what the pass looks at, keeping the folder's other files (the
  // port settings of the other tests).
  void clean() {
    for (const auto& e : fs::directory_iterator(config)) {
      const std::string name = e.path().filename().string();
      if (name.size() >= 4 && (name.ends_with(".cfg") || name.ends_with(".txt")))
        fs::remove_all(e.path());
    }
  }
  struct Result {
    int rc;
    std::string text;
    unsigned size;
  };
  static Result run(int quiet) {
    char* text = nullptr;
    unsigned size = 0;
    Result r{check_all_configs(&text, &size, quiet), text ? text : "(null)", size};
    XR_FREE(text);
    return r;
  }
  std::string config;
};

TEST_F(CheckPass, EmptyFolderIsGood) {
  Result r = run(0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.size, 4096u);
}

TEST_F(CheckPass, MissingFolderIsAnError) {
  fs::rename(config, config + ".away");
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(check_all_configs(&text, nullptr, 0), 1);
  EXPECT_EQ(text, nullptr);
  fs::rename(config + ".away", config);
}

TEST_F(CheckPass, VerdictsPerFileAndTheMarker) {
  srvtest::write_config("good", kGood);
  srvtest::write_config("broken", kBroken);
  srvtest::write_config("risky", at_risk());
  std::ofstream(config + "/.cfg") << kBroken;       // too short a name
  fs::create_directories(config + "/dir.cfg");      // a folder
  std::ofstream(config + "/notes.txt") << "x";

  Result r = run(0);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.text.find("Configuration for \"broken\" has errors.\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("Configuration for \"risky\" has an at risk geometry.\n"),
            std::string::npos);
  EXPECT_NE(r.text.find("Configuration for \"good\" is OK.\n"), std::string::npos);
  EXPECT_EQ(r.text.find("dir"), std::string::npos);
  EXPECT_EQ(r.text.find("notes"), std::string::npos);

  // Quiet drops the good line; the marker settles the at-risk one.
  set_fs_name("risky");
  EXPECT_EQ(fs_status_safe_test(), -1);
  fs::create_directories(xrfs_test::install_root() + "/data/risky");
  fs_status_safe_create();
  EXPECT_EQ(fs_status_safe_test(), 0);
  r = run(1);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.text, "Configuration for \"broken\" has errors.\n");

  fs::remove(config + "/broken.cfg");
  EXPECT_EQ(run(1).rc, 0);
  set_fs_name("risky");
  fs_status_safe_delete();
  EXPECT_EQ(fs_status_safe_test(), -1);
  r = run(1);
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.text, "Configuration for \"risky\" has an at risk geometry.\n");
  // The pass leaves the last judged file system (in folder order) current.
  const std::string last = lib_settings.fs_name;
  EXPECT_TRUE(last == "risky" || last == "good") << last;
}

// Good, broken and unloadable files in one folder: the pass judges every one
// of them, in whatever order the folder lists them, and comes back.
TEST_F(CheckPass, MixedFolderIsWalkedToTheEnd) {
  srvtest::write_config("good", kGood);
  srvtest::write_config("broken", kBroken);
  srvtest::write_config("risky", at_risk());
  const auto unloadable = xrfs_test::unloadable_configs();
  for (const auto& c : unloadable) srvtest::write_config(c.name, c.text);
  srvtest::write_config("good2", kGood);

  Result r = run(0);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.text.find("Configuration for \"good\" is OK.\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("Configuration for \"good2\" is OK.\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("Configuration for \"broken\" has errors.\n"), std::string::npos);
  EXPECT_NE(r.text.find("Configuration for \"risky\" has an at risk geometry.\n"),
            std::string::npos);
  for (const auto& c : unloadable)
    EXPECT_NE(r.text.find("Configuration for \"" + std::string(c.name) + "\" has errors.\n"),
              std::string::npos)
        << c.name << "\n" << r.text;
  size_t lines = 0;
  for (char ch : r.text) lines += ch == '\n';
  EXPECT_EQ(lines, 4 + unloadable.size());
}

TEST_F(CheckPass, TextGrowsPastOneStep) {
  for (int i = 0; i < 200; ++i) srvtest::write_config("fs" + std::to_string(i), kGood);
  Result r = run(0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_GT(r.size, 4096u);
  EXPECT_EQ(r.size % 4096, 0u);
  size_t lines = 0;
  for (char c : r.text) lines += c == '\n';
  EXPECT_EQ(lines, 200u);
}

// A root whose configuration files still fit the library's paths but whose
// marker path is longer than 1023 characters: the marker is the whole name,
// and a file that bears the marker's name cut short is not taken for it (nor
// made or deleted in its place).
TEST_F(CheckPass, ALongRootsMarkerIsNeverACutName) {
  xrfs_test::LongRoot root(1000);
  std::ofstream(root.path() + "/config/risky.cfg") << at_risk();
  const std::string folder = root.path() + "/data/risky";
  fs::create_directories(folder);
  const std::string marker = folder + "/" + FS_STATUS_SAFE_NAME;
  const std::string cut = marker.substr(0, 1023);
  ASSERT_LT(cut.size(), marker.size());
  std::ofstream(cut) << "not the marker";

  Result r = run(0);
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.text, "Configuration for \"risky\" has an at risk geometry.\n");

  set_fs_name("risky");
  fs_status_safe_create();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(run(0).rc, 0);
  set_fs_name("risky");
  fs_status_safe_delete();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(cut));
  EXPECT_EQ(run(0).rc, 2);
}

// A root whose "config" folder name alone passes 1023 characters: the pass
// lists that folder, not one named by its first characters.
TEST_F(CheckPass, ALongRootsConfigFolderIsTheOneListed) {
  xrfs_test::LongRoot root(1020);
  fs::create_directories(root.path() + "/con");
  std::ofstream(root.path() + "/config/fs1.cfg") << kGood;
  char* text = nullptr;
  EXPECT_EQ(check_all_configs(&text, nullptr, 0), 1);
  // The file system's own file cannot be named within the library's paths.
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Configuration for \"fs1\" has errors.\n");
  XR_FREE(text);
}

// A folder that exists but cannot be read (here: no descriptor is left to
// read it with) is one that cannot be opened, never an empty, good one.
TEST_F(CheckPass, AnUnreadableFolderIsAnError) {
  srvtest::write_config("good", kGood);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit narrowed = saved;
  narrowed.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &narrowed), 0);
  char* text = reinterpret_cast<char*>(1);
  const int rc = check_all_configs(&text, nullptr, 0);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(text, nullptr);
  if (text != reinterpret_cast<char*>(1)) XR_FREE(text);
}

// A current name that is not a file-system name has no marker: no file
// outside the data folder is found, made or deleted as one.
TEST_F(CheckPass, ANameThatIsNoFileSystemNameHasNoMarker) {
  const std::string outside = xrfs_test::install_root() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(xrfs_test::install_root() + "/data");
  const std::string stray = outside + "/" + FS_STATUS_SAFE_NAME;
  for (const char* name : {"..\\outside", "../outside"}) {
    set_fs_name(name);
    fs::remove(stray);
    fs_status_safe_create();
    EXPECT_FALSE(fs::exists(stray)) << name;
    std::ofstream(stray) << "";
    EXPECT_EQ(fs_status_safe_test(), -1) << name;
    fs_status_safe_delete();
    EXPECT_TRUE(fs::exists(stray)) << name;
  }
  fs::remove_all(outside);
}

}  // namespace
