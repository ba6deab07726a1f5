// The running journal over the in-memory file system of journal_fixture.h:
// the disk and the message capture made safe for the journal's threads, a
// journal area of a chosen size, Trans_init and ic_journal_init, and the
// take-down of the threads, the pool and the hooks after each test.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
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

// Where the running journal stands, on standard error (for a run that hangs).
inline void dump_journal() {
  xrfs_journal_t* j = xrfs_journal;
  if (!j) return;
  mutex_lock(&j->j_lock);
  mutex_lock(&j->j_rsvq_lock);
  std::fprintf(stderr,
               "head %u/%u tail 0x%" PRIx64 " sync 0x%" PRIx64
               " granted %u queued %d waiters %u writing alone %s refused %s\n",
               j->j_current_seq, j->j_current_block, j->j_tail_lsn, j->j_sync_lsn, j->j_rsvq_bytes,
               j->j_rsvq_head ? int(j->j_rsvq_head->t_rsvq_grant) : -1, j->j_space_waiters,
               j->j_alone ? "yes" : "no", j->j_refused ? "yes" : "no");
  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next)
    std::fprintf(stderr, "buffer %d state 0x%x lsn 0x%" PRIx64 " offset %u refs %u\n", i,
                 ic->ic_state, ic->ic_lsn_needed ? 0 : ic->ic_buf_hdr.jbh_lsn, ic->ic_offset,
                 ic->ic_refcnt);
  mutex_unlock(&j->j_rsvq_lock);
  mutex_unlock(&j->j_lock);
  mutex_lock(&j->j_ail_lock);
  mutex_lock(&j->j_cmt_lock);
  int n = 0;
  for (trans_item_t* t = j->j_ail_tail; t && n < 6; t = t->ti_next, ++n)
    std::fprintf(stderr, "ail item type %u lsn 0x%" PRIx64 "\n", t->ti_type, t->ti_lsn);
  for (trans_t* tp = j->j_cmt_head; tp; tp = tp->t_cmt_next)
    std::fprintf(stderr,
                 "writing transaction tid %" PRIu64 " from 0x%" PRIx64 " grant %u request %u\n",
                 tp->t_tid, tp->t_cmt_lsn, tp->t_rsvq_grant, tp->t_rsvq_request);
  mutex_unlock(&j->j_cmt_lock);
  mutex_unlock(&j->j_ail_lock);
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
    make_journal(kAreaBase, area_blocks(), bs);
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
  // Loads icSB from the disk, as the server does before transactions start.
  void load_sb() {
    rdwrlk_wlock(&sb_lock);
    ASSERT_EQ(sb_get(), 0);
    rdwrlk_wunlock(&sb_lock);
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
