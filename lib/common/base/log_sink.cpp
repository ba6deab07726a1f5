// Installs the trace-log bridge as the message hook. Kept apart from the rest
// of the logging code so that only programs that ask for the default sink
// link the trace-log module.
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/base/tracelog.h"

void log_default_sink() {
  if (!lib_hooks.msg_hook) lib_hooks.msg_hook = log_msg_to_file;
}
