// Waiting for a file lock that another process holds: the wait ends when
// the holder lets go, and ends with ETIMEDOUT when it never does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/sysutil/filelock.h"

namespace {

// A child process that takes the lock of path and keeps it for hold_ms (-1:
// until it is killed); returns when the child holds it.
pid_t hold(const std::string& path, int hold_ms) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (hold_ms < 0)
      for (;;) pause();
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    _exit(0);
  }
  char c = 0;
  if (read(ready[0], &c, 1) != 1) pid = -1;
  close(ready[0]);
  close(ready[1]);
  return pid;
}

}  // namespace

TEST(FileLockWait, EndsWhenTheHolderLetsGoOrAfterTheBound) {
  const char* tmp = getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/filelock_test." +
                           std::to_string(getpid());
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
  const struct {
    const char* what;
    int held_ms;  // 0: not held; -1: held until killed
    int wait_ms;
    int result;
  } cases[] = {
      {"free", 0, 0, 0},
      {"let go during the wait", 300, 20000, 0},
      {"never let go", -1, 400, ETIMEDOUT},
      {"never let go, no wait", -1, 0, ETIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t holder = c.held_ms != 0 ? hold(path, c.held_ms) : 0;
    ASSERT_GE(holder, 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flock_exclusive_within(fd, c.wait_ms), c.result);
    const auto took = std::chrono::steady_clock::now() - start;
    // Generous: only a wait without end fails here.
    EXPECT_LT(took, std::chrono::milliseconds(c.wait_ms + 10000));
    close(fd);
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
  }
  unlink(path.c_str());
}
