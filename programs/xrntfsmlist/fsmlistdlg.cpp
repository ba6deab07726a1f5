// The main dialog's construction, menus, layout, watcher and closing.
#include "fsmlistdlg.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QResizeEvent>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <string>

#include "common/startup/root.h"
#include "placement.h"
#include "programs/qtcommon/grid_lines.h"
#include "resource.h"
#include "winsim/msgbox.h"

namespace {

// How long closing waits for the watcher thread.
constexpr int kWatchStopWaitMs = 15000;

// The command number is stored in the action's data; BuildMenus connects only actions whose data
// is a nonzero int, so an action added another way gets no handler.
QAction* add_command(QMenu* menu, const QString& text, int id) {
  QAction* action = menu->addAction(text);
  action->setObjectName(QStringLiteral("cmd%1").arg(id));
  action->setData(id);
  return action;
}

void add_priority_menu(QMenu* parent) {
  QMenu* priority = parent->addMenu(QStringLiteral("Priority"));
  priority->setObjectName(QStringLiteral("menuPriority"));
  // Ids are consecutive, so entry "3" carries ID_PRIORITY_0 + 3.
  for (int p = 0; p <= 9; ++p) add_command(priority, QString::number(p), ID_PRIORITY_0 + p);
}

}  // namespace

CXrNtFsmListDlg::CXrNtFsmListDlg(const FsmListDlgEnv& env, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      env_(env) {
  setObjectName(QStringLiteral("dlg%1").arg(IDD_XRNTFSMLIST_DIALOG));
  setWindowTitle(QStringLiteral("File System Startup Editor"));
  setSizeGripEnabled(true);
  // Menus and list must exist before OnInitDialog, which sets columns on list_ and updates
  // menubar_.
  BuildMenus();
  BuildList();
  resize(480, 325);  // 320 x 200 dialog units
  // Without a watcher the list changes only through Refresh and the row commands.
  if (env_.watcher) {
    // A signal queued before the watcher stopped reaches no closed dialog.
    connect(env_.watcher, &FsmFolderWatcher::changed, this, &CXrNtFsmListDlg::OnFolderChanged,
            Qt::QueuedConnection);
    connect(
        env_.watcher, &FsmFolderWatcher::failed, this,
        [this](const QString& text) {
          // Once closing has begun, a failure the worker reported is dropped rather than shown
          // over a closing window.
          if (!destroyed_) Message(text, QStringLiteral("Error"), MB_OK);
        },
        Qt::QueuedConnection);
  }
  // Run after the connections are made, so a signal from the watcher it starts is not lost.
  OnInitDialog();
}

// OnDestroy's destroyed_ guard makes this do nothing when done already closed the dialog.
CXrNtFsmListDlg::~CXrNtFsmListDlg() { OnDestroy(); }

void CXrNtFsmListDlg::BuildMenus() {
  menubar_ = new QMenuBar(this);
  menubar_->setObjectName(QStringLiteral("menu%1").arg(IDR_MAINMENU));
  menubar_->setNativeMenuBar(false);
  QMenu* file = menubar_->addMenu(QStringLiteral("File"));
  add_command(file, QStringLiteral("&Save"), ID_FILE_SAVE);
  add_command(file, QStringLiteral("&Exit"), ID_FILE_EXIT);
  QMenu* view = menubar_->addMenu(QStringLiteral("View"));
  add_command(view, QStringLiteral("&Refresh"), ID_VIEW_REFRESH);
  QMenu* action = menubar_->addMenu(QStringLiteral("Action"));
  add_command(action, QStringLiteral("&Toggle Startup Type"), ID_ACTION_TOGGLE);
  add_priority_menu(action);
  add_command(action, QStringLiteral("&Remove"), ID_ACTION_REMOVE);
  QMenu* help = menubar_->addMenu(QStringLiteral("Help"));
  add_command(help, QStringLiteral("&Index"), ID_HELP_INDEX);
  add_command(help, QStringLiteral("&About"), ID_HELP_ABOUT);

  popup_ = new QMenu(this);
  popup_->setObjectName(QStringLiteral("menu%1").arg(IDR_POPUPMENU));
  QMenu* options = popup_->addMenu(QStringLiteral("Options"));
  options->setObjectName(QStringLiteral("menuOptions"));
  add_command(options, QStringLiteral("&Save"), ID_FILE_SAVE);
  add_command(options, QStringLiteral("&Toggle Startup Type"), ID_ACTION_TOGGLE);
  add_priority_menu(options);
  add_command(options, QStringLiteral("&Refresh"), ID_VIEW_REFRESH);
  add_command(options, QStringLiteral("&Remove"), ID_ACTION_REMOVE);

  for (QWidget* root : {static_cast<QWidget*>(menubar_), static_cast<QWidget*>(popup_)}) {
    // findChildren searches recursively, so the Priority submenu's entries are connected too; the
    // actions that open submenus carry no data and are skipped.
    for (QAction* a : root->findChildren<QAction*>()) {
      bool ok = false;
      int id = a->data().toInt(&ok);
      if (ok && id != 0) connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    }
  }
}

void CXrNtFsmListDlg::BuildList() {
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("c%1").arg(IDC_FSLIST));
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);  // full-row selection
  list_->setAllColumnsShowFocus(true);
  xrqt::show_grid_lines(list_);
  list_->setSortingEnabled(false);  // rows are kept sorted by FillList
  list_->header()->setSectionsClickable(false);
  list_->header()->setStretchLastSection(true);  // the last column fills
  // Only the menu bar follows the selection; the popup is updated each time ShowContextMenu opens
  // it.
  connect(list_, &QTreeWidget::itemSelectionChanged, this,
          [this] { UpdateMenus(menubar_, FirstSelectedRow()); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnDblClk(); });
}

void CXrNtFsmListDlg::OnInitDialog() {
  QIcon icon = style()->standardIcon(QStyle::SP_DriveHDIcon);
  setWindowIcon(icon);

  // The image list: icons 110, 111, 112.
  images_.clear();
  // Each img_ index must equal its icon's position in images_, so the push order and the numbers
  // go together.
  images_.push_back(icon);
  img_110_ = 0;
  images_.push_back(style()->standardIcon(QStyle::SP_DriveNetIcon));
  img_111_ = 1;
  images_.push_back(style()->standardIcon(QStyle::SP_MessageBoxWarning));
  img_112_ = 2;

  // Columns, all left-aligned, in the order the list shows them.
  list_->setColumnCount(3);
  col_fs_ = 0;
  col_type_ = 1;
  col_prio_ = 2;
  list_->setHeaderLabels({QStringLiteral("File System"), QStringLiteral("Startup Type"),
                          QStringLiteral("Failover Priority")});
  list_->setColumnWidth(col_fs_, 128);
  list_->setColumnWidth(col_type_, 100);
  list_->setColumnWidth(col_prio_, 90);

  // An open failure is only reported; the list is still filled and menus updated, and EndEditing
  // treats a null model as nothing to save.
  if (FsmListOpen(&model_, FSMLIST_OPEN_FLAGS) != 0)
    Message(QStringLiteral("Error opening fsmlist file"), QStringLiteral("Error"),
            MB_ICONINFORMATION);
  FillList();
  UpdateMenus(menubar_, FirstSelectedRow());
  window_placement_restore(this);
  // The watcher starts last, after the first fill, so its refreshes only ever replace a complete
  // list.
  StartWatchThread();
}

void CXrNtFsmListDlg::OnDestroy() {
  // The window goes whatever the save's result (the application is ending).
  if (destroyed_) return;
  // Set before stopping the watcher so that queued changed and failed signals find the dialog
  // closing and do nothing.
  destroyed_ = true;
  StopWatchThread();
  EndEditing();
  Finish();
}

bool CXrNtFsmListDlg::EndEditing() {
  // With no model or no edits there is nothing to ask, and closing goes on.
  if (!model_ || !FsmListModified(model_)) return true;
  if (Message(QStringLiteral("Save changes?"), QStringLiteral("FSM List Save"),
              MB_ICONQUESTION | MB_YESNO) != IDYES)
    return true;
  const int rc = SaveEdits();
  // FSMLIST_CHANGED means the user took the other process's file, so no edit they wanted kept is
  // lost.
  if (rc == 0 || rc == FSMLIST_CHANGED) return true;
  Message(QStringLiteral("Internal Error: Error modifying FSM list."), QStringLiteral("Error"),
          MB_ICONINFORMATION);
  return false;
}

void CXrNtFsmListDlg::Finish() {
  FsmListClose(&model_, 0);
  window_placement_save(this);
}

// Left empty so that Enter and a default button never close the editor.
void CXrNtFsmListDlg::accept() {}

void CXrNtFsmListDlg::done(int result) {
  if (!destroyed_) {
    // No redisplay runs while the closing question is up.
    destroyed_ = true;
    // Stopped before the save question so that no refresh redisplays the list under it.
    StopWatchThread();
    if (!EndEditing()) {
      // Edits the user wanted saved and that could not be written are not
      // thrown away with the window: it stays open, watched again.
      destroyed_ = false;
      StartWatchThread();
      return;
    }
    Finish();
  }
  QDialog::done(result);
}

void CXrNtFsmListDlg::OnFolderChanged() {
  // Coalescing: three changed signals queued before the posted call runs make a single refresh,
  // because refresh_posted_ stays set until then.
  if (destroyed_ || refresh_posted_) return;
  // Posted behind the notifications already queued, which it stands for.
  refresh_posted_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared first, so a notification arriving during this refresh posts another one.
        refresh_posted_ = false;
        if (destroyed_) return;
        if (refreshing_) {
          // A redisplay running now may have read the folder before the
          // change: another follows it.
          refresh_missed_ = true;
          return;
        }
        // Goes through the same path as the View menu's Refresh.
        OnCommand(ID_VIEW_REFRESH);
      },
      Qt::QueuedConnection);
}

void CXrNtFsmListDlg::StartWatchThread() {
  if (!env_.watcher) return;
  // A second start while the worker runs is refused with a box.
  if (env_.watcher->running()) {
    Message(QStringLiteral("Refresh thread already running."), QStringLiteral("Error"), MB_OK);
    return;
  }
  std::string folder = std::string(get_install_root()) + "\\config";
  if (env_.watcher->start(folder) != 0)
    Message(QStringLiteral("Error starting refresh thread"), QStringLiteral("Error"), MB_OK);
}

void CXrNtFsmListDlg::StopWatchThread() {
  // Waits up to kWatchStopWaitMs; after stop returns the watcher emits no more signals, which the
  // closing steps rely on.
  if (env_.watcher) env_.watcher->stop(kWatchStopWaitMs);
}

void CXrNtFsmListDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  int menu_height = menubar_->sizeHint().height();
  menubar_->setGeometry(0, 0, width(), menu_height);
  int client_height = height() - menu_height;
  // The list sits 5 pixels in from each side and 2 below the menu bar; with a 480x325 window and a
  // 20-pixel menu bar it gets 470x296 at (5, 22). std::max keeps sizes from going negative.
  list_->setGeometry(5, menu_height + 2, std::max(width() - 10, 0),
                     std::max(client_height - 9, 0));
}

void CXrNtFsmListDlg::contextMenuEvent(QContextMenuEvent* event) {
  ShowContextMenu(event->globalPos());
  event->accept();
}

void CXrNtFsmListDlg::ShowContextMenu(const QPoint& global) {
  QTreeWidgetItem* hit = list_->itemAt(list_->viewport()->mapFromGlobal(global));
  // A point outside any row gives -1, so the row commands are grayed.
  UpdateMenus(popup_, hit ? list_->indexOfTopLevelItem(hit) : -1);
  QMenu* first = nullptr;
  // Only the first submenu (Options) is shown, not the popup menu itself.
  for (QAction* a : popup_->actions())
    if (a->menu()) {
      first = a->menu();
      break;
    }
  if (first) first->popup(QCursor::pos());
}

int CXrNtFsmListDlg::Message(const QString& text, const QString& caption, unsigned type) {
  // With no prompter, the box type's default answer is returned without showing anything.
  if (!env_.prompter) return winsim::message_box_default_answer(type);
  return env_.prompter->show(this, caption, text, type);
}
