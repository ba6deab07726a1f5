// The main dialog's redisplay (FillList), menu states (UpdateMenus) and rows.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include <QHash>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QTreeWidget>

#include <string>
#include <utility>
#include <vector>

#include "common/startup/root.h"
#include "fsmlistdlg.h"
#include "mountcfg/fileutil.h"
#include "resource.h"
#include "winsim/msgbox.h"

namespace {

const char* const kChangedText =
    "The fsmlist file has been changed by another\n"
    "process.  Answer 'Yes' discard your changes and reload\n"
    "the file, or 'No' to save your current changes and\n"
    "overwrite the fsmlist\n\n"
    "Discard your changes and reload the file?";

// Rows sort ascending by their names, ignoring case as the list control
// does; names equal but for case keep a fixed order.
bool row_order(const QByteArray& a, const QByteArray& b) {
  int c = strcasecmp(a.constData(), b.constData());
  return c != 0 ? c < 0 : a < b;
}

// The names of "<root>\config\*.cfg" whose first ".cfg" ends the name,
// without it.
std::vector<QByteArray> config_names() {
  std::vector<QByteArray> names;
  std::string folder = std::string(get_install_root()) + "\\config";
  char name[1024];
  FileInfo info;
  DirHandle* dir = nullptr;
  int rc = DirOpen(folder.c_str(), sizeof name, name, &info, &dir);
  for (; rc == 0; rc = DirNext(dir, sizeof name, name, &info)) {
    if (info.kind != FILE_KIND_FILE) continue;
    const char* cfg = strstr(name, ".cfg");
    if (!cfg || cfg[4] != '\0' || cfg == name) continue;
    names.emplace_back(name, static_cast<int>(cfg - name));
  }
  DirClose(&dir);
  return names;
}

void set_state(QAction* action, bool enabled) { action->setEnabled(enabled); }

struct MenuStates {
  bool save, priority, remove, toggle;
};

void apply_states(const QList<QAction*>& actions, const MenuStates& st) {
  for (QAction* a : actions) {
    if (QMenu* sub = a->menu()) {
      if (sub->title().remove(QLatin1Char('&')) == QLatin1String("Priority"))
        set_state(a, st.priority);
      apply_states(sub->actions(), st);
      continue;
    }
    bool ok = false;
    int id = a->data().toInt(&ok);
    if (!ok) continue;
    if (id >= ID_PRIORITY_0 && id <= ID_PRIORITY_9)
      set_state(a, st.priority);
    else if (id == ID_ACTION_TOGGLE)
      set_state(a, st.toggle);
    else if (id == ID_FILE_SAVE)
      set_state(a, st.save);
    else if (id == ID_ACTION_REMOVE)
      set_state(a, st.remove);
  }
}

}  // namespace

QByteArray CXrNtFsmListDlg::NameOf(const QTreeWidgetItem* row) {
  return row ? row->data(0, kNameRole).toByteArray() : QByteArray();
}

bool CXrNtFsmListDlg::ConfigExists(const QByteArray& name) {
  // A name with a separator names no file of the folder, whatever file it
  // would lead to ("..\\x" is outside it).
  if (name.contains('/') || name.contains('\\')) return false;
  std::string path = std::string(get_install_root()) + "\\config\\" + name.toStdString() + ".cfg";
  // A file, as the folder's listing counts them: a folder of that name is
  // no configuration file.
  FileInfo info;
  return FileStat(path.c_str(), &info) == 0 && info.kind == FILE_KIND_FILE;
}

QTreeWidgetItem* CXrNtFsmListDlg::MakeRow(const QByteArray& name, int image) {
  auto* row = new QTreeWidgetItem;
  row->setData(0, kNameRole, name);
  row->setText(col_fs_, QString::fromLocal8Bit(name));
  row->setData(0, kSeenRole, 0);
  SetImage(row, image);
  return row;
}

void CXrNtFsmListDlg::SetImage(QTreeWidgetItem* row, int image) {
  row->setData(0, kImageRole, image);
  bool valid = image >= 0 && image < static_cast<int>(images_.size());
  row->setIcon(col_fs_, valid ? images_[static_cast<size_t>(image)] : QIcon());
}

int CXrNtFsmListDlg::FirstSelectedRow() const {
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return -1;
  int first = -1;
  for (QTreeWidgetItem* row : selected) {
    int i = list_->indexOfTopLevelItem(row);
    if (i >= 0 && (first < 0 || i < first)) first = i;
  }
  return first;
}

bool CXrNtFsmListDlg::DiscardForOutsideChange() {
  return Message(QString::fromLatin1(kChangedText), QStringLiteral("Warning fsmlist Changed"),
                 MB_ICONWARNING | MB_YESNO) == IDYES;
}

CXrNtFsmListDlg::ModelSync CXrNtFsmListDlg::SyncModel(bool say_unreadable) {
  const uint32_t reads = model_->reads;
  const int refreshed = FsmListRefresh(model_);
  if (refreshed == FSMLIST_CHANGED) {
    bool reread = false;
    const int rc = ResolveOutsideChange(&reread);
    if (rc == FSMLIST_CHANGED) return reread ? ModelSync::Reread : ModelSync::Same;
    // The working list stays shown, written over the file; when it cannot
    // be, the question comes again at the next redisplay.
    if (rc != 0)
      Message(QStringLiteral("Internal Error: Error modifying FSM list."), QStringLiteral("Error"),
              MB_ICONINFORMATION);
    return ModelSync::Same;
  }
  if (refreshed != 0) {
    // The file changed on disk and cannot be read: the list keeps what was
    // read last, which the rows go on showing, and the next look reads the
    // file again.
    if (say_unreadable)
      Message(QStringLiteral("Error opening fsmlist file"), QStringLiteral("Error"),
              MB_ICONINFORMATION);
    return ModelSync::Same;
  }
  return model_->reads != reads ? ModelSync::Reread : ModelSync::Same;
}

int CXrNtFsmListDlg::ResolveOutsideChange(bool* reread) {
  for (;;) {
    if (DiscardForOutsideChange()) {
      *reread = ReadModelAgain();
      return FSMLIST_CHANGED;
    }
    const int rc = FsmListOverwrite(model_);
    if (rc != FSMLIST_CHANGED) return rc;
  }
}

bool CXrNtFsmListDlg::ReadModelAgain() {
  // The file is read before the edits are dropped: when it cannot be read,
  // the working list stays and is shown (it can still be saved over the
  // file), and the question comes again at the next redisplay.
  FsmList* reread = nullptr;
  if (FsmListOpen(&reread, FSMLIST_OPEN_FLAGS) != 0) {
    Message(QStringLiteral("Error re-opening fsmlist file."), QStringLiteral("Error"),
            MB_ICONINFORMATION);
    return false;
  }
  FsmListClose(&model_, 0);
  model_ = reread;
  return true;
}

void CXrNtFsmListDlg::FillList() {
  if (refreshing_) return;
  refreshing_ = true;
  FillListBody();
  refreshing_ = false;
  if (refresh_missed_) {
    refresh_missed_ = false;
    OnFolderChanged();
  }
  // Row changes update the main menu as the list's change notifications do.
  UpdateMenus(menubar_, FirstSelectedRow());
}

void CXrNtFsmListDlg::FillListBody() {
  const QString error = QStringLiteral("Error");
  if (!model_) {
    Message(QStringLiteral("Internal Error: fsmlist not open."), error, MB_ICONINFORMATION);
    return;
  }
  SyncModel(true);

  // Rows are found by their name's bytes, with case, as file names and
  // FsmListFind compare: names that differ only in case are two file
  // systems, each with its own row. One lookup per name, one sort at the
  // end, and the rows are changed out of the list and put back in one step:
  // the list control looks for a row's place among all rows each time a row
  // in it changes or moves, which made a redisplay cost the square of the
  // rows. A redisplay costs what the list and the folder hold. The selection,
  // the current row and the row at the top of the view are kept.
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  QTreeWidgetItem* const current = list_->currentItem();
  QTreeWidgetItem* const top = list_->itemAt(0, 0);
  const QList<QTreeWidgetItem*> taken = list_->invisibleRootItem()->takeChildren();
  QHash<QByteArray, QTreeWidgetItem*> rows;
  rows.reserve(taken.size());
  for (QTreeWidgetItem* row : taken) {
    row->setData(0, kSeenRole, 0);
    rows.insert(NameOf(row), row);
  }
  auto row_of = [&](const QByteArray& name, int image) {
    QTreeWidgetItem*& row = rows[name];
    if (!row) row = MakeRow(name, image);
    return row;
  };

  QSet<QByteArray> listed;
  std::vector<int> hidden;
  FsmListItem item;
  int rc;
  for (int n = 0; (rc = FsmListGetEntry(model_, n, &item)) != FSMLIST_NO_ENTRY; ++n) {
    // A line whose name no item can hold is no entry to show or change; it
    // stays in the file as it is, and the user is told.
    if (rc == FSMLIST_BAD_LINE) {
      hidden.push_back(n);
      continue;
    }
    if (rc != 0) break;
    if (!item.name[0]) continue;
    QByteArray name(item.name);
    QTreeWidgetItem* row = row_of(name, img_110_);
    // A name listed again: the row keeps its first line, the one the row's
    // commands find and change.
    if (row->data(0, kSeenRole).toInt() == 1) continue;
    row->setData(0, kSeenRole, 1);
    row->setData(0, kListedRole, true);
    listed.insert(name);
    if (ConfigExists(name)) {
      SetImage(row, img_110_);
      row->setText(col_type_, QStringLiteral("Automatic"));
    } else {
      SetImage(row, img_112_);
      row->setText(col_type_, QStringLiteral("No .cfg file found"));
    }
    row->setText(col_prio_, QString::number(item.priority));
  }
  const bool complete = rc == FSMLIST_NO_ENTRY;
  if (complete) {
    for (const QByteArray& name : config_names()) {
      QTreeWidgetItem* row = rows.value(name);
      if (row) {
        if (listed.contains(name)) continue;
        SetImage(row, -1);
      } else {
        row = row_of(name, -1);
      }
      row->setData(0, kSeenRole, 1);
      row->setData(0, kListedRole, false);
      row->setText(col_prio_, QStringLiteral("--"));
      row->setText(col_type_, QStringLiteral("Manual"));
    }
  }

  // Rows neither the list nor the folder knows go, unless the list could
  // not be read to its end; the others go back sorted.
  std::vector<std::pair<QByteArray, QTreeWidgetItem*>> kept;
  kept.reserve(static_cast<size_t>(rows.size()));
  QSet<QTreeWidgetItem*> alive;
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (complete && it.value()->data(0, kSeenRole).toInt() == 0) {
      delete it.value();
      continue;
    }
    kept.emplace_back(it.key(), it.value());
    alive.insert(it.value());
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return row_order(a.first, b.first); });
  QList<QTreeWidgetItem*> sorted;
  sorted.reserve(static_cast<qsizetype>(kept.size()));
  for (const auto& k : kept) sorted.append(k.second);
  list_->addTopLevelItems(sorted);
  if (current && alive.contains(current))
    list_->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  for (QTreeWidgetItem* row : selected)
    if (alive.contains(row)) row->setSelected(true);
  if (top && alive.contains(top)) list_->scrollToItem(top, QAbstractItemView::PositionAtTop);
  if (!complete) Message(QStringLiteral("Error opening fsmlist file"), error, MB_ICONINFORMATION);
  ReportHiddenLines(hidden);
}

void CXrNtFsmListDlg::ReportHiddenLines(const std::vector<int>& lines) {
  // Each line is said once, by its name: a redisplay that finds the same
  // lines again says nothing, one that finds another such line says that one.
  constexpr int kShown = 10;
  QStringList said;
  int more = 0;
  for (int n : lines) {
    CfgLine* line = nullptr;
    if (!model_ || CfgDbGetLine(model_->db, n, &line) != 0 || !line->name) continue;
    const QByteArray name(line->name);
    if (hidden_said_.contains(name)) continue;
    hidden_said_.insert(name);
    if (said.size() == kShown) {
      ++more;
      continue;
    }
    said << QStringLiteral("line %1: '%2...' (%3 characters)")
                .arg(n + 1)
                .arg(QString::fromLocal8Bit(name.left(32)))
                .arg(name.size());
  }
  if (said.isEmpty()) return;
  QString text =
      QStringLiteral("These lines of the fsmlist file are not shown: their file system names "
                     "are longer than %1 characters.\nThey stay in the file as they are.\n\n")
          .arg(FSMLIST_NAME_SIZE - 1) +
      said.join(QLatin1Char('\n'));
  if (more) text += QStringLiteral("\n... and %1 more").arg(more);
  Message(text, QStringLiteral("Warning"), MB_ICONWARNING);
}

void CXrNtFsmListDlg::UpdateMenus(QWidget* menu, int row) {
  if (!menu) return;
  QTreeWidgetItem* item = row >= 0 ? list_->topLevelItem(row) : nullptr;
  QByteArray name = NameOf(item);
  bool cfg = !name.isEmpty() && ConfigExists(name);
  FsmListItem listed;
  MenuStates st;
  st.save = model_ && FsmListModified(model_);
  st.priority = !name.isEmpty() && FsmListFind(model_, name.constData(), &listed) == 0;
  st.remove = model_ && !name.isEmpty() && !cfg;
  st.toggle = !(row < 0 || name.isEmpty() || (model_ && !cfg));
  apply_states(menu->actions(), st);
}
