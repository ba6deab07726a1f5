// Grants and the journal's room, through Trans_start and Trans_commit on the
// running journal: a transaction whose records need no more log than the
// journal can grant commits, however its grant was capped, while other
// transactions commit around it; one whose records need more stops the
// journal at once, naming both sizes; and the tail follows the sync LSN, so
// that a reservation waiting for room the journal has is granted. Each case
// runs in a child process with an alarm: a journal that waits for ever
// cannot be taken down in-process, and the stop is fatal.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "grant_fixture.h"
#include "journal_writer_fixture.h"
#include "support/sweep_run.h"

namespace {

using grant_test::g_commits;
using grant_test::kAlarmSeconds;
using grant_test::kBlock;
using grant_test::kBuf;
using grant_test::kHalfRecord;
using grant_test::Tx;

// What the journal can grant one transaction (all but three buffers and a
// block of an area of `blocks` journal blocks), and the most log one
// transaction's records may need (all but three buffers; journal.h).
uint32_t grant_limit_of(uint32_t blocks) { return blocks * kBlock - 3 * kBuf - kBlock; }
uint32_t need_limit_of(uint32_t blocks) { return blocks * kBlock - 3 * kBuf; }

// The log records need as the writer lays them out from an empty buffer
// (journal.h): a start record, then each record where it and the trailer
// fit, else in the next buffer; whole buffers for those closed, the last one
// up to its trailer in whole blocks, and a block for the commit record.
uint64_t need_of(const std::vector<uint32_t>& records) {
  auto blocks = [](uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; };
  uint64_t closed = 0;
  uint32_t off = 40 + 24;
  for (uint32_t r : records) {
    if (kBuf - off < r + 32) {
      closed += kBuf;
      off = 40;
    }
    off += r;
    if (kBuf - off < 40) {
      closed += kBuf;
      off = 40;
    }
  }
  return off == 40 ? closed + kBlock : closed + blocks(off + 32) + kBlock;
}

std::string stop_text(uint64_t need, uint32_t blocks) {
  return "need " + std::to_string(need) + " bytes of log, which the journal of " +
         std::to_string(blocks * kBlock) + " bytes can never hold .a transaction's records must " +
         "need at most " + std::to_string(need_limit_of(blocks)) + " bytes.";
}

// The journal device with writes slowed by up to 0.3 ms.
int slow_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  if (flags == PIO_HIPRI_WRITE) {
    thread_local std::minstd_rand r(std::random_device{}());
    timespec ts{0, long(r() % 300) * 1000};
    nanosleep(&ts, nullptr);
  }
  return jw_test::locked_io(fd, offset, buffer, length, flags);
}

class GrantTest : public grant_test::GrantFixture {};

// Small and medium transactions, sync and async, some changing the
// superblock: the traffic the large ones meet.
std::vector<Tx> background(std::mt19937* rng, int n) {
  std::vector<Tx> v;
  for (int i = 0; i < n; ++i) {
    Tx tx;
    int k = 1 + int((*rng)() % 3);
    for (int j = 0; j < k; ++j) tx.records.push_back(56 + 8 * uint32_t((*rng)() % 512));
    tx.sb = (*rng)() % 4 == 0;
    tx.flags = (*rng)() % 2 ? TRANS_SYNC : 0;
    v.push_back(tx);
  }
  return v;
}

// Records of one shape whose layout needs exactly `target` bytes of log:
// records of the shape's sizes in turn, then a last one sized to the target
// (none found: empty).
std::vector<uint32_t> records_needing(const std::vector<uint32_t>& sizes, uint64_t target) {
  for (size_t n = 0; n < 4096; ++n) {
    std::vector<uint32_t> v;
    v.push_back(TRANS_SB_RECORD_SIZE);  // the superblock's item joins first
    for (size_t i = 0; i < n; ++i) v.push_back(sizes[i % sizes.size()]);
    if (need_of(v) > target) break;
    // The smallest last record (48 to the largest a buffer takes) that
    // reaches the target: the need only grows with it.
    uint32_t lo = 6, hi = (kBuf - 40 - 32) / 8;
    v.push_back(0);
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      v.back() = mid * 8;
      if (need_of(v) >= target) hi = mid; else lo = mid + 1;
    }
    v.back() = lo * 8;
    if (need_of(v) == target) {
      v.erase(v.begin());
      return v;
    }
  }
  return {};
}

// The bound on one transaction (journal.h), swept: on journals of several
// sizes, transactions of several shapes whose records need the most log the
// bound lets through, a block less, and a block more. Those at or below the
// bound commit, two of them at once (the second waits for all the room the
// first leaves), with their superblock item locked in the same
// transactions and other transactions committing around them; one a block
// above stops the journal with both sizes. Among the stops, the row:
// ten records of 20,520 bytes on a 96-block journal need 323,584 bytes, more
// than the 294,912 its placement rule can promise.
TEST_F(GrantTest, TransactionsAtTheBoundCommitAndOneBlockAboveStopsTheJournal) {
  struct Shape {
    const char* name;
    std::vector<uint32_t> sizes;
  };
  const Shape shapes[] = {
      {"records a little over half a buffer", {kHalfRecord}},
      {"records of 20,520 bytes", {20520}},
      {"three-quarter, small and half records", {24504, 4096, kHalfRecord + 800}},
  };
  struct Row {
    uint32_t blocks;
    const Shape* shape;
    uint64_t need;
  };
  std::vector<Row> rows;
  // (Each row is a child process; the sanitizer builds, where one takes
  // about a second to start, sweep one shape a journal size, in turn.)
  const bool sanitized = sweep_run::sanitized();
  size_t size_index = 0;
  for (uint32_t blocks : {40u, 64u, 96u, 1024u}) {
    for (size_t i = 0; i < std::size(shapes); ++i) {
      if (sanitized && i != size_index % std::size(shapes)) continue;
      const uint64_t bound = need_limit_of(blocks);
      for (uint64_t need : {bound - kBlock, bound, bound + kBlock})
        rows.push_back({blocks, &shapes[i], need});
    }
    ++size_index;
  }
  for (const Row& row : rows) {
    Tx big;
    big.records = records_needing(row.shape->sizes, row.need);
    big.sb = true;
    const bool fits = row.need <= need_limit_of(row.blocks);
    SCOPED_TRACE(std::to_string(row.blocks) + " blocks, " + row.shape->name + ", need " +
                 std::to_string(row.need) + (fits ? " (commits)" : " (stops)"));
    ASSERT_FALSE(big.records.empty()) << "no records of the shape need that";
    ASSERT_EQ(need_of(big.all()), row.need);
    uint32_t bytes = 0;
    for (uint32_t r : big.all()) bytes += r;
    // The reservation is one the journal grants: what stops is the need.
    ASSERT_LE(trans_reserve_bytes(bytes), grant_limit_of(row.blocks));
    auto run = [&] {
      alarm(kAlarmSeconds);
      start_area(row.blocks);
      std::mt19937 rng(row.blocks * 1000 + uint32_t(row.need / kBlock));
      Watchdog dog(30);
      const int n = sanitized ? 8 : 20;
      run_committers({{big}, {big}, background(&rng, n), background(&rng, n)}, 2, 5);
      Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
      // The room counted for them was there: no writer found the head short
      // of the tail.
      if (xrfs_journal->j_space_waits != 0) fail("a writer found the head short of the tail");
      check_all_recycled();
      std::_Exit(0);
    };
    if (fits)
      EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    else
      EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT), stop_text(row.need, row.blocks));
  }
  // The row.
  Tx ten;
  ten.records.assign(10, 20520);
  ASSERT_EQ(need_of(ten.records), 323584u);
  ASSERT_GT(need_of(ten.records), need_limit_of(96));
  EXPECT_EXIT(
      {
        alarm(kAlarmSeconds);
        start_area(96);
        commit(ten, 1);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGABRT), stop_text(323584, 96));
}

// The completion hook: once armed, the next completion that runs callbacks
// waits, after them and before the sync LSN moves, until released.
std::mutex g_hold_m;
std::condition_variable g_hold_cv;
bool g_hold_armed = false, g_held = false, g_released = false;
void hold_completion(uint64_t) {
  std::unique_lock<std::mutex> l(g_hold_m);
  if (!g_hold_armed) return;
  g_hold_armed = false;
  g_held = true;
  g_hold_cv.notify_all();
  g_hold_cv.wait(l, [] { return g_released; });
}

// The completion of a buffer runs its callbacks, which put the items of a
// transaction begun in the buffer before it into the AIL at that buffer's
// LSN; held there, before the sync LSN moves to it, the pusher writes the
// items in place, and the tail, recomputed with an empty AIL, stays at the
// old sync LSN. Once the sync LSN moves, the tail follows it and the
// reservation that the room so freed is waiting for is granted.
TEST_F(GrantTest, ReservationIsGrantedWhenTheSyncLsnMovesAfterTheAilEmptied) {
  auto run = [&] {
    alarm(kAlarmSeconds);
    start_area(40);
    using grant_test::until;
    auto ail_empty = [] {
      mutex_lock(&xrfs_journal->j_ail_lock);
      bool e = xrfs_journal->j_ail_tail == nullptr;
      mutex_unlock(&xrfs_journal->j_ail_lock);
      return e;
    };
    journal_completion_hook_for_test = hold_completion;
    {
      std::lock_guard<std::mutex> l(g_hold_m);
      g_hold_armed = true;
    }
    // Two records a little over half a buffer: the start record and the
    // first in the buffer at block 0 (closed full), the second and the
    // commit record in the buffer at block 8 (5 blocks). The head is at 13.
    std::thread first([] { commit(Tx{{kHalfRecord, kHalfRecord}, false, TRANS_SYNC}, 1); });
    {
      std::unique_lock<std::mutex> l(g_hold_m);
      if (!g_hold_cv.wait_for(l, std::chrono::seconds(60), [] { return g_held; }))
        fail("the completion was never held");
    }
    // With the tail at block 0, 27 blocks are free, of which 10 may be
    // granted: a request of 24 KiB (granted twice that) waits.
    std::thread waiter([] { commit(Tx{{24456}, false, TRANS_SYNC}, 2); });
    auto queued = [] {
      mutex_lock(&xrfs_journal->j_rsvq_lock);
      bool q = xrfs_journal->j_rsvq_head != nullptr;
      mutex_unlock(&xrfs_journal->j_rsvq_lock);
      return q;
    };
    if (!until(queued)) fail("the request did not wait");
    // The pusher, woken by the waiting request, writes the items in place.
    if (!until(ail_empty)) fail("the pusher did not empty the AIL");
    mutex_lock(&xrfs_journal->j_rsvq_lock);
    uint64_t tail = xrfs_journal->j_tail_lsn, sync = xrfs_journal->j_sync_lsn;
    mutex_unlock(&xrfs_journal->j_rsvq_lock);
    if (tail != TRANS_LSN_MAKE(1, 0) || sync != TRANS_LSN_MAKE(1, 0) || !queued())
      fail("not the state to test: tail and sync LSN at block 0, the request waiting");
    {
      std::lock_guard<std::mutex> l(g_hold_m);
      g_released = true;
    }
    g_hold_cv.notify_all();
    // The sync LSN moves to block 8 and the tail with it: 35 blocks free,
    // 18 grantable, and the request goes through.
    first.join();
    waiter.join();
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// Steering the threads through the journal's own trace lines (Debug set):
// each test thread has a role, and the message callback holds it at the
// named steps. Every hold is bounded, so a run ends whatever the journal does.
namespace steer {
std::mutex m;
std::condition_variable cv;
int turn = -1;         // the stealer allowed to commit
int has_room = -1;     // the last stealer whose record has room in a buffer
int refusals = 0;      // buffers that refused the big record
bool big_done = false;
bool let_go = false;   // everything goes on unheld
thread_local int role = -1;  // 0..n-1 a stealer, 100 the big writer
int big_calls = 0;

template <class P>
void hold(std::unique_lock<std::mutex>& l, int ms, P pred) {
  cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return let_go || pred(); });
}

void on_line(int, const char* text) {
  if (role < 0) return;
  std::string line(text);
  bool get_buf = line.rfind("ic_journal_get_buf:", 0) == 0;
  bool commit_record = get_buf && line.find("size/0x18\n") != std::string::npos;
  std::unique_lock<std::mutex> l(m);
  if (role == 100) {
    if (!get_buf || commit_record) return;
    // After a refusal: the next stealer takes room in the next buffer first.
    if (++big_calls < 2) return;
    refusals = big_calls - 1;
    turn = refusals;
    cv.notify_all();
    hold(l, 300, [] { return has_room == refusals; });
    return;
  }
  if (line.rfind("trans_dr_format:", 0) == 0 && has_room < role) {
    // Room taken: kept (with the buffer referenced) until the big record
    // has been refused by this buffer.
    has_room = role;
    cv.notify_all();
    hold(l, 1000, [] { return refusals > role || big_done; });
  } else if (commit_record) {
    hold(l, 60000, [] { return big_done; });
  }
}

void pause(int) {
  std::unique_lock<std::mutex> l(m);
  hold(l, 60000, [] { return false; });
}
}  // namespace steer

// A record that a buffer refused starts the next buffer: no other writer's
// records go there first. Here seven small transactions (granted before, as
// the big one) each take room in the next buffer before the big writer comes
// back to it; on a 64-block journal each refusal closes a buffer nearly
// unused, the big writer's records never fit, and its first buffer, which
// holds the tail, is soon a whole journal behind the head: it waits for the
// tail it holds itself, and the journal with it.
TEST_F(GrantTest, RecordRefusedByABufferStartsTheNextOne) {
  auto run = [&] {
    alarm(kAlarmSeconds);
    Debug = 0x60000;  // the journal's and the transactions' trace lines
    lib_hooks.msg_hook = steer::on_line;
    journal_pause_for_test(steer::pause);  // the flusher and the pusher wait
    start_area(64);
    constexpr int kStealers = 7;
    std::atomic<int> granted{0};
    std::vector<std::thread> stealers;
    for (int k = 0; k < kStealers; ++k)
      stealers.emplace_back([&, k] {
        steer::role = k;
        trans_t* tp = Trans_start(7, 0, 2088);
        granted.fetch_add(1);
        {
          std::unique_lock<std::mutex> l(steer::m);
          steer::hold(l, 60000, [k] { return steer::turn == k || steer::big_done; });
        }
        add_record(tp, 2088, uint8_t(k));
        Trans_commit(tp, TRANS_LAZY);
      });
    while (granted.load() < kStealers) std::this_thread::yield();
    {
      // The first stealer's record goes first into the first buffer.
      std::unique_lock<std::mutex> l(steer::m);
      steer::turn = 0;
      steer::cv.notify_all();
      steer::hold(l, 10000, [] { return steer::has_room == 0; });
    }
    // A record of 0.95 buffer: its grant (twice its reservation) pays for
    // the record and for one buffer left unused before it.
    std::thread big([&] {
      steer::role = 100;
      commit(Tx{{31128}, false, TRANS_SYNC}, 99);
      std::lock_guard<std::mutex> l(steer::m);
      steer::big_done = true;
      steer::cv.notify_all();
    });
    auto big_done_within = [](int ms) {
      std::unique_lock<std::mutex> l(steer::m);
      return steer::cv.wait_for(l, std::chrono::milliseconds(ms), [] { return steer::big_done; });
    };
    bool done = big_done_within(3000);
    {
      // Whatever happened, nothing is held any more.
      std::lock_guard<std::mutex> l(steer::m);
      steer::let_go = true;
      steer::cv.notify_all();
    }
    if (!done && !big_done_within(sweep_run::sanitized() ? 20000 : 5000))
      fail("the writer whose record a buffer refused never committed");
    big.join();
    for (auto& t : stealers) t.join();
    Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
    if (xrfs_journal->j_space_waits != 0) fail("a writer found the head short of the tail");
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// One random case of the property below.
struct Case {
  uint32_t blocks;
  std::vector<std::vector<Tx>> lists;  // per committing thread
  uint64_t stop_need = 0;              // the need of the one transaction that cannot fit
};

// Records around half and whole log buffers, and small ones, up to `bytes`.
std::vector<uint32_t> records_upto(std::mt19937* rng, uint32_t bytes) {
  std::vector<uint32_t> v;
  uint32_t sum = 0;
  for (;;) {
    uint32_t r;
    switch ((*rng)() % 4) {
      case 0: r = kBuf / 2 - 400 + 8 * uint32_t((*rng)() % 100); break;    // around half
      case 1: r = kBuf - 72 - 8 * uint32_t((*rng)() % 200) ; break;        // nearly a whole buffer
      case 2: r = kBuf / 3 + 8 * uint32_t((*rng)() % 100); break;
      default: r = 56 + 8 * uint32_t((*rng)() % 520); break;             // small
    }
    if (sum + r > bytes) break;
    v.push_back(r);
    sum += r;
  }
  if (v.empty()) v.push_back(56);
  return v;
}

// A transaction that fits the journal: a reservation anywhere up to the
// limit, records filling it, trimmed until they fit as laid out.
Tx fitting(std::mt19937* rng, uint32_t limit) {
  Tx tx;
  uint32_t bytes;
  switch ((*rng)() % 3) {
    case 0: bytes = 56 + uint32_t((*rng)() % 8192); break;
    case 1: bytes = uint32_t((*rng)() % (limit / 2)); break;
    default: bytes = limit / 2 + uint32_t((*rng)() % (limit / 2 - kBlock)); break;
  }
  tx.sb = (*rng)() % 5 == 0;
  tx.records = records_upto(rng, bytes);
  auto reserved = [&tx] {
    uint32_t sum = 0;
    for (uint32_t r : tx.all()) sum += r;
    return trans_reserve_bytes(sum);
  };
  // (A reservation above the limit stops the journal before the records count.)
  while (tx.records.size() > 1 && (need_of(tx.all()) > limit || reserved() > limit))
    tx.records.pop_back();
  if (need_of(tx.all()) > limit || reserved() > limit) tx.records = {56};
  tx.flags = std::array<uint16_t, 3>{TRANS_SYNC, 0, TRANS_LAZY}[(*rng)() % 3];
  return tx;
}

Case make_case(uint32_t seed, bool stop, bool sanitized) {
  std::mt19937 rng(seed);
  Case c;
  const uint32_t sizes[] = {40, 48, 64, 96, 128};
  c.blocks = sizes[rng() % 5];
  // Transactions within what the journal grants never make a writer wait
  // for the tail; the one that cannot fit needs more than the bound.
  uint32_t limit = grant_limit_of(c.blocks);
  const int thread_counts[] = {1, 2, 4, 8, 16};
  int threads = thread_counts[rng() % 5];
  // Enough to wrap the journal many times over.
  int each = std::max(2, (sanitized ? 30 : 120) / threads);
  c.lists.resize(threads);
  for (auto& l : c.lists)
    for (int k = 0; k < each; ++k) l.push_back(fitting(&rng, limit));
  if (stop) {
    // Records a little over half a buffer each leave each buffer half
    // unused: reserved below the limit, they need more than it.
    Tx tx;
    while (need_of(tx.all()) <= need_limit_of(c.blocks))
      tx.records.push_back(kHalfRecord + 8 * (rng() % 30));
    tx.flags = TRANS_SYNC;
    c.stop_need = need_of(tx.all());
    c.lists[0].push_back(tx);
  }
  return c;
}

// Random transactions on small journals: reservations up to the limit,
// records around half and whole log buffers, many committers, writes slowed.
// Every transaction whose records fit commits, without a writer ever
// finding the head short of the tail; the one that cannot fit stops the
// journal naming its need; nothing hangs (a watchdog ends a case in which no
// commit finishes for a while), and every buffer written is completed.
TEST_F(GrantTest, GrantedTransactionsCommitOrStopTheJournalAndNoneHangs) {
  const bool sanitized = sweep_run::sanitized();
  const int cases = sweep_run::env_count("XRFS_GRANT_CASES", sanitized ? 4 : 16);
  for (int i = 0; i < cases; ++i) {
    const bool stop = i % 4 == 3;
    Case c = make_case(7001 + uint32_t(i), stop, sanitized);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(c.blocks) + " blocks, " +
                 std::to_string(c.lists.size()) + " threads");
    auto run = [&] {
      alarm(kAlarmSeconds);
      meta_io_hook_set(&slow_io);  // before the journal's threads, which read it
      start_area(c.blocks);
      Watchdog dog(sanitized ? 60 : 15);
      run_committers(c.lists);
      Journal_force_buf(JOURNAL_FORCE_SYNC, 0);
      if (c.stop_need) fail("the transaction that cannot fit committed");
      // Every grant covered its records: no writer had to wait for the tail.
      if (xrfs_journal->j_space_waits != 0) fail("a writer found the head short of the tail");
      check_all_recycled();
      std::_Exit(0);
    };
    if (stop)
      EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT), stop_text(c.stop_need, c.blocks));
    else
      EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
