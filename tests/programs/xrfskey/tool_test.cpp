// The xrntversions program end to end: its start (the product syslog library
// must be in the root's bin folder) and its box, which without a display is
// printed on standard output as "<caption>: <text>".
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixture_record.h"
#include "support/child_env.h"
#include "versions_fixture.h"

using namespace versions_test;

namespace {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the tool with the test's environment (XRFSROOT, XRFS_HOST_DIR,
// SystemRoot) but without a display (unless the changes name one),
// standard output and error captured in files (standard output into
// out_to when given), given args. A tool still running after 20 s is
// killed (exit code -2).
ToolRun run_tool(const std::vector<std::string>& changes = {}, const std::string& out_to = "",
                 const std::vector<std::string>& args = {}) {
  ToolRun r;
  std::vector<std::string> all{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  all.insert(all.end(), changes.begin(), changes.end());
  xrfs_test::ChildEnvironment child_env(all);

  std::string out_path = out_to.empty() ? xrfs_test::base_dir() + "/tool.out" : out_to;
  std::string err_path = xrfs_test::base_dir() + "/tool.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv{const_cast<char*>(XRNTVERSIONS_EXE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, XRNTVERSIONS_EXE, &fa, nullptr, argv.data(), child_env.envp());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      r.exit_code = -2;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out_to.empty()) r.out = read_all(out_path);
  r.err = read_all(err_path);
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
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err.find("Subsystem Versions"), std::string::npos) << r.err;
}

TEST_F(ToolTest, NothingInstalled) {
  ToolRun r = run_tool();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Halcyra Subsystem Versions: \nServer not installed.\n\nClient not installed.\n\n");
}

// The tool installed as the server program: it finds its own build record.
TEST_F(ToolTest, ReportsItsOwnBuild) {
  copy_file(XRNTVERSIONS_EXE, server_file());
  ToolRun r = run_tool();
  EXPECT_EQ(r.exit_code, 0);
  std::array<std::string, 4> own = own_build_strings();
  EXPECT_EQ(r.out, "Halcyra Subsystem Versions: \nFile System Server:\n  " + own[0] + "\n  " +
                       own[1] + "\n  " + own[2] + "\n  " + own[3] +
                       "\n\nClient not installed.\n\n");
}

// The tool takes no argument: a wrong command line is refused, naming what
// was refused, with the usage and exit code 2, before the start (which a
// missing syslog library would fail) and before any box, with a display or
// without; --help prints the usage.
TEST_F(ToolTest, AWrongCommandLineIsRefusedBeforeTheStart) {
  std::filesystem::remove(syslog_file());
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out, err;
  } rows[] = {
      {{"--bogus"}, {}, 2, "", "xrntversions: unknown option '--bogus'\nusage: xrntversions\n"},
      {{"stray", "more"}, {}, 2, "", "xrntversions: extra argument 'stray' (the tool takes none)\n"
                                     "usage: xrntversions\n"},
      {{"--bogus"}, {"QT_QPA_PLATFORM=offscreen"}, 2, "",
       "xrntversions: unknown option '--bogus'\nusage: xrntversions\n"},
      {{"--help"}, {}, 0, "usage: xrntversions\nShows the builds", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.env.empty() ? "" : " " + row.env[0]));
    ToolRun r = run_tool(row.env, "", row.args);
    EXPECT_EQ(r.exit_code, row.code) << r.err;
    EXPECT_EQ(r.out.rfind(row.out, 0), 0u) << r.out;
    // (Qt may have a word of its own first where a display is named.)
    EXPECT_TRUE(r.err.ends_with(row.err)) << r.err;
    if (row.env.empty()) {
      EXPECT_EQ(r.err, row.err);
    }
  }
}

TEST_F(ToolTest, StartFailsWithoutTheSyslogLibrary) {
  std::filesystem::remove(syslog_file());
  ToolRun r = run_tool();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Cannot load "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Subsystem Versions"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

// A display named but not reachable (an X11 display nobody serves): the tool
// cannot show its box there and prints the text instead of aborting.
TEST_F(ToolTest, UnreachableDisplayGetsTheText) {
  ToolRun r = run_tool({"DISPLAY=:93", "XDG_SESSION_TYPE"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Halcyra Subsystem Versions: \nServer not installed.\n\nClient not installed.\n\n");
}

// An installed path that is not a file (a FIFO, as nothing installs) is not
// installed: the tool neither waits on it nor reads it.
TEST_F(ToolTest, AFifoIsNotInstalled) {
  ASSERT_EQ(mkfifo(server_file().c_str(), 0600), 0);
  copy_file(FIXTURE_DRIVER, driver_file());
  ToolRun r = run_tool();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Halcyra Subsystem Versions: \nServer not installed.\n\nFile System Client:"), 0u)
      << r.out;
}

// The report is the tool's whole output without a display: one that cannot
// be written is a failure, said on standard error.
TEST_F(ToolTest, AReportThatCannotBeWrittenFails) {
  ToolRun r = run_tool({}, "/dev/full");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("xrntversions: cannot write standard output"), std::string::npos) << r.err;
}

// A host folder that is there but cannot be read (here a file where the
// folder belongs) hides whether the driver on its drive C is installed: the
// tool says so and fails, instead of reporting nothing installed. A host
// folder that is not there at all is a machine without the product.
TEST_F(ToolTest, AHostFolderThatCannotBeReadIsNotANothingInstalled) {
  const std::string not_a_folder = xrfs_test::base_dir() + "/host-file";
  std::ofstream(not_a_folder) << "not a folder\n";
  ToolRun r = run_tool({"XRFS_HOST_DIR=" + not_a_folder, "SystemRoot=C:\\WINDOWS"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "xrntversions: Cannot read the host folder " + not_a_folder +
                       ": Not a directory; the installed builds are unknown.\n");
  EXPECT_EQ(r.out.find("not installed"), std::string::npos) << r.out;

  r = run_tool({"XRFS_HOST_DIR=" + xrfs_test::base_dir() + "/no-host", "SystemRoot=C:\\WINDOWS"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Halcyra Subsystem Versions: \nServer not installed.\n\nClient not installed.\n\n");
}
