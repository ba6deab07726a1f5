// What a window program's dialogs do outside themselves that every program
// does alike, behind small interfaces: message boxes (a prompter), modal
// child dialogs and opening a help page. Each program installs the Qt
// implementations (programs/qtcommon/qt_env.h); tests install fakes that
// record what was asked and answer from a script.
//
// A dialog does not own the objects it is given; they must outlive it. The
// calls come from the GUI thread unless an implementation says otherwise.
#pragma once

#include <QString>

#include <string>

class QDialog;
class QWidget;

namespace xrqt {

// Message boxes. type holds the MB_* buttons, icon, default-button and
// MB_TOPMOST flags of winsim/msgbox.h; the answer is an ID* value. owner
// may be null (a box without owner).
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual int show(QWidget* owner, const QString& caption, const QString& text,
                   unsigned type) = 0;
};

// Modal child dialogs and property sheets.
class ChildDialogs {
 public:
  virtual ~ChildDialogs() = default;
  // Runs the dialog modally and returns its result (QDialog::exec's value,
  // or the value the dialog ended with through done()).
  virtual int run(QDialog* dialog) = 0;
};

// Shell-style results of opening a help page: above 32 is success.
enum : int {
  HELP_FILE_NOT_FOUND = 2,
  HELP_PATH_NOT_FOUND = 3,
  HELP_NO_ASSOCIATION = 31,
  HELP_OPENED = 42,
};

// Opens a help page with the desktop's viewer.
class HelpOpener {
 public:
  virtual ~HelpOpener() = default;
  // Opens the page at a system path. Returns a value above 32 on success,
  // else the shell's code (2 file not found, 3 path not found, 31 no
  // application for it, others up to 32).
  virtual int open(const std::string& system_path) = 0;
};

}  // namespace xrqt
