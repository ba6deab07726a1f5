/*
 * Checks the logging front ends against BaseTest's recording hooks and movable clock. Console
 * output and Win32 error texts are captured and compared character for character. The message
 * calls are routed to the message hook when one is set, and otherwise mapped onto syslog levels.
 * Event lines are built from the program name, PID and file-system name and then bounded. The RAS
 * once-per-key record is tested across its time window, a failed allocation and threads that race,
 * while death tests cover the list index check and the abort on a failed mutex call.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "base_fixture.h"
#include "common/base/log.h"
#include "common/base/tracelog.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

using base_test::BaseTest;
using base_test::g_events;
using base_test::g_msgs;
using base_test::g_now;
using base_test::g_syslog;

class LogTest : public BaseTest {};

TEST_F(LogTest, SyslogBeforeStartPrintsOneLineOnStderr) {
  testing::internal::CaptureStderr();
  // SetUp restores the default syslog hook, which formats its arguments and reports the call on
  // stderr as made before initialisation.
  lib_hooks.syslog_hook(3, "disk %s has %d paths", "d0", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: syslog called before library initialized: level 3, text 'disk d0 has 2 paths'\n");
}

TEST_F(LogTest, ConsolePrefixes) {
  struct {
    int level;
    const char* out;
  } cases[] = {
      {0, "*Fatal*: hi\n"},   {1, "*Alert*: hi\n"},  {2, "*Critical*: hi\n"},
      {3, "*Error*: hi\n"},   {4, "*Warning*: hi\n"}, {5, "*Notice*: hi\n"},
      {6, "hi\n"},            {7, "(Debug): hi\n"},  {9, "UNKNOWN MSG TYPE-> : hi\n"},
      {-1, "UNKNOWN MSG TYPE-> : hi\n"},
  };
  // Levels 0 to 7 each have a prefix; 9 and -1 fall outside and get the unknown-type prefix.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    log_console(c.level, "%s", "hi");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.level;
  }
  testing::internal::CaptureStdout();
  // console_puts writes its text as given, with no prefix and no newline.
  console_puts(3, "raw text");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "raw text");
}

TEST_F(LogTest, Win32ErrorText) {
  char buf[256];
  memset(buf, 'Q', sizeof buf);
  // A zero or negative length returns the buffer untouched.
  EXPECT_EQ(win32_error_text(2, buf, 0), buf);
  EXPECT_EQ(buf[0], 'Q');  // length 0: untouched
  win32_error_text(2, buf, -5);
  EXPECT_EQ(buf[0], 'Q');

  win32_error_text(ERROR_FILE_NOT_FOUND, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::string("[Win32 error 2]: ") + winsim::win_message_text(2));

  // No message-table text: the runtime's text for the code as an errno.
  ASSERT_EQ(winsim::win_message_text(W_EDEADLK), nullptr);
  // With no message-table text, the text falls back to strerror of the same number, 36 here.
  win32_error_text(W_EDEADLK, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::string("[Win32 error 36]: ") + strerror(EDEADLK));

  // -1 and last_error_text take the thread's last error.
  SetLastError(WSAETIMEDOUT);
  std::string expect = std::string("[Win32 error 10060]: ") + winsim::win_message_text(WSAETIMEDOUT);
  // Code -1 takes the thread's last error, as last_error_text does.
  EXPECT_EQ(std::string(win32_error_text(-1, buf, sizeof buf)), expect);
  EXPECT_EQ(std::string(last_error_text(buf, sizeof buf)), expect);

  // Cut to the length, terminated, and a blank left at the cut is trimmed.
  std::string full = std::string("[Win32 error 2]: ") + winsim::win_message_text(2);
  size_t space = full.find(' ', 20);
  ASSERT_NE(space, std::string::npos);
  memset(buf, 'Q', sizeof buf);
  // A length of space+2 fills positions 0 to space and puts the terminator at space+1; the blank
  // left at position space is trimmed to another terminator, and nothing past the length is
  // written.
  win32_error_text(2, buf, static_cast<int>(space + 2));  // room up to and including the blank
  EXPECT_EQ(std::string(buf), full.substr(0, space));
  EXPECT_EQ(buf[space + 1], '\0');
  EXPECT_EQ(buf[space + 2], 'Q');
}

TEST_F(LogTest, MessageConventionFallsBackToSyslogLevels) {
  lib_hooks.syslog_hook = base_test::record_syslog;
  xr_msg(MSG_WARNING, "bad value %d", 7);
  xr_msg(MSG_INFO, "setting %s", "on");
  xr_msg(MSG_DEBUG, "dropped");
  // xr_msg_text never treats its text as a format; warning maps to 4, info to 6, error to 3, and
  // debug is dropped.
  xr_msg_text(MSG_ERROR, "text with %s%n is not a format");
  ASSERT_EQ(g_syslog.size(), 3u);
  EXPECT_EQ(g_syslog[0].level, 4);
  EXPECT_EQ(g_syslog[0].text, "bad value 7");
  EXPECT_EQ(g_syslog[1].level, 6);
  EXPECT_EQ(g_syslog[1].text, "setting on");
  EXPECT_EQ(g_syslog[2].level, 3);
  EXPECT_EQ(g_syslog[2].text, "text with %s%n is not a format");

  // With a message hook every level goes there unchanged, debug included.
  lib_hooks.msg_hook = base_test::record_msg;
  // Once a message hook is set, syslog gets none of these calls, as the unchanged count below
  // shows.
  xr_msg(MSG_DEBUG, "trace %d", 1);
  xr_msg_text(MSG_WARNING, "100%");
  ASSERT_EQ(g_msgs.size(), 2u);
  EXPECT_EQ(g_msgs[0].level, MSG_DEBUG);
  EXPECT_EQ(g_msgs[0].text, "trace 1");
  EXPECT_EQ(g_msgs[1].text, "100%");
  EXPECT_EQ(g_syslog.size(), 3u);

  // xr_syslog goes straight to the syslog hook even with a message hook set.
  xr_syslog(5, "%s=%d", "x", 3);
  ASSERT_EQ(g_syslog.size(), 4u);
  EXPECT_EQ(g_syslog[3].level, 5);
  EXPECT_EQ(g_syslog[3].text, "x=3");
}

TEST_F(LogTest, DefaultSinkIsInstalledOnlyWhenNoneIsSet) {
  lib_hooks.msg_hook = base_test::record_msg;
  // log_msg_to_file is installed only when the message hook is null.
  log_default_sink();
  EXPECT_EQ(lib_hooks.msg_hook, &base_test::record_msg);
  lib_hooks.msg_hook = nullptr;
  log_default_sink();
  EXPECT_EQ(lib_hooks.msg_hook, &log_msg_to_file);
}

TEST_F(LogTest, EventWithoutSinkGoesToStderr) {
  testing::internal::CaptureStderr();
  // Without an event hook, the formatted text and a newline go to stderr, and the result is 0.
  EXPECT_EQ(event_report("EV", "count %d", 3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "count 3\n");
}

TEST_F(LogTest, EventLineForms) {
  const std::string pid = std::to_string(getpid());
  lib_settings.program_name = "/opt/bin/xrntadmin";
  base_test::g_event_result = 42;

  set_event_hook(base_test::record_event, 0);
  // The hook's return value becomes event_report's result.
  EXPECT_EQ(event_report("EV1", "hello %d", 1), 42);
  set_event_hook(base_test::record_event, 1);  // the port mapper's sender
  set_fs_name("fs123");
  event_report("EV2", "hello");
  set_fs_name("none");
  event_report("EV3", "hello");
  lib_settings.program_name = nullptr;
  set_fs_name("fs123");
  event_report("EV4", "x");

  ASSERT_EQ(g_events.size(), 4u);
  EXPECT_EQ(g_events[0].name, "EV1");
  // Only the base name of program_name is kept, followed by the PID.
  EXPECT_EQ(g_events[0].line, "xrntadmin[PID=" + pid + "]: hello 1");
  EXPECT_EQ(g_events[1].line, "xrntadmin[PID=" + pid + "]: fs 'fs123': hello");
  // The file-system name "none" is left out of the line.
  EXPECT_EQ(g_events[2].line, "xrntadmin[PID=" + pid + "]: hello");
  // A null program name leaves only the PID part.
  EXPECT_EQ(g_events[3].line, "[PID=" + pid + "]: fs 'fs123': x");
  // The time handed to the hook is in whole milliseconds.
  EXPECT_EQ(g_events[0].microseconds % 1000, 0u);
  EXPECT_GT(g_events[0].seconds, 0u);

  // The line is bounded to 512 bytes.
  std::string big(2000, 'z');
  event_report("EV5", "%s", big.c_str());
  // The 512-byte buffer holds at most 511 characters plus the terminator.
  EXPECT_EQ(g_events.back().line.size(), 511u);
}

TEST_F(LogTest, RasEventOnceWindow) {
  // The unlisted bytes are zero, so these keys differ only in their third byte.
  unsigned char k1[RAS_KEY_SIZE] = {1, 2, 3};
  unsigned char k2[RAS_KEY_SIZE] = {1, 2, 4};
  g_now = 50000;
  // The first report of a key on a list gives 1; repeats within the window give 0.
  EXPECT_EQ(ras_event_once(0, k1), 1);
  EXPECT_EQ(ras_event_once(0, k1), 0);
  EXPECT_EQ(ras_event_once(0, k2), 1);  // another key
  EXPECT_EQ(ras_event_once(1, k1), 1);  // another list
  g_now = 50000 + 3600;
  // 3600 clock units after the first report the key is still suppressed; one unit later it is
  // reported and recorded again.
  EXPECT_EQ(ras_event_once(0, k1), 0);
  g_now = 50000 + 3601;
  EXPECT_EQ(ras_event_once(0, k1), 1);
  EXPECT_EQ(ras_event_once(0, k1), 0);
}

TEST_F(LogTest, RasRecordThatCannotBeAllocatedLeavesEventsReportable) {
  unsigned char key[RAS_KEY_SIZE] = {9};
  // The next two allocations fail: each report whose record cannot be made is let through, and the
  // third call records the key.
  alloc_fail_next_for_test(2);
  EXPECT_EQ(ras_event_once(1, key), 1);
  EXPECT_EQ(ras_event_once(1, key), 1);
  EXPECT_EQ(ras_event_once(1, key), 1);  // now recorded
  EXPECT_EQ(ras_event_once(1, key), 0);
}

TEST_F(LogTest, RasEventOnceUnderContention) {
  // One report per key even when many threads ask at once.
  static std::atomic<int> reported{0};
  reported = 0;
  auto body = [](void*) -> void* {
    unsigned char key[RAS_KEY_SIZE] = {7, 7};
    for (int i = 0; i < 200; ++i) reported += ras_event_once(0, key);
    return nullptr;
  };
  pthread_t t[4];
  for (auto& th : t) pthread_create(&th, nullptr, body, nullptr);
  for (auto& th : t) pthread_join(th, nullptr);
  // Of 800 calls on one key, exactly one reports.
  EXPECT_EQ(reported.load(), 1);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, RasIndexOutsideTheTwoListsEndsTheProcess) {
  unsigned char key[RAS_KEY_SIZE] = {};
  // Only lists 0 and 1 exist.
  EXPECT_DEATH(ras_event_once(2, key), "ASSERT failed \"index == 0 \\|\\| index == 1\"");
}

TEST_F(LogDeathTest, FailedMutexOperationAborts) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer stops the process itself on a misused mutex.
  GTEST_SKIP() << "not meaningful under ThreadSanitizer";
#endif
  // An error-checking mutex turns unlocking an unheld mutex, or relocking a held one, into an
  // error return, which mutex_lock and mutex_unlock turn into an abort.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  static pthread_mutex_t m;
  pthread_mutex_init(&m, &attr);
  EXPECT_EQ(mutex_lock(&m), 0);
  EXPECT_EQ(mutex_unlock(&m), 0);
  EXPECT_EXIT(mutex_unlock(&m), testing::KilledBySignal(SIGABRT), "");  // not held
  mutex_lock(&m);
  EXPECT_EXIT(mutex_lock(&m), testing::KilledBySignal(SIGABRT), "");  // relock
  mutex_unlock(&m);
}

}  // namespace
