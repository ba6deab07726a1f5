// Installs the trace-log bridge as the message hook. Kept apart from the rest
// of the logging code so that only programs that ask for the default sink
// link the trace-log module.
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/base/tracelog.h"

void log_default_sink() {
  // Only while no sink is installed, in one step: a program's own sink, or
  // one installed by another thread meanwhile, stays.
  lib_hooks.msg_hook.replace(nullptr, log_msg_to_file);
}
