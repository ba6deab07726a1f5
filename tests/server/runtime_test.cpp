// The server run time: helpers, the panic sequence and the wrappers that end
// the process (death tests), and the core-wait thread.
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base/settings.h"
#include "server/srvruntime.h"
#include "server/srvruntime_private.h"

namespace {

// Collects each millisecond count passed to the sleep hook installed with
// srvruntime_sleep_for_tests.
std::vector<uint32_t> g_sleeps;
void record_sleep(uint32_t ms) { g_sleeps.push_back(ms); }

uint64_t g_sec = 0;
uint32_t g_ms = 0;
// The clock hook hands back g_sec and g_ms, which each case sets before computing its deadline.
void fake_clock(uint64_t* s, uint32_t* ms) {
  *s = g_sec;
  *ms = g_ms;
}

// Prints the level in brackets so the death tests can match lines such as "[4] PANIC".
void to_stderr(int level, const char* text) { fprintf(stderr, "[%d] %s", level, text); }

class Runtime : public testing::Test {
 protected:
  void SetUp() override {
    srvruntime_reset_for_tests();
    g_sleeps.clear();
  }
  // Besides the reset, the fake clock is removed so that later tests use the real one.
  void TearDown() override {
    srvruntime_reset_for_tests();
    srvruntime_clock_for_tests(nullptr);
  }
};

// 6 is binary 110 and gives 1, showing a count of trailing zeros rather than a rounded-down
// logarithm, which would be 2; 0 gives 0.
TEST_F(Runtime, Log2CountsTrailingZeros) {
  const struct {
    uint64_t v;
    int r;
  } cases[] = {{0, 0}, {1, 0}, {4096, 12}, {uint64_t{1} << 63, 63}, {6, 1}};
  for (const auto& c : cases) EXPECT_EQ(log2_u64(c.v), c.r) << c.v;
}

// 1024 stays in bytes because it does not exceed 1024, while 1025 becomes "1.00 KB"; 5 << 60
// reaches EB.
TEST_F(Runtime, SizeTextPicksTheUnitStrictlyExceeded) {
  const struct {
    int64_t v;
    const char* text;
  } cases[] = {{1024, "1024.00 B"},
               {1025, "1.00 KB"},
               {int64_t{3} << 30, "3.00 GB"},
               {0, "0.00 B"},
               {int64_t{5} << 60, "5.00 EB"}};
  for (const auto& c : cases) {
    char out[SIZE_TEXT_SIZE];
    size_to_text(c.v, out);
    EXPECT_STREQ(out, c.text);
  }
}

// Microseconds become whole milliseconds with a floor of one: 999 gives 1, 2500 gives 2 and 0
// still gives 1.
TEST_F(Runtime, SleepsInWholeMilliseconds) {
  srvruntime_sleep_for_tests(record_sleep);
  sleep_usecs(999);
  sleep_usecs(2500);
  sleep_usecs(0);
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{1, 2, 1}));
}

// Traced: at 100 s 500 ms, 600000000 ns x1 makes 1.1 s, so 101 s and 100000000 ns; 999999999 x6 is
// 5999999994 ns, plus 500 ms gives 106 s and 499999994 ns.
TEST_F(Runtime, DeadlinesAreNormalised) {
  srvruntime_clock_for_tests(fake_clock);
  const struct {
    uint64_t now;
    uint32_t ms;
    uint32_t amount;
    int multiplier;
    uint64_t sec;
    uint32_t nsec;
  } cases[] = {
      {100, 500, 600000000, 1, 101, 100000000},
      {100, 500, 100000000, 3, 100, 800000000},
      {100, 500, 999999999, 7, 101, 500000000},   // above 6: one second, amount ignored
      {100, 500, 0, 1, 100, 500000000},
      {100, 0, 999999999, 1, 100, 999999999},
      // A second or more carries as often as it takes.
      {100, 500, 1500000000, 1, 102, 0},
      {100, 999, 4294967295u, 1, 105, 293967295},
      {100, 500, 999999999, 6, 106, 499999994},
      {100, 999, 4294967295u, 6, 126, 768803770},
      // The time of day whole, past 2038 and past 2106.
      {uint64_t{1} << 31, 500, 600000000, 1, (uint64_t{1} << 31) + 1, 100000000},
      {0xFFFFFFFFu, 500, 600000000, 1, uint64_t{1} << 32, 100000000},
      {0xFFFFFFFFu, 500, 0, 7, uint64_t{1} << 32, 500000000},
  };
  for (const auto& c : cases) {
    g_sec = c.now;
    g_ms = c.ms;
    abstime_t d;
    abstime_after(&d, c.amount, c.multiplier);
    EXPECT_EQ(d.tv_sec, c.sec) << c.now << " " << c.ms << " " << c.amount << " x" << c.multiplier;
    EXPECT_EQ(d.tv_nsec, c.nsec) << c.ms << " " << c.amount << " x" << c.multiplier;
    // Every case must come out normalised, with the nanoseconds below one second.
    EXPECT_LT(d.tv_nsec, 1000000000u);
    // The conversion to timespec must keep the whole second count, including 2^32.
    EXPECT_EQ(uint64_t(abstime_to_timespec(d).tv_sec), c.sec);
  }
}

// Out-of-range state and substate numbers give the "unknown" texts, and the lookup of a key not in
// the table gives 99, the value stored with key -1 at its end.
TEST_F(Runtime, NamesAndTables) {
  EXPECT_STREQ(fsm_state_name(2), "REGISTERED");
  EXPECT_STREQ(fsm_state_name(6), "(unknown state)");
  EXPECT_STREQ(fsm_substate_name(7), " (required disk(s) missing)");
  EXPECT_STREQ(fsm_substate_name(0xFFFF), " (unknown substate)");
  const keyval_t table[] = {{1, 10}, {2, 20}, {-1, 99}};
  EXPECT_EQ(keyval_lookup(table, 2), 20);
  EXPECT_EQ(keyval_lookup(table, 5), 99);
}

// A null value gives 120 s, an empty one 0, "30s" reads its leading digits as 30, "x30" gives 0,
// and a number too large is held at CORE_WAIT_TIMEOUT_MAX.
TEST_F(Runtime, CoreWaitTimeoutIsParsedAndBounded) {
  EXPECT_EQ(core_wait_timeout_secs(nullptr), 120u);
  EXPECT_EQ(core_wait_timeout_secs(""), 0u);
  EXPECT_EQ(core_wait_timeout_secs("30s"), 30u);
  EXPECT_EQ(core_wait_timeout_secs("x30"), 0u);
  EXPECT_EQ(core_wait_timeout_secs("99999999999999999999"), CORE_WAIT_TIMEOUT_MAX);
}

using RuntimeDeath = Runtime;

void exit_handler() { fputs("exit handler ran\n", stderr); }

// "^$" requires an empty stderr, so the handler registered with atexit must not run before the
// exit with code 1.
TEST_F(RuntimeDeath, PanicAbortZeroEndsAtOnceWithoutExitHandlers) {
  EXPECT_EXIT(
      {
        atexit(exit_handler);
        panic_abort(0);
      },
      testing::ExitedWithCode(1), "^$");
}

// The first case expects level 4, one space-free token, then the quoted text with its file and
// line.
TEST_F(RuntimeDeath, PanicPrintsItsLineAndEnds) {
  EXPECT_EXIT(
      {
        lib_hooks.msg_hook = to_stderr;
        PANIC("ASSERT failed ", "x == 1", 0, "journal", 42);
      },
      testing::ExitedWithCode(1), "\\[4\\] PANIC: [^ ]* ASSERT failed \"x == 1\" file journal, line 42");
  // EXPECT_DEATH with flag 1 accepts any failing exit or signal, not code 1 alone.
  EXPECT_DEATH(
      {
        lib_hooks.msg_hook = to_stderr;
        PANIC("", "fatal text", 1, "physio", 7);
      },
      "PANIC: .*\"fatal text\" file physio, line 7");
}

// A 5000-character text must still end with exit code 1 and a line starting "PANIC: ".
TEST_F(RuntimeDeath, LongPanicLineStaysInItsBuffer) {
  std::string huge(5000, 'e');
  EXPECT_EXIT(
      {
        lib_hooks.msg_hook = to_stderr;
        PANIC("", huge.c_str(), 0, "f", 1);
      },
      testing::ExitedWithCode(1), "PANIC: ");
}

// Server mode with flushing skipped runs the stop-HA hook and then the final hook, after the
// "aborting threads now" line.
void server_mode_panic() {
  lib_hooks.msg_hook = to_stderr;
  panic_server_mode = 1;
  panic_skip_flush = 1;
  panic_stop_ha_hook = [] { fputs("ha stopped\n", stderr); };
  panic_final_hook = [] { fputs("final\n", stderr); };
  PANIC("", "first", 0, "f", 1);
}

void* second_panic(void*) {
  PANIC("", "second", 1, "f", 2);
  // This line would show up only if PANIC returned; the expected output has no "returned".
  fputs("returned\n", stderr);
  return nullptr;
}

void parked_panic() {
  lib_hooks.msg_hook = to_stderr;
  panic_server_mode = 1;
  // panic_count set to 1 stands for a panic already in progress, so the second thread's PANIC is
  // expected to print its line and park, and the main thread ends with code 3 after 100 ms.
  panic_count = 1;
  pthread_t t;
  pthread_create(&t, nullptr, second_panic, nullptr);
  usleep(100000);
  fputs("parked\n", stderr);
  _exit(3);
}

void wait_on_unheld_errorcheck_mutex() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &a);
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  // Waiting on an error-checking mutex this thread does not hold makes the underlying wait fail,
  // and the wrapper is expected to end the process.
  THREAD_COND_WAIT(&c, &m);
}

void destroy_held_mutex() {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&m);
  // Destroying a mutex while it is locked is expected to make the wrapper end the process.
  THREAD_MUTEX_DESTROY(&m);
}

TEST_F(RuntimeDeath, ServerModePanicRunsHooksAndSecondThreadParks) {
  EXPECT_EXIT(server_mode_panic(), testing::ExitedWithCode(1),
              "aborting threads now.*Calling stop HA.*ha stopped.*final");
  // Another thread already runs the sequence: this one never returns and
  // prints neither the flush nor the abort lines.
  EXPECT_EXIT(parked_panic(), testing::ExitedWithCode(3), "second.*parked");
}

TEST_F(RuntimeDeath, ThreadWrappersAbortOnFailure) {
  EXPECT_DEATH(wait_on_unheld_errorcheck_mutex(), "");
  EXPECT_DEATH(destroy_held_mutex(), "");
}

// Printing each sleep instead of sleeping lets the expected output show the core-wait thread's
// waits without waiting them.
void print_sleep(uint32_t ms) { fprintf(stderr, "sleep %u\n", ms); }

// Ends in the core-wait thread after a release, with an exit handler that
// must not run.
void released_core_wait(const char* timeout, bool core_wanted) {
  // Any run of exit handlers would add "exit handler ran" and break the anchored match.
  atexit(exit_handler);
  srvruntime_sleep_for_tests(print_sleep);
  if (timeout)
    setenv("COREWAITTIMEOUT", timeout, 1);
  else
    unsetenv("COREWAITTIMEOUT");
  // Exit code 99 marks a failed start and cannot be confused with CORE_WAIT_EXIT_CODE.
  if (core_wait_start(nullptr) != 0) _exit(99);
  if (core_wanted) core_wait_set_core_wanted();
  core_wait_release();
  // The main thread never ends the process itself, so only the core-wait thread can.
  for (;;) pause();
}

// Traced: "7" with a core wanted gives 5000 ms, then 7 * 1000 ms; with the variable unset, the
// default 120 s gives 120000 ms.
TEST_F(RuntimeDeath, CoreWaitThreadEndsTheProcessAsAFailureAfterRelease) {
  // A panic ends the process as a failure, without exit handlers.
  static_assert(CORE_WAIT_EXIT_CODE != 0);
  // Released without a core wanted: 5000 ms.
  EXPECT_EXIT(released_core_wait("7", false), testing::ExitedWithCode(CORE_WAIT_EXIT_CODE),
              "^sleep 5000\n$");
  // A core wanted (as panic_abort marks it): COREWAITTIMEOUT seconds more.
  EXPECT_EXIT(released_core_wait("7", true), testing::ExitedWithCode(CORE_WAIT_EXIT_CODE),
              "^sleep 5000\nsleep 7000\n$");
  // Unset: 120 s.
  EXPECT_EXIT(released_core_wait(nullptr, true), testing::ExitedWithCode(CORE_WAIT_EXIT_CODE),
              "^sleep 5000\nsleep 120000\n$");
}

}  // namespace

namespace {

// Counts the entries of /proc/self/task, one for each thread of the process.
int thread_count() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Starts the core-wait thread twice, as a second start in one process does,
// and ends with the number of threads that made; a release then still ends
// the process through the one thread.
void core_wait_started_twice() {
  const int before = thread_count();
  if (core_wait_start(nullptr) != 0 || core_wait_start(nullptr) != 0) _exit(99);
  fprintf(stderr, "threads %d\n", thread_count() - before);
  // With a sleep hook that does nothing, the release ends the process without delay.
  srvruntime_sleep_for_tests([](uint32_t) {});
  core_wait_release();
  for (;;) pause();
}

}  // namespace

TEST_F(RuntimeDeath, SecondCoreWaitStartKeepsTheOneThreadAndItsLock) {
  EXPECT_EXIT(core_wait_started_twice(), testing::ExitedWithCode(CORE_WAIT_EXIT_CODE),
              "^threads 1\n$");
}
