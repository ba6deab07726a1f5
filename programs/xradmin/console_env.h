// What the console does outside its own windows, behind small interfaces:
// message boxes (a prompter), running modal dialogs and property sheets, the
// clock and sleeps of the start and activation polls, and opening the help
// page. The administration library is behind AdminApi (admin_api.h).
//
// The program installs the Qt and real-time implementations (qt_env.h);
// tests install fakes that record what was asked, answer from a script and
// keep a clock that only moves when slept on. The console does not own what
// ConsoleEnv points to; the objects must outlive every window that uses
// them. Everything is called from the GUI thread.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "programs/qtcommon/env.h"

class AdminApi;

// Message boxes (owner may be null: no owner), and modal dialogs and
// property sheets: the window programs' shared interfaces.
using ConsolePrompter = xrqt::Prompter;
using ConsoleDialogs = xrqt::ChildDialogs;

// Time for the polls: a monotonic millisecond clock and a sleep.
class ConsoleClock {
 public:
  virtual ~ConsoleClock() = default;
  virtual uint64_t now_ms() = 0;
  virtual void sleep_ms(unsigned ms) = 0;
};

// Opens a help page with the desktop's viewer: the window programs' shared
// interface, answering with the shell's codes (above 32 on success).
using ConsoleHelpOpener = xrqt::HelpOpener;

struct ConsoleEnv {
  AdminApi* admin = nullptr;
  ConsolePrompter* prompter = nullptr;
  ConsoleDialogs* dialogs = nullptr;
  ConsoleClock* clock = nullptr;
  ConsoleHelpOpener* help = nullptr;
};
