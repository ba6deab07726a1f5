// A command that RunCommand gives up on must not go on behind the caller's
// back: whatever it started must end with it, not only its first process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mountcfg/services.h"
#include "support/test_env.h"
#include "winsim/process.h"
#include "winsim/status.h"

namespace {

// Whether the process pid still runs (a zombie counts as ended).
bool runs(int pid) { return winsim::process_start_ticks(pid) != 0; }

int read_pid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

struct Case {
  const char* what;
  // The tool's body; $1 is the file its helper names its pid in.
  const char* body;
};

class CommandTimeoutDescendants : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    RunCommandSetTimeoutForTests(0);
    if (helper_ > 0) kill(helper_, SIGKILL);
  }
  int helper_ = -1;
};

TEST_P(CommandTimeoutDescendants, NothingTheTimedOutCommandStartedRunsOn) {
  const Case& c = GetParam();
  static int serial = 0;
  std::string dir = xrfs_test::base_dir() + "/hang-" + c.what + "-" + std::to_string(++serial);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string tool = dir + "/tool.sh";
  const std::string pidfile = dir + "/helper.pid";
  {
    std::ofstream out(tool);
    out << "#!/bin/sh\n" << c.body << "\n";
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);

  RunCommandSetTimeoutForTests(1000);
  char msg[512];
  const std::string line = "\"" + tool + "\" \"" + pidfile + "\"";
  int rc = RunCommand(line.c_str(), 0, msg, sizeof msg);
  ASSERT_EQ(rc, ERROR_WAIT_TIMEOUT) << msg;

  helper_ = read_pid(pidfile);
  // A tool ended before its helper began leaves nothing behind.
  if (helper_ <= 0) return;
  // The caller was told the command timed out and goes on: nothing the
  // command started may still be at work.
  bool still = false;
  for (int i = 0; i < 50 && (still = runs(helper_)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(still) << c.what << ": pid " << helper_
                      << " started by the timed-out command still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CommandTimeoutDescendants,
    ::testing::Values(
        // A tool that hands its work to a helper process and waits for it.
        Case{"helper", "sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" &\nwait"},
        // A tool whose helper runs in the foreground of a sub-shell.
        Case{"subshell", "( sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" )"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
