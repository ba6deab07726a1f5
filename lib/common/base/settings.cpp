// The process-wide settings and hooks records with their initial values.
#include "common/base/settings.h"

#include <cstring>

#include "common/base/build_record.h"
#include "common/base/log.h"

namespace {
// Built in place (no copy), so both records are initialised before any code
// of the process runs.
constexpr lib_settings_t initial_settings() {
  return {
    "libutil",   // program_name
    "default",   // fs_name
    0,           // force_perfect_fit
    0,           // auth_enabled
    0,           // journal_debug
    0,           // no_multiple_paths
    0,           // privileged
    nullptr,     // appliance_type
    0,           // appliance_model1
    0,           // appliance
    0x40000,     // thread_stack_size
    nullptr,     // print_hook
  };
}

constexpr lib_hooks_t initial_hooks() {
  return {
    nullptr,         // alloc_hook
    nullptr,         // free_hook
    syslog_preinit,  // syslog_hook
    panic_default,   // panic_hook
    1,               // panic_exit_code
    nullptr,         // msg_hook
    log_noop,        // trace_hook
    log_noop,        // trace_hook_aux
    nullptr,         // event_hook
    0,               // event_hook_is_pm_sender
  };
}
}  // namespace

// Four NUL-ended texts, each after the marker, in this order; the versions
// tool finds them in any program that carries this library.
const char lib_build_record[] =
    "#!@$ Server Revision " XRFS_BUILD_RECORD_REVISION " Build " XRFS_BUILD_RECORD_NUMBER
    " Branch " XRFS_BUILD_RECORD_BRANCH "\0"
    "#!@$ Built for " XRFS_BUILD_RECORD_PLATFORM "\0"
    "#!@$ Created on " XRFS_BUILD_RECORD_TIME "\0"
    "#!@$ Built in " XRFS_BUILD_RECORD_FOLDER;

constinit lib_settings_t lib_settings = initial_settings();
constinit lib_hooks_t lib_hooks = initial_hooks();

lib_settings_t lib_settings_initial() { return initial_settings(); }
lib_hooks_t lib_hooks_initial() { return initial_hooks(); }

__attribute__((weak)) void log_noop(int, const char*, ...) {}

void set_fs_name(const char* name) {
  if (!name) name = "";
  size_t n = strnlen(name, LIB_FS_NAME_SIZE - 1);
  memcpy(lib_settings.fs_name, name, n);
  lib_settings.fs_name[n] = '\0';
}

void set_event_hook(event_hook_fn hook, int is_pm_sender) {
  lib_hooks.event_hook = hook;
  lib_hooks.event_hook_is_pm_sender = hook && is_pm_sender ? 1 : 0;
}

#ifdef XRFS_TESTING
void lib_settings_reset_for_test() {
  lib_settings = initial_settings();
  lib_hooks = initial_hooks();
}
#endif
