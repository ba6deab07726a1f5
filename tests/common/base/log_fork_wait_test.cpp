// A fork made while another thread of the process renumbers the trace log's
// rotated files must not wait for another process: the folder lock that
// orders the renumbering between processes is held by whichever process
// renumbers, for as long as it takes (or is stopped), and a fork waits on
// no peer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <dirent.h>

#include "common/base/tracelog.h"
#include "support/lock_holder.h"
#include "support/test_env.h"

namespace {

// A folder of its own inside the test's folder, which the test main removes.
std::string in_test_folder(const char* name) {
  std::string folder = xrfs_test::base_dir() + "/" + name + ".XXXXXX";
  return mkdtemp(folder.data()) ? folder : std::string();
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

bool wait_until(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(LogForkWait, ForkDoesNotWaitForAnotherProcessRenumberingTheLogFolder) {
  const std::string folder = in_test_folder("logforkwait");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/trace.log";
  ASSERT_EQ(log_file_open(path.c_str(), 64, 5), 1);

  // Another process that uses the same log is renumbering its rotated files
  // (it holds the folder lock): here a child that holds it until told.
  std::optional<xrfs_test::LockHolder> holder(std::in_place, folder);
  ASSERT_TRUE(holder->holds());

  // A thread of this process crosses the log's limit: its rotation stages
  // the live file and then waits for the folder lock to renumber.
  std::thread writer([] {
    log_to_file(3, "%s\n", std::string(200, 'x').c_str());
  });
  ASSERT_TRUE(wait_until([&] { return staging_file_in(folder); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Meanwhile the program forks (from another thread, as a program runs a
  // tool). The fork must return at once.
  std::atomic<int> forked{0};
  std::thread forker([&] {
    pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    forked.store(1);
  });
  const bool returned = wait_until([&] { return forked.load() == 1; }, 3000);

  // Let the other process finish so every thread here ends.
  holder.reset();
  writer.join();
  forker.join();
  log_file_close();
  EXPECT_TRUE(returned) << "fork() waited while another process held the log folder's lock";
}

// A child forked while a thread of its parent renumbers the log's rotated
// files (holding the lock of the log's folder that orders renumberings
// between processes) holds no copy of that lock: once the parent's
// renumbering is done, the folder is free for any process, the child too.
TEST(LogForkWait, ForkedChildKeepsNoHoldOfTheFolderLockOfItsParentsRenumbering) {
  const std::string folder = in_test_folder("logforkfolder");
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
  EXPECT_EQ(access((path + "_1.txt").c_str(), F_OK), 0);
  EXPECT_EQ(free_now, 1) << "the forked child holds its parent's lock of the log folder";
}

}  // namespace
