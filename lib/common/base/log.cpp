// Syslog and message front-ends, the console printer, Windows error texts,
// the throttle clock and the mutex wrappers.
#include "common/base/log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "winsim/errors.h"

namespace {
// Clock read by xr_clock_seconds; null means time(). It is atomic so a test can swap it while
// other threads read it, and relaxed order suffices because only the pointer itself is exchanged.
std::atomic<int64_t (*)()> g_clock{nullptr};
}  // namespace

int64_t xr_clock_seconds() {
  int64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  // Loading once into a local makes the null check and the call use the same pointer, even if
  // another one is stored in between.
  return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

#ifdef XRFS_TESTING
void xr_clock_set_for_test(int64_t (*clock)()) { g_clock.store(clock, std::memory_order_relaxed); }
#endif

const char* syslog_level_prefix(int level) {
  // Indexed by SYSLOG_LEVEL 0..7; level 6 has the empty prefix, which log_console takes as
  // printing the text alone.
  static const char* const kPrefix[] = {"*Fatal*", "*Alert*",  "*Critical*", "*Error*",
                                        "*Warning*", "*Notice*", "",          "(Debug)"};
  if (level < 0 || level > 7) return "UNKNOWN MSG TYPE-> ";
  return kPrefix[level];
}

void syslog_preinit(int level, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  // A formatting failure leaves an empty text rather than undefined buffer contents.
  if (xvsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  fprintf(stderr, "ERROR: syslog called before library initialized: level %d, text '%s'\n", level,
          text);
}

void log_console(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  if (xvsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  const char* prefix = syslog_level_prefix(level);
  if (*prefix)
    fprintf(stdout, "%s: %s\n", prefix, text);
  else
    fprintf(stdout, "%s\n", text);
  fflush(stdout);
}

// A null text prints nothing instead of reaching fputs as null.
void console_puts(int, const char* text) { fputs(text ? text : "", stdout); }

char* win32_error_text(int code, char* buffer, int length) {
  if (length <= 0 || !buffer) return buffer;
  buffer[length - 1] = '\0';
  // -1 selects the calling thread's last error; it is read here, before any later call can change
  // it.
  if (code == -1) code = static_cast<int>(GetLastError());

  const char* text = winsim::win_message_text(code);
  char runtime_text[256];
  if (!text) {
    // No message-table text: the runtime's text for the code as an errno.
    text = strerror_r(winsim::linux_errno_from_crt(code), runtime_text, sizeof runtime_text);
  }
  xsnprintf(buffer, static_cast<size_t>(length), "[Win32 error %d]: %s", code, text ? text : "");

  // Trailing white space is stripped, so a text ending in a line break or blanks comes out as one
  // line.
  size_t n = strlen(buffer);
  while (n > 0 && isspace(static_cast<unsigned char>(buffer[n - 1]))) buffer[--n] = '\0';
  return buffer;
}

char* last_error_text(char* buffer, int length) { return win32_error_text(-1, buffer, length); }

#ifdef XRFS_TESTING
namespace {
thread_local uint64_t t_mutex_wait_us = 0;
uint64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}
}  // namespace

uint64_t mutex_wait_us_for_tests() { return t_mutex_wait_us; }
#endif

int mutex_lock(pthread_mutex_t* mutex) {
#ifdef XRFS_TESTING
  // An uncontended lock returns at once and adds no wait; only when trylock fails is the blocking
  // lock timed, and the elapsed microseconds are added to this thread's total.
  if (pthread_mutex_trylock(mutex) == 0) return 0;
  uint64_t t0 = monotonic_us();
  // Any error from the threads layer aborts, so callers never see a nonzero result.
  if (pthread_mutex_lock(mutex) != 0) abort();
  t_mutex_wait_us += monotonic_us() - t0;
#else
  if (pthread_mutex_lock(mutex) != 0) abort();
#endif
  return 0;
}

int mutex_unlock(pthread_mutex_t* mutex) {
  if (pthread_mutex_unlock(mutex) != 0) abort();
  return 0;
}

void xr_syslog(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  if (xvsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  // The text is an argument to "%s", never the format, so a '%' in it prints as is; without a
  // syslog hook the text is dropped.
  if (lib_hooks.syslog_hook) lib_hooks.syslog_hook(level, "%s", text);
}

void xr_msg_text(int level, const char* text) {
  if (!text) text = "";
  // A set message hook receives every level, debug included; the mapping below applies only when
  // it is null.
  if (lib_hooks.msg_hook) {
    lib_hooks.msg_hook(level, text);
    return;
  }
  int syslog_level;
  switch (level) {
    // Debug texts are not forwarded to the syslog hook.
    case MSG_DEBUG:
      return;
    case MSG_INFO:
      syslog_level = SYSLOG_INFO;
      break;
    case MSG_WARNING:
      syslog_level = SYSLOG_WARNING;
      break;
    case MSG_ERROR:
    case MSG_FATAL:
    case MSG_CRITICAL:
      syslog_level = SYSLOG_ERROR;
      break;
    // An unknown level is reported as a warning.
    default:
      syslog_level = SYSLOG_WARNING;
      break;
  }
  if (lib_hooks.syslog_hook) lib_hooks.syslog_hook(syslog_level, "%s", text);
}

void xr_msg(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  if (xvsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  xr_msg_text(level, text);
}
