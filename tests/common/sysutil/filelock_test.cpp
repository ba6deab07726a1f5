// Waiting for a file lock that another process holds: the wait ends when
// the holder lets go, and ends with ETIMEDOUT when it never does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "common/sysutil/filelock.h"
#include "support/lock_holder.h"
#include "support/test_env.h"

TEST(FileLockWait, EndsWhenTheHolderLetsGoOrAfterTheBound) {
  const std::string path = xrfs_test::base_dir() + "/locked";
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
    std::unique_ptr<xrfs_test::LockHolder> holder;
    if (c.held_ms != 0) holder = std::make_unique<xrfs_test::LockHolder>(path, c.held_ms);
    ASSERT_TRUE(!holder || holder->holds());
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flock_exclusive_within(fd, c.wait_ms), c.result);
    const auto took = std::chrono::steady_clock::now() - start;
    // Generous: only a wait without end fails here.
    EXPECT_LT(took, std::chrono::milliseconds(c.wait_ms + 10000));
    close(fd);
  }
  unlink(path.c_str());
}
