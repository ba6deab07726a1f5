// The main dialog's construction, initialisation, layout, list display,
// control states and window state; see drvlistdlg.h.
#include "drvlistdlg.h"

#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHash>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QResizeEvent>
#include <QSet>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>

#include <cctype>
#include <cstring>

#include "clntcfg_ids.h"
#include "clntcfg_placement.h"
#include "mntargs_sheet.h"
#include "programs/qtcommon/grid_lines.h"
#include "winsim/msgbox.h"

namespace {

// Passed with __LINE__ to every FsListFirst, FsListFind and FsListRelease call of this dialog, so
// each list call carries this source name and its line.
constexpr const char* kSource = "DrvListDlg";
// State-store value holding the name bytes of the row selected when the dialog closed; read back
// on initialisation to select that row again.
constexpr const char* kLastSelected = "LastSelectedFileSystem";
// Item data: the id of the row's image (121, 125 or 126), and the bytes of
// the file-system name the row stands for.
constexpr int kImageRole = Qt::UserRole + 1;
// The name is kept as raw bytes (QByteArray), apart from the row's display text, so commands never
// depend on how the name was decoded for display.
constexpr int kNameRole = Qt::UserRole + 2;

// Status code 0 and FSLIST_AVAILABLE share the program image, FSLIST_MOUNTED gets the mounted
// image, and every other code gets IDI_OTHER; IDI_UNUSED is never returned here.
int image_of(uint32_t code) {
  switch (code) {
    case 0:
    case FSLIST_AVAILABLE: return IDI_PROGRAM;
    case FSLIST_MOUNTED: return IDI_MOUNTED;
    default: return IDI_OTHER;
  }
}

// Any image id other than IDI_MOUNTED and IDI_OTHER, IDI_PROGRAM included, gets the network-drive
// icon of the current style.
QIcon icon_of(int image) {
  QStyle* style = QApplication::style();
  switch (image) {
    case IDI_MOUNTED: return style->standardIcon(QStyle::SP_DriveHDIcon);
    case IDI_OTHER: return style->standardIcon(QStyle::SP_MessageBoxWarning);
    default: return style->standardIcon(QStyle::SP_DriveNetIcon);
  }
}

}  // namespace

// A failed FsListCreate only shows a box: construction goes on with a null list, and every method
// that uses the list checks m_pFsList first. BuildWidgets must come before the connects and
// OnInitDialog, which use status_, list_ and the action maps.
CDrvListDlg::CDrvListDlg(const ClntCfgEnv& env, QWidget* parent) : QDialog(parent), env_(env) {
  setObjectName(QStringLiteral("c%1").arg(IDD_DRVLIST));
  setWindowTitle(QStringLiteral("Client Configuration"));
  setWindowIcon(icon_of(IDI_PROGRAM));
  sheet_runner_ = [](FsListEntry* entry, QWidget* owner, const ClntCfgEnv& e) {
    CMntArgsEditDlg sheet(entry, owner, e);
    return e.dialogs->run(&sheet);
  };
  m_pFsList = FsListCreate();
  if (!m_pFsList)
    Message(QStringLiteral("Out of memory."), QString::fromLatin1(kClntCaption), MB_ICONERROR);
  BuildWidgets();
  // scanStatus is emitted on the scan thread; the queued connection makes setText run on the GUI
  // thread that owns the line edit.
  connect(this, &CDrvListDlg::scanStatus, status_, &QLineEdit::setText, Qt::QueuedConnection);
  // Each timer period arrives as the Refresh command, the same path as the View menu's Refresh.
  connect(env_.timer, &ClntTimer::timeout, this, [this] { OnCommand(ID_CMD_REFRESH); });
  OnInitDialog();
}

// Order matters: the timer is stopped and disconnected first so no refresh can start a new scan,
// and the state is saved while the widgets still exist. The scan thread is joined before
// FsListDestroy because it uses the list.
CDrvListDlg::~CDrvListDlg() {
  StopRefreshTimer();
  disconnect(env_.timer, nullptr, this, nullptr);
  SaveWindowState();
  // A running scan is cut short and waited for before the list goes.
  closing_ = true;
  {
    std::lock_guard<std::mutex> lock(scan_socket_mu_);
    // shutdown wakes a read or write blocked on the socket without releasing the descriptor; the
    // mutex keeps the scan thread from closing it at the same moment.
    if (scan_socket_ >= 0) ::shutdown(scan_socket_, SHUT_RDWR);
  }
  JoinScanThread();
  FsListDestroy(&m_pFsList);
}

// Joins only a joinable thread, so it does nothing when no scan was started or it was already
// joined.
void CDrvListDlg::JoinScanThread() {
  if (m_hScanThread.joinable()) m_hScanThread.join();
}

// Every box goes through the environment's prompter, so tests can script the answer; the
// prompter's answer (IDYES, for example) is returned.
int CDrvListDlg::Message(const QString& text, const QString& caption, unsigned type) {
  return env_.prompter->show(this, caption, text, type);
}

void CDrvListDlg::BuildWidgets() {
  menubar_ = new QMenuBar(this);
  auto add = [this](QMenu* menu, int id, const QString& text) {
    QAction* a = menu->addAction(text);
    a->setObjectName(QStringLiteral("cmd%1").arg(id));
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    // UpdateControls indexes this map with operator[], so every command id it enables must be
    // added here or it would dereference a null action.
    menu_actions_[id] = a;
  };
  QMenu* file = menubar_->addMenu(QStringLiteral("&File"));
  add(file, ID_CMD_EXIT, QStringLiteral("&Exit"));
  QMenu* view = menubar_->addMenu(QStringLiteral("&View"));
  add(view, ID_CMD_REFRESH, QStringLiteral("&Refresh"));
  QMenu* tools = menubar_->addMenu(QStringLiteral("&Tools"));
  add(tools, ID_CMD_MAP, QStringLiteral("&Map Drive"));
  add(tools, ID_CMD_EDIT_MAPPING, QStringLiteral("&Edit Drive Mapping"));
  add(tools, ID_CMD_UNMAP, QStringLiteral("&Unmap Drive"));
  add(tools, ID_CMD_NAMESERVERS, QStringLiteral("Configure &Name Servers"));
  add(tools, ID_CMD_GLOBAL_OPTIONS, QStringLiteral("&Global Options"));
  QMenu* help = menubar_->addMenu(QStringLiteral("&Help"));
  add(help, ID_CMD_HELP_INDEX, QStringLiteral("&Index"));
  add(help, ID_CMD_ABOUT, QStringLiteral("&About Client Configuration"));

  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName(QStringLiteral("c%1").arg(IDR_TOOLBAR));
  toolbar_->setIconSize(QSize(32, 32));
  struct Button {
    int id;
    const char* tip;
    QStyle::StandardPixmap icon;
  };
  // Each button's tip is used both as the action's text and as its tooltip.
  const Button buttons[] = {{ID_TB_MAP, "Map Drive", QStyle::SP_DriveNetIcon},
                            {ID_TB_UNMAP, "Unmap Drive", QStyle::SP_TrashIcon},
                            {ID_TB_PROPERTIES, "Properties", QStyle::SP_FileDialogDetailedView},
                            {ID_TB_NAMESERVERS, "Edit Name Servers", QStyle::SP_ComputerIcon}};
  for (const Button& b : buttons) {
    QAction* a = toolbar_->addAction(style()->standardIcon(b.icon), QString::fromLatin1(b.tip));
    a->setObjectName(QStringLiteral("cmd%1").arg(b.id));
    a->setToolTip(QString::fromLatin1(b.tip));
    int id = b.id;
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    toolbar_actions_[id] = a;
  }

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("c%1").arg(IDC_FSLIST));
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setAllColumnsShowFocus(true);
  xrqt::show_grid_lines(list_);
  list_->setUniformRowHeights(true);
  // A change of selection re-evaluates which commands are enabled; a double-click runs the
  // Properties command (1007) for the selected row.
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateControls(); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem*, int) { OnCommand(ID_TB_PROPERTIES); });

  status_ = new QLineEdit(this);
  status_->setObjectName(QStringLiteral("c%1").arg(IDC_STATUSLINE));
  status_->setReadOnly(true);

  context_ = new QMenu(this);
  auto add_context = [this](int id, const QString& text) {
    QAction* a = context_->addAction(text);
    a->setObjectName(QStringLiteral("cmd%1").arg(id));
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    context_actions_[id] = a;
  };
  add_context(ID_CMD_MAP, QStringLiteral("Map Drive"));
  add_context(ID_CMD_EDIT_MAPPING, QStringLiteral("Edit Drive Mapping"));
  add_context(ID_CMD_UNMAP, QStringLiteral("Unmap Drive"));
  add_context(ID_CMD_NAMESERVERS, QStringLiteral("Configure Name Servers"));
  add_context(ID_CMD_GLOBAL_OPTIONS, QStringLiteral("Global Options"));
}

QAction* CDrvListDlg::menu_action(int id) const {
  auto it = menu_actions_.find(id);
  return it == menu_actions_.end() ? nullptr : it->second;
}

QAction* CDrvListDlg::toolbar_action(int id) const {
  auto it = toolbar_actions_.find(id);
  return it == toolbar_actions_.end() ? nullptr : it->second;
}

QAction* CDrvListDlg::context_action(int id) const {
  auto it = context_actions_.find(id);
  return it == context_actions_.end() ? nullptr : it->second;
}

void CDrvListDlg::OnInitDialog() {
  // Columns (the list widget cannot refuse them).
  list_->setColumnCount(3);
  list_->setHeaderLabels({QStringLiteral("File System"), QStringLiteral("Mount Point"),
                          QStringLiteral("Status")});
  // The three columns start at 128 + 170 + 256 = 554 pixels; resizeEvent later stretches column 2
  // over what the viewport has left.
  list_->setColumnWidth(0, 128);
  list_->setColumnWidth(1, 170);
  list_->setColumnWidth(2, 256);
  list_->setSortingEnabled(true);
  list_->sortByColumn(0, Qt::AscendingOrder);
  status_->setText(QStringLiteral("Initializing..."));
  // Top-left corner of the screen at the dialog's own size.
  resize(std::max(width(), 600), std::max(height(), 360));
  move(0, 0);

  if (m_pFsList) {
    // While a scan is already running no second one is started; FillFileSystemList shows whatever
    // the list holds so far.
    if (!m_bScanBusy) {
      StartScan();
      FillFileSystemList();
    }
  }
  RestoreWindowState();
  std::string last;
  if (env_.state->read_string(kLastSelected, &last, FSSTATUS_NAME_SIZE + 1) == 0) SelectRowByName(last);
  UpdateControls();
  // Without a list the timer is never started, so no refresh is attempted.
  if (m_pFsList) StartRefreshTimer();
}

void CDrvListDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  int w = width();
  int h = height();
  int menu_h = menubar_->sizeHint().height();
  menubar_->setGeometry(0, 0, w, menu_h);
  int tool_h = toolbar_->sizeHint().height();
  toolbar_->setGeometry(5, menu_h, std::max(0, w - 10), tool_h);
  int status_h = status_->sizeHint().height();
  int status_y = h - 2 - status_h;
  status_->setGeometry(15, status_y, std::max(0, w - 10 - 10), status_h);
  int list_y = menu_h + tool_h;
  list_->setGeometry(5, list_y, std::max(0, w - 10), std::max(0, status_y - 5 - list_y));
  // The last column fills the list.
  int used = list_->columnWidth(0) + list_->columnWidth(1);
  int rest = list_->viewport()->width() - used;
  // Example: a viewport 580 wide gives column 2 580 − 298 = 282 pixels; when the first two columns
  // already fill the viewport, column 2 keeps its width.
  if (rest > 0) list_->setColumnWidth(2, rest);
}

// The key ends at the first NUL or after FSSTATUS_NAME_SIZE bytes, whichever comes first, and each
// byte is lowered through unsigned char so bytes above 127 are not passed as negative values:
// "Vol\0x" and "VOL" give the same key "vol".
QByteArray CDrvListDlg::name_key(const std::string& name) {
  QByteArray key(name.data(), static_cast<qsizetype>(strnlen(name.c_str(), FSSTATUS_NAME_SIZE)));
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// A null row gives an empty name, which every caller treats as no file system.
std::string CDrvListDlg::row_name(const QTreeWidgetItem* row) {
  return row ? row->data(0, kNameRole).toByteArray().toStdString() : std::string();
}

// A linear walk over the rows, fine for single look-ups; FillFileSystemList builds a hash instead
// because it matches every entry.
QTreeWidgetItem* CDrvListDlg::row_of(const std::string& name) const {
  // Names are matched without regard to case, as the file-system list matches
  // them: the name server and the mount records may spell one file system
  // differently, and it must still have one row.
  const QByteArray key = name_key(name);
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = list_->topLevelItem(i);
    if (name_key(row_name(row)) == key) return row;
  }
  return nullptr;
}

// Cells are written only when their text or image differs from what the row shows, so an unchanged
// row is left as it is on every refresh.
void CDrvListDlg::SetFileSystemRow(QTreeWidgetItem* row, const FsListEntry* entry) {
  // Where the volume is (or, unmounted, where its record mounts it): never
  // a record's mount point at which the volume is not.
  char shown[FSSTATUS_MOUNTS_SIZE + MNT_TEXT_SIZE];
  FsListShownMountPoint(entry, shown, sizeof shown);
  QString mount = QString::fromLocal8Bit(shown);
  char text[FSLIST_TEXT_SIZE + 1];
  // status_text is a fixed array of FSLIST_TEXT_SIZE bytes that need not end in a NUL; the copy is
  // terminated before it is decoded.
  memcpy(text, entry->status_text, FSLIST_TEXT_SIZE);
  text[FSLIST_TEXT_SIZE] = '\0';
  if (row->text(1) != mount) row->setText(1, mount);
  QString status = QString::fromLocal8Bit(text);
  if (row->text(2) != status) row->setText(2, status);
  int image = image_of(entry->status_code);
  // A new row has no image data, so toInt gives 0, which matches no image id, and its icon is set
  // on its first fill.
  if (row->data(0, kImageRole).toInt() != image) {
    row->setData(0, kImageRole, image);
    row->setIcon(0, icon_of(image));
  }
}

void CDrvListDlg::FillFileSystemList() {
  if (!m_pFsList) return;
  // One look-up per entry and per row, by the name's key: finding each row
  // among all rows, and each row's entry among all entries, made a redisplay
  // cost the square of the file systems (seconds on the GUI thread at a few
  // thousand, every refresh).
  QHash<QByteArray, QTreeWidgetItem*> rows;
  rows.reserve(list_->topLevelItemCount());
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = list_->topLevelItem(i);
    rows.insert(name_key(row_name(row)), row);
  }
  QSet<QByteArray> listed;
  for (FsListEntry* e = FsListFirst(m_pFsList, kSource, __LINE__); e;
       e = FsListNext(m_pFsList, e)) {
    // An entry without a status record is reported and skipped; its key is not added to listed, so
    // a row it had is removed below.
    if (!e->status) {
      Message(QStringLiteral("Internal Error Updating File System List"),
              QString::fromLatin1(kClntCaption), MB_ICONERROR);
      continue;
    }
    const std::string name(e->status->name, strnlen(e->status->name, FSSTATUS_NAME_SIZE));
    const QByteArray key = name_key(name);
    listed.insert(key);
    // A reference into the hash: a row created here is stored under its key, so a later entry with
    // the same key reuses that row and its state is what the row ends up showing.
    QTreeWidgetItem*& row = rows[key];
    if (!row) {
      row = new QTreeWidgetItem(QStringList{QString::fromLocal8Bit(name.c_str())});
      row->setData(0, kNameRole, QByteArray::fromStdString(name));
      list_->addTopLevelItem(row);
    }
    SetFileSystemRow(row, e);
  }
  // Rows whose file system has left the list.
  for (int i = list_->topLevelItemCount() - 1; i >= 0; --i) {
    if (!listed.contains(name_key(row_name(list_->topLevelItem(i)))))
      delete list_->takeTopLevelItem(i);
  }
  UpdateControls();
}

// The loop ends only when FsListRemove, given &e, leaves e null; every removal goes through that
// call.
void CDrvListDlg::ClearFileSystemList() {
  if (!m_pFsList) return;
  FsListEntry* e = FsListFirst(m_pFsList, kSource, __LINE__);
  while (e) FsListRemove(m_pFsList, &e, 2);
}

// configured is false whenever false is returned (no list, or no entry of that name). A found
// entry is held only while its record is read, then released.
bool CDrvListDlg::LookUp(const std::string& name, bool* configured) {
  *configured = false;
  if (!m_pFsList) return false;
  FsListEntry* e = nullptr;
  if (FsListFind(m_pFsList, name.c_str(), &e, kSource, __LINE__) != 0) return false;
  *configured = e->status && e->status->mntargs;
  FsListRelease(m_pFsList, &e, kSource, __LINE__);
  return true;
}

// Commands depend on exactly one selected row with a non-empty name and on whether its entry has
// mount arguments: Map for an unconfigured file system, Edit, Unmap and Properties for a
// configured one.
void CDrvListDlg::UpdateControls() {
  std::string name;
  bool any = false;
  bool configured = false;
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.size() == 1 && m_pFsList) {
    name = row_name(selected.front());
    any = !name.empty();
    if (any) LookUp(name, &configured);
  }
  bool map = any && !configured;
  bool edit = any && configured;
  toolbar_actions_[ID_TB_MAP]->setEnabled(map && m_pFsList);
  toolbar_actions_[ID_TB_UNMAP]->setEnabled(edit);
  toolbar_actions_[ID_TB_PROPERTIES]->setEnabled(edit);
  toolbar_actions_[ID_TB_NAMESERVERS]->setEnabled(true);
  menu_actions_[ID_CMD_MAP]->setEnabled(map && m_pFsList);
  menu_actions_[ID_CMD_EDIT_MAPPING]->setEnabled(edit);
  menu_actions_[ID_CMD_UNMAP]->setEnabled(edit);
  menu_actions_[ID_CMD_NAMESERVERS]->setEnabled(true);
  // Without a list nothing can be refreshed or mapped.
  menu_actions_[ID_CMD_REFRESH]->setEnabled(m_pFsList != nullptr);
}

// Unlike UpdateControls, the result of LookUp is used here: a row whose name the list no longer
// holds disables Map, Edit and Unmap.
void CDrvListDlg::PrepareContextMenu(const QPoint& pos) {
  QTreeWidgetItem* hit = list_->itemAt(pos);
  bool known = false;
  bool configured = false;
  if (hit) {
    std::string name = row_name(hit);
    if (!name.empty()) known = LookUp(name, &configured);
  }
  context_actions_[ID_CMD_MAP]->setEnabled(known && !configured);
  context_actions_[ID_CMD_EDIT_MAPPING]->setEnabled(known && configured);
  context_actions_[ID_CMD_UNMAP]->setEnabled(known && configured);
  context_actions_[ID_CMD_NAMESERVERS]->setEnabled(true);
  context_actions_[ID_CMD_GLOBAL_OPTIONS]->setEnabled(true);
}

void CDrvListDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The event position is in the dialog's coordinates; itemAt needs the list viewport's, and the
  // menu opens at the screen position.
  QPoint pos = list_->viewport()->mapFrom(this, event->pos());
  PrepareContextMenu(pos);
  context_->popup(event->globalPos());
}

// An empty or unknown name does nothing; with single selection, making the row current also
// replaces the previous selection.
void CDrvListDlg::SelectRowByName(const std::string& name) {
  if (name.empty()) return;
  QTreeWidgetItem* row = row_of(name);
  if (!row) return;
  list_->setCurrentItem(row);
  row->setSelected(true);
  list_->scrollToItem(row);
}

// The last selection is written only when a row is selected, so an earlier stored name survives a
// close with nothing selected; the placement is saved every time, and the store's statuses are not
// checked.
void CDrvListDlg::SaveWindowState() {
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (!selected.empty())
    env_.state->write_string(kLastSelected,
                             row_name(selected.front()));
  clnt_placement_save(env_.state, this);
}

// The row is selected before the placement is applied; a failed read leaves the selection as it
// is.
void CDrvListDlg::RestoreWindowState() {
  std::string last;
  if (env_.state->read_string(kLastSelected, &last, FSSTATUS_NAME_SIZE + 1) == 0) SelectRowByName(last);
  clnt_placement_restore(env_.state, this);
}
