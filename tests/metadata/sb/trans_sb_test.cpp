// Superblock transaction item over a small stand-in transaction layer: the
// journaled record, a change's life through commit and the item push, the
// trylock results, abort, the clean shutdown and in-place writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "tests/metadata/journal/journal_fixture.h"
#include "metadata/sb/trans_sb.h"
#include "server/rdwrlk.h"
#include "winsim/status.h"

namespace {
using jrn_test::JournalTest;

// A transaction layer just large enough to drive one item: one record, a
// commit that pins, formats, sets the commit LSN and unlocks, and a
// completion that unpins.
struct Stand {
  // The one record the stand hands out: add_item points it at the item and points the item's
  // ti_tirp back at it, and tests that clear it model a fresh record on the same transaction.
  trans_item_rec_t rec{};
  uint16_t state = 0;
  // Counters the hooks bump, so a test can tell how many commits, aborts, AIL deletes and unlock
  // wake-ups a step caused.
  int commits = 0, aborts = 0, ail_deletes = 0, unlocked = 0;
  uint16_t commit_flags = 0, start_type = 0;
  // Served by the log_buffer hook together with its current size, so a test that shrinks it limits
  // the room format has.
  std::vector<uint8_t> logbuf = std::vector<uint8_t>(4096);
  uint32_t log_offset = 40;
  // Stays -1 until the commit hook has run format, then holds its return.
  int format_result = -1;
  pthread_mutex_t ail_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t pinned_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t pinned_cond = PTHREAD_COND_INITIALIZER;
  // The pinned condition's waiter count; TrylockWaitsForThePinAndReportsIt reads it under
  // pinned_lock to learn that the pusher is asleep.
  uint32_t pinned_waiter = 0;
};
// The hooks capture nothing, so they reach the current stand only through this pointer, which
// install sets.
Stand* g;

// The stand's address doubles as the transaction handle; the hooks shown ignore their trans_t
// argument.
trans_t* tp_of() { return reinterpret_cast<trans_t*>(g); }
// The superblock's single item, kept inside sb_itemp.
trans_item_t* item() { return &sb_itemp->sb_item; }

void install(Stand* s) {
  g = s;
  // Records the type so the Term test can check that sb_term opens a transaction of type 24.
  trans_layer.start = [](uint16_t type, uint16_t, uint32_t) {
    g->start_type = type;
    return tp_of();
  };
  trans_layer.add_item = [](trans_t*, trans_item_t* it) {
    g->rec.tir_item = it;
    g->rec.tir_flags |= TIR_INUSE;
    it->ti_tirp = &g->rec;
  };
  trans_layer.mark_dirty = [](trans_t*) { g->state |= TRANS_STATE_DIRTY; };
  // Runs the item's operations in this order: pin, format at log_offset with tid 77, set the
  // commit LSN, unlock, unpin. ChangeCommitAndFlush relies on the unlock here being what frees
  // sb_lock.
  trans_layer.commit = [](trans_t*, uint16_t flags) {
    ++g->commits;
    g->commit_flags = flags;
    const trans_item_ops_t* ops = item()->ti_ops;
    ops->pin(item());
    uint32_t so = 0;
    int nb = 0;
    g->format_result = ops->format(item(), nullptr, g->log_offset, 77, 0, &so, &nb);
    // A fixed LSN that ChangeCommitAndFlush reads back from ti_commit_lsn.
    ops->setcommitlsn(item(), 0x100000002ull);
    ops->unlock(item());
    ops->unpin(item());  // the commit is on disk
  };
  trans_layer.abort = [](trans_t*) {
    ++g->aborts;
    item()->ti_ops->abort(item());
  };
  trans_layer.item_unlocked = [](trans_item_t*) { ++g->unlocked; };
  // Counts removals from the AIL: a successful flush makes exactly one, and a failed one makes
  // none.
  trans_layer.ail_delete = [](trans_item_t*) {
    ++g->ail_deletes;
    pthread_mutex_unlock(&g->ail_lock);
  };
  trans_layer.ail_lock = &s->ail_lock;
  trans_layer.ail_pinned_lock = &s->pinned_lock;
  trans_layer.ail_pinned_cond = &s->pinned_cond;
  trans_layer.ail_pinned_waiter = &s->pinned_waiter;
  trans_layer.log_buffer = [](ic_journal_t*, uint32_t* size) {
    *size = uint32_t(g->logbuf.size());
    return g->logbuf.data();
  };
}

// Tries the write lock from a fresh thread, so a lock the test thread holds counts as taken; if
// the try succeeds, it is released at once.
bool lock_is_free() {
  bool free_now = false;
  std::thread t([&] {
    if (rdwrlk_trywlock(&sb_lock) == 0) {
      free_now = true;
      rdwrlk_wunlock(&sb_lock);
    }
  });
  t.join();
  return free_now;
}

class TransSbTest : public JournalTest {
 protected:
  // The journal fixture is set up first, and the hooks are installed over it afterwards.
  void SetUp() override {
    JournalTest::SetUp();
    install(&stand);
  }
  // The push calls trylock with ail_lock held, so this helper does the same and releases the lock
  // after the call.
  int trylock_with_ail_lock() {
    pthread_mutex_lock(&stand.ail_lock);
    int r = trans_sb_trylock(item());
    pthread_mutex_unlock(&stand.ail_lock);
    return r;
  }
  Stand stand;
};

// 176 is the full journaled record; the format test checks that the header's next field is 40 +
// 176.
TEST_F(TransSbTest, ItemShape) {
  EXPECT_EQ(item()->ti_type, 3u);
  EXPECT_EQ(item()->ti_ops, &trans_sb_ops);
  EXPECT_EQ(trans_sb_size(item()), 176u);
  EXPECT_EQ(trans_sb_committed(item(), 0x55), 0x55u);
}

TEST_F(TransSbTest, FormatWritesTheOperationRecordWhenTheTrailerStillFits) {
  superblock_t s{};
  s.sb_FreeDinodes = 0x1234;
  s.sb_binodeblksize = 512;
  *sb_itemp->sb_log_copy = s;
  // 207 bytes past offset 40 leave 31 beyond the 176-byte record, one short of what the 208 case
  // shows is needed, so format returns 1, asks for a new buffer and writes nothing.
  stand.logbuf.assign(40 + 207, 0xEE);
  uint32_t so = 0;
  int nb = 0;
  EXPECT_EQ(trans_sb_format(item(), nullptr, 40, 9, 0, &so, &nb), 1);
  EXPECT_EQ(nb, 1) << "207 bytes left: a new buffer";
  EXPECT_EQ(stand.logbuf[40], 0xEE);

  stand.logbuf.assign(40 + 208, 0xEE);
  nb = 0;
  ASSERT_EQ(trans_sb_format(item(), nullptr, 40, 9, 0, &so, &nb), 0);
  EXPECT_EQ(nb, 0);
  journal_op_header_t op;
  ASSERT_TRUE(journal_op_header_decode(stand.logbuf.data(), stand.logbuf.size(), 40, &op));
  EXPECT_EQ(op.jop_std_hdr.signature, 0x4C47);
  EXPECT_EQ(op.jop_std_hdr.type, 0x544F);
  EXPECT_EQ(op.jop_std_hdr.next, 40u + 176);
  EXPECT_EQ(op.jop_tid, 9u);
  EXPECT_EQ(op.jop_type, uint32_t(JOURNAL_OP_SB));
  EXPECT_EQ(op.jop_sg, 0u);
  EXPECT_EQ(op.jop_physblk, uint64_t(icb.icb_sb_offs));
  EXPECT_EQ(op.jop_offset, 0u);
  EXPECT_EQ(op.jop_len, 136u);
  // The operation header fills bytes 40..79, and the 136-byte image follows, ending at 40 + 176 =
  // 216.
  const uint8_t* payload = stand.logbuf.data() + 80;
  EXPECT_EQ(std::memcmp(payload, "SuPeR$20", 8), 0);
  EXPECT_EQ(meta_cksum(payload, 136), 0u) << "the image's sum covers its 136 bytes";
  superblock_t back;
  sb_decode(payload, &back);
  EXPECT_EQ(back.sb_FreeDinodes, 0x1234u);
  EXPECT_EQ(stand.logbuf[216], 0xEE) << "nothing written past the record";
}

// The life of one change: journaled, committed, then written in place by
// the item push.
TEST_F(TransSbTest, ChangeCommitAndFlush) {
  // A block size of 512 makes the in-place write's checksum cover 512 bytes, as checked at the
  // end.
  icSB->sb_FreeDinodes = 10;
  icSB->sb_binodeblksize = 512;
  trans_t* tp = tp_of();
  // While the record is dirty, sb_rwunlock leaves the lock held, so it is the commit's unlock that
  // releases it.
  sb_rwlock(tp, SB_LOCK_WRITE);
  icSB->sb_FreeDinodes = 11;
  ASSERT_EQ(sb_put(tp), 0);
  EXPECT_EQ(stand.rec.tir_flags & TIR_DIRTY, TIR_DIRTY);
  EXPECT_EQ(stand.state & TRANS_STATE_DIRTY, TRANS_STATE_DIRTY);
  EXPECT_EQ(sb_itemp->sb_log_copy->sb_FreeDinodes, 11u);
  sb_rwunlock(tp, SB_LOCK_WRITE);
  EXPECT_FALSE(lock_is_free()) << "a dirty record keeps sb_lock for the commit";

  trans_layer.commit(tp, 0x2);
  EXPECT_EQ(stand.format_result, 0);
  EXPECT_EQ(item()->ti_commit_lsn, 0x100000002ull);
  EXPECT_TRUE(lock_is_free()) << "the item's unlock is the real release";
  EXPECT_EQ(sb_pincount, 0);
  EXPECT_EQ(stand.unlocked, 1);

  // Not journaled, so the flush below must write the copy from the commit (11), not this value.
  icSB->sb_FreeDinodes = 12;  // a later change not yet journaled
  // The first trylock claims the flush and sets sb_flushing_buf; a second trylock before the flush
  // reports FLUSHING.
  ASSERT_EQ(trylock_with_ail_lock(), TRANS_ITEM_SUCCESS);
  EXPECT_EQ(trylock_with_ail_lock(), TRANS_ITEM_FLUSHING);
  trans_sb_flush(item());
  EXPECT_EQ(stand.ail_deletes, 1);
  EXPECT_EQ(sb_itemp->sb_flushing_buf, 0);
  EXPECT_TRUE(lock_is_free());
  superblock_t on_disk;
  const uint8_t* blk = meta_block(icb.icb_sb_offs);
  sb_decode(blk, &on_disk);
  EXPECT_EQ(on_disk.sb_FreeDinodes, 11u) << "the journaled copy is written, not icSB";
  EXPECT_EQ(meta_cksum(blk, 512), 0u);
  EXPECT_EQ(disk.writes.back().length, int(kBs));
}

// A failed in-place write leaves the change only in the journal: the item
// keeps its place in the AIL (and so holds the tail) until a later push
// writes it.
TEST_F(TransSbTest, FlushThatFailsKeepsTheItemInTheAilUntilAPushWritesIt) {
  icSB->sb_FreeDinodes = 21;
  std::memcpy(sb_itemp->sb_log_copy, icSB, sizeof(superblock_t));
  ASSERT_EQ(trylock_with_ail_lock(), TRANS_ITEM_SUCCESS);
  // Setting this to 0 makes the fixture's disk fail writes; -1 turns that off again.
  disk.fail_write_fd = 0;
  trans_sb_flush(item());
  EXPECT_TRUE(saw("3:trans_sb_flush - failed [5] - "));
  EXPECT_EQ(stand.ail_deletes, 0);
  EXPECT_EQ(sb_itemp->sb_flushing_buf, 0);
  // A failed flush clears sb_flushing_buf and releases the lock without waking the push, so the
  // item stays in the AIL for a retry.
  EXPECT_EQ(stand.unlocked, 0) << "the push is not woken again by its own failure";
  EXPECT_TRUE(lock_is_free());

  disk.fail_write_fd = -1;
  ASSERT_EQ(trylock_with_ail_lock(), TRANS_ITEM_SUCCESS);
  trans_sb_flush(item());
  EXPECT_EQ(stand.ail_deletes, 1);
  superblock_t on_disk;
  sb_decode(meta_block(icb.icb_sb_offs), &on_disk);
  EXPECT_EQ(on_disk.sb_FreeDinodes, 21u);
}

TEST_F(TransSbTest, TrylockWaitsForThePinAndReportsIt) {
  trans_t* tp = tp_of();
  sb_rwlock(tp, SB_LOCK_WRITE);
  ASSERT_EQ(sb_put(tp), 0);
  // Pinning needs the write lock (see BrokenInvariantsAreFatal), so it happens before the unlock;
  // the pin outlives the lock.
  trans_sb_pin(item());  // a commit whose record is not on disk yet
  trans_sb_unlock(item());
  ASSERT_EQ(sb_pincount, 1);
  std::atomic<int> result{-1};
  std::thread pusher([&] { result = trylock_with_ail_lock(); });
  // Spins until the pusher is counted as a waiter, so the unpin below comes only after trylock has
  // blocked.
  while (true) {
    pthread_mutex_lock(&stand.pinned_lock);
    bool waiting = stand.pinned_waiter == 1;
    pthread_mutex_unlock(&stand.pinned_lock);
    if (waiting) break;
    std::this_thread::yield();
  }
  // Still -1, which proves trylock is blocked on the pin rather than returning early.
  EXPECT_EQ(result.load(), -1);
  // The unpin drops the count, and the broadcast wakes the waiter, which then reports PINNED and
  // removes itself from the waiter count.
  trans_sb_unpin(item());
  pthread_mutex_lock(&stand.pinned_lock);
  pthread_cond_broadcast(&stand.pinned_cond);
  pthread_mutex_unlock(&stand.pinned_lock);
  pusher.join();
  EXPECT_EQ(result.load(), TRANS_ITEM_PINNED);
  EXPECT_EQ(stand.pinned_waiter, 0u);
}

TEST_F(TransSbTest, TrylockWhileAnotherThreadHoldsTheLock) {
  // The test thread takes the write lock with no transaction, so the other thread's trylock must
  // report LOCKED.
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  int r = -1;
  std::thread t([&] { r = trylock_with_ail_lock(); });
  t.join();
  EXPECT_EQ(r, TRANS_ITEM_LOCKED);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
}

TEST_F(TransSbTest, AbortRestoresTheSuperblock) {
  icSB->sb_FreeDinodes = 50;
  icSB->sb_FsStatus = 0x4;
  trans_t* tp = tp_of();
  sb_rwlock(tp, SB_LOCK_WRITE);
  icSB->sb_FreeDinodes = 49;
  icSB->sb_FsStatus = 0;
  ASSERT_EQ(sb_put(tp), 0);
  sb_rwunlock(tp, SB_LOCK_WRITE);
  trans_layer.abort(tp);
  EXPECT_EQ(icSB->sb_FreeDinodes, 50u);
  EXPECT_EQ(icSB->sb_FsStatus, 0x4u);
  EXPECT_EQ(sb_itemp->sb_log_copy->sb_FreeDinodes, 50u);
  // Abort restores the values from before sb_rwlock, updates the journaled copy to match, clears
  // the rollback transaction and releases the lock.
  EXPECT_EQ(sb_itemp->sb_rollback_tp, nullptr);
  EXPECT_TRUE(lock_is_free());
}

// Pooled transactions recur at the same address: an abort after an earlier
// committed change must not bring back the state from before that change.
TEST_F(TransSbTest, AbortAfterACommitFromTheSameTransactionRecord) {
  icSB->sb_FreeDinodes = 50;
  trans_t* tp = tp_of();
  sb_rwlock(tp, SB_LOCK_WRITE);
  icSB->sb_FreeDinodes = 60;
  ASSERT_EQ(sb_put(tp), 0);
  sb_rwunlock(tp, SB_LOCK_WRITE);
  trans_layer.commit(tp, 0x2);
  // A fresh record at the same transaction address: the abort below must restore the committed 60,
  // not the 50 from before the first change.
  stand.rec = trans_item_rec_t{};
  sb_rwlock(tp, SB_LOCK_WRITE);
  icSB->sb_FreeDinodes = 70;
  ASSERT_EQ(sb_put(tp), 0);
  sb_rwunlock(tp, SB_LOCK_WRITE);
  trans_layer.abort(tp);
  EXPECT_EQ(icSB->sb_FreeDinodes, 60u);
}

TEST_F(TransSbTest, TermStoresTheDirtyFlagsSynchronously) {
  // Reading the table: a clean term turns 0x4 into 0x45, fsdirty turns 0x45 into 0x44, and either
  // brl flag turns 0x45 into 0x05.
  struct Case {
    int fsdirty, brldirty, server_brl;
    uint32_t before, want;
  } cases[] = {
      {0, 0, 0, 0x4, 0x45},
      {1, 0, 0, 0x45, 0x44},
      {0, 1, 0, 0x45, 0x05},
      {0, 0, 1, 0x45, 0x05},
  };
  for (const auto& c : cases) {
    icSB->sb_FsStatus = c.before;
    sb_brl_dirty_flag = c.server_brl;
    int commits = stand.commits;
    sb_term(c.fsdirty, c.brldirty);
    // sb_term opens its own transaction and commits it with the 0x2 flags the other tests also
    // pass.
    EXPECT_EQ(stand.start_type, 24);
    EXPECT_EQ(stand.commits, commits + 1);
    EXPECT_EQ(stand.commit_flags, 0x2);
    EXPECT_EQ(icSB->sb_FsStatus, c.want);
    EXPECT_EQ(sb_itemp->sb_log_copy->sb_FsStatus, c.want) << "the journaled copy";
    EXPECT_TRUE(lock_is_free());
  }
  // A global setting, reset so later tests start without it.
  sb_brl_dirty_flag = 0;
}

// Without a transaction, sb_put writes the block in place while the caller holds the write lock; a
// failed write returns -1 with errno set to W_EIO.
TEST_F(TransSbTest, PutWithoutATransactionWritesInPlace) {
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  icSB->sb_NumDinodes = 777;
  icSB->sb_binodeblksize = 512;
  ASSERT_EQ(sb_put(nullptr), 0);
  superblock_t back;
  sb_decode(meta_block(icb.icb_sb_offs), &back);
  EXPECT_EQ(back.sb_NumDinodes, 777u);
  EXPECT_EQ(meta_cksum(meta_block(icb.icb_sb_offs), 512), 0u);
  disk.fail_write_fd = 0;
  errno = 0;
  EXPECT_EQ(sb_put(nullptr), -1);
  EXPECT_EQ(errno, W_EIO);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
}

TEST_F(TransSbTest, BrokenInvariantsAreFatal) {
  // Each call breaks a rule: flushbuf must never run, and put and pin both assert that the caller
  // holds the write lock.
  EXPECT_DEATH(trans_sb_flushbuf(item()), "trans_sb_flushbuf called - should never be called!");
  EXPECT_DEATH(sb_put(nullptr), "RDWRLK_MYWLOCK");
  EXPECT_DEATH(trans_sb_pin(item()), "RDWRLK_MYWLOCK");
}

}  // namespace
