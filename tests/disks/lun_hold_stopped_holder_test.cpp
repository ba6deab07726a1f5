// A LUN's label hold kept by a process that no longer runs on (stopped by a
// debugger or SIGSTOP, or a wizard waiting on a creation program that hangs)
// must not stop every other labeler and wizard of the host for ever: the
// wait for it has an end, as the waits for the other locks do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "common/sysutil/filelock.h"
#include "disks/lunlock.h"

namespace {

dvhinfo lun_with_identity() {
  dvhinfo d;
  memset(&d, 0, sizeof d);
  strncpy(d.serial, "SER-STOPPED-HOLDER-01", sizeof d.serial - 1);
  strncpy(d.inquiry, "VENDOR  PRODUCT         0001", sizeof d.inquiry - 1);
  return d;
}

TEST(LunHoldStoppedHolder, WaitForAHoldKeptByAStoppedProcessEnds) {
  const dvhinfo d = lun_with_identity();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Another labeler: takes the LUN and is then stopped while holding it.
    lun_label_hold hold;
    char ok = hold.take(d) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(kill(holder, SIGSTOP), 0);

  // Every bounded lock wait of the system ends within this in tests.
  flock_wait_limit_for_tests(200);
  lun_label_hold mine;
  auto taking = std::async(std::launch::async, [&] { return mine.take(d); });
  const bool ended = taking.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the wait for a LUN held by a stopped process did not end";
  if (ended) {
    EXPECT_NE(taking.get(), 0) << "a LUN held by another process was reported taken";
    EXPECT_FALSE(mine.held());
  }
  // The holder goes; a wait still under way then ends.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  if (!ended) taking.get();
  mine.release();
  flock_wait_limit_for_tests(-1);
}

}  // namespace
