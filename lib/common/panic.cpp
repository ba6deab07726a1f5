// Assertion and the default panic hook. The panic path takes no lock of this
// library and may be entered from any thread.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/alloc.h"
#include "common/log.h"
#include "common/settings.h"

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
  fprintf(stderr, "%s\n", text);
  if (fatal) abort();
  _exit(lib_hooks.panic_exit_code);
}
