// A child forked from a program that writes the trace log shares the
// parent's open log (one open file), but not the lock that makes one
// process of several rotate a file once: the child must not rotate the log
// out from under a rotation its parent holds the lock for, as another
// program could not. Nor does it wait for that lock (its holder may be
// stopped): its line is written, and the holder rotates.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/base/tracelog.h"
#include "support/test_env.h"

namespace {

// A folder of its own inside the test's folder, which the test main removes.
std::string in_test_folder(const char* name) {
  std::string folder = xrfs_test::base_dir() + "/" + name + ".XXXXXX";
  return mkdtemp(folder.data()) ? folder : std::string();
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LogForkLock, ForkedChildDoesNotRotateTheLogWhileItsParentHoldsTheRotationLock) {
  const std::string folder = in_test_folder("logforklock");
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
  int status = 0;
  bool child_done = false;
  for (int i = 0; i < 300 && !child_done; ++i) {
    child_done = waitpid(child, &status, WNOHANG) == child;
    if (!child_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ino_t during = inode_of(path);

  flock(fd, LOCK_UN);
  if (!child_done) waitpid(child, &status, 0);
  log_file_close();
  EXPECT_EQ(during, live) << "the child rotated the log while its parent held the rotation lock";
  EXPECT_TRUE(child_done) << "the child's line waited for the lock its parent holds";
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(std::string(100, 'c')), std::string::npos) << "the child's line was lost";
}

}  // namespace
