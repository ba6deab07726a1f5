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
using DesktopHelpOpener = xrqt::DesktopHelpOpener;

class SteadyConsoleClock : public ConsoleClock {
 public:
  uint64_t now_ms() override;
  void sleep_ms(unsigned ms) override;
};
