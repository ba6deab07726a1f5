// Two processes of one file system on one restore-journal folder, the first
// frozen (stopped by a debugger, a signal, a hung device) in the middle of
// its bookkeeping: the second start must go on, or give up with a report,
// and never wait silently for as long as the first stays frozen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.h"
#include "tests/metadata/restorejournal/rj_world.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args, int report_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    if (report_fd == 4) fcntl(4, F_SETFD, 0);
    else if (report_fd >= 0) dup2(report_fd, 4);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Whether pid waits in /proc/locks for a lock that another process holds.
bool blocked_on_a_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  const std::string mine = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find(mine) != std::string::npos) return true;
  return false;
}

TEST(RjFrozenPeer, ASecondStartDoesNotWaitForAFrozenProcess) {
  struct Case {
    const char* what;
    const char* step;
    const char* nth;
  } cases[] = {
      {"frozen after the first sync of the side file", "sync .restore_journal-fsone.state", "1"},
      {"frozen after a later sync of the side file", "sync .restore_journal-fsone.state", "3"},
  };
  const std::string base = xrfs_test::memory_base();
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = base + "/xrfs-rjfrozen-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    const std::string a = root + "/a", b = root + "/b";
    fs::create_directories(rjw::rj_dir(a));
    fs::create_directories(b);
    fs::create_directory_symlink(rjw::rj_dir(a), rjw::rj_dir(b));

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The first process stops for good right after the step (as a frozen one).
    pid_t first = spawn({XRFS_RJ_LIFE, a, "--commits", "5", "--kill-at", c.step, "--kill-nth", c.nth}, p[1]);
    ::close(p[1]);
    std::string said;
    char ch;
    while (::read(p[0], &ch, 1) == 1 && ch != '\n') said += ch;
    ::close(p[0]);
    if (said.rfind("killed", 0) != 0) {
      ADD_FAILURE() << "the first process did not stop at its step: " << said;
      kill(first, SIGKILL);
      waitpid(first, nullptr, 0);
      continue;
    }

    pid_t second = spawn({XRFS_RJ_LIFE, b, "--commits", "1", "--end", "stop"}, -1);
    int status = 0;
    bool ended = false, blocked = false;
    // Until the second ends, or is seen waiting behind the frozen first.
    while (!ended && !blocked) {
      ended = waitpid(second, &status, WNOHANG) == second;
      if (!ended) {
        blocked = blocked_on_a_lock(second);
        sched_yield();
      }
    }
    EXPECT_TRUE(ended) << "the second start waits for the frozen process (blocked on a lock it holds)";
    if (!ended) {
      kill(second, SIGKILL);
      waitpid(second, &status, 0);
    }
    kill(first, SIGKILL);
    waitpid(first, &status, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

}  // namespace
