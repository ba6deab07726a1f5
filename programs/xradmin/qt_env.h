// The console's environment in the running program: the shared Qt message
// boxes and modal dialogs run with exec (programs/qtcommon), the steady clock
// with real sleeps, and help pages opened through the shared desktop opener
// (QDesktopServices, never a shell). These objects belong to main and live
// for the program; all are used on the GUI thread.
#pragma once

#include "console_env.h"
#include "programs/qtcommon/qt_env.h"

using QtConsolePrompter = xrqt::QtPrompter;
using QtConsoleDialogs = xrqt::QtChildDialogs;

class SteadyConsoleClock : public ConsoleClock {
 public:
  uint64_t now_ms() override;
  void sleep_ms(unsigned ms) override;
};

// The console asks only whether the page opened: the shared opener's
// success (a shell code above 32).
class DesktopHelpOpener : public ConsoleHelpOpener {
 public:
  bool open(const std::string& system_path) override;

 private:
  xrqt::DesktopHelpOpener desktop_;
};
