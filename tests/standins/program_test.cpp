// The xrfs-standin program as a person starts it: it prints its ports, and
// what the libraries it runs log (the disk scan's notices) goes to its own
// log on standard error from the first line on; it refuses to serve from a
// scenario it cannot read or with a required secret it cannot read, at start
// and when SIGHUP asks it to read the scenario again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "disks/drivelist.h"
#include "program_run.h"
#include "support/test_env.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

namespace fs = std::filesystem;
using standin_test::RunningProgram;

constexpr int kWaitMs = 10000;  // a safety bound
constexpr const char kFilterServiceKey[] = "System\\CurrentControlSet\\Services\\xrfsfilter";

class StandinProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    base_ = xrfs_test::base_dir() + "/standin-" + std::to_string(++serial);
    fs::create_directories(base_ + "/root/config");
    scenario_ = base_ + "/scenario";
    std::ofstream(base_ + "/devices.map") << "";
  }
  std::unique_ptr<RunningProgram> start(bool scan_disks = false) {
    std::vector<std::string> argv = {XRFS_STANDIN_EXE, "--root", base_ + "/root", "--scenario",
                                     scenario_, "--pmap-port", "0"};
    if (scan_disks) argv.push_back("--scan-disks");
    return std::make_unique<RunningProgram>(
        argv, std::vector<std::string>{"XRFS_DEVMAP=" + base_ + "/devices.map"}, base_,
        base_ + "/err.txt");
  }
  void write_scenario(const std::string& text) {
    fs::remove_all(scenario_);
    std::ofstream(scenario_) << text;
  }
  void write_secret() { std::ofstream(base_ + "/root/config/.auth_secret") << "0123456789abcdef\n"; }

  std::string base_, scenario_;
};

// The host the peer plays has the filter driver installed: on a host
// without the driver's key the peer makes it with its (empty) drive list,
// so the disk scan at start has a list to clear and says nothing.
TEST_F(StandinProgram, AHostWithoutTheFilterDriverGetsItsDriveList) {
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, kFilterServiceKey);
  write_scenario("");
  auto p = start(true);
  ASSERT_TRUE(p->wait_for("xrfs-standin: port mapper on port ", kWaitMs)) << p->out();
  EXPECT_EQ(p->finish(SIGTERM, kWaitMs), 0) << p->err();
  EXPECT_EQ(p->err(), "");
  HKEY drives = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY, 0, KEY_READ, &drives),
            ERROR_SUCCESS);
  RegCloseKey(drives);
}

// A host whose filter driver keeps no drive list yet is left so: the disk
// scan at start logs its notice, which reaches the program's log, not the
// library's "called before library initialized" complaint.
TEST_F(StandinProgram, LogsFromTheStart) {
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, kFilterServiceKey);
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(parent);
  write_scenario("");
  auto p = start(true);
  ASSERT_TRUE(p->wait_for("xrfs-standin: port mapper on port ", kWaitMs)) << p->out();
  EXPECT_EQ(p->finish(SIGTERM, kWaitMs), 0) << p->err();
  std::string err = p->err();
  EXPECT_EQ(err.find("before library initialized"), std::string::npos) << err;
  EXPECT_NE(err.find("xrfs-standin: *Notice*: Can't clear registry entries for filter\n"),
            std::string::npos)
      << err;
}

// A scenario that is a folder, or one that requires authentication without a
// readable secret, is no scenario to serve: the peer says why and ends.
TEST_F(StandinProgram, RefusesToStartWithoutAReadableScenarioOrRequiredSecret) {
  struct {
    const char* what;
    bool folder;
    const char* text;
    const char* says;
  } cases[] = {
      {"a folder", true, "", "cannot read"},
      {"no secret", false, "auth required\n", "/root/config/.auth_secret: No such file"},
      {"a bad line", false, "auth sideways\n", "line 1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder) {
      fs::remove_all(scenario_);
      fs::create_directories(scenario_);
    } else {
      write_scenario(c.text);
    }
    auto p = start();
    EXPECT_EQ(p->finish(0, kWaitMs), 1) << p->out();
    EXPECT_EQ(p->out().find("port mapper on port"), std::string::npos) << p->out();
    EXPECT_NE(p->err().find(scenario_), std::string::npos) << p->err();
    EXPECT_NE(p->err().find(c.says), std::string::npos) << p->err();
  }
}

// SIGHUP with a scenario the peer cannot serve keeps the one it has; the
// next good one is taken.
TEST_F(StandinProgram, ReloadKeepsTheScenarioItCannotReplace) {
  write_secret();
  write_scenario("auth required\n");
  auto p = start();
  ASSERT_TRUE(p->wait_for("authentication required", kWaitMs)) << p->err();

  fs::remove_all(scenario_);
  fs::create_directories(scenario_);
  kill(p->pid(), SIGHUP);
  EXPECT_TRUE(p->wait_for_err(
      "cannot read " + scenario_ + ": Is a directory; the scenario stays as it was", kWaitMs))
      << p->err();
  write_scenario("auth required\nauth.status 1\n");
  fs::remove(base_ + "/root/config/.auth_secret");
  kill(p->pid(), SIGHUP);
  EXPECT_TRUE(p->wait_for_err(
      ".auth_secret: No such file or directory; the scenario stays as it was", kWaitMs))
      << p->err();
  write_secret();
  write_scenario("auth off\n");
  kill(p->pid(), SIGHUP);
  ASSERT_TRUE(p->wait_for("xrfs-standin: scenario reloaded", kWaitMs)) << p->err();
  // Only the last reload was taken.
  const std::string out = p->out();
  EXPECT_EQ(out.find("scenario reloaded"), out.rfind("scenario reloaded")) << out;
  EXPECT_EQ(p->finish(SIGTERM, kWaitMs), 0);
}

}  // namespace
