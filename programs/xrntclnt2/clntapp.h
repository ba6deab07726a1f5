// The client configuration program's application object: the brand strings,
// the start-up checks (the product's syslog library present, the common
// library's full start, administrative privileges), then the main dialog run
// modally; the program ends when the dialog closes.
//
// The start steps are injected (ClntAppHooks) so tests run them without
// loading the syslog library or ending the process: a failed check is
// reported and leaves exit_code() at -1, and main ends the process with it.
// Nothing here is shared between threads.
#pragma once

#include <functional>
#include <string>

#include "clntcfg_env.h"

struct ClntAppHooks {
  // Whether a file (a system path) exists.
  std::function<bool(const std::string&)> file_exists;
  // The common library's full start under a program name (libutil_init).
  std::function<int(const char*)> library_start;
  // Whether the full start found the administrative privileges.
  std::function<bool()> privileged;
  // Windows Sockets through the class library; false when it failed.
  std::function<bool()> sockets_start;
};

// The hooks of the running program.
ClntAppHooks clntapp_default_hooks();

class CXrNtClntApp {
 public:
  // Runs the start-up checks.
  CXrNtClntApp(const ClntCfgEnv& env, const ClntAppHooks& hooks);

  // 0 when the checks passed, else the exit code (-1).
  int exit_code() const { return exit_code_; }

  // Runs the main dialog. Returns false: the application ends when the
  // dialog closes (or when the start failed).
  bool InitInstance();

 private:
  ClntCfgEnv env_;
  ClntAppHooks hooks_;
  int exit_code_ = 0;
};

inline constexpr const char* XRNTCLNT2_PROGRAM = "xrntclnt2";
