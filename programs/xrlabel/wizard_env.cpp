// The real implementations of the wizard's environment: the client mount
// library and winsim's process start.
#include "wizard_env.h"

#include "mountcfg/fsstatus.h"
#include "mountcfg/mount.h"
#include "winsim/errors.h"
#include "winsim/process.h"
#include "winsim/status.h"
#include "winsim/winio.h"

namespace {

// Forwards each call unchanged to the client mount library, so the wizard sees the library's own
// arguments and results.
class SystemMounts : public WizardMounts {
 public:
  int status_query(const char* name, FsStatus** out) override { return FsStatusQuery(name, out); }
  void status_free(FsStatus** status) override { FsStatusFree(status); }
  int unmount(const char* name) override { return FsUnmount(name); }
  int mount_by_name(const char* name, char* text, int size) override {
    return FsMountByName(name, text, size);
  }
};

class ProcessRunner : public WizardRunner {
 public:
  int run(const std::string& command_line, unsigned* exit_code) override {
    winsim::Process* p = winsim::process_start(command_line.c_str(), false);
    // If the start fails while GetLastError reports 0, ERROR_FILE_NOT_FOUND is returned instead,
    // so a failed start never returns 0.
    if (!p) {
      int e = static_cast<int>(GetLastError());
      return e ? e : ERROR_FILE_NOT_FOUND;
    }
    int rc = 0;
    // A wait that does not end with the process signalled counts as a failure, and *exit_code is
    // then left unset.
    if (winsim::process_wait(p, INFINITE) != WAIT_OBJECT_0) {
      rc = static_cast<int>(GetLastError());
      if (rc == 0) rc = ERROR_INVALID_FUNCTION;
    } else {
      DWORD code = 0;
      if (winsim::process_exit_code(p, &code)) {
        *exit_code = code;
      } else {
        rc = static_cast<int>(GetLastError());
        if (rc == 0) rc = ERROR_INVALID_FUNCTION;
      }
    }
    // The process is closed after every successful start, including when the wait or the exit-code
    // read fails.
    winsim::process_close(p);
    return rc;
  }
};

}  // namespace

WizardMounts& wizard_system_mounts() {
  // Built on first call and kept for the process, so callers may hold the returned reference.
  static SystemMounts mounts;
  return mounts;
}

WizardRunner& wizard_process_runner() {
  static ProcessRunner runner;
  return runner;
}
