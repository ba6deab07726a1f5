// The Qt implementations of the shared window-program interfaces (env.h):
// QMessageBox for the prompter, QDialog::exec for child dialogs, and
// QDesktopServices (never a shell) for help pages.
//
// The objects hold no state but the prompter's optional on_shown hook; a
// program makes them in main and they live for the program. All of them are
// used on the GUI thread.
#pragma once

#include <functional>

#include "programs/qtcommon/env.h"

class QMessageBox;
class QUrl;

namespace xrqt {

// A QMessageBox with the buttons of the MB_* type in the order Windows shows
// them, its icon, default button and stay-on-top flag. A box closed without
// a button answers IDCANCEL where it has a Cancel button or several buttons,
// else the answer of its single button.
class QtPrompter : public Prompter {
 public:
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override;

  // When set, called with each box once it is on screen, from inside its
  // event loop: the caller may capture the window (grab() works under the
  // offscreen platform too) and answer it by clicking one of its buttons.
  std::function<void(QMessageBox*)> on_shown;
};

class QtChildDialogs : public ChildDialogs {
 public:
  int run(QDialog* dialog) override;
};

// 3 when the path cannot be mapped or its folder is missing, 2 when the file
// is missing, 31 when the desktop has no viewer for it, else 42. The page
// is looked for and handed over as the bytes of its host path, whatever
// their encoding: the URL is made of those bytes, percent-encoded.
class DesktopHelpOpener : public HelpOpener {
 public:
  int open(const std::string& system_path) override;

  // What shows the page's URL: QDesktopServices::openUrl when not set.
  std::function<bool(const QUrl&)> launch;
};

}  // namespace xrqt
