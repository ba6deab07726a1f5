// The FSM list editor as the demo drives it: the new file system is listed
// as started automatically at priority 0; its menus, the About box and Help.
#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include "fsmlistapp.h"
#include "fsmlistdlg.h"
#include "qt_env.h"
#include "resource.h"
#include "support/demo/hand.h"
#include "support/demo/steps.h"

namespace demo {

namespace {

// Returns the first visible top-level CXrNtFsmListDlg, or null. Hidden ones are skipped, so an
// editor closed by File, Exit no longer counts.
CXrNtFsmListDlg* find_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<CXrNtFsmListDlg*>(w); d && d->isVisible()) return d;
  return nullptr;
}

void script(Hand& hand, const QString& fs) {
  CXrNtFsmListDlg* dialog = nullptr;
  // dialog is assigned inside the wait predicate, so on success it already holds the window found.
  if (!hand.wait([&] { return (dialog = find_dialog()) != nullptr; })) {
    hand.fail("the File System Startup Editor did not open");
    return;
  }
  hand.own(dialog);
  QTreeWidget* list = dialog->listControl();
  QTreeWidgetItem* row = nullptr;
  // Polls until a row for fs appears; if fs is listed twice, the last match wins. The wait's
  // result is ignored, because the check below reports a missing row.
  hand.wait([&] {
    for (int i = 0; list && i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(dialog->columnFileSystem()) == fs) row = list->topLevelItem(i);
    return row != nullptr;
  });
  if (hand.check(row != nullptr, QStringLiteral("%1 is listed").arg(fs))) {
    const QString type = row->text(dialog->columnStartupType());
    const QString priority = row->text(dialog->columnPriority());
    // Automatic with priority 0 is what the wizard is expected to have written.
    hand.check(type == QStringLiteral("Automatic") && priority == QStringLiteral("0"),
               QStringLiteral("%1: startup type %2, failover priority %3").arg(fs, type, priority));
    hand.click_item(list, row);
  }
  hand.shot(dialog, "fsm-list");
  hand.show_menu(dialog, QStringLiteral("Action"), "action-menu");
  hand.show_menu(dialog, QStringLiteral("File"), "file-menu");

  hand.expect_dialog("about", QStringLiteral("dlg%1").arg(IDD_ABOUTBOX),
                     [](QWidget* w) { Hand::control<QAbstractButton>(w, 1)->click(); });
  hand.run("About", [&] { hand.trigger(dialog, ID_HELP_ABOUT); });
  hand.trigger(dialog, ID_HELP_INDEX);
  hand.trigger(dialog, ID_FILE_EXIT);
}

}  // namespace

int fsmlist_step(Hand& hand, const std::string& fs_name) {
  FsmListProgram program;
  CheckedHelpOpener help(hand);
  FsmListDlgEnv env = program.env();
  env.help = &help;

  // The script runs inside the dialog's own event loop.
  bool ran = false;
  // The zero-delay timer fires only once an event loop runs, first inside InitInstance's dialog.
  // Without it, the script would run before the dialog existed.
  QTimer::singleShot(0, [&] {
    script(hand, QString::fromStdString(fs_name));
    ran = true;
    // Rejecting an editor that is still open lets InitInstance return, so the step ends instead of
    // blocking.
    if (CXrNtFsmListDlg* left = find_dialog()) {
      hand.fail("the editor is still open after File, Exit");
      left->reject();
    }
  });
  CXrNtFsmListApp app(env, FsmListProgram::hooks());
  app.InitInstance();
  // ran proves the timer fired at all.
  hand.check(ran && !find_dialog(), "File, Exit ends the editor");
  return hand.failures() ? 1 : 0;
}

}  // namespace demo
