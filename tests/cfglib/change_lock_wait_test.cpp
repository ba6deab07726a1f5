// The configuration folder's change lock held by a process that never lets
// it go (stopped, or a tool run under flock): a change waits a bounded time,
// then is refused as busy, and takes the lock once the holder is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cfglib/cfgfiles.h"
#include "common/sysutil/filelock.h"
#include "support/lock_holder.h"
#include "support/test_env.h"
#include "winsim/paths.h"
#include "winsim/status.h"

TEST(ConfigChangeLockWait, HeldForEverIsRefusedAsBusyAfterTheBound) {
  const std::string folder = xrfs_test::install_root() + "/config";
  const std::string host = winsim::host_path(folder);
  mkdir(host.c_str(), 0755);
  auto holder = std::make_unique<xrfs_test::LockHolder>(host);
  ASSERT_TRUE(holder->holds());
  flock_wait_limit_for_tests(200);
  alarm(60);  // a take that still waits fails the test instead of hanging it
  {
    config_change_lock lock;
    EXPECT_EQ(lock.take(nullptr, {folder}), W_EBUSY);
  }
  holder.reset();
  {
    config_change_lock lock;
    EXPECT_EQ(lock.take(nullptr, {folder}), 0);
  }
  alarm(0);
  flock_wait_limit_for_tests(-1);
}
