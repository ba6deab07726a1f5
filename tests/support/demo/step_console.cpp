// The administration console as the demo drives it: connected to the local
// name server (the stand-in peer), it stops the new file system's FSM,
// starts and activates it again, and shows its stripe groups, disks, panes
// and property sheets.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include "admin_api.h"
#include "common/startup/libinit.h"
#include "common/startup/root.h"
#include "console_state.h"
#include "console_window.h"
#include "qt_env.h"
#include "resource.h"
#include "support/demo/hand.h"
#include "support/demo/steps.h"

namespace demo {

namespace {

// File menu commands and the dialog they open.
constexpr int kStart = 40010, kStop = 40011, kExit = 40012, kRefresh = 40019, kActivate = 40020;
// Triggered once, just before kExit, with no dialog expected for it.
constexpr int kHelp = 40009;

// Searches the whole tree, nested items included, for an item whose first-column text equals text
// exactly. When several items match, the first one found is returned; when none does, the result
// is null.
QTreeWidgetItem* find_node(QTreeWidget* tree, const QString& text) {
  const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.first();
}

// Looks only at the direct children of node, not deeper. A null node gives null, because the loop
// test checks node before calling childCount.
QTreeWidgetItem* child_named(QTreeWidgetItem* node, const QString& text) {
  for (int i = 0; node && i < node->childCount(); ++i)
    if (node->child(i)->text(0) == text) return node->child(i);
  return nullptr;
}

// The wildcard "*" with MatchRecursive makes findItems return every item in the tree. That list is
// then scanned for the first item whose first-column text ends in tail, so a heading can be found
// whose prefix is not fixed here.
QTreeWidgetItem* node_ending(QTreeWidget* tree, const QString& tail) {
  for (QTreeWidgetItem* item : tree->findItems(QStringLiteral("*"), Qt::MatchWildcard | Qt::MatchRecursive))
    if (item->text(0).endsWith(tail)) return item;
  return nullptr;
}

// Collects one column's text from top-level rows only; a null pane yields an empty list.
QStringList rows_of(QTreeWidget* pane, int column = 0) {
  QStringList rows;
  for (int i = 0; pane && i < pane->topLevelItemCount(); ++i)
    rows << pane->topLevelItem(i)->text(column);
  return rows;
}

// Joins every column of one top-level row with " | " for check messages, so cells A, B, C give "A
// | B | C". A null pane or a row past the end gives an empty string.
QString row_text(QTreeWidget* pane, int row) {
  QStringList cells;
  QTreeWidgetItem* item = pane ? pane->topLevelItem(row) : nullptr;
  for (int c = 0; item && c < pane->columnCount(); ++c) cells << item->text(c);
  return cells.join(QStringLiteral(" | "));
}

// The start, activate or stop dialog: name (and host) filled, OK pressed.
std::function<void(QWidget*)> fs_dialog_answer(const QString& fs, Hand& hand) {
  // fs is captured by copy but hand by reference, so the Hand must outlive every dialog this
  // answer is handed.
  return [fs, &hand](QWidget* w) {
    auto* name = Hand::control<QLineEdit>(w, IDC_FSNAME);
    auto* host = Hand::control<QLineEdit>(w, IDC_HOST);
    // The name is typed only when it differs, so a dialog already holding fs is left as it is. The
    // host is filled with localhost only when the dialog has a host field and it is empty.
    if (name && name->text() != fs) hand.type(w, IDC_FSNAME, fs);
    if (host && host->text().isEmpty()) hand.type(w, IDC_HOST, QStringLiteral("localhost"));
    Hand::control<QAbstractButton>(w, 1)->click();
  };
}

// A property sheet: every page photographed, then OK.
std::function<void(QWidget*)> sheet_answer(Hand& hand, const QString& name,
                                           const std::function<void(QWidget*)>& look = {}) {
  // look runs after the pages are photographed and before the sheet is closed, so it can still
  // read the sheet's controls.
  return [&hand, name, look](QWidget* w) {
    hand.shot_pages(w, name);
    if (look) look(w);
    Hand::control<QAbstractButton>(w, 1)->click();
  };
}

}  // namespace

// Returns 1 at once when the active FSM lacks its five children, because the later pane steps walk
// those children. Otherwise it returns 1 when any check failed and 0 when all held.
int console_step(Hand& hand, const std::string& fs_name) {
  const QString fs = QString::fromStdString(fs_name);
  set_program_name("xrntadmin");
  brand_load();
  RealAdminApi admin;
  xrqt::QtPrompter prompter;
  xrqt::QtChildDialogs dialogs;
  SteadyConsoleClock clock;
  CheckedHelpOpener help(hand);
  // env holds pointers to the locals above; window is declared after them and so is destroyed
  // before any of them.
  ConsoleEnv env{&admin, &prompter, &dialogs, &clock, &help};
  admin.init();
  ConsoleWindow window(env);
  bool quit = false;
  // The signal's int argument is ignored; only the fact of a quit request is kept, and the final
  // check waits on this flag.
  QObject::connect(&window, &ConsoleWindow::quitRequested, [&quit](int) { quit = true; });
  window.startup();
  window.show();
  // Waits until the window is really shown, then lets events settle before the status bar is read.
  hand.wait([&] { return window.isVisible(); });
  hand.settle(200);
  // A status text starting with "Connected to" shows that startup reached the name server; the
  // full text goes into the message either way.
  hand.check(window.status_text().startsWith(QStringLiteral("Connected to")),
             QStringLiteral("status bar: %1").arg(window.status_text()));
  // The node is expected to exist already, because the FSM was started by the earlier wizard run.
  hand.check(find_node(window.tree(), fs) != nullptr,
             QStringLiteral("the tree lists the FSM of %1 (started by the wizard)").arg(fs));
  hand.shot(&window, "console");
  hand.show_menu(&window, QStringLiteral("File"), "file-menu");

  // Stop, start and activate through the File menu's dialog.
  hand.expect_dialog("stop", QStringLiteral("dlg%1").arg(IDD_FSNAME), fs_dialog_answer(fs, hand));
  // The expectation is registered before run, so the answer is in place when Stop opens its name
  // dialog. Stop, Start and Activate all open the same IDD_FSNAME dialog, told apart here only by
  // the expectation's name.
  hand.run("Stop File System", [&] { hand.trigger(&window, kStop); });
  // Refresh comes before the lookup so the tree reflects the stop; success is judged by the node's
  // absence.
  hand.trigger(&window, kRefresh);
  hand.check(find_node(window.tree(), fs) == nullptr, QStringLiteral("Stop: the FSM of %1 is gone").arg(fs));

  hand.expect_dialog("start", QStringLiteral("dlg%1").arg(IDD_FSNAME), fs_dialog_answer(fs, hand));
  hand.run("Start File System", [&] { hand.trigger(&window, kStart); });
  // The check treats a non-negative current_fsm as a listed, connected FSM.
  hand.check(window.state().current_fsm >= 0,
             QStringLiteral("Start: the FSM of %1 is listed and connected").arg(fs));

  hand.expect_dialog("activate", QStringLiteral("dlg%1").arg(IDD_FSNAME), fs_dialog_answer(fs, hand));
  hand.run("Activate File System", [&] { hand.trigger(&window, kActivate); });
  hand.check(window.state().current_fsm >= 0, QStringLiteral("Activate: the FSM of %1 is active").arg(fs));

  // The file system's node, its pane and its properties.
  QTreeWidgetItem* node = find_node(window.tree(), fs);
  // Exactly five children are required. The node may be null here, and the check covers that case;
  // returning early keeps child_named and click_item off a missing node.
  if (!hand.check(node && node->childCount() == 5,
                  QStringLiteral("the active FSM has its five nodes (Stripe Groups, Quotas, QOS, Clients, Debug)")))
    return 1;
  window.tree()->expandAll();
  hand.click_item(window.tree(), node);
  hand.settle(200);
  // Selecting the FSM node is expected to fill the pane with one row, the file system itself; that
  // row's cells go into the message.
  hand.check(window.pane() && window.pane()->topLevelItemCount() == 1,
             QStringLiteral("file system: %1").arg(row_text(window.pane(), 0)));
  hand.shot(&window, "file-system");
  // Filled by the sheet's look callback from the IDC_FS_DISKS label, and checked once run has
  // returned.
  QString disks;
  hand.expect_titled("", QStringLiteral("File System Properties"),
                     sheet_answer(hand, "fs-properties", [&disks](QWidget* w) {
                       if (auto* l = Hand::control<QLabel>(w, IDC_FS_DISKS)) disks = l->text();
                     }));
  hand.run("File System Properties", [&] {
    // Clicking the pane's single row is what opens the File System Properties sheet expected
    // above.
    hand.click_item(window.pane(), window.pane()->topLevelItem(0));
  });
  // An empty text means the label was never read, and "0" means no disks; both fail.
  hand.check(!disks.isEmpty() && disks != QStringLiteral("0"),
             QStringLiteral("File System Properties: %1 disk devices").arg(disks));

  // Stripe groups.
  hand.click_item(window.tree(), child_named(node, QStringLiteral("Stripe Groups")));
  hand.settle(200);
  // The rows come from the pane's first column, and one of them is expected to be the Generic
  // group made by the wizard.
  const QStringList sgs = rows_of(window.pane());
  hand.check(sgs.contains(QStringLiteral("Generic")),
             QStringLiteral("stripe groups: %1").arg(row_text(window.pane(), 0)));
  hand.shot(&window, "stripe-groups");
  // The sheet is only expected when the pane has a row, since the click goes to row 0.
  if (!sgs.isEmpty()) {
    hand.expect_titled("", QStringLiteral("Stripe Group Properties"),
                       sheet_answer(hand, "sg-properties"));
    hand.run("Stripe Group Properties", [&] {
      hand.click_item(window.pane(), window.pane()->topLevelItem(0));
    });
  }

  // The other panes and sheets of the FSM.
  hand.click_item(window.tree(), child_named(node, QStringLiteral("QOS")));
  hand.settle(200);
  hand.shot(&window, "qos");
  hand.click_item(window.tree(), child_named(node, QStringLiteral("Clients")));
  hand.settle(200);
  hand.shot(&window, "clients");
  // Quotas and Debug open sheets straight from the tree click, so each expectation is set before
  // its run; QOS and Clients only change the pane.
  hand.expect_titled("", QStringLiteral("Quota Properties"),
                     sheet_answer(hand, "quota-properties"));
  hand.run("Quotas", [&] { hand.click_item(window.tree(), child_named(node, QStringLiteral("Quotas"))); });
  hand.expect_titled("", QStringLiteral("Debug Settings"), sheet_answer(hand, "debug-settings"));
  hand.run("Debug", [&] { hand.click_item(window.tree(), child_named(node, QStringLiteral("Debug"))); });

  // The disks the name server sees.
  QTreeWidgetItem* heading = node_ending(window.tree(), QStringLiteral(" Disk Devices"));
  // A missing heading leaves labels empty, which fails the check, and the click below is then
  // skipped.
  QStringList labels;
  for (int i = 0; heading && i < heading->childCount(); ++i) labels << heading->child(i)->text(0);
  hand.check(!labels.isEmpty(), QStringLiteral("disk devices: %1").arg(labels.join(QStringLiteral(", "))));
  if (heading) hand.click_item(window.tree(), heading);
  hand.shot(&window, "disk-devices");

  hand.trigger(&window, kHelp);
  hand.trigger(&window, kExit);
  // wait reports whether quit turned true in time, so a dead Exit fails the check instead of
  // hanging.
  hand.check(hand.wait([&] { return quit; }), "File, Exit ends the console");
  return hand.failures() ? 1 : 0;
}

}  // namespace demo
