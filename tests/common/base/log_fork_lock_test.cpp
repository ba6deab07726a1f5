// A child forked from a program that writes the trace log shares the
// parent's open log (one open file), but not the lock that makes one
// process of several rotate a file once: the child must not rotate the log
// out from under a rotation its parent holds the lock for, as another
// program could not. Nor does it wait for that lock (its holder may be
// stopped): its line is written, and the holder rotates.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/base/tracelog.h"
#include "support/scratch.h"

namespace {

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool staging_file_in(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir))
    if (strstr(e->d_name, "trace.log.rotating.")) found = true;
  closedir(dir);
  return found;
}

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

// A child forked while a thread of its parent renumbers the log's rotated
// files (holding the lock of the log's folder that orders renumberings
// between processes) holds no copy of that lock: once the parent's
// renumbering is done, the folder is free for any process, the child too.
TEST(LogForkLock, ForkedChildKeepsNoHoldOfTheFolderLockOfItsParentsRenumbering) {
  const std::string folder = xrfs_test::make_scratch_folder("logforkfolder");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/trace.log";
  // Many rotated-out files, so that the renumbering lasts a while.
  constexpr int kKept = 4000;
  for (int k = 1; k <= kKept; ++k) {
    const int fd = open((path + "_" + std::to_string(k) + ".txt").c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(log_file_open(path.c_str(), 16, kKept + 10), 1);

  std::thread writer([] { log_to_file(3, "%s\n", std::string(100, 'w').c_str()); });
  // The renumbering begins once the live file is staged.
  for (int i = 0; i < 5000 && !staging_file_in(folder); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  int go[2], answer[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(answer), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const char free_now = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    (void)!write(answer[1], &free_now, 1);
    _exit(0);
  }
  writer.join();
  // Another process may take the folder lock now that the parent is done.
  char c = 1, free_now = 0;
  ASSERT_EQ(write(go[1], &c, 1), 1);
  ASSERT_EQ(read(answer[0], &free_now, 1), 1);
  waitpid(child, nullptr, 0);
  log_file_close();
  EXPECT_TRUE(file_exists(path + "_1.txt"));
  EXPECT_EQ(free_now, 1) << "the forked child holds its parent's lock of the log folder";
}

}  // namespace
