// The hold of a LUN for a label change: one lock for every path of a LUN,
// counted holds within a process (from any thread), and a lock another
// process sees until the last hold ends.
#include "disks/lunlock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "disk_farm.h"

using disk_test::DiskFarm;
using disk_test::record;

namespace {

// Whether another process could take the lock of the file now.
bool free_for_another_process(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(DiskFarm, LunHoldsAreOnePerLunCountedAndSeenByOtherProcesses) {
  farm.install();
  dvhinfo a = record("PhysicalDrive0"), b = record("PhysicalDrive1"), c = record("PhysicalDrive2");
  for (dvhinfo* d : {&a, &b, &c}) ASSERT_EQ(open(d), 0);
  // Both paths of LUN 0 take one lock; LUN 1 another. A LUN without a
  // serial it gave is held by its path.
  const std::string lun0 = lun_label_lock_path(a);
  EXPECT_EQ(lun_label_lock_path(b), lun0);
  EXPECT_NE(lun_label_lock_path(c), lun0);
  dvhinfo unknown = a;
  std::snprintf(unknown.serial, sizeof unknown.serial, "unknown");
  dvhinfo unknown_b = b;
  std::snprintf(unknown_b.serial, sizeof unknown_b.serial, "unknown");
  EXPECT_NE(lun_label_lock_path(unknown), lun_label_lock_path(unknown_b));

  lun_label_hold first, second, other;
  ASSERT_EQ(first.take(a), 0);
  ASSERT_EQ(second.take(b), 0);  // counted, not waited for
  ASSERT_EQ(other.take(c), 0);
  EXPECT_FALSE(free_for_another_process(lun0));
  first.release();
  EXPECT_FALSE(free_for_another_process(lun0));
  second.release();
  EXPECT_TRUE(free_for_another_process(lun0));
  EXPECT_FALSE(free_for_another_process(lun_label_lock_path(c)));
  other.release();

  // Threads of one process count their holds of one LUN.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        lun_label_hold h;
        EXPECT_EQ(h.take(i % 2 ? a : b), 0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(free_for_another_process(lun0));
}

}  // namespace
