// Every log buffer written is completed (its callbacks run, the sync LSN
// moves to it, it is recycled), also when the worker leaves the completion to
// synchronous forcers that were counted on the buffer's previous use and run
// again only after it was written anew. The steps are steered: the journal's
// writes pass a gate, and forcers woken from their wait are held before they
// take the journal lock again, as a thread that is slow to be scheduled is.
// Each case runs in a child process with an alarm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grant_fixture.h"
#include "support/sweep_run.h"

namespace {

using grant_test::g_commits;
using grant_test::kAlarmSeconds;
using grant_test::kHalfRecord;
using grant_test::Tx;
using grant_test::until;

std::mutex g_m;
std::condition_variable g_cv;
bool g_gate_open = true;   // journal writes go through
bool g_released = false;   // held forcers and paused threads go on
bool g_held[3] = {};       // forcer 1 and 2 held once woken
thread_local int t_forcer = 0;

void set_gate(bool open) {
  std::lock_guard<std::mutex> l(g_m);
  g_gate_open = open;
  g_cv.notify_all();
}

// Journal writes wait while the gate is shut.
int gated_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  if (flags == PIO_HIPRI_WRITE) {
    std::unique_lock<std::mutex> l(g_m);
    g_cv.wait_for(l, std::chrono::seconds(60), [] { return g_gate_open; });
  }
  return jw_test::locked_io(fd, offset, buffer, length, flags);
}

// A steered forcer, woken the first time, stays off the journal lock until
// released.
void hold_woken_forcer(uint64_t) {
  if (t_forcer == 0) return;
  std::unique_lock<std::mutex> l(g_m);
  if (g_released || g_held[t_forcer]) return;
  g_held[t_forcer] = true;
  g_cv.notify_all();
  g_cv.wait_for(l, std::chrono::seconds(60), [] { return g_released; });
}

// The flusher and the pusher wait: no force but the steered ones.
void hold_pause(int) {
  std::unique_lock<std::mutex> l(g_m);
  g_cv.wait_for(l, std::chrono::seconds(60), [] { return g_released; });
}

bool held(int forcer) {
  std::lock_guard<std::mutex> l(g_m);
  return g_held[forcer];
}

// The ring under j_lock: fn(buffer) for each.
template <class F>
void each_buffer(F fn) {
  xrfs_journal_t* j = xrfs_journal;
  mutex_lock(&j->j_lock);
  ic_journal_t* ic = j->j_ic_journal;
  for (int i = 0; i < j->j_num_iclogs; ++i, ic = ic->ic_next) fn(ic);
  mutex_unlock(&j->j_lock);
}

int buffers_with_forcers() {
  int n = 0;
  each_buffer([&](ic_journal_t* ic) { n += ic->ic_force_waiters != 0; });
  return n;
}

bool all_in(uint16_t states) {
  bool all = true;
  each_buffer([&](ic_journal_t* ic) { all = all && (ic->ic_state & states); });
  return all;
}

class CompletionTest : public grant_test::GrantFixture {
 protected:
  // A forcer that commits one small transaction synchronously: its buffer is
  // written once it waits for it, the worker leaves the completion to it,
  // and it is held as soon as it is woken.
  static std::thread held_forcer(int forcer) {
    set_gate(false);
    int before = buffers_with_forcers();
    std::thread t([forcer] {
      t_forcer = forcer;
      commit(Tx{{56}, false, TRANS_SYNC}, forcer);
    });
    if (!until([&] { return buffers_with_forcers() > before; })) fail("the forcer did not wait");
    set_gate(true);
    if (!until([forcer] { return held(forcer); })) fail("the forcer was not woken");
    return t;
  }
};

// Two forcers, each counted on one of the two log buffers, are woken once
// their buffers are written and held before they run again; their buffers
// are completed by other threads and recycled. A transaction of records a
// little over half a buffer each then fills both buffers (each refuses its
// second record) and waits for the first to be recycled: writing alone (its
// grant capped) or not, it owns the next buffer's first room, so every other
// writer would wait behind it. Both buffers are written while the held
// forcers are still counted on them, so the worker leaves their completion
// to those forcers; released, they find their own LSN long on disk. The
// buffers must still be completed, and the transaction commit.
TEST_F(CompletionTest, BufferLeftToForcersOfItsPreviousUseIsCompleted) {
  struct Row {
    const char* name;
    int records;  // of kHalfRecord bytes: one a buffer
    bool alone;   // the grant is capped: its records are written alone
  };
  const Row rows[] = {{"refused", 3, false}, {"alone", 5, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = [&] {
      alarm(kAlarmSeconds);
      journal_pause_for_test(hold_pause);
      // The hooks before the journal's threads start: they read them
      // without a lock.
      meta_io_hook_set(&gated_io);
      journal_force_woken_hook_for_test = hold_woken_forcer;
      start_area(64);

      std::thread f1 = held_forcer(1);
      // The second forcer's writer completes the first buffer on its way in.
      std::thread f2 = held_forcer(2);
      ic_journal_callbacks(nullptr, 0);
      bool ready = all_in(IC_AVAILABLE);
      each_buffer([&](ic_journal_t* ic) { ready = ready && ic->ic_force_waiters == 1; });
      if (!ready) fail("not the state to test: both buffers recycled, a held forcer counted on each");

      set_gate(false);
      std::thread big([&] { commit(Tx{std::vector<uint32_t>(row.records, kHalfRecord)}, 9); });
      // It fills both buffers and waits for the first.
      auto waits = [&] {
        xrfs_journal_t* j = xrfs_journal;
        mutex_lock(&j->j_lock);
        bool w = j->j_ic_waiters == 1 && j->j_refused != nullptr &&
                 (j->j_alone != nullptr) == row.alone;
        mutex_unlock(&j->j_lock);
        return w && all_in(IC_WANT_WRITE | IC_WRITING);
      };
      if (!until(waits)) fail("not the state to test: the writer waiting for a buffer it owns");
      set_gate(true);
      if (!until([] { return all_in(IC_WRITTEN); })) fail("the buffers were not written");
      {
        std::lock_guard<std::mutex> l(g_m);
        g_released = true;
        g_cv.notify_all();
      }
      f1.join();
      f2.join();
      if (!until([] { return g_commits.load() == 3; }, sweep_run::sanitized() ? 30000 : 10000))
        fail("the journal hangs: written buffers are never completed");
      big.join();
      check_all_recycled();
      std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
