// The FSM list editor's application object: starts Windows Sockets and the
// common library, then runs the main dialog modally; the program ends when
// the dialog closes.
//
// The start steps are injected (FsmAppHooks) so that tests can run the start
// without loading the product's syslog library. Nothing here is shared
// between threads.
#pragma once

#include <functional>

#include "fsmlist_env.h"

struct FsmAppHooks {
  // Windows Sockets 1.1 through the class library; false when it failed.
  std::function<bool()> sockets_start;
  // The common library's full start under a program name (libutil_init).
  std::function<int(const char*)> library_start;
};

class CXrNtFsmListApp {
 public:
  CXrNtFsmListApp(const FsmListDlgEnv& env, const FsmAppHooks& hooks) : env_(env), hooks_(hooks) {}

  // Runs the start and the dialog. Returns false: the application ends when
  // the dialog closes (or when the start failed).
  bool InitInstance();

 private:
  FsmListDlgEnv env_;
  FsmAppHooks hooks_;
};

// The program's name for the common library and its own boxes.
inline constexpr const char* XRNTFSMLIST_PROGRAM = "XrNtFsmList";
