// Assertion and the default panic hook. The panic path takes no lock (the
// line goes to standard error with one write, not through the stdio stream
// lock) and may be entered from any thread.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"

int assert_fail(const char* prefix, const char* expression, int fatal, const char* source,
                int line) {
  return lib_hooks.panic_hook(prefix, expression, fatal, source, line);
}

int panic_default(const char* prefix, const char* expression, int fatal, const char* source,
                  int line) {
  char text[2048];
  xsnprintf(text, sizeof text, "%s: %s %s\"%s\" file %s, line %d", "PANIC",
            lib_settings.program_name ? lib_settings.program_name : "", prefix ? prefix : "",
            expression ? expression : "", source ? source : "", line);
  if (lib_hooks.syslog_hook) lib_hooks.syslog_hook(SYSLOG_ALERT, "%s", text);
  // "%s\n" on standard error.
  char newline = '\n';
  struct iovec parts[2] = {{text, strlen(text)}, {&newline, 1}};
  (void)!writev(STDERR_FILENO, parts, 2);
  if (fatal) abort();
  _exit(lib_hooks.panic_exit_code);
}
