// Transactions through the running journal: superblock and restore-journal
// items committed into the log buffers, written to the journal area and
// replayed by recovery; reservation sizes, records, the pool, the AIL, abort
// and many committing threads at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal_writer_fixture.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/trans_dr_journal.h"
#include "support/sweep_run.h"

namespace {

using jw_test::JournalWriterTest;

// What recovery handed to the restore journal's replay.
std::vector<std::vector<uint8_t>> g_replayed;
int capture_dr(const jrnrec_op_t* op, jrnrec_trans_t*) {
  g_replayed.emplace_back(op->jro_data, op->jro_data + op->jro_len);
  return 0;
}

class TransactionTest : public JournalWriterTest {
 protected:
  void SetUp() override {
    JournalWriterTest::SetUp();
    g_replayed.clear();
  }
  void TearDown() override {
    jrnrec_write_dr_hook = nullptr;
    JournalWriterTest::TearDown();
  }
  std::vector<uint8_t> sb_block() {
    std::lock_guard<std::mutex> g(jw_test::g_io_lock);
    uint8_t* b = meta_block(icb.icb_sb_offs);
    return std::vector<uint8_t>(b, b + kBs);
  }
  // A crash before the superblock was written in place.
  void put_sb_block(const std::vector<uint8_t>& b) {
    std::lock_guard<std::mutex> g(jw_test::g_io_lock);
    std::memcpy(meta_block(icb.icb_sb_offs), b.data(), b.size());
  }
  int ail_count() {
    mutex_lock(&xrfs_journal->j_ail_lock);
    int n = 0;
    for (trans_item_t* p = xrfs_journal->j_ail_tail; p; p = p->ti_next) ++n;
    mutex_unlock(&xrfs_journal->j_ail_lock);
    return n;
  }
};

TEST_F(TransactionTest, SuperblockTransactionIsReplayedByRecovery) {
  start();
  load_sb();
  auto old_block = sb_block();
  sb_transaction(77);
  EXPECT_GT(xrfs_journal->j_sync_lsn, 0u) << "the synchronous commit is on disk";
  stop();
  ASSERT_FALSE(journal_writes().empty());
  put_sb_block(old_block);
  ASSERT_EQ(disk_sb().sb_FreeDinodes, 0u);

  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(disk_sb().sb_FreeDinodes, 77u);
  EXPECT_GT(next, TRANS_LSN_MAKE(1, 0));
}

TEST_F(TransactionTest, LaterCommitsWinAndLoggingResumesWhereRecoveryEnds) {
  start();
  load_sb();
  for (uint64_t v = 1; v <= 5; ++v) sb_transaction(v);
  stop();
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(disk_sb().sb_FreeDinodes, 5u);

  // A second life of the journal from the LSN recovery gave.
  trans_reset_for_test();
  start(next);
  EXPECT_EQ(xrfs_journal->j_tail_lsn, next);
  EXPECT_EQ(xrfs_journal->j_sync_lsn, 0u) << "nothing of the new life is on disk yet";
  load_sb();
  auto before = journal_writes().size();
  auto old_block = sb_block();
  sb_transaction(6);
  EXPECT_GT(journal_writes().size(), before) << "a synchronous commit waits for its write";
  EXPECT_EQ(xrfs_journal->j_sync_lsn, next);
  stop();
  put_sb_block(old_block);
  ASSERT_EQ(recover(&next), 0) << [] {
    std::string all;
    for (auto& l : jw_test::g_lines) all += l;
    return all;
  }();
  EXPECT_EQ(disk_sb().sb_FreeDinodes, 6u);
}

TEST_F(TransactionTest, RestoreJournalItemTravelsThroughTheJournal) {
  start();
  load_sb();
  std::vector<uint8_t> payload(13);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(0xA0 + i);

  trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 64);
  ASSERT_EQ(rj_hooks.dr_add(tp, payload.data(), uint32_t(payload.size())), 0);
  Trans_commit(tp, TRANS_SYNC);

  // On disk, the item waits in the AIL at the transaction's LSN until a
  // round of the pusher reaches it, which frees it.
  mutex_lock(&xrfs_journal->j_ail_lock);
  trans_item_t* item = xrfs_journal->j_ail_tail;
  uint64_t item_lsn = item ? item->ti_lsn : 0;
  uint32_t item_type = item ? item->ti_type : 0;
  mutex_unlock(&xrfs_journal->j_ail_lock);
  if (item) {
    EXPECT_EQ(item_type, TRANS_ITEM_TYPE_DR);
    EXPECT_EQ(item_lsn, TRANS_LSN_MAKE(1, 0));
  }
  journal_push_round_for_test();
  EXPECT_EQ(ail_count(), 0);
  stop();

  RestoreJournal = 1;
  jrnrec_write_dr_hook = capture_dr;
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  ASSERT_EQ(g_replayed.size(), 1u);
  ASSERT_EQ(g_replayed[0].size(), 16u) << "payload rounded up to 8";
  EXPECT_EQ(std::memcmp(g_replayed[0].data(), payload.data(), payload.size()), 0);
  EXPECT_EQ(g_replayed[0][13], 0);
  EXPECT_EQ(g_replayed[0][15], 0);
}

TEST_F(TransactionTest, RestoreJournalRollRunsItsSuperblockTransaction) {
  start();
  load_sb();
  icSB->sb_RJseqno = 4;
  auto old_block = sb_block();
  ASSERT_EQ(rj_hooks.sb_trans([](superblock_t* sb) { sb->sb_RJseqno += 1; }), 0);
  EXPECT_EQ(icSB->sb_RJseqno, 5u);
  stop();
  put_sb_block(old_block);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(disk_sb().sb_RJseqno, 5u);
}

TEST_F(TransactionTest, PushWritesTheSuperblockInPlaceAndMovesTheTail) {
  start();
  load_sb();
  sb_transaction(9);
  journal_push_round_for_test();
  EXPECT_EQ(ail_count(), 0);
  EXPECT_EQ(disk_sb().sb_FreeDinodes, 9u);
  mutex_lock(&xrfs_journal->j_rsvq_lock);
  EXPECT_EQ(xrfs_journal->j_tail_lsn, xrfs_journal->j_sync_lsn)
      << "an empty AIL puts the tail at the sync LSN";
  mutex_unlock(&xrfs_journal->j_rsvq_lock);
}

// The push's in-place write of the superblock fails: the change is only in
// the journal, so the item keeps holding the tail there, and a crash then
// still finds the record to replay.
TEST_F(TransactionTest, SuperblockWhoseInPlaceWriteFailsHoldsTheTail) {
  start();
  load_sb();
  auto old_block = sb_block();
  {
    std::lock_guard<std::mutex> g(jw_test::g_io_lock);
    disk.fail_write_fd = 0;  // in-place writes come up short
  }
  sb_transaction(31);
  journal_push_round_for_test();
  EXPECT_TRUE(jw_test::saw("trans_sb_flush - failed [5]"));
  EXPECT_EQ(ail_count(), 1);
  // Later commits do not let the tail pass the superblock's record.
  trans_t* tp = Trans_start(7, 0, 64);
  uint8_t bytes[16] = {1, 2, 3};
  ASSERT_EQ(rj_hooks.dr_add(tp, bytes, sizeof bytes), 0);
  Trans_commit(tp, TRANS_SYNC);
  mutex_lock(&xrfs_journal->j_rsvq_lock);
  EXPECT_EQ(xrfs_journal->j_tail_lsn, TRANS_LSN_MAKE(1, 0));
  mutex_unlock(&xrfs_journal->j_rsvq_lock);
  stop();
  {
    std::lock_guard<std::mutex> g(jw_test::g_io_lock);
    disk.fail_write_fd = -1;
  }
  put_sb_block(old_block);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(disk_sb().sb_FreeDinodes, 31u);
}

TEST_F(TransactionTest, AbortRestoresTheSuperblockAndReleasesTheReservation) {
  start();
  load_sb();
  icSB->sb_FreeDinodes = 5;
  trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 0);
  sb_rwlock(tp, SB_LOCK_WRITE);
  icSB->sb_FreeDinodes = 99;
  ASSERT_EQ(sb_put(tp), 0);
  dr_item_t* dr = Trans_journal_dr_new_item(tp, 24);
  ASSERT_NE(dr, nullptr);
  Trans_add_item(tp, &dr->dr_item);
  Trans_journal_dr(dr);
  Trans_abort(tp);
  EXPECT_EQ(icSB->sb_FreeDinodes, 5u);
  EXPECT_FALSE(RDWRLK_MYWLOCK(&sb_lock));
  mutex_lock(&xrfs_journal->j_rsvq_lock);
  EXPECT_EQ(xrfs_journal->j_rsvq_bytes, 0u);
  mutex_unlock(&xrfs_journal->j_rsvq_lock);
  EXPECT_EQ(rdwrlk_trywlock(&tr_lock), 0) << "the abort left tr_lock";
  rdwrlk_wunlock(&tr_lock);
}

TEST_F(TransactionTest, ReservationCoversRecordsAndBufferFrames) {
  start();
  struct Case {
    uint32_t r, want;
  } cases[] = {{0, 4096}, {40000, 40960}, {32576, 32768}, {32577, 36864}};
  for (const auto& c : cases) EXPECT_EQ(trans_reserve_bytes(c.r), c.want) << c.r;
}

TEST_F(TransactionTest, OversizedReservationWarnsOncePerProcess) {
  start();
  uint32_t half = xrfs_journal->j_size_bytes / 2;
  for (int i = 0; i < 2; ++i) {
    trans_t* tp = Trans_start(7, 0, half + 1);
    Trans_abort(tp);
  }
  EXPECT_EQ(jw_test::count_lines("more than half the size of the journal"), 1);
}

// Reservations on each side of what an idle journal can always grant: on the
// 64-block journal of these tests all but three 32 KiB buffers and a block,
// 159744 bytes. Up to it a request is granted, while other transactions
// commit around it; above it the journal stops at once and says why,
// instead of leaving the request (and every later one queued behind it)
// waiting for ever.
constexpr uint32_t kGrantLimit = 159744;
struct ReserveCase {
  const char* what;
  uint32_t bytes;     // asked of Trans_start
  uint32_t reserved;  // what that reserves, records and frames included
};
constexpr ReserveCase kGranted[] = {
    {"half the journal", 131072, 135168},
    {"a block below the limit", 155240, 155648},
    {"the largest request granted: the limit itself", 159336, 159744},
};
constexpr ReserveCase kRefused[] = {
    {"one byte above the largest granted: a block above the limit", 159337, 163840},
    {"80% of the journal", 209715, 212992},
    {"the whole journal", 262144, 266240},
    {"beyond 32 bits with its frames: kept whole, not wrapped", 0xFFFFFF00u, 0xFFFFFFFFu},
};

// A large request waits its turn behind a grant still held, is granted once
// that is given back, and the transactions queued behind it run after it.
TEST_F(TransactionTest, ReservationUpToTheGrantLimitIsGrantedInItsTurn) {
  start();
  load_sb();
  ASSERT_EQ(journal_grant_limit(), kGrantLimit);
  auto queued = [&](int n) {
    for (int i = 0; i < 10000; ++i) {
      mutex_lock(&xrfs_journal->j_rsvq_lock);
      int k = 0;
      for (trans_t* t = xrfs_journal->j_rsvq_head; t; t = t->t_rsvq_next) ++k;
      mutex_unlock(&xrfs_journal->j_rsvq_lock);
      if (k == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  auto dr_commit = [](trans_t* tp) {
    uint8_t bytes[1000];
    std::memset(bytes, 0x5A, sizeof bytes);
    ASSERT_EQ(rj_hooks.dr_add(tp, bytes, sizeof bytes), 0);
    Trans_commit(tp, TRANS_SYNC);
  };
  uint64_t value = 0;
  for (const auto& c : kGranted) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(trans_reserve_bytes(c.bytes), c.reserved);
    // Held: a grant of 48 KiB leaves less than the limit to grant.
    trans_t* held = Trans_start(7, 0, 20000);
    std::atomic<uint32_t> big_request{0}, big_grant{0};
    std::thread big([&] {
      trans_t* tp = Trans_start(7, 0, c.bytes);
      big_request = tp->t_rsvq_request;
      big_grant = tp->t_rsvq_grant;
      dr_commit(tp);
    });
    if (!queued(1)) {
      big.detach();
      FAIL() << "the large request did not wait for the held grant";
    }
    // A small one queues behind it, though it would fit.
    uint64_t v = ++value;
    std::thread small([&, v] { sb_transaction(v); });
    if (!queued(2)) {
      big.detach();
      small.detach();
      FAIL() << "the small request did not queue behind the large one";
    }
    dr_commit(held);
    big.join();
    small.join();
    EXPECT_EQ(big_request.load(), c.reserved);
    EXPECT_GE(big_grant.load(), c.reserved) << "a grant never falls short of its request";
    EXPECT_EQ(icSB->sb_FreeDinodes, v);
  }
  // And transactions go on as before.
  for (int i = 0; i < 20; ++i) sb_transaction(++value);
  EXPECT_EQ(icSB->sb_FreeDinodes, value);
  mutex_lock(&xrfs_journal->j_rsvq_lock);
  EXPECT_EQ(xrfs_journal->j_rsvq_bytes, 0u) << "every grant was given back";
  EXPECT_EQ(xrfs_journal->j_rsvq_head, nullptr);
  mutex_unlock(&xrfs_journal->j_rsvq_lock);
}

TEST_F(TransactionTest, ReservationTheJournalCanNeverGrantStopsItAtOnce) {
  start();
  ASSERT_EQ(journal_grant_limit(), kGrantLimit);
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(trans_reserve_bytes(c.bytes), c.reserved);
    std::string text = "a transaction of type 7 reserves " + std::to_string(c.reserved) +
                       " bytes, which the journal of 262144 bytes can never grant "
                       ".reservations must be at most 159744 bytes.";
    // (A request left waiting would hold the child until the alarm ends it
    // without the text.)
    EXPECT_DEATH(
        {
          alarm(60);
          Trans_start(7, 0, c.bytes);
        },
        text);
  }
}

TEST_F(TransactionTest, RecordsAreKeptOncePerItemAndGrowByBlocks) {
  start();
  trans_t* tp = Trans_start(7, 0, 0);
  std::vector<dr_item_t*> items;
  for (int i = 0; i < 17; ++i) {
    items.push_back(Trans_journal_dr_new_item(tp, 8));
    Trans_add_item(tp, &items.back()->dr_item);
  }
  Trans_add_item(tp, &items[3]->dr_item);
  int n = 0;
  for (trans_item_rec_t* r = tp->t_recs; r != tp->t_rec_free; r = r->tir_next) ++n;
  EXPECT_EQ(n, 17) << "adding an item again keeps one record";
  EXPECT_EQ(items[16]->dr_item.ti_tirp, tp->t_rec_last);
  EXPECT_EQ(items[3]->dr_item.ti_tirp->tir_item, &items[3]->dr_item);
  Trans_abort(tp);  // frees the items
}

TEST_F(TransactionTest, PoolGrowsByOneHundredWhenEmpty) {
  start();
  std::vector<trans_t*> held;
  for (int i = 0; i < 129; ++i) held.push_back(trans_get_pool_entry());
  EXPECT_EQ(TransPoolSize, 228u);
  EXPECT_TRUE(jw_test::saw("0:Transaction Pool expanding by 100 to a total size of 228\n"));
  for (trans_t* tp : held) {
    tp->t_state = TRANS_STATE_ABORTED;
    trans_pool_free(tp);
  }
}

TEST_F(TransactionTest, CommitWithoutAChangeOrWithTheRecordFlagIsRefused) {
  start();
  EXPECT_DEATH(
      {
        trans_t* tp = Trans_start(7, 0, 0);
        Trans_commit(tp, TRANS_SYNC);
      },
      "trans not dirty");
  // The commit-record flag is the writer's own.
  EXPECT_DEATH(
      {
        load_sb();
        trans_t* tp = Trans_start(7, 0, 0);
        sb_rwlock(tp, SB_LOCK_WRITE);
        sb_put(tp);
        Trans_commit(tp, TRANS_COMMIT_RECORD);
      },
      "!\\(flags & TRANS_COMMIT_RECORD\\)");
}

// An item of a test kind: records its AIL life.
struct probe_item {
  trans_item_t ti;
  int trylock_result = TRANS_ITEM_SUCCESS;
  int flushed = 0;
};
probe_item* probe_of(trans_item_t* t) { return reinterpret_cast<probe_item*>(t); }
const trans_item_ops_t probe_ops = {
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    [](trans_item_t* t) { return probe_of(t)->trylock_result; },
    [](trans_item_t*) {},
    [](trans_item_t*, uint64_t lsn) { return lsn; },
    [](trans_item_t*, uint64_t) {},
    [](trans_item_t*, ic_journal_t*, uint32_t, uint64_t, uint16_t, uint32_t*, int*) { return 0; },
    [](trans_item_t* t) {
      ++probe_of(t)->flushed;
      mutex_lock(&xrfs_journal->j_ail_lock);
      Trans_ail_delete(t);
    },
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    [](trans_item_t*) { return 40u; },
};

// A record that no log buffer can take (not even an empty buffer has room
// for it and the trailer) stops the commit before anything of the
// transaction is written, naming both sizes, and trans_log_need does not
// count it as nothing: 8 bytes more than the room, and 64 KiB. (The
// restore journal's items never come near: the item kind of a test.)
struct big_item {
  trans_item_t ti;
  uint32_t size;
};
const trans_item_ops_t big_ops = {
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    [](trans_item_t*) -> int { return TRANS_ITEM_SUCCESS; },
    [](trans_item_t*) {},
    [](trans_item_t*, uint64_t lsn) { return lsn; },
    [](trans_item_t*, uint64_t) {},
    [](trans_item_t*, ic_journal_t*, uint32_t, uint64_t, uint16_t, uint32_t*, int* nb) {
      *nb = 1;
      return 1;
    },
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    [](trans_item_t* t) { return reinterpret_cast<big_item*>(t)->size; },
};

TEST_F(TransactionTest, RecordThatFitsNoBufferIsRefusedAtOnce) {
  start();
  const uint32_t room = journal_record_room();
  ASSERT_EQ(room, journal_max_buf() - 40 - 32);
  for (uint32_t size : {room + 8, uint32_t{65536}}) {
    SCOPED_TRACE(size);
    auto commit = [&] {
      trans_t* tp = Trans_start(7, 0, size + 24);
      big_item it{};
      it.ti.ti_ops = &big_ops;
      it.ti.ti_trans = tp;
      it.size = size;
      Trans_add_item(tp, &it.ti);
      tp->t_state |= TRANS_STATE_DIRTY;
      it.ti.ti_tirp->tir_flags |= TIR_DIRTY;
      it.ti.ti_tirp->tir_log_space = size;
      if (trans_log_need(tp) != UINT64_MAX) _exit(3);
      Trans_commit(tp, TRANS_SYNC);
    };
    EXPECT_DEATH(commit(), "Trans_commit: a record of " + std::to_string(size) +
                               " bytes of a transaction of type 7 does not fit in a log buffer "
                               ".a record must be at most " + std::to_string(room) + " bytes.");
  }
}

class AilTest : public TransactionTest {
 protected:
  // Items of these tests carry LSNs up to block 12; the head is put past
  // them so that the tail never overtakes it. The pusher pushes only when a
  // test asks it to, so the test's items stay where the test put them.
  void start_with_head_at(uint32_t block) {
    journal_push_on_request_for_test(true);
    start();
    mutex_lock(&xrfs_journal->j_lock);
    mutex_lock(&xrfs_journal->j_rsvq_lock);
    xrfs_journal->j_current_block = block;
    mutex_unlock(&xrfs_journal->j_rsvq_lock);
    mutex_unlock(&xrfs_journal->j_lock);
  }
  void add(probe_item* p, uint64_t lsn) {
    p->ti.ti_ops = &probe_ops;
    p->ti.ti_type = 2;
    mutex_lock(&xrfs_journal->j_ail_lock);
    trans_ail_move_forward(&p->ti, lsn);
  }
  std::vector<uint64_t> lsns() {
    std::vector<uint64_t> v;
    mutex_lock(&xrfs_journal->j_ail_lock);
    for (trans_item_t* p = xrfs_journal->j_ail_tail; p; p = p->ti_next) v.push_back(p->ti_lsn);
    mutex_unlock(&xrfs_journal->j_ail_lock);
    return v;
  }
  uint64_t tail() {
    mutex_lock(&xrfs_journal->j_rsvq_lock);
    uint64_t t = xrfs_journal->j_tail_lsn;
    mutex_unlock(&xrfs_journal->j_rsvq_lock);
    return t;
  }
};

TEST_F(AilTest, RelogMovesTheItemUpAndTheTailToTheNextOldest) {
  start_with_head_at(20);
  probe_item a{}, b{}, c{};
  add(&a, TRANS_LSN_MAKE(1, 4));
  add(&b, TRANS_LSN_MAKE(1, 8));
  add(&c, TRANS_LSN_MAKE(1, 8));
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{TRANS_LSN_MAKE(1, 4), TRANS_LSN_MAKE(1, 8),
                                           TRANS_LSN_MAKE(1, 8)}));
  mutex_lock(&xrfs_journal->j_ail_lock);
  EXPECT_EQ(xrfs_journal->j_ail_head, &c.ti) << "equal LSNs keep insertion order";
  mutex_unlock(&xrfs_journal->j_ail_lock);
  add(&a, TRANS_LSN_MAKE(1, 12));  // a was the tail
  EXPECT_EQ(tail(), TRANS_LSN_MAKE(1, 8));
  mutex_lock(&xrfs_journal->j_ail_lock);
  EXPECT_EQ(xrfs_journal->j_ail_head, &a.ti);
  EXPECT_EQ(xrfs_journal->j_ail_tail, &b.ti);
  mutex_unlock(&xrfs_journal->j_ail_lock);
  for (probe_item* p : {&a, &b, &c}) {
    mutex_lock(&xrfs_journal->j_ail_lock);
    Trans_ail_delete(&p->ti);
  }
}

TEST_F(AilTest, PushStopsAtAPinnedItemAndFlushesUpToTheHighWater) {
  start_with_head_at(20);
  probe_item a{}, b{}, c{};
  add(&a, TRANS_LSN_MAKE(1, 1));
  add(&b, TRANS_LSN_MAKE(1, 2));
  add(&c, TRANS_LSN_MAKE(1, 9));
  a.trylock_result = TRANS_ITEM_PINNED;
  journal_push_round_for_test(TRANS_LSN_MAKE(1, 5));
  EXPECT_EQ(a.flushed + b.flushed + c.flushed, 0) << "a pinned oldest item ends the push";
  a.trylock_result = TRANS_ITEM_SUCCESS;
  journal_push_round_for_test(TRANS_LSN_MAKE(1, 5));
  EXPECT_EQ(a.flushed, 1);
  EXPECT_EQ(b.flushed, 1);
  EXPECT_EQ(c.flushed, 0) << "items above the high-water LSN stay";
  EXPECT_EQ(tail(), TRANS_LSN_MAKE(1, 9));
  mutex_lock(&xrfs_journal->j_ail_lock);
  Trans_ail_delete(&c.ti);
  EXPECT_EQ(xrfs_journal->j_ail_head, nullptr);
}

// The routines that change the journal's lists insist that the calling
// thread holds the list's lock: held by another thread does not do (that
// thread may let go at any moment), nor held by nobody.
TEST_F(AilTest, ListRoutinesRefuseACallerThatDoesNotHoldTheLockItself) {
  start_with_head_at(20);
  xrfs_journal_t* j = xrfs_journal;
  static probe_item listed{};
  listed = probe_item{};
  listed.trylock_result = TRANS_ITEM_PINNED;  // the pusher leaves it listed
  add(&listed, TRANS_LSN_MAKE(1, 4));
  static probe_item fresh{};
  fresh = probe_item{};
  fresh.ti.ti_ops = &probe_ops;
  fresh.ti.ti_type = 2;
  const struct {
    const char* what;
    pthread_mutex_t* lock;
    void (*call)();
    const char* text;
  } cases[] = {
      {"Trans_ail_delete", &j->j_ail_lock, [] { Trans_ail_delete(&listed.ti); },
       "THREAD_MUTEX_TRYLOCK\\(&xrfs_journal->j_ail_lock\\)"},
      {"trans_ail_move_forward", &j->j_ail_lock,
       [] { trans_ail_move_forward(&fresh.ti, TRANS_LSN_MAKE(1, 6)); },
       "THREAD_MUTEX_TRYLOCK\\(&xrfs_journal->j_ail_lock\\)"},
      {"journal_space_free", &j->j_rsvq_lock, [] { journal_space_free(); },
       "THREAD_MUTEX_TRYLOCK\\(&xrfs_journal->j_rsvq_lock\\)"},
      {"ic_journal_switch", &j->j_lock,
       [] { ic_journal_switch(xrfs_journal->j_ic_journal, 2); },
       "THREAD_MUTEX_TRYLOCK\\(&xrfs_journal->j_lock\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.call(), c.text) << "held by nobody";
    auto held_elsewhere = [&] {
      std::atomic<bool> held{false};
      std::thread holder([&] {
        mutex_lock(c.lock);
        held = true;
        for (;;) pause();
      });
      holder.detach();
      while (!held.load()) std::this_thread::yield();
      c.call();
    };
    EXPECT_DEATH(held_elsewhere(), c.text) << "held by another thread";
  }
  mutex_lock(&j->j_ail_lock);
  Trans_ail_delete(&listed.ti);
}

// The AIL is pushed by the pusher thread alone (two threads pushing at once
// flush, and free, one item twice): a push called on any other thread stops
// the process, also while the pusher runs and has an item to push.
TEST_F(AilTest, PushOnAThreadOtherThanThePusherStops) {
  start_with_head_at(20);
  static probe_item listed{};
  listed = probe_item{};
  add(&listed, TRANS_LSN_MAKE(1, 4));
  const struct {
    const char* what;
    void (*call)();
    const char* text;
  } cases[] = {
      {"ic_journal_tail_push", [] { ic_journal_tail_push(TRANS_LSN_MAKE(1, 5)); },
       "ic_journal_tail_push: called by a thread other than the pusher"},
      {"ic_journal_ail_push", [] { ic_journal_ail_push(0); },
       "ic_journal_ail_push: called by a thread other than the pusher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.call(), c.text);
  }
  EXPECT_EQ(listed.flushed, 0);
  journal_push_round_for_test(TRANS_LSN_MAKE(1, 5));
  EXPECT_EQ(listed.flushed, 1) << "the pusher's own round pushes it";
}

// Many threads commit superblock changes (the one superblock item moves up
// the list at each commit) and restore-journal items (written in place by
// the pusher and freed) into a small journal, some in-place superblock
// writes failing (the item then keeps its place), while a checker walks the
// list under its lock: it stays linked both ways, ordered by LSN from the
// tail, every member marked as listed, and the journal's tail never passes
// its oldest item.
std::atomic<int> g_sb_write_fail_every{0};
int sometimes_failing_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  static std::atomic<int> n{0};
  const int every = g_sb_write_fail_every.load();
  if (fd == 0 && flags == PIO_WRITE && every && n.fetch_add(1) % every == 0) return -1;
  return jw_test::locked_io(fd, offset, buffer, length, flags);
}

// The list's faults, walked under its lock; "" when whole.
std::string ail_fault(xrfs_journal_t* j) {
  auto above = [](uint64_t a, uint64_t b) { return int64_t(a) > int64_t(b); };
  mutex_lock(&j->j_rsvq_lock);
  const uint64_t tail = j->j_tail_lsn;
  mutex_unlock(&j->j_rsvq_lock);
  std::string fault;
  mutex_lock(&j->j_ail_lock);
  const trans_item_t* prev = nullptr;
  const trans_item_t* p = j->j_ail_tail;
  // The tail only moves forward, and an item enters the list at an LSN the
  // tail has not passed: read after the tail, the oldest item is not below it.
  if (p && above(tail, p->ti_lsn)) fault = "the journal's tail passed its oldest item";
  for (; p && fault.empty(); prev = p, p = p->ti_next) {
    if (p->ti_prev != prev)
      fault = "an item's link to the older one is wrong";
    else if (!(p->ti_state & TRANS_ITEM_IN_AIL))
      fault = "a member not marked as listed";
    else if (prev && above(prev->ti_lsn, p->ti_lsn))
      fault = "the list is out of order";
  }
  if (fault.empty() && j->j_ail_head != prev) fault = "the head is not the newest item";
  mutex_unlock(&j->j_ail_lock);
  return fault;
}

TEST_F(AilTest, ListStaysWholeUnderConcurrentCommitsAndPushes) {
  meta_io_hook_set(&sometimes_failing_io);  // before the journal's threads, which read it
  start();
  load_sb();
  g_sb_write_fail_every = 5;
  const int kThreads = 8;
  const int kEach = sweep_run::env_count("XRFS_AIL_STRESS", 1000);
  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  std::string broken;
  std::thread checker([&] {
    while (!done.load() && broken.empty()) {
      broken = ail_fault(xrfs_journal);
      ++walks;
    }
  });
  std::atomic<uint64_t> last{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint8_t bytes[600];
        std::memset(bytes, t + 1, sizeof bytes);
        trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 1600);
        if (i % 4 != 3) {
          sb_rwlock(tp, SB_LOCK_WRITE);
          icSB->sb_FreeDinodes = last.fetch_add(1) + 1;
          sb_put(tp);
        }
        rj_hooks.dr_add(tp, bytes, sizeof bytes);
        if (i % 7 == 0) rj_hooks.dr_add(tp, bytes, 100);
        Trans_commit(tp, i % 5 == 0 ? TRANS_SYNC : 0);
      }
    });
  for (auto& t : threads) t.join();
  g_sb_write_fail_every = 0;
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  done = true;
  checker.join();
  EXPECT_EQ(broken, "");
  EXPECT_GT(walks.load(), 0);
  EXPECT_EQ(ail_fault(xrfs_journal), "");
  EXPECT_GE(xrfs_journal->j_current_seq, 3u) << "the log wrapped, pushed along by the pusher";
}

// Synchronous commits that arrive while the write before theirs is still to
// be done gather in the open buffer: it is closed only once that write is
// done, then goes as one write, and every committer returns with its commit
// on disk.
TEST_F(TransactionTest, SynchronousCommitsBehindAWriteGoTogetherInTheNextOne) {
  start();
  // The first buffer, closed but still held: the write every commit below
  // has to wait for.
  ic_journal_t* first = nullptr;
  uint32_t off = 0;
  ASSERT_EQ(ic_journal_get_buf(nullptr, 64, &first, &off), 0);
  ic_journal_want_write(first);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      trans_t* tp = Trans_start(7, 0, 64);
      uint8_t bytes[16];
      std::memset(bytes, t + 1, sizeof bytes);
      ASSERT_EQ(rj_hooks.dr_add(tp, bytes, sizeof bytes), 0);
      Trans_commit(tp, TRANS_SYNC);
    });
  auto waiting = [] {
    mutex_lock(&xrfs_journal->j_lock);
    uint32_t n = xrfs_journal->j_force_waiters;
    mutex_unlock(&xrfs_journal->j_lock);
    return n;
  };
  for (int i = 0; i < 5000 && waiting() != kThreads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(waiting(), uint32_t(kThreads));
  mutex_lock(&xrfs_journal->j_lock);
  ic_journal_t* open = xrfs_journal->j_ic_journal;
  EXPECT_EQ(open->ic_state, IC_AVAILABLE) << "not closed before the write ahead of it";
  EXPECT_EQ(open->ic_buf_hdr.jbh_lsn, TRANS_LSN_MAKE(1, 1));
  mutex_unlock(&xrfs_journal->j_lock);
  EXPECT_TRUE(journal_writes().empty());

  ASSERT_EQ(ic_journal_write(first), 0);
  auto synced = [] {
    mutex_lock(&xrfs_journal->j_lock);
    uint64_t s = xrfs_journal->j_sync_lsn;
    mutex_unlock(&xrfs_journal->j_lock);
    return s == TRANS_LSN_MAKE(1, 1);
  };
  for (int i = 0; i < 5000 && !synced(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!synced()) {
    for (auto& th : threads) th.detach();
    FAIL() << "the committers' buffer was never written";
  }
  for (auto& th : threads) th.join();
  auto w = journal_writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].offset, kAreaBase * kBs);
  EXPECT_EQ(w[1].offset, (kAreaBase + 1) * kBs);
  auto b = area(1, journal_max_buf());
  journal_check_info_t info{};
  ASSERT_EQ(journal_buf_check(b.data(), journal_max_buf(), &info), JBC_OK);
  EXPECT_EQ(info.hdr.jbh_num_ops, uint32_t(kThreads)) << "every commit in the one write";
}

// An item whose journal callback waits at a gate the test opens: the thread
// completing its buffer is held there.
struct gated_item {
  trans_item_t ti;
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
};
gated_item* gated_of(trans_item_t* t) { return reinterpret_cast<gated_item*>(t); }
const trans_item_ops_t gated_ops = {
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    // Never written in place: the test takes it out of the AIL itself.
    [](trans_item_t*) { return int(TRANS_ITEM_LOCKED); },
    [](trans_item_t*) {},
    [](trans_item_t* t, uint64_t lsn) {
      gated_item* g = gated_of(t);
      std::unique_lock<std::mutex> l(g->m);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(l, [g] { return g->open; });
      return lsn;
    },
    [](trans_item_t*, uint64_t) {},
    [](trans_item_t*, ic_journal_t*, uint32_t, uint64_t, uint16_t, uint32_t*, int*) { return 0; },
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    [](trans_item_t*) {},
    [](trans_item_t*) { return 40u; },
};

// A buffer written while another thread runs the callbacks of the buffer
// before it, having passed it by while it was still open, is completed
// all the same: its committer returns once the callbacks ahead of it end.
TEST_F(TransactionTest, BufferWrittenWhileAnOlderOneIsCompletedIsCompletedToo) {
  start();
  auto written = [] {
    mutex_lock(&xrfs_journal->j_lock);
    uint64_t n = xrfs_journal->j_buffers_written;
    mutex_unlock(&xrfs_journal->j_lock);
    return n;
  };
  auto force_waiters = [] {
    mutex_lock(&xrfs_journal->j_lock);
    uint32_t n = xrfs_journal->j_force_waiters;
    mutex_unlock(&xrfs_journal->j_lock);
    return n;
  };
  auto until = [](auto cond) {
    for (int i = 0; i < 5000 && !cond(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  };
  gated_item gate;
  gate.ti.ti_ops = &gated_ops;
  gate.ti.ti_type = 2;
  std::atomic<bool> second_done{false};
  std::thread first, second;
  auto bail = [&](const char* why) {
    if (first.joinable()) first.detach();
    if (second.joinable()) second.detach();
    ADD_FAILURE() << why;
  };
  // The device holds the first buffer's write until its committer waits
  // for it, so that the committer, not the worker, runs its callbacks.
  std::unique_lock<std::mutex> device(jw_test::g_io_lock);
  first = std::thread([&gate] {
    trans_t* tp = Trans_start(7, 0, 64);
    Trans_add_item(tp, &gate.ti);
    gate.ti.ti_tirp->tir_flags |= TIR_DIRTY;
    tp->t_state |= TRANS_STATE_DIRTY;
    Trans_commit(tp, TRANS_SYNC);
  });
  if (!until([&] { return force_waiters() == 1; })) {
    device.unlock();
    return bail("the first committer never waited for its buffer");
  }
  device.unlock();
  if (!until([&] {
        std::lock_guard<std::mutex> l(gate.m);
        return gate.entered;
      }))
    return bail("the first buffer's callbacks never ran");
  // With that thread held in the first buffer's callbacks, the second
  // buffer is filled, closed and written.
  second = std::thread([&second_done] {
    trans_t* tp = Trans_start(7, 0, 64);
    uint8_t bytes[16] = {7};
    ASSERT_EQ(rj_hooks.dr_add(tp, bytes, sizeof bytes), 0);
    Trans_commit(tp, TRANS_SYNC);
    second_done = true;
  });
  if (!until([&] { return written() == 2; })) return bail("the second buffer was never written");
  EXPECT_FALSE(second_done.load()) << "its callbacks wait for the first buffer's";
  {
    std::lock_guard<std::mutex> l(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  if (!until([&] { return second_done.load(); }))
    return bail("the second buffer was never completed");
  first.join();
  second.join();
  mutex_lock(&xrfs_journal->j_ail_lock);
  if (gate.ti.ti_state & TRANS_ITEM_IN_AIL)
    Trans_ail_delete(&gate.ti);
  else
    mutex_unlock(&xrfs_journal->j_ail_lock);
}

// Many threads commit superblock changes and restore-journal items at once
// into a journal small enough to wrap several times; the pusher keeps room.
TEST_F(TransactionTest, ConcurrentCommitsWrapTheJournalAndRecoverToTheLastValue) {
  // With the superblock-lock and transaction traces on, so that what they
  // read is read safely too.
  Debug = 0x10000000 | 0x20000;
  start();
  load_sb();
  constexpr int kThreads = 4, kEach = 100;
  std::atomic<uint64_t> last{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint8_t bytes[1000];
        std::memset(bytes, t + 1, sizeof bytes);
        trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 1200);
        sb_rwlock(tp, SB_LOCK_WRITE);
        uint64_t v = last.fetch_add(1) + 1;
        icSB->sb_FreeDinodes = v;
        sb_put(tp);
        rj_hooks.dr_add(tp, bytes, sizeof bytes);
        Trans_commit(tp, i % 3 == 0 ? TRANS_SYNC : 0);
      }
    });
  for (auto& t : threads) t.join();
  Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
  EXPECT_GE(xrfs_journal->j_current_seq, 2u) << "the log wrapped";
  EXPECT_TRUE(jw_test::saw("sb_rwlock tp/"));
  EXPECT_TRUE(jw_test::saw("trans_sb_unpin: tip/"));
  stop();
  auto old = sb_block();
  superblock_t s;
  sb_decode(old.data(), &s);
  s.sb_FreeDinodes = 0;
  std::vector<uint8_t> blank(kBs);
  sb_to_disk(&s, blank.data());
  put_sb_block(blank);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(disk_sb().sb_FreeDinodes, uint64_t{kThreads * kEach});
}

}  // namespace
