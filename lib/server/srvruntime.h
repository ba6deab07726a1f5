// Server run time: the panic sequence, the core-wait thread, POSIX-threads
// wrappers that end the process on failure, and small helpers (microsecond
// sleep, condition-wait deadlines, trailing-zero count, size text, FSM state
// names, {key, value} tables).
//
// Everything is plain functions over process-wide variables. The panic flags
// and hooks are written by the embedding server program before other threads
// start and only read afterwards; panic_lock guards panic_count and the flush
// wait; the core-wait mutex guards the core-wait thread's released flag.
// Texts returned by the name lookups are constants owned by this module.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// ---- Panic sequence ----
extern int panic_server_mode;          // release core-wait, serialise panics, flush wait
extern int panic_skip_flush;           // no journal flush wait
extern void (*panic_flush_hook)();     // called first; its presence enables the flush wait
extern void (*panic_stop_ha_hook)();   // stops HA monitoring
extern void (*panic_final_hook)();     // called last before the abort
extern pthread_mutex_t panic_lock;     // guards panic_count and the flush wait
extern pthread_cond_t panic_flush_cond;  // signalled when the flush asked for is done
extern int panic_count;                // panics begun in this process
extern uint64_t panic_start_usec;      // usec_clock at panic start (post-mortem)
extern uint64_t panic_abort_usec;      // usec_clock just before the abort

// Size of the panic line buffer, terminator included.
constexpr size_t PANIC_LINE_SIZE = 260;

// The server's panic callback (same arguments as lib_hooks.panic_hook).
// Does not return in practice; returns 0 should the abort fail.
int PANIC(const char* prefix, const char* expression, int fatal, const char* source, int line);
// Hands a ready line to the message hook at level 4 when one is installed.
void panic_print(const char* text);
// Sets the core-wanted flag; fatal 0 ends the process at once with exit code
// 1 (no exit handlers); otherwise raises an abnormal end (SIGABRT, core dump),
// and should the process survive, waits 4000 ms and tries once more.
void panic_abort(int fatal);

// ---- Core-wait thread ----
// Starts the thread that ends the process 5 s after a panic released it,
// plus COREWAITTIMEOUT seconds (120 when unset) when a core is wanted, with
// exit code CORE_WAIT_EXIT_CODE and no exit handlers. 0, or -1 when the
// thread cannot be created. Once started, later calls (a second start in
// one process) return 0 and keep that thread.
constexpr int CORE_WAIT_EXIT_CODE = 1;
int core_wait_start(const pthread_attr_t* attributes);
// Releases the core-wait thread.
void core_wait_release();
// Seconds the core-wait thread waits for a core: the leading decimal digits
// of text (0 without digits), 120 for a null text, at most
// CORE_WAIT_TIMEOUT_MAX.
constexpr unsigned CORE_WAIT_TIMEOUT_MAX = 86400;
unsigned core_wait_timeout_secs(const char* text);

// ---- Threads wrappers: the operation, or the standard abort on failure ----
int THREAD_COND_WAIT(pthread_cond_t* cond, pthread_mutex_t* mutex);
int THREAD_COND_SIGNAL(pthread_cond_t* cond);
int THREAD_COND_BROADCAST(pthread_cond_t* cond);
int THREAD_MUTEX_DESTROY(pthread_mutex_t* mutex);
int THREAD_COND_DESTROY(pthread_cond_t* cond);

// ---- Helpers ----
// Sleeps usecs / 1000 whole milliseconds, at least 1 ms. Returns 0.
int sleep_usecs(int usecs);

// A deadline for timed condition waits: the seconds of the time of day
// whole (64 bits, past 2038 and 2106).
struct abstime_t {
  uint64_t tv_sec;
  uint32_t tv_nsec;
};
// Now (time of day, millisecond resolution) plus amount nanoseconds (times
// multiplier when it is above 1), carried into the seconds so that the
// nanoseconds stay below 10^9; a multiplier above 6 gives now + 1 s.
void abstime_after(abstime_t* deadline, uint32_t amount, int multiplier);
// The same deadline as a timespec for pthread_cond_timedwait.
timespec abstime_to_timespec(const abstime_t& deadline);

// Trailing zero bits of value; 0 for 0.
int log2_u64(uint64_t value);

// Room needed by size_to_text.
constexpr size_t SIZE_TEXT_SIZE = 32;
// "%2.2f %s" with the largest unit the value strictly exceeds (B .. EB).
void size_to_text(int64_t bytes, char* out);

const char* fsm_state_name(uint16_t state);
const char* fsm_substate_name(uint16_t substate);

// A {key, value} table ends with a row whose key is -1.
struct keyval_t {
  int32_t key;
  int32_t value;
};
int32_t keyval_lookup(const keyval_t* table, int key);

#ifdef XRFS_TESTING
// Replaces the millisecond sleeps of the core-wait thread and panic_abort
// (null: real sleeps), and the time of day of abstime_after.
void srvruntime_sleep_for_tests(void (*sleep_ms)(uint32_t ms));
void srvruntime_clock_for_tests(void (*now)(uint64_t* seconds, uint32_t* millis));
// Forgets the panic state (count, stamps, flags, hooks) and the core-wait flags.
void srvruntime_reset_for_tests();
#endif
