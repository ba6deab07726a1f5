// The hold of a LUN for a label change: one lock for every path of a LUN
// (one for every LUN whose identity is not known), counted holds within a
// process (from any thread), a lock another process sees until the last
// hold ends, two writers in two processes through two paths of a LUN that
// do not tell it is one serialised, and a child forked while a thread of its
// parent waits for a LUN.
#include "disks/lunlock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "label_fixture.h"
#include "lock_probe.h"

using disk_test::Buffers;
using disk_test::DiskFarm;
using disk_test::LabelFarm;
using disk_test::record;

namespace {

using lock_probe::free_for_another_process;

bool lock_waited_for(const std::string& path) { return lock_probe::waited_for(path); }

// Waits for cond under a generous outer limit of real time: true when it held.
template <typename Cond>
bool eventually(Cond cond, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits for a child under the outer limit; kills it when it does not end.
// Its exit status, or -1.
int child_status(pid_t pid, int seconds = 60) {
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process of its own that holds a label change of a record (its LUN and
// the host's label changes, as a labeler from its check to its write) until
// it is let go, then runs `then` (still holding) and ends.
class Holder {
 public:
  explicit Holder(const dvhinfo& d, std::function<bool()> then = {}) {
    if (pipe(held_) != 0 || pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      label_change_hold hold;
      char byte = 1;
      if (hold.take(d) != 0 || write(held_[1], &byte, 1) != 1 || read(go_[0], &byte, 1) != 1)
        _exit(3);
      _exit(!then || then() ? 0 : 4);
    }
    char byte = 0;
    holds_ = pid_ > 0 && read(held_[0], &byte, 1) == 1;
  }
  ~Holder() {
    if (pid_ > 0 && !ended_) let_go();
    for (int fd : {held_[0], held_[1], go_[0], go_[1]})
      if (fd >= 0) close(fd);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Whether it holds the LUN (it said so).
  bool holds() const { return holds_; }
  // Lets it go on and waits for its end: its exit status (0: held, and
  // `then` succeeded), or -1.
  int let_go() {
    const char byte = 1;
    ended_ = true;
    if (write(go_[1], &byte, 1) != 1) return -1;
    return child_status(pid_);
  }

 private:
  int held_[2] = {-1, -1}, go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holds_ = false;
  bool ended_ = false;
};

TEST_F(DiskFarm, LunHoldsAreOnePerLunCountedAndSeenByOtherProcesses) {
  farm.install();
  dvhinfo a = record("PhysicalDrive0"), b = record("PhysicalDrive1"), c = record("PhysicalDrive2");
  for (dvhinfo* d : {&a, &b, &c}) ASSERT_EQ(open(d), 0);
  // Both paths of LUN 0 take one lock; LUN 1 another. Every LUN whose
  // identity is not known (no serial, or the words of its model alone)
  // takes one and the same lock: nothing tells which of them meet.
  const std::string lun0 = lun_label_lock_path(a);
  EXPECT_EQ(lun_label_lock_path(b), lun0);
  EXPECT_NE(lun_label_lock_path(c), lun0);
  dvhinfo unknown = a;
  std::snprintf(unknown.serial, sizeof unknown.serial, "unknown");
  dvhinfo unknown_b = b;
  std::snprintf(unknown_b.serial, sizeof unknown_b.serial, "unknown");
  dvhinfo model_only = c;
  std::snprintf(model_only.serial, sizeof model_only.serial, "SIMVEND SIMLUN");
  EXPECT_EQ(lun_label_lock_path(unknown), lun_label_lock_path(unknown_b));
  EXPECT_EQ(lun_label_lock_path(model_only), lun_label_lock_path(unknown));
  EXPECT_NE(lun_label_lock_path(unknown), lun0);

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

// Two labelers, each a process of its own, write one LUN through two of its
// paths that do not tell the LUN is one: both read "unknown" (no serial
// number), or one path answers no identification pages, so its serial comes
// from the standard inquiry data and differs from the other's. The second
// waits for the first's hold (its LUN's, or the one every label change of
// the host takes), so the disk ends with one writer's label whole, primary
// and backup alike.
TEST_F(LabelFarm, TwoWritersThroughTwoPathsThatDoNotTellTheLunIsOneTakeTurns) {
  constexpr uint64_t kBlocks = 1u << 21;
  const std::vector<uint8_t> empty83 = {0x00, 0x83, 0x00, 0x00};
  const std::vector<uint8_t> empty80 = {0x00, 0x80, 0x00, 0x00};
  const struct {
    const char* what;
    winsim::LunConfig lun;
    std::map<int, std::vector<uint8_t>> second_path_pages;
  } cases[] = {
      {"no identity", {.name = "x", .blocks = kBlocks, .vpd = {{0x83, empty83}}}, {}},
      {"one path without identification pages",
       {.name = "x", .blocks = kBlocks, .serial80 = "SNX1"},
       {{0x83, empty83}, {0x80, empty80}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = xrfs_test::base_dir() + "/noid.img";
    std::remove(image.c_str());
    for (auto& r : recs) XrClose_Device(r.get());
    recs.clear();
    simdisk::Farm luns("/tmp");
    winsim::LunConfig config = c.lun;
    config.store = image;
    auto& x = luns.add_lun(config);
    luns.add_path("PhysicalDrive20", x, {.port = 2, .lunno = 0});
    luns.add_path("PhysicalDrive21", x, {.port = 3, .lunno = 0, .vpd = c.second_path_pages});
    luns.install();
    dvhinfo* a = open_path("PhysicalDrive20");
    dvhinfo* b = open_path("PhysicalDrive21");
    ASSERT_FALSE(disk_same_lun(*a, *b));

    // The first holds its change from its read to its write, as a labeler
    // does, and writes when told to.
    Holder first(*a, [&] { return label(a, 8, "first", 1000000) == 0; });
    ASSERT_TRUE(first.holds());

    std::atomic<bool> second_done{false};
    int second_rc = -100;
    std::thread second([&] {
      second_rc = label(b, 8, "second", 1500000);
      second_done = true;
    });
    // The second waits for one of the first's locks; it never writes first.
    bool waited = false;
    EXPECT_TRUE(eventually([&] {
      return second_done || (waited = lock_waited_for(lun_label_lock_path(*a)) ||
                                      lock_waited_for(label_host_lock_path()));
    }));
    EXPECT_TRUE(waited) << "the second writer did not wait for the first";
    EXPECT_EQ(first.let_go(), 0);
    second.join();
    EXPECT_EQ(second_rc, 0);

    // One label, the second's, whole: its primary and backup are one table.
    Buffers now;
    ASSERT_EQ(read_and_analyze(a, now.b), 8);
    EXPECT_STREQ(a->label, "second");
    EXPECT_EQ(a->size, 1500000);
    const auto primary = lun_bytes("x", 512, 512);
    const auto backup = lun_bytes("x", (kBlocks - 1) * 512, 512);
    EXPECT_EQ(std::vector<uint8_t>(primary.begin() + 56, primary.begin() + 72),
              std::vector<uint8_t>(backup.begin() + 56, backup.begin() + 72));
    EXPECT_EQ(std::vector<uint8_t>(primary.begin() + 88, primary.begin() + 92),
              std::vector<uint8_t>(backup.begin() + 88, backup.begin() + 92));
    for (auto& r : recs) XrClose_Device(r.get());
    recs.clear();
    std::remove(image.c_str());
  }
}

// A child forked while a thread of its parent waits for a LUN (another
// process holds it) takes that LUN once it is free, like any other: the
// waiting thread's mark is its parent's, and the lock that thread gets in
// the parent is not kept alive in the child.
TEST_F(DiskFarm, AChildForkedWhileAThreadWaitsForALunGetsItOnceItIsFree) {
  farm.install();
  dvhinfo a = record("PhysicalDrive0");
  ASSERT_EQ(open(&a), 0);
  const std::string lock = lun_label_lock_path(a);
  Holder holder(a);
  ASSERT_TRUE(holder.holds());

  int waiter_rc = -100;
  std::thread waiter([&] {
    lun_label_hold hold;
    waiter_rc = hold.take(a);
  });
  EXPECT_TRUE(eventually([&] { return lock_waited_for(lock); }));

  const pid_t child = fork();
  if (child == 0) {
    lun_label_hold hold;
    _exit(hold.take(a) == 0 ? 0 : 1);
  }
  EXPECT_EQ(holder.let_go(), 0);
  waiter.join();
  EXPECT_EQ(waiter_rc, 0);
  EXPECT_EQ(child_status(child), 0) << "the child never got the LUN";
  EXPECT_TRUE(free_for_another_process(lock));
}

}  // namespace
