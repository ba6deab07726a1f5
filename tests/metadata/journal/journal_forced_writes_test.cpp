// Forced writes per synchronous commit, counted where they happen: every
// write the journal's LUNs take is a forced one (O_DSYNC, with O_DIRECT where
// the file system takes it), counted at the durable files' system calls
// together with any fsync, on a device whose forced writes each take 40 ms
// (so that committers always have time to join a write, whatever the
// machine's load). One committer needs one forced write per commit; eight
// share theirs, at least five commits to a write: after each write the
// worker keeps the next buffer open until the committers that write
// released are back (closing it at once left four commits to a write, two
// batches taking turns).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "journal_lun_fixture.h"
#include "metadata/journal/trans_dr_journal.h"
#include "winsim/durable_file.h"

namespace {

using jw_test::JournalOnLun;

std::atomic<uint64_t> g_forced{0};

ssize_t slow_counted_pwrite(int fd, const void* buf, size_t n, off_t off) {
  ++g_forced;
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  return ::pwrite(fd, buf, n, off);
}

int counted_fsync(int fd) {
  ++g_forced;
  return ::fsync(fd);
}

int plain_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// A synchronous commit of one 256-byte restore-journal record (no restore
// journal runs: nothing of it is written but the log).
void commit_one(uint8_t fill) {
  trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 256 + JOURNAL_OP_HEADER_SIZE);
  dr_item_t* item = Trans_journal_dr_new_item(tp, 256);
  ASSERT_NE(item, nullptr);
  std::memset(item->dr_data, fill, 256);
  Trans_add_item(tp, &item->dr_item);
  Trans_journal_dr(item);
  Trans_commit(tp, TRANS_SYNC);
}

class ForcedWrites : public JournalOnLun {
 protected:
  // 2 MiB of log: the commits never wait for the tail.
  uint32_t area_blocks() const override { return 512; }
  // Image files, whose writes are the durable files' forced ones.
  std::string lun_store(const char* name) const override {
    return xrfs_test::base_dir() + "/forced-" + name + ".img";
  }

  // Forced writes while `threads` threads commit `each` times.
  uint64_t forced_writes(int threads, int each) {
    const uint64_t before = g_forced.load();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([t, each] {
        Pio_thread_setup();
        for (int n = 0; n < each; ++n) commit_one(uint8_t(t * 31 + n));
        Pio_thread_clear();
      });
    for (auto& th : pool) th.join();
    return g_forced.load() - before;
  }
};

TEST_F(ForcedWrites, OneCommitterTakesOneAndEightShareTheirs) {
  static const winsim::DurableSys counting = {plain_open, ::pread, slow_counted_pwrite,
                                              counted_fsync};
  start();
  winsim::durable_sys_for_tests(&counting);
  const uint64_t one = forced_writes(1, 20);
  const uint64_t eight = forced_writes(8, 25);
  stop();
  winsim::durable_sys_for_tests(nullptr);
  std::printf("forced writes per synchronous commit: %.3f with one committer, %.3f with eight\n",
              one / 20.0, eight / 200.0);
  // (The delayed flusher's force once a second may cut one commit's
  // records from its commit record: one write more.)
  EXPECT_LE(one, 20u + 1) << "a commit of one committer took more than its log write";
  EXPECT_LE(eight * 5, 200u) << "eight committers got fewer than five commits to a forced write";
}

}  // namespace
