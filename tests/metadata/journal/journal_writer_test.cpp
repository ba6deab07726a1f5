// The in-core journal writer on the in-memory journal area: buffer room and
// closing, the head and its wrap, writes split at the end of the area, the
// buffer checksum, forcing, free space and reservations in arrival order,
// the tail, quiescence and parking at shutdown.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "journal_writer_fixture.h"

namespace {

using jw_test::JournalWriterTest;
constexpr uint64_t L(uint32_t seq, uint32_t blk) { return TRANS_LSN_MAKE(seq, blk); }

// Polls cond for up to five seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class WriterTest : public JournalWriterTest {
 protected:
  struct Head {
    uint32_t seq, block;
  };
  Head head() {
    mutex_lock(&xrfs_journal->j_rsvq_lock);
    Head h{xrfs_journal->j_current_seq, xrfs_journal->j_current_block};
    mutex_unlock(&xrfs_journal->j_rsvq_lock);
    return h;
  }
  uint64_t sync_lsn() {
    mutex_lock(&xrfs_journal->j_lock);
    uint64_t s = xrfs_journal->j_sync_lsn;
    mutex_unlock(&xrfs_journal->j_lock);
    return s;
  }
  ic_journal_t* get(uint32_t size, uint32_t* off) {
    ic_journal_t* ic = nullptr;
    EXPECT_EQ(ic_journal_get_buf(nullptr, size, &ic, off), 0);
    return ic;
  }
  // The buffer written at area block idx, checked as recovery checks it.
  journal_check_info_t check_at(uint64_t idx) {
    auto b = area(idx, journal_max_buf());
    journal_check_info_t info{};
    EXPECT_EQ(journal_buf_check(b.data(), journal_max_buf(), &info), JBC_OK) << "block " << idx;
    return info;
  }
};

// The writer puts its buffers only where a descriptor the journal tools
// accept says: one that names an area past its stripe group, read after the
// transaction layer started, stops the start before any buffer exists.
TEST_F(WriterTest, StartOnADescriptorTheToolsRefuseIsFatal) {
  Trans_init();
  parts[1].total_blocks = kAreaBase + kAreaBlocks - 1;
  ASSERT_EQ(journal_get(), 0) << "the read alone does not judge the area";
  EXPECT_DEATH(ic_journal_init(0), "Journal Descriptor is corrupt");
  EXPECT_EQ(xrfs_journal, nullptr);
}

TEST_F(WriterTest, FirstBufferStartsAtCycleOneAndAForceWritesOneBlock) {
  start();
  EXPECT_EQ(xrfs_journal->j_tail_lsn, L(1, 0));
  EXPECT_EQ(sync_lsn(), 0u);
  uint32_t off = 0;
  ic_journal_t* ic = get(64, &off);
  EXPECT_EQ(off, 40u);
  EXPECT_EQ(ic->ic_buf_hdr.jbh_lsn, L(1, 0));
  std::memset(ic->ic_buf + off, 0x5A, 64);
  EXPECT_EQ(ic_journal_write(ic), 0);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  EXPECT_EQ(sync_lsn(), L(1, 0));
  Head h = head();
  EXPECT_EQ(h.seq, 1u);
  EXPECT_EQ(h.block, 1u) << "a partial close advances by the used bytes rounded to a block";
  journal_check_info_t info = check_at(0);
  EXPECT_EQ(info.hdr.jbh_len, 40u + 64 + 32);
  EXPECT_EQ(info.hdr.jbh_lsn, L(1, 0));
  EXPECT_EQ(info.hdr.jbh_tail_lsn, L(1, 0));
  EXPECT_EQ(area(0, 41)[40], 0x5A);
  // Nothing holds records now: another force returns at once.
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  EXPECT_EQ(journal_writes().size(), 1u);
}

TEST_F(WriterTest, BufferWithLessThan96BytesLeftIsClosedFull) {
  start();
  uint32_t off = 0;
  ic_journal_t* a = get(32768 - 40 - 96, &off);
  ic_journal_t* b = get(8, &off);
  EXPECT_EQ(a, b) << "exactly 96 bytes left are still used";
  EXPECT_EQ(off, 32768u - 96);
  ic_journal_write(a);
  ic_journal_write(b);
  ic_journal_t* c = get(8, &off);  // 88 left: the buffer is closed
  EXPECT_NE(c, a);
  EXPECT_EQ(off, 40u);
  EXPECT_EQ(c->ic_buf_hdr.jbh_lsn, L(1, 8)) << "a full close advances by the whole buffer";
  ic_journal_write(c);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  journal_check_info_t first = check_at(0);
  EXPECT_EQ(first.trl.jbt_std_hdr.next, 32768u) << "the trailer names the whole buffer";
  EXPECT_EQ(check_at(8).hdr.jbh_lsn, L(1, 8));
}

TEST_F(WriterTest, RecordLargerThanTheRoomGetsTheOldOffsetAndAClosedBuffer) {
  start();
  uint32_t off = 0;
  ic_journal_t* a = get(32000, &off);
  ic_journal_write(a);
  ic_journal_t* b = get(1024, &off);
  EXPECT_EQ(a, b);
  EXPECT_EQ(off, 32040u);
  mutex_lock(&xrfs_journal->j_lock);
  EXPECT_EQ(b->ic_state, IC_WANT_WRITE);
  EXPECT_EQ(b->ic_offset, 32040u) << "the offset is left unchanged";
  mutex_unlock(&xrfs_journal->j_lock);
  EXPECT_EQ(head().block, 8u);
  ic_journal_write(b);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  EXPECT_EQ(sync_lsn(), L(1, 0));
}

TEST_F(WriterTest, BufferCrossingTheEndOfTheAreaIsWrittenInTwoPartsAndWraps) {
  Debug = 0x40000;
  start(L(1, 60));
  uint32_t off = 0;
  ic_journal_t* ic = get(4 * 4096 + 64, &off);
  for (uint32_t i = 0; i < 4 * 4096 + 64; ++i) ic->ic_buf[off + i] = uint8_t(i * 7);
  ic_journal_write(ic);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  auto w = journal_writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].offset, (kAreaBase + 60) * kBs);
  EXPECT_EQ(w[0].length, 4 * 4096);
  EXPECT_EQ(w[1].offset, kAreaBase * kBs) << "the rest goes to the start of the area";
  EXPECT_EQ(w[1].length, 4096);
  journal_check_info_t info = check_at(60);
  EXPECT_EQ(info.hdr.jbh_lsn, L(1, 60));
  Head h = head();
  EXPECT_EQ(h.seq, 2u);
  EXPECT_EQ(h.block, 1u);
  EXPECT_TRUE(jw_test::saw("ic_journal_switch: LOG WRAPPED!"));
}

TEST_F(WriterTest, BufferEndingAtTheEndOfTheAreaIsOneWrite) {
  start(L(1, 60));
  uint32_t off = 0;
  ic_journal_t* ic = get(4 * 4096 - 40 - 32, &off);
  ic_journal_write(ic);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  auto w = journal_writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].length, 4 * 4096);
  EXPECT_EQ(head().seq, 2u);
  EXPECT_EQ(head().block, 0u);
}

// A buffer closed full while its writer still fills it holds the newer
// buffers back: on the device no buffer may precede an older one, or
// recovery would replay past a hole in the log.
TEST_F(WriterTest, BuffersReachTheDeviceInLsnOrder) {
  start();
  uint32_t off = 0;
  ic_journal_t* a = get(40000, &off);  // too large: closed full, still filled
  ASSERT_EQ(a->ic_buf_hdr.jbh_lsn, L(1, 0));
  ic_journal_t* b = get(64, &off);
  ASSERT_EQ(b->ic_buf_hdr.jbh_lsn, L(1, 8));
  ic_journal_want_write(b);
  EXPECT_EQ(ic_journal_write(b), 0);
  mutex_lock(&xrfs_journal->j_lock);
  EXPECT_EQ(b->ic_state, IC_WANT_WRITE) << "the newer buffer is held back, not queued";
  mutex_unlock(&xrfs_journal->j_lock);
  EXPECT_TRUE(journal_writes().empty());
  ic_journal_write(a);  // both go now, the older first
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  auto w = journal_writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].offset, kAreaBase * kBs);
  EXPECT_EQ(w[1].offset, (kAreaBase + 8) * kBs);
  EXPECT_EQ(sync_lsn(), L(1, 8));
}

TEST_F(WriterTest, FreeSpaceFollowsHeadTailAndGrants) {
  start();
  xrfs_journal_t* j = xrfs_journal;
  const uint32_t B = 4096;
  struct Case {
    uint64_t tail;
    uint32_t seq, block, grants, want;
  } cases[] = {
      {L(1, 0), 1, 0, 0, 64 * B},          // tail and head equal: everything
      {L(1, 10), 1, 20, 0, 54 * B},
      {L(1, 10), 1, 20, 1, 53 * B},        // a grant counts in whole blocks
      {L(1, 30), 2, 5, 0, 25 * B},         // head one cycle ahead, behind the tail
      {L(1, 30), 2, 31, 0, 0},             // head past the tail
      {L(1, 30), 3, 0, 0, 0},              // two cycles ahead
      {L(1, 10), 1, 60, 8 * B, 6 * B},     // grants wrap the head
  };
  mutex_lock(&j->j_rsvq_lock);
  for (const auto& c : cases) {
    j->j_tail_lsn = c.tail;
    j->j_current_seq = c.seq;
    j->j_current_block = c.block;
    j->j_rsvq_bytes = c.grants;
    EXPECT_EQ(journal_space_free(), c.want) << c.seq << "/" << c.block;
  }
  j->j_tail_lsn = L(1, 0);
  j->j_current_seq = 1;
  j->j_current_block = 0;
  j->j_rsvq_bytes = 0;
  mutex_unlock(&j->j_rsvq_lock);
}

TEST_F(WriterTest, FreeSpaceOfAJournalOverOneGigabyte) {
  // A journal of 1.5 GiB (the descriptor allows up to 2 GiB): the head late
  // in the area plus large grants passes 2 GiB, which must wrap the head
  // into the next cycle, not turn its place negative.
  start();
  xrfs_journal_t* j = xrfs_journal;
  ASSERT_EQ(JournalBlkSize, 4096u);
  const uint32_t size_blocks = 393216;  // 1.5 GiB
  const int64_t B = 4096;
  struct Case {
    uint32_t tail_block, head_block, grants;
    int64_t want;
  } cases[] = {
      {350000, 360000, 1u << 30, (350000 - (360000 + 262144 - 393216)) * B},
      {350000, 360000, 0, (393216 - 10000) * B},
      {300000, 393000, (1u << 30) + 7, (300000 - (393000 + 262145 - 393216)) * B},
  };
  mutex_lock(&j->j_rsvq_lock);
  const uint32_t saved_bytes = j->j_size_bytes, saved_blocks = j->j_size_blocks;
  j->j_size_blocks = size_blocks;
  j->j_size_bytes = size_blocks * 4096u;
  for (const auto& c : cases) {
    j->j_tail_lsn = L(1, c.tail_block);
    j->j_current_seq = 1;
    j->j_current_block = c.head_block;
    j->j_rsvq_bytes = c.grants;
    EXPECT_EQ(int64_t{journal_space_free()}, c.want) << c.tail_block << "/" << c.head_block;
  }
  j->j_size_bytes = saved_bytes;
  j->j_size_blocks = saved_blocks;
  j->j_tail_lsn = L(1, 0);
  j->j_current_seq = 1;
  j->j_current_block = 0;
  j->j_rsvq_bytes = 0;
  mutex_unlock(&j->j_rsvq_lock);
}

// A reservation is granted twice its bytes (buffers closed full leave room
// unused), never more than an idle journal can grant; one that the journal
// cannot hold keeps its size.
TEST_F(WriterTest, GrantIsTwiceTheReservationUpToWhatTheJournalCanGrant) {
  start();
  // An idle journal can grant all but three buffers and a block: 156 KiB.
  const uint32_t most = xrfs_journal->j_size_bytes - 3 * journal_max_buf() - 4096;
  EXPECT_EQ(journal_grant_bytes(4096), 8192u);
  EXPECT_EQ(journal_grant_bytes(73728), 147456u);
  EXPECT_EQ(journal_grant_bytes(most / 2 + 4096), most);
  EXPECT_EQ(journal_grant_bytes(most + 4096), most + 4096);
}

TEST_F(WriterTest, ReservationsAreGrantedInArrivalOrder) {
  start();
  xrfs_journal_t* j = xrfs_journal;
  const uint32_t size = j->j_size_bytes;
  // Two log buffers and a block are never granted (the current buffer may
  // hold records whose grant has already been given back, and the next one
  // must fit whole before the tail's block): 16 KiB may be granted.
  const uint32_t base = size - 16384 - 2 * journal_max_buf() - 4096;
  mutex_lock(&j->j_rsvq_lock);
  j->j_rsvq_bytes = base;
  mutex_unlock(&j->j_rsvq_lock);

  trans_t* fit = trans_get_pool_entry();
  ic_journal_reserve(fit, 0, 8192);  // granted 16 KiB, exactly what is free: at once
  EXPECT_EQ(fit->t_rsvq_request, 8192u);
  EXPECT_EQ(fit->t_rsvq_grant, 16384u);
  trans_t* first = trans_get_pool_entry();
  trans_t* second = trans_get_pool_entry();
  std::thread t1([&] { ic_journal_reserve(first, 0, 8192); });
  ASSERT_TRUE(eventually([&] {
    mutex_lock(&j->j_rsvq_lock);
    bool q = j->j_rsvq_head == first;
    mutex_unlock(&j->j_rsvq_lock);
    return q;
  }));
  std::thread t2([&] { ic_journal_reserve(second, 0, 1); });
  ASSERT_TRUE(eventually([&] {
    mutex_lock(&j->j_rsvq_lock);
    bool q = j->j_rsvq_tail == second;
    mutex_unlock(&j->j_rsvq_lock);
    return q;
  }));
  // 8 KiB back: room for the second (2 bytes) but not the first (16 KiB).
  trans_t half = {};
  half.t_rsvq_grant = 8192;
  ic_journal_unreserve(&half);
  mutex_lock(&j->j_rsvq_lock);
  EXPECT_EQ(j->j_rsvq_head, first);
  EXPECT_EQ(j->j_rsvq_tail, second) << "a later, smaller request does not overtake";
  mutex_unlock(&j->j_rsvq_lock);
  ic_journal_unreserve(fit);  // now 24 KiB: both fit, in order
  t1.join();
  t2.join();
  mutex_lock(&j->j_rsvq_lock);
  EXPECT_EQ(j->j_rsvq_head, nullptr);
  EXPECT_EQ(j->j_rsvq_bytes, base - 8192 + 16384 + 2);
  j->j_rsvq_bytes = 0;
  mutex_unlock(&j->j_rsvq_lock);
  EXPECT_LT(first->t_tid, second->t_tid);
  for (trans_t* tp : {fit, first, second}) {
    tp->t_state = TRANS_STATE_ABORTED;
    trans_pool_free(tp);
  }
}

TEST_F(WriterTest, MoveTailWithTheSyncFlagUsesTheSyncLsnOnlyOnceThereIsOne) {
  start();
  Journal_move_tail(0, 0xC);
  EXPECT_EQ(xrfs_journal->j_tail_lsn, L(1, 0)) << "no sync LSN yet: the tail stays";
  uint32_t off = 0;
  ic_journal_t* ic = get(64, &off);
  ic_journal_write(ic);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  ic = get(64, &off);
  ic_journal_write(ic);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  ASSERT_EQ(sync_lsn(), L(1, 1));
  Journal_move_tail(0, 0xC);
  mutex_lock(&xrfs_journal->j_rsvq_lock);
  EXPECT_EQ(xrfs_journal->j_tail_lsn, L(1, 1));
  mutex_unlock(&xrfs_journal->j_rsvq_lock);
}

TEST_F(WriterTest, AsynchronousForceIsWrittenByTheFlusher) {
  start();
  uint32_t off = 0;
  ic_journal_t* ic = get(64, &off);
  ic_journal_write(ic);
  Journal_force_buf(0, 0);
  EXPECT_TRUE(eventually([&] { return sync_lsn() == L(1, 0); }));
}

TEST_F(WriterTest, QuiescentOnceTheWorkerIsIdle) {
  start();
  uint32_t off = 0;
  ic_journal_t* ic = get(64, &off);
  ic_journal_write(ic);
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  FSM_Shutdown.store(1);
  EXPECT_TRUE(eventually([] { return journal_quiescent() == 1; }));
  EXPECT_TRUE(jw_test::saw("journal_quiescent: journal_writeq is empty. \n"));
}

// Runs fn on a thread of its own that may end inside a park.
struct Parker {
  std::function<void()> fn;
  pthread_t t{};
  static void* body(void* p) {
    static_cast<Parker*>(p)->fn();
    return nullptr;
  }
  void start() { ASSERT_EQ(pthread_create(&t, nullptr, body, this), 0); }
  void join() { pthread_join(t, nullptr); }
};

void park_nap(uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

TEST_F(WriterTest, ShutdownParksReservationsAndBufferRequests) {
  start();
  journal_park_sleep_for_test(park_nap);
  journal_parked.store(0);
  FSM_Shutdown.store(1);
  trans_t* tp = trans_get_pool_entry();
  std::atomic<bool> returned{false};
  Parker a{[&] {
    ic_journal_reserve(tp, 0, 4096);
    returned = true;
  }};
  Parker b{[&] {
    ic_journal_t* ic;
    uint32_t off;
    ic_journal_get_buf(nullptr, 64, &ic, &off);
    returned = true;
  }};
  a.start();
  b.start();
  EXPECT_TRUE(eventually([] { return journal_parked.load() >= 4; }));
  journal_park_release.store(1);
  a.join();
  b.join();
  EXPECT_FALSE(returned) << "a parked thread never goes on";
  journal_park_release.store(0);
  journal_park_sleep_for_test(nullptr);
  FSM_Shutdown.store(0);
}

}  // namespace
