// The main dialog's commands: toggle, double-click, priority, remove, save,
// help and About.
#include <QMenuBar>
#include <QTreeWidget>

#include <cstring>
#include <string>

#include "aboutdlg.h"
#include "common/startup/root.h"
#include "fsmlistdlg.h"
#include "mountcfg/errbox.h"
#include "programs/qtcommon/help_page.h"
#include "resource.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace {
const char* const kNotOpen = "Internal Error: fsmlist not open.";
const char* const kNoneSelected = "No file systems were selected.";
}  // namespace

void CXrNtFsmListDlg::OnCommand(int id) {
  if (id >= ID_PRIORITY_0 && id <= ID_PRIORITY_9) {
    OnPriority(id - ID_PRIORITY_0);
    return;
  }
  switch (id) {
    case ID_ACTION_TOGGLE: OnToggle(); break;
    case ID_FILE_SAVE: OnSave(); break;
    case ID_ACTION_REMOVE: OnRemove(); break;
    case ID_VIEW_REFRESH:
      FillList();
      UpdateMenus(menubar_, FirstSelectedRow());
      break;
    case ID_HELP_INDEX: OnHelpIndex(); break;
    case ID_HELP_ABOUT: OnAbout(); break;
    case ID_FILE_EXIT: reject(); break;
    default: break;
  }
}

QTreeWidgetItem* CXrNtFsmListDlg::SelectedRowForCommand(const char* none_text,
                                                        const char* many_text) {
  const QString error = QStringLiteral("Error");
  if (!model_) {
    Message(QString::fromLatin1(kNotOpen), error, MB_ICONINFORMATION);
    return nullptr;
  }
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty() && !none_text) return nullptr;
  if (selected.size() != 1) {
    Message(QString::fromLatin1(selected.isEmpty() ? none_text : many_text), error,
            MB_ICONERROR);
    return nullptr;
  }
  QTreeWidgetItem* row = list_->topLevelItem(FirstSelectedRow());
  if (!row) {
    Message(QStringLiteral("Unexpected error in Windows control."), error, MB_ICONERROR);
    return nullptr;
  }
  return row;
}

bool CXrNtFsmListDlg::RowStillAsShown(const QTreeWidgetItem* row) {
  const QByteArray name = NameOf(row);
  const bool shown_listed = row->data(0, kListedRole).toBool();
  if (SyncModel(false) == ModelSync::Same) return true;
  // The file was read again: the command goes on when the row's entry is
  // still what the row shows. One chosen on a row that showed the other
  // state is not run on a list the user has not seen.
  FsmListItem item;
  if ((FsmListFind(model_, name.constData(), &item) == 0) == shown_listed) return true;
  FillList();
  Message(QStringLiteral("The fsmlist file was changed by another process and has been read "
                         "again.\nNothing was changed: check the list and choose the command "
                         "again."),
          QStringLiteral("Error"), MB_ICONINFORMATION);
  return false;
}

int CXrNtFsmListDlg::SaveEdits() {
  int rc = FsmListSaveIfUnchanged(model_);
  if (rc != FSMLIST_CHANGED) return rc;
  bool reread = false;
  return ResolveOutsideChange(&reread);
}

bool CXrNtFsmListDlg::AppendToModel(const QByteArray& name, const char* failure_text) {
  FsmListItem item;
  memset(&item, 0, sizeof item);
  snprintf(item.name, sizeof item.name, "%s", name.constData());
  if (static_cast<size_t>(name.size()) >= sizeof item.name || FsmListPutEntry(model_, -1, &item) != 0) {
    Message(QString::fromLatin1(failure_text), QStringLiteral("Error"), MB_OK);
    return false;
  }
  return true;
}

void CXrNtFsmListDlg::OnToggle() {
  QTreeWidgetItem* row = SelectedRowForCommand(kNoneSelected, kNoneSelected);
  if (!row) return;
  const QByteArray name = NameOf(row);
  if (!RowStillAsShown(row)) return;
  FsmListItem item;
  if (FsmListFind(model_, name.constData(), &item) != 0) {
    AppendToModel(name, "Internal Error: Error adding to FSM list.");
  } else if (FsmListDeleteEntry(model_, item.index) != 0) {
    Message(QStringLiteral("Internal Error: Error removing entry from FSM list."),
            QStringLiteral("Error"), MB_OK);
  }
  FillList();
}

void CXrNtFsmListDlg::OnDblClk() {
  QTreeWidgetItem* row = SelectedRowForCommand(nullptr, "Internal Error: Multiple selections allowed.");
  if (!row) return;
  const QByteArray name = NameOf(row);
  if (!RowStillAsShown(row)) return;
  FsmListItem item;
  if (FsmListFind(model_, name.constData(), &item) != 0) {
    AppendToModel(name, "Internal Error: Error adding to FSM list.");
  } else if (ConfigExists(name) && FsmListDeleteEntry(model_, item.index) != 0) {
    // A listed name without configuration file stays listed.
    Message(QStringLiteral("Internal Error: Error removing FS from list."),
            QStringLiteral("Error"), MB_OK);
  }
  FillList();
}

void CXrNtFsmListDlg::OnPriority(int priority) {
  QTreeWidgetItem* row = SelectedRowForCommand(kNoneSelected, kNoneSelected);
  if (!row) return;
  const QByteArray name = NameOf(row);
  if (!RowStillAsShown(row)) return;
  FsmListItem item;
  if (FsmListFind(model_, name.constData(), &item) == 0) {
    item.priority = priority;
    if (FsmListReplaceEntry(model_, item.index, &item) != 0)
      Message(QStringLiteral("Error updating FSM list."), QStringLiteral("Error"), MB_ICONERROR);
  }
  FillList();
}

void CXrNtFsmListDlg::OnRemove() {
  const QString error = QStringLiteral("Error");
  int index = FirstSelectedRow();
  QTreeWidgetItem* row = index >= 0 ? list_->topLevelItem(index) : nullptr;
  if (!row) {
    Message(QStringLiteral("There is no file system selected."), error, MB_ICONERROR);
    return;
  }
  QByteArray name = NameOf(row);
  if (name.isEmpty()) {
    Message(QStringLiteral("Internal Error: Invalid FSM name."), error, MB_ICONERROR);
    return;
  }
  // Remove is for an entry whose configuration file is gone. The row showed
  // it gone, but the file may have come back since (the watcher's redisplay
  // follows a change only after a delay, or never once the watcher ended):
  // the folder is looked at again now, and an entry whose file is there is
  // kept, and said so.
  if (ConfigExists(name)) {
    Message(QStringLiteral("The configuration file of '%1' exists: its entry is not removed.")
                .arg(QString::fromLocal8Bit(name)),
            error, MB_ICONERROR);
    FillList();
    UpdateMenus(menubar_, FirstSelectedRow());
    return;
  }
  if (model_ && !RowStillAsShown(row)) return;
  FsmListItem item;
  if (FsmListFind(model_, name.constData(), &item) == 0 &&
      FsmListDeleteEntry(model_, item.index) != 0)
    Message(QStringLiteral("Internal Error: Error removing entry from fsmlist."), error,
            MB_ICONERROR);
  delete list_->takeTopLevelItem(index);
  FillList();
  UpdateMenus(menubar_, FirstSelectedRow());
}

void CXrNtFsmListDlg::OnSave() {
  // The list is written only over the file it was read from: when another
  // process changed the file since, the user chooses between its file and
  // the edits before anything is written.
  const int rc = SaveEdits();
  if (rc == FSMLIST_CHANGED)
    FillList();
  else if (rc == 0)
    Message(QStringLiteral("Changes have been saved"), QStringLiteral("FSM List Save"),
            MB_ICONINFORMATION);
  else
    Message(QStringLiteral("Internal Error: Error modifying FSM list."), QStringLiteral("Error"),
            MB_ICONINFORMATION);
  UpdateMenus(menubar_, FirstSelectedRow());
}

void CXrNtFsmListDlg::OnHelpIndex() {
  std::string root = get_install_root();
  bool separated = !root.empty() && (root.back() == '\\' || root.back() == '/');
  std::string path = root + (separated ? "" : "\\") + "help\\index.htm";
  int code = env_.help ? env_.help->open(path) : 2;
  if (code == 2 || code == 3) {
    Message(QStringLiteral("Help files have not been installed\n\nError: Not Found.\n"),
            QStringLiteral("Error"), MB_ICONINFORMATION);
  } else if (code == xrqt::HELP_NO_ASSOCIATION) {
    // The shell's code would read as a device failure: say what happened.
    ReportError(ERRBOX_STOP, 0, "Error launching help file '%s'\n\n%s",
                winsim::backslashed(path).c_str(), xrqt::help_no_viewer_text(path).c_str());
  } else if (code <= 32) {
    ReportError(ERRBOX_STOP, code, "Error launching help file '%s'",
                winsim::backslashed(path).c_str());
  }
}

void CXrNtFsmListDlg::OnAbout() {
  CAboutDlg about(this);
  if (env_.dialogs)
    env_.dialogs->run(&about);
  else
    about.exec();
}
