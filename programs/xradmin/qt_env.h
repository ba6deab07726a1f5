// The console's environment in the running program: Qt message boxes, modal
// dialogs run with exec, the steady clock with real sleeps, and help pages
// opened through QDesktopServices (never a shell). These objects belong to
// main and live for the program; all are used on the GUI thread.
#pragma once

#include "console_env.h"

class QtConsolePrompter : public ConsolePrompter {
 public:
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override;
};

class QtConsoleDialogs : public ConsoleDialogs {
 public:
  int run(QDialog* dialog) override;
};

class SteadyConsoleClock : public ConsoleClock {
 public:
  uint64_t now_ms() override;
  void sleep_ms(unsigned ms) override;
};

class DesktopHelpOpener : public ConsoleHelpOpener {
 public:
  bool open(const std::string& system_path) override;
};
