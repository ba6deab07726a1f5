// The FSM list editor's environment in the running program: Qt message
// boxes, modal dialogs, the desktop's help viewer, and a winsim message-box
// sink that shows the library's error boxes (ReportError) as Qt boxes.
//
// These objects belong to main and live for the program. Boxes are shown on
// the GUI thread; the sink hands a box asked for on another thread to the GUI
// thread and waits for its answer.
#pragma once

#include "fsmlist_env.h"
#include "winsim/msgbox.h"

class QtPrompter : public FsmPrompter {
 public:
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override;
};

class QtChildDialogs : public FsmChildDialogs {
 public:
  int run(QDialog* dialog) override;
};

// Opens pages with QDesktopServices (never through a shell).
class DesktopHelpOpener : public FsmHelpOpener {
 public:
  int open(const std::string& system_path) override;
};

// winsim message boxes shown through a prompter.
class PrompterMessageBoxSink : public winsim::MessageBoxSink {
 public:
  explicit PrompterMessageBoxSink(FsmPrompter* prompter) : prompter_(prompter) {}
  int show(HWND owner, const char* caption, const char* text, UINT type) override;

 private:
  FsmPrompter* prompter_;
};
