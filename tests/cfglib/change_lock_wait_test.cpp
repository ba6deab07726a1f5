// The configuration folder's change lock held by a process that never lets
// it go (stopped, or a tool run under flock): a change waits a bounded time,
// then is refused as busy, and takes the lock once the holder is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cfglib/cfgfiles.h"
#include "common/sysutil/filelock.h"
#include "support/test_env.h"
#include "winsim/paths.h"
#include "winsim/status.h"

TEST(ConfigChangeLockWait, HeldForEverIsRefusedAsBusyAfterTheBound) {
  const std::string folder = xrfs_test::install_root() + "/config";
  const std::string host = winsim::host_path(folder);
  mkdir(host.c_str(), 0755);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    config_change_lock lock;
    if (lock.take(nullptr, {folder}) != 0) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  flock_wait_limit_for_tests(200);
  alarm(60);  // a take that still waits fails the test instead of hanging it
  {
    config_change_lock lock;
    EXPECT_EQ(lock.take(nullptr, {folder}), W_EBUSY);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  {
    config_change_lock lock;
    EXPECT_EQ(lock.take(nullptr, {folder}), 0);
  }
  alarm(0);
  flock_wait_limit_for_tests(-1);
  close(ready[0]);
  close(ready[1]);
}
