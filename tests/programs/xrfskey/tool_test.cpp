// The xrntversions program end to end: its start (the product syslog library
// must be in the root's bin folder) and the box it shows, which a tool prints
// on standard error as "<caption>: <text>".
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixture_record.h"
#include "versions_fixture.h"

extern char** environ;

using namespace versions_test;

namespace {

struct ToolRun {
  int exit_code = -1;
  std::string err;
};

// Runs the tool with the test's environment (XRFSROOT, XRFS_HOST_DIR,
// SystemRoot), standard error captured in a file.
ToolRun run_tool() {
  ToolRun r;
  std::string err_path = xrfs_test::base_dir() + "/tool.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(XRNTVERSIONS_EXE), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, XRNTVERSIONS_EXE, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  return r;
}

class ToolTest : public VersionsTest {
 protected:
  void SetUp() override {
    VersionsTest::SetUp();
    copy_file(XRFS_SYSLOG_SO, syslog_file());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(syslog_file(), ec);
    VersionsTest::TearDown();
  }
  static std::string syslog_file() { return xrfs_test::install_root() + "/bin/syslog.so"; }
};

}  // namespace

TEST_F(ToolTest, ShowsBothBuildsAndExitsWithZero) {
  copy_file(FIXTURE_SERVER, server_file());
  copy_file(FIXTURE_DRIVER, driver_file());
  ToolRun r = run_tool();
  EXPECT_EQ(r.exit_code, 0);
  std::string expected = std::string("Halcyra Subsystem Versions: ") +
                         "\nFile System Server:\n  " FIXTURE_SERVER_1 "\n  " FIXTURE_SERVER_2
                         "\n  " FIXTURE_SERVER_3 "\n  " FIXTURE_SERVER_4 "\n"
                         "\nFile System Client:\n  " FIXTURE_DRIVER_1 "\n  " FIXTURE_DRIVER_2
                         "\n  " FIXTURE_DRIVER_3 "\n  " FIXTURE_DRIVER_4 "\n\n";
  EXPECT_EQ(r.err, expected);
}

TEST_F(ToolTest, NothingInstalled) {
  ToolRun r = run_tool();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Halcyra Subsystem Versions: \nServer not installed.\n\nClient not installed.\n\n");
}

TEST_F(ToolTest, StartFailsWithoutTheSyslogLibrary) {
  std::filesystem::remove(syslog_file());
  ToolRun r = run_tool();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("Subsystem Versions"), std::string::npos);
}
