// What a sync of the restore journal's open file costs: each commit the
// metadata journal's tail waits for is synced by the flusher with one
// forced write of the file, and nothing else is forced to disk for it (no
// record in the side file). The forced writes are counted as the system
// sees them: fsync and fdatasync of this process, whoever calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "rj_fixture.h"
#include "server/rdwrlk.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_forced{0};
std::atomic<int> g_syncs{0};  // syncs of a numbered file, as the restore journal reports them

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every forced write of the process goes through these while the test
// counts; they pass each call on to the system's.
extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  if (g_counting) ++g_forced;
  return next(fd);
}
extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  if (g_counting) ++g_forced;
  return next(fd);
}

namespace {

class RjSyncCost : public rjt::RjFixture {};

TEST_F(RjSyncCost, EachSyncForcesTheOpenFileOnceAndNothingElse) {
  rj_wait_period_for_test(500);
  RJ_Init();
  ASSERT_TRUE(RJ_enabled());
  rdwrlk_wlock(&sb_lock);
  RJ_start();
  rdwrlk_wunlock(&sb_lock);
  StartRestoreJournalThreads();
  constexpr int kCommits = 20;
  rj_step_hook = [](int step, const char* path, const char*, int) {
    if (g_counting && step == RJ_STEP_SYNC && strstr(path, "/restore_journal-")) ++g_syncs;
  };
  g_forced = g_syncs = 0;
  g_counting = true;
  for (int i = 0; i < kCommits; ++i) {
    rjt::fake_trans t;
    t.lsn = 0x1000 + uint64_t(i);
    ASSERT_EQ(rjt::setattr_op(&t, 0x40 + uint64_t(i)), 0);
    RestoreJournalCommit(rjt::tp_of(&t));
    // The tail may not pass the commit until the flusher synced it.
    RestoreJournalCheckTail(t.lsn + 1);
  }
  g_counting = false;
  rj_step_hook = nullptr;
  ASSERT_TRUE(RJ_enabled());
  EXPECT_GE(g_syncs.load(), kCommits);
  EXPECT_EQ(g_forced.load(), g_syncs.load()) << "forced writes for " << g_syncs << " syncs of the restore journal";
}

}  // namespace
