/*
 * Checks how assert_fail and the XR_ASSERT, XR_PANIC and XR_PANIC_EXIT macros pass their prefix,
 * expression, fatal flag, source name and line to the panic hook. With the default hook, the death
 * tests check that the panic line is built, sent to syslog and stderr, and ends the process. A
 * fatal report aborts with SIGABRT, while a non-fatal one exits with lib_hooks.panic_exit_code,
 * which is 1 until changed. Syslog hooks are replaced, so that stderr holds either only the panic
 * line or an echo of what syslog received.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base_fixture.h"
#include "common/base/log.h"

namespace {

using base_test::BaseTest;

class PanicTest : public BaseTest {};

// Discards the syslog copy, so stderr holds only the panic line.
void quiet_syslog(int, const char*, ...) {}

TEST_F(PanicTest, AssertFailHandsItsArgumentsToThePanicHook) {
  static std::string seen;
  lib_hooks.panic_hook = [](const char* prefix, const char* expr, int fatal, const char* src,
                            int line) {
    seen = std::string(prefix) + "|" + expr + "|" + std::to_string(fatal) + "|" + src + "|" +
           std::to_string(line);
    // The hook's return value becomes assert_fail's result.
    return 77;
  };
  EXPECT_EQ(assert_fail("ASSERT failed ", "x > 0", 1, "mod", 12), 77);
  EXPECT_EQ(seen, "ASSERT failed |x > 0|1|mod|12");
  int line = __LINE__ + 1;
  // XR_ASSERT passes the expression text, fatal 1, the source name without path or extension, and
  // its own line.
  XR_ASSERT(1 + 1 == 3);
  EXPECT_EQ(seen, "ASSERT failed |1 + 1 == 3|1|panic_test|" + std::to_string(line));
  XR_PANIC_EXIT("lock_rw failed");
  // XR_PANIC_EXIT passes an empty prefix and fatal 0.
  EXPECT_EQ(seen, "|lock_rw failed|0|panic_test|" + std::to_string(line + 2));
}

using PanicDeathTest = PanicTest;

TEST_F(PanicDeathTest, AssertionAbortsWithThePanicLine) {
  // The program name follows "PANIC:".
  lib_settings.program_name = "xrntlabel";
  lib_hooks.syslog_hook = quiet_syslog;
  EXPECT_EXIT(XR_ASSERT(2 < 1), testing::KilledBySignal(SIGABRT),
              "^PANIC: xrntlabel ASSERT failed \"2 < 1\" file panic_test, line [0-9]+\n$");
}

// Syslog hook of the death tests: shows on stderr what the hook was given.
void echo_syslog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "syslog(%d,%s): ", level, format);
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
}

TEST_F(PanicDeathTest, NonFatalPanicExitsWithThePanicExitCode) {
  lib_hooks.syslog_hook = echo_syslog;
  // Syslog gets level 1 and a "%s" format carrying the panic line; the same line then goes to
  // stderr, naming libutil when no program name is set.
  EXPECT_EXIT(assert_fail("", "cannot go on", 0, "srv", 9), testing::ExitedWithCode(1),
              "^syslog\\(1,%s\\): PANIC: libutil \"cannot go on\" file srv, line 9\n"
              "PANIC: libutil \"cannot go on\" file srv, line 9\n$");
  lib_hooks.panic_exit_code = 3;
  EXPECT_EXIT(XR_PANIC_EXIT("x"), testing::ExitedWithCode(3), "");
  // XR_PANIC is fatal, so it aborts whatever the exit code is set to.
  EXPECT_EXIT(XR_PANIC("y"), testing::KilledBySignal(SIGABRT), "PANIC: libutil \"y\" file panic_test");
}

// Another thread holding the standard error stream must not stop a panic.
TEST_F(PanicDeathTest, PanicDoesNotWaitForTheStderrStreamLock) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own exit path takes the stream lock the test holds.
  GTEST_SKIP() << "not meaningful under ThreadSanitizer";
#endif
  lib_hooks.syslog_hook = quiet_syslog;
  auto body = [] {
    alarm(10);  // a hang shows as SIGALRM, not as a stuck test
    static std::atomic<bool> locked{false};
    pthread_t holder;
    pthread_create(
        &holder, nullptr,
        [](void*) -> void* {
          // The stream lock on stderr is taken and never released.
          flockfile(stderr);
          locked = true;
          for (;;) pause();
        },
        nullptr);
    while (!locked) sched_yield();
    // The panic line must still be written, and the process must exit, even though stderr's lock
    // stays held.
    assert_fail("", "stuck", 0, "srv", 5);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(1), "PANIC: libutil \"stuck\" file srv, line 5");
}

TEST_F(PanicDeathTest, LongTextsAreCutTo2048Bytes) {
  lib_hooks.syslog_hook = quiet_syslog;
  static std::string expr(5000, 'e');
  // The bounded line holds 2047 characters.
  EXPECT_EXIT(assert_fail("P ", expr.c_str(), 0, "s", 1), testing::ExitedWithCode(1),
              "^PANIC: libutil P \"e{2029}\n$");
}

}  // namespace
