// Logging, panic and assertion.
//
// The library reports through the hooks of lib_hooks (common/base/settings.h): the
// syslog hook (a level and a format), the message hook (a level and a finished
// text), the trace hook and the event hook. This module holds their defaults
// and front-ends, the text of Windows errors, event reports and their
// de-duplication, and the assertion and panic path every subsystem uses for a
// broken invariant. Texts returned are written into the caller's buffer.
//
// Locks: the event de-duplication lists are guarded by one private mutex,
// never held while another lock is taken. The panic path takes no lock and may
// be entered from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Syslog hook levels; log_console prints them with a prefix.
enum SYSLOG_LEVEL : int {
  SYSLOG_FATAL = 0,    // "*Fatal*"
  SYSLOG_ALERT = 1,    // "*Alert*" (panic lines)
  SYSLOG_CRITICAL = 2, // "*Critical*"
  SYSLOG_ERROR = 3,    // "*Error*"
  SYSLOG_WARNING = 4,  // "*Warning*"
  SYSLOG_NOTICE = 5,   // "*Notice*"
  SYSLOG_INFO = 6,     // no prefix
  SYSLOG_DEBUG = 7,    // "(Debug)"
};

// Message hook levels (trace letters I, D, W, E, F, C).
enum MSG_LEVEL : int {
  MSG_INFO = 0,
  MSG_DEBUG = 1,
  MSG_WARNING = 2,
  MSG_ERROR = 3,
  MSG_FATAL = 4,
  MSG_CRITICAL = 7,
};

// Console prefix of a syslog level: "" for 6, "UNKNOWN MSG TYPE-> " for a level
// outside 0..7.
const char* syslog_level_prefix(int level);

// First value of the syslog hook: prints "ERROR: syslog called before library
// initialized: level %d, text '%s'\n" on standard error.
void syslog_preinit(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the message hook to the trace-log bridge (log_msg_to_file) when it is
// still null.
void log_default_sink();

// Console printer: "%s\n" or "<prefix>: %s\n" on standard output, flushed.
void log_console(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes text to standard output, ignoring the level.
void console_puts(int level, const char* text);

// "[Win32 error %d]: <text>" for code (-1: the calling thread's last error)
// into buffer, cut to length and terminated, trailing blanks removed. A length
// of 0 or less leaves the buffer untouched. Returns buffer.
char* win32_error_text(int code, char* buffer, int length);
// The same for the calling thread's last Windows error.
char* last_error_text(char* buffer, int length);

// Reports a named event through the event hook ("<program>[PID=<pid>]: <text>",
// 512 bytes) and returns its result; without a hook prints the text and a line
// feed on standard error and returns 0.
int event_report(const char* event_name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Size of an event de-duplication key.
constexpr size_t RAS_KEY_SIZE = 16;
// 1 when the event with this key (list index 0 or 1) is to be reported, 0 when
// it was reported within the last 3600 seconds. Another index ends the process.
int ras_event_once(int index, const unsigned char key[RAS_KEY_SIZE]);

// Hands its arguments unchanged to lib_hooks.panic_hook and returns its result.
int assert_fail(const char* prefix, const char* expression, int fatal, const char* source,
                int line);
// First value of the panic hook: logs and prints
// "PANIC: <program> <prefix>\"<expression>\" file <source>, line <line>",
// then aborts (fatal) or ends at once with lib_hooks.panic_exit_code.
[[noreturn]] int panic_default(const char* prefix, const char* expression, int fatal,
                               const char* source, int line);

// Lock or unlock; any failure of the threads layer aborts the process. Return 0.
int mutex_lock(pthread_mutex_t* mutex);
int mutex_unlock(pthread_mutex_t* mutex);
#ifdef XRFS_TESTING
// Microseconds the calling thread has spent in mutex_lock waiting for a lock
// that another thread held, so a load run can tell lock waits from peer waits.
uint64_t mutex_wait_us_for_tests();
#endif

// Front-ends of the hooks, for finished texts (never used as a format).
// xr_syslog formats the text and hands it to the syslog hook as "%s".
void xr_syslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Message-hook convention: the message hook gets (level, text) when set;
// otherwise the syslog hook gets the text at level 6 for information, 4 for
// warnings and 3 for errors and worse; debug texts are dropped.
void xr_msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void xr_msg_text(int level, const char* text);

// Wall-clock seconds used by the throttles (event reports, de-duplication).
int64_t xr_clock_seconds();
#ifdef XRFS_TESTING
// Replaces the clock of xr_clock_seconds (null restores time()).
void xr_clock_set_for_test(int64_t (*clock)());
// Forgets every de-duplication record.
void ras_event_reset_for_test();
#endif

// The source name the system's reports carry: a file's base name without its
// extension, computed at compile time.
template <size_t N>
struct xr_source_name_t {
  char text[N];
};
template <size_t N>
consteval xr_source_name_t<N> xr_source_name_of(const char (&path)[N]) {
  xr_source_name_t<N> out{};
  size_t begin = 0;
  for (size_t i = 0; i + 1 < N; ++i)
    if (path[i] == '/' || path[i] == '\\') begin = i + 1;
  size_t end = N - 1;
  for (size_t i = begin; i + 1 < N; ++i)
    if (path[i] == '.') {
      end = i;
      break;
    }
  for (size_t i = begin; i < end; ++i) out.text[i - begin] = path[i];
  return out;
}
#define XR_SOURCE_NAME                                                           \
  ([]() -> const char* {                                                         \
    static constexpr auto xr_source_name_ = xr_source_name_of(__FILE__);         \
    return xr_source_name_.text;                                                 \
  }())

// Broken invariant: ends the process with the assertion's panic line.
#define XR_ASSERT(expr)                                                          \
  ((expr) ? (void)0                                                              \
          : (void)assert_fail("ASSERT failed ", #expr, 1, XR_SOURCE_NAME, __LINE__))
// Unrecoverable condition with a message: abort (XR_PANIC) or end with the
// panic exit code (XR_PANIC_EXIT).
#define XR_PANIC(text) ((void)assert_fail("", (text), 1, XR_SOURCE_NAME, __LINE__))
#define XR_PANIC_EXIT(text) ((void)assert_fail("", (text), 0, XR_SOURCE_NAME, __LINE__))
