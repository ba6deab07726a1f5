// Private to the in-core journal and the transaction layer: traces, the
// journal's assertion and panic forms (source "journal"), the lock-held
// check, the device-paced pause and the thread bookkeeping of a test build.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "common/base/log.h"
#include "metadata/journal/journal.h"

constexpr int32_t JOURNAL_DEBUG_BIT = 0x40000;
constexpr int32_t TRANS_DEBUG_BIT = 0x20000;

// Trace line at message level 1 when the bit is set in Debug.
void jtrace_bit(int32_t bit, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define jtrace(...) jtrace_bit(JOURNAL_DEBUG_BIT, __VA_ARGS__)
#define ttrace(...) jtrace_bit(TRANS_DEBUG_BIT, __VA_ARGS__)
// A pointer as the number the "0x%lx" trace lines print.
inline unsigned long ptr(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}
// A line to the message callback at the level, whatever Debug says.
void jmsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

[[noreturn]] void journal_fatal(const char* source, const char* text, int line);
#define J_PANIC(text) journal_fatal("journal", (text), __LINE__)
#define J_ASSERT_TXT(expr, text)                                                \
  ((expr) ? (void)0 : (void)assert_fail("ASSERT failed ", (text), 1, "journal", __LINE__))
#define J_ASSERT(expr) J_ASSERT_TXT(expr, #expr)
// A lock the calling thread must hold itself (held by another thread does
// not do): for the journal's checked locks j_lock, j_rsvq_lock and
// j_ail_lock, which ic_journal_init creates knowing their owner.
void journal_assert_held(pthread_mutex_t* mutex, const char* text, const char* source, int line);
#define J_ASSERT_HELD(m, text) journal_assert_held((m), (text), "journal", __LINE__)

// Pause of the pusher and flusher (sleep_usecs unless a test replaced it).
void journal_pause_usecs(int usecs);
// Duration of the latest journal write as the physical I/O layer measured it.
uint64_t journal_latest_write_usecs();
// Bounded to [lo, hi].
inline int journal_clamp(uint64_t v, int lo, int hi) {
  return v < static_cast<uint64_t>(lo) ? lo : v > static_cast<uint64_t>(hi) ? hi : static_cast<int>(v);
}

// LSN "a is above b" as signed numbers.
inline bool lsn_above(uint64_t a, uint64_t b) {
  return static_cast<int64_t>(a) > static_cast<int64_t>(b);
}

// Wakes the pusher (jp_lock; order j_rsvq_lock before jp_lock).
void journal_wake_pusher();
// The pusher's rounds (jp_lock): begun and ended, counted for the life of the
// process; jp_round_cond is broadcast as each ends.
extern uint64_t jp_rounds_begun;
extern uint64_t jp_rounds_ended;
extern pthread_cond_t jp_round_cond;
#ifdef XRFS_TESTING
// A round a test asked for (jp_lock): its number, its high-water LSN (0: the
// pusher's own), and whether the pusher runs only such rounds.
extern uint64_t jp_asked_round;
extern uint64_t jp_asked_high_water;
extern bool jp_on_request;
#endif

// Thread bookkeeping: a journal thread ends its loop when this is set
// (only a test build sets it).
extern std::atomic<int> journal_threads_stop;
// Counts a journal thread in and out (so a test can wait for them).
void journal_thread_enter();
void journal_thread_leave();
// A timed wait of one second (journal_wait_ms in a test build); true when
// it timed out.
bool journal_timed_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);

// A buffer closed by a synchronous force (j_lock held, released on return):
// closed as partial and released, which queues it once no writer holds it.
// 0, or 5 for a failed buffer.
int journal_force_close(xrfs_journal_t* j, ic_journal_t* ic);
// After the worker wrote a buffer (j_lock held, released on return): closes
// the current buffer when a synchronous force waits to close it and no other
// closed buffer is still to be written.
void journal_close_forced(xrfs_journal_t* j);
// After the worker wrote a buffer whose completion releases `released`
// synchronous forcers (j_lock held): true when the worker keeps the current
// buffer open for them (journal.h, group commit), which it does when nothing
// else is to be written.
bool journal_gather_start(xrfs_journal_t* j, uint32_t released);
// The worker's wait for them is over (no journal lock held): the current
// buffer is closed when a synchronous force waits for it.
void journal_gather_end(xrfs_journal_t* j);

// Header and trailer images of an empty buffer.
void ic_journal_reset_images(ic_journal_t* ic);
