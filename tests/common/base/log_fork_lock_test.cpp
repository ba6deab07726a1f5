// A child forked from a program that writes the trace log shares the
// parent's open log (one open file), and with it the lock that makes one
// process of several rotate a file once: the child must not rotate the log
// out from under a rotation its parent holds the lock for, as another
// program could not.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/base/tracelog.h"
#include "support/scratch.h"

namespace {

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LogForkLock, ForkedChildDoesNotRotateTheLogWhileItsParentHoldsTheRotationLock) {
  const std::string folder = xrfs_test::make_scratch_folder("logforklock");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/trace.log";
  ASSERT_EQ(log_file_open(path.c_str(), 16, 5), 1);
  int fd = -1;
  log_file_settings(nullptr, &fd, nullptr, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  const ino_t live = inode_of(path);
  ASSERT_NE(live, ino_t(0));

  // The parent is rotating the log: it holds the lock a rotation takes on
  // the live file.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  // A forked child writes a line past the limit meanwhile.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log_to_file(3, "%s\n", std::string(100, 'c').c_str());
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const ino_t during = inode_of(path);
  int status = 0;
  const bool child_done = waitpid(child, &status, WNOHANG) == child;

  flock(fd, LOCK_UN);
  if (!child_done) waitpid(child, &status, 0);
  log_file_close();
  EXPECT_EQ(during, live) << "the child rotated the log while its parent held the rotation lock";
  EXPECT_FALSE(child_done) << "the child's rotation did not wait for the parent's";
}

}  // namespace
