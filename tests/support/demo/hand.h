// The demo driver's hand: it works the windows of one program in this
// process as an administrator would, and keeps the record of the session.
//
// Controls are found by their object names ("c<id>", actions "cmd<id>") and
// pressed with Qt Test's input functions. Modal windows that come up while
// a control is pressed (message boxes, dialogs, property sheets) are met by
// expectations, handled in order by a timer that also runs inside the modal
// windows' own event loops: each expected window is photographed and then
// answered. A modal window nobody expected is photographed, reported as a
// failure with its text, and closed, so the session goes on.
//
// Every photograph goes to "<shots>/<prefix>-<nn>-<name>.png"; a window
// larger than an 800 x 600 screen, or a label or button whose text does not
// fit it, is reported as a failure. Result lines go to standard output:
// "ok    <prefix>: <what>" or "FAIL  <prefix>: <what>".
//
// One Hand per step, used on the GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "programs/qtcommon/env.h"

class QAction;
class QMessageBox;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace demo {

class Hand : public QObject {
  Q_OBJECT

 public:
  Hand(std::string shots_dir, std::string prefix);
  ~Hand() override;

  // ---- the record ----
  void ok(const QString& what);
  void fail(const QString& what);
  // ok(what) when cond holds, else fail(what + ": " + why).
  bool check(bool cond, const QString& what, const QString& why = QString());
  int failures() const { return failures_; }

  // Photographs a window (the whole top-level window of w) as <name>.png and
  // reports what an administrator would trip on. Returns false when the
  // picture could not be written.
  bool shot(QWidget* w, const QString& name);

  // ---- waiting ----
  // Runs the event loop until cond holds or ms pass; true when it held. The
  // bound is for what never comes: a busy machine may take its time.
  bool wait(const std::function<bool()>& cond, int ms = 60000);
  // Runs the event loop for ms.
  void settle(int ms = 100);

  // ---- finding ----
  // The control "c<id>" of type T under root (null when there is none).
  template <typename T>
  static T* control(QWidget* root, int id) {
    return root ? root->findChild<T*>(QStringLiteral("c%1").arg(id)) : nullptr;
  }
  static QAction* command(QWidget* root, int id);
  // A visible top-level window whose object name is name (null when none).
  static QWidget* window_named(const QString& name);

  // ---- pressing ----
  // Clicks the button "c<id>" under root; false (and a failure) when it is
  // missing or disabled.
  bool click(QWidget* root, int id);
  // Triggers the action "cmd<id>" under root as its menu item would.
  bool trigger(QWidget* root, int id);
  // Replaces the text of the edit field "c<id>" by typing it.
  bool type(QWidget* root, int id, const QString& text);
  // Clicks a row (top-level item) of a list or tree.
  void click_item(QTreeWidget* view, QTreeWidgetItem* item);
  // Shows a menu bar's menu (by its title without '&') as a popup and
  // photographs it.
  bool show_menu(QWidget* window, const QString& title, const QString& name);
  // Photographs every page of a property sheet (its tab bar "tabs"),
  // clicking each tab in turn, as <name>-<n>.
  void shot_pages(QWidget* sheet, const QString& name);

  // ---- modal windows ----
  struct Expect {
    QString name;                               // picture name; empty: no picture
    std::function<bool(QWidget*)> match;        // is this the window?
    std::function<void(QWidget*)> answer;       // closes or answers it
    bool optional = false;                      // may not come at all
  };
  void expect(Expect e);
  // A message box whose text contains text, answered with button (a
  // QMessageBox::StandardButton).
  void expect_box(const QString& name, const QString& text, int button, bool optional = false);
  // A dialog whose object name is object_name, answered by answer.
  void expect_dialog(const QString& name, const QString& object_name,
                     const std::function<void(QWidget*)>& answer);
  // A window whose title is title, answered by answer.
  void expect_titled(const QString& name, const QString& title,
                     const std::function<void(QWidget*)>& answer);
  // A program's own modal main dialog (run with exec): not a window to
  // answer.
  void own(QWidget* w) { owned_.push_back(w); }
  // Runs action (which may open modal windows), waits until every
  // non-optional expectation has been met (or ms pass), and reports those
  // left over. Returns true when all were met and nothing unexpected came.
  bool run(const QString& what, const std::function<void()>& action, int ms = 60000);

  // The text of the last message box met (expected or not).
  const QString& last_box_text() const { return last_box_text_; }
  // Pictures written so far.
  int shots() const { return shot_count_; }

 private:
  void poll();
  bool handle_modal(QWidget* w);
  // Reports the first cell of a list or tree whose text its column cuts.
  void report_cut_cells(QTreeWidget* tree, const QString& title);

  std::string shots_dir_;
  QString prefix_;
  int failures_ = 0;
  int shot_count_ = 0;
  int unexpected_ = 0;
  std::deque<Expect> expected_;
  QTimer* timer_ = nullptr;
  std::vector<QPointer<QWidget>> owned_;
  QPointer<QWidget> seen_;  // the modal window handled last (not handled twice)
  QString last_box_text_;
};

// The Help buttons' opener of the window programs: the page must exist
// (reported through the hand); no viewer is started.
class CheckedHelpOpener : public xrqt::HelpOpener {
 public:
  explicit CheckedHelpOpener(Hand& hand) : hand_(hand) {}
  int open(const std::string& system_path) override;
  // The check itself: true when the page exists.
  static bool check(Hand& hand, const std::string& system_path);

 private:
  Hand& hand_;
};

// The installation root of this session (XRFSROOT) as a host path.
std::string install_root();
// Whether the help page at a system path exists, for the programs' help
// openers: the driver checks the page and opens no viewer.
bool help_page_exists(const std::string& system_path, std::string* host_path);

}  // namespace demo
