// The running journal over the in-memory file system of journal_fixture.h:
// the disk and the message capture made safe for the journal's threads, a
// journal area of a chosen size, Trans_init and ic_journal_init, and the
// take-down of the threads, the pool and the hooks after each test.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "metadata/journal/journal.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/sb/trans_sb.h"
#include "metadata/journal/transaction.h"

namespace jw_test {

inline std::mutex g_io_lock;
inline std::mutex g_msg_lock;
inline std::vector<std::string> g_lines;

// The journal fixture's disk, one transfer at a time (the worker, the pusher
// and the test thread all reach it).
inline int locked_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  std::lock_guard<std::mutex> g(g_io_lock);
  return jrn_test::JDisk::io(fd, offset, buffer, length, flags);
}
inline void capture(int level, const char* text) {
  std::lock_guard<std::mutex> g(g_msg_lock);
  g_lines.push_back(std::to_string(level) + ":" + text);
}
inline bool saw(const std::string& needle) {
  std::lock_guard<std::mutex> g(g_msg_lock);
  for (const auto& m : g_lines)
    if (m.find(needle) != std::string::npos) return true;
  return false;
}
inline int count_lines(const std::string& needle) {
  std::lock_guard<std::mutex> g(g_msg_lock);
  int n = 0;
  for (const auto& m : g_lines)
    if (m.find(needle) != std::string::npos) ++n;
  return n;
}
// The pusher's and flusher's pauses, kept short (at most 200 µs).
inline void short_pause(int usecs) {
  struct timespec ts {0, (usecs > 200 ? 200 : usecs) * 1000L};
  nanosleep(&ts, nullptr);
}

class JournalWriterTest : public jrn_test::JournalTest {
 protected:
  static constexpr uint32_t kAreaBlocks = 64;  // 256 KiB: eight 32 KiB buffers
  static constexpr uint64_t kAreaBase = 16;

  void SetUp() override {
    JournalTest::SetUp();
    meta_io_hook_set(&locked_io);
    {
      std::lock_guard<std::mutex> g(g_msg_lock);
      g_lines.clear();
    }
    lib_hooks.msg_hook = capture;
    journal_pause_for_test(short_pause);
    make_journal(kAreaBase, area_blocks(), kBs);
  }
  void TearDown() override {
    stop();
    trans_reset_for_test();
    trans_layer_reset_for_test();
    rj_hooks = {};
    journal_pause_for_test(nullptr);
    JournalTest::TearDown();
  }
  virtual uint32_t area_blocks() const { return kAreaBlocks; }

  // The transaction layer and the running journal from start_lsn.
  void start(uint64_t start_lsn = 0) {
    Trans_init();
    ic_journal_init(start_lsn);
    started_ = true;
  }
  void stop() {
    if (!started_) return;
    ASSERT_EQ(ic_journal_stop_for_test(10000), 0);
    started_ = false;
  }
  // One superblock transaction that sets sb_FreeDinodes.
  void sb_transaction(uint64_t free_dinodes, uint16_t flags = TRANS_SYNC) {
    trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 0);
    sb_rwlock(tp, SB_LOCK_WRITE);
    icSB->sb_FreeDinodes = free_dinodes;
    ASSERT_EQ(sb_put(tp), 0);
    Trans_commit(tp, flags);
  }
  superblock_t disk_sb() {
    std::lock_guard<std::mutex> g(g_io_lock);
    superblock_t s;
    sb_decode(meta_block(icb.icb_sb_offs), &s);
    return s;
  }
  // The bytes at area block idx (wrapping).
  std::vector<uint8_t> area(uint64_t idx, size_t n) {
    std::lock_guard<std::mutex> g(g_io_lock);
    std::vector<uint8_t> v(n);
    uint64_t area_bytes = uint64_t(jsize) * jbs;
    for (size_t i = 0; i < n; ++i) v[i] = disk.jrn[jbase * jbs + (idx * jbs + i) % area_bytes];
    return v;
  }
  std::vector<jrn_test::Write> journal_writes() {
    std::lock_guard<std::mutex> g(g_io_lock);
    std::vector<jrn_test::Write> v;
    for (const auto& w : disk.writes)
      if (w.fd == 1) v.push_back(w);
    return v;
  }

  bool started_ = false;
};

}  // namespace jw_test
