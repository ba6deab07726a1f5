// The console's tree: the service root, the file systems (one node per FSM,
// with five child nodes under an active one) and the disk devices; and what
// selecting a node does.
#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "admin_api.h"
#include "common/startup/root.h"
#include "console_sheets.h"
#include "console_text.h"
#include "console_window.h"
#include "controls.h"
#include "resource.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace {

// Images of the tree's image list (0 the brand icon, then icons 132, 129,
// 117, 142, 143, 139, 144).
constexpr int kTreeImages = 8;

// Upper bound of a name server's FSM list walk: a peer that never ends its
// list cannot hold the console in the walk. The ordinal is a 16-bit field of
// the request: every ordinal it carries is asked for, and the one past it,
// which the library refuses, says in a box that the list did not end.
constexpr int kMaxListOrdinals = 0x10000;

// Readings of the disk list begun before the console gives up on a list
// that changes under every one.
constexpr int kDiskListTries = 4;

QIcon tree_icon(int image) {
  QStyle* style = QApplication::style();
  switch (image) {
    case 0: {
      std::string file;
      if (BrandIcon[0] && winsim::host_path(BrandIcon, &file) && QFileInfo::exists(QString::fromStdString(file))) {
        QIcon icon(QString::fromStdString(file));
        if (!icon.isNull()) return icon;
      }
      return style->standardIcon(QStyle::SP_ComputerIcon);
    }
    case 1: return style->standardIcon(QStyle::SP_DirIcon);
    case 2: return style->standardIcon(QStyle::SP_DriveHDIcon);
    case 3: return style->standardIcon(QStyle::SP_DialogApplyButton);
    case 4: return style->standardIcon(QStyle::SP_DialogNoButton);
    case 5: return style->standardIcon(QStyle::SP_FileIcon);
    case 6: return style->standardIcon(QStyle::SP_FileDialogDetailedView);
    default: return style->standardIcon(QStyle::SP_FileDialogInfoView);
  }
}

}  // namespace

QTreeWidget* ConsoleWindow::create_tree() {
  auto* tree = new QTreeWidget(area_);
  tree->setObjectName(control_name(IDC_TREE));
  tree->setHeaderHidden(true);
  tree->setColumnCount(1);
  tree->setRootIsDecorated(true);
  // Node texts are shown whole; a long one makes the tree scroll sideways.
  tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree->header()->setStretchLastSection(false);
  tree->setGeometry(0, 0, 200, area_->height());
  // The image list, made once per tree: an icon made for each node decoded
  // its picture again, milliseconds a node, seconds for a large list.
  images_.clear();
  for (int image = 0; image < kTreeImages; ++image) images_.push_back(tree_icon(image));
  tree_ = tree;
  fill_tree();
  connect(tree, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) { on_tree_select(current); });
  connect(tree, &QTreeWidget::itemDoubleClicked, this, [this, tree](QTreeWidgetItem*, int) {
    on_tree_select(tree->currentItem());
  });
  tree->show();
  return tree;
}

QTreeWidgetItem* ConsoleWindow::add_node(QTreeWidgetItem* parent, const QString& text, int image,
                                         int kind) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
  item->setText(0, text);
  if (image >= 0 && image < static_cast<int>(images_.size()))
    item->setIcon(0, images_[static_cast<size_t>(image)]);
  item->setData(0, kImageRole, image);
  item->setData(0, kKindRole, kind);
  return item;
}

void ConsoleWindow::fill_tree() {
  QSignalBlocker block(tree_);
  tree_->clear();
  const QString abbrv = QString::fromLocal8Bit(BrandAbbrv);
  if (state_.console_host.empty()) {
    add_node(nullptr, QStringLiteral("%1 Service (disconnected)").arg(abbrv), 0, KIND_SERVICE);
    return;
  }
  QTreeWidgetItem* root = add_node(
      nullptr,
      QStringLiteral("%1 Service (on host %2)").arg(abbrv, QString::fromLocal8Bit(state_.console_host.c_str())),
      0, KIND_SERVICE);
  QTreeWidgetItem* fs = add_node(root, QStringLiteral("%1 File Systems").arg(abbrv), 1, KIND_FS_HEADING);
  const bool listed = add_fsm_nodes(fs);
  QTreeWidgetItem* disks = add_node(root, QStringLiteral("%1 Disk Devices").arg(abbrv), 1, KIND_SERVICE);
  // A name server that could not be reached is not asked again for its
  // disks (a frozen one would hold the window for a second time-out); the
  // status bar says why the tree is empty.
  if (listed && add_disk_nodes(disks)) status_connected();
}

bool ConsoleWindow::walk_fsm_list(const char* what,
                                  const std::function<void(const FsmEntry&)>& each) {
  AdminApi& api = *env_.admin;
  char reason[ADMIN_TEXT_SIZE] = "";
  const QString host = QString::fromLocal8Bit(state_.console_host.c_str());
  int handle = api.ns_connect(state_.console_host.c_str(), reason);
  if (handle < 0) {
    reason[ADMIN_CONNECT_TEXT_SIZE - 1] = '\0';
    set_status(QStringLiteral("Cannot reach the name server of %1: %2")
                   .arg(host, QString::fromLocal8Bit(reason)));
    return false;
  }
  bool whole = false;
  for (int ordinal = 0; ordinal <= kMaxListOrdinals; ++ordinal) {
    FsmEntry entry{};
    reason[0] = '\0';
    int rc = api.ns_list_fsm(handle, ordinal, &entry, reason);
    if (rc < 0) {
      reason[sizeof reason - 1] = '\0';
      error_box(nullptr,
                QStringLiteral("Cannot list %1 %2 - reason -%3\n")
                    .arg(QLatin1String(what))
                    .arg(ordinal)
                    .arg(QString::fromLocal8Bit(reason)),
                MB_ICONERROR);
      set_status(QStringLiteral("Cannot list the file systems of %1: %2")
                     .arg(host, QString::fromLocal8Bit(reason)));
      break;
    }
    if (rc == 0) each(entry);
    // A service of another kind (3) is passed over like an empty ordinal
    // (2): the name server may list FSMs after it.
    if (rc != 0 && rc != ADMIN_NOT_FOUND && rc != ADMIN_ALREADY) {
      whole = true;
      break;
    }
  }
  api.ns_disconnect(handle);
  return whole;
}

bool ConsoleWindow::add_fsm_nodes(QTreeWidgetItem* heading) {
  return walk_fsm_list("ZOD", [&](const FsmEntry& entry) {
    bool active = entry.state == FSM_STATE_ACTIVE;
    QTreeWidgetItem* fsm =
        add_node(heading, display_name(entry.name, sizeof entry.name), active ? 3 : 4, KIND_FSM);
    fsm->setData(0, kNameRole, QByteArray::fromStdString(field_name(entry.name, sizeof entry.name)));
    if (active) {
      add_node(fsm, QStringLiteral("Stripe Groups"), 7, KIND_SG);
      add_node(fsm, QStringLiteral("Quotas"), 6, KIND_USER_QUOTA);
      add_node(fsm, QStringLiteral("QOS"), 7, KIND_QOS);
      add_node(fsm, QStringLiteral("Clients"), 7, KIND_CLIENTS);
      add_node(fsm, QStringLiteral("Debug"), 7, KIND_DEBUG);
    }
  });
}

bool ConsoleWindow::add_disk_nodes(QTreeWidgetItem* heading) {
  AdminApi& api = *env_.admin;
  const QString host = QString::fromLocal8Bit(state_.console_host.c_str());
  char reason[ADMIN_TEXT_SIZE] = "";
  int handle = api.ns_connect(state_.console_host.c_str(), reason);
  if (handle < 0) {
    reason[ADMIN_CONNECT_TEXT_SIZE - 1] = '\0';
    fprintf(stderr, "%s\n", reason);
    set_status(QStringLiteral("Cannot reach the name server of %1: %2")
                   .arg(host, QString::fromLocal8Bit(reason)));
    return false;
  }
  std::vector<DiskInfo> disks(16);
  size_t count = 0;
  QString failed;
  // Pages of one reading carry the list's generation: a page of another
  // generation (the list changed since the first page) starts the reading
  // again, so the nodes are the disks of one list, never pages of two.
  bool changed = true;
  for (int attempt = 0; changed && failed.isEmpty() && attempt < kDiskListTries; ++attempt) {
    changed = false;
    count = 0;
    int generation = 0;
    for (;;) {
      if (count == disks.size()) disks.resize(disks.size() * 2);
      int got = 0;
      int room = static_cast<int>(disks.size() - count);
      reason[0] = '\0';
      int rc = api.ns_get_disks(handle, static_cast<int>(count), room, &disks[count], &got,
                                &generation, reason);
      if (rc == ADMIN_LIST_CHANGED) {
        changed = true;
        break;
      }
      if (rc < 0) {
        reason[sizeof reason - 1] = '\0';
        fprintf(stderr, "Cannot get disk %d - reason -%s\n", static_cast<int>(count), reason);
        failed = reason[0] ? QString::fromLocal8Bit(reason) : QStringLiteral("the request failed");
        break;
      }
      // A reply that names no record, or more than there was room for, ends
      // the paging: the records counted are those the library wrote.
      if (rc != 0 || got <= 0) break;
      count += static_cast<size_t>(std::min(got, room));
    }
  }
  api.ns_disconnect(handle);
  if (changed && failed.isEmpty())
    failed = QStringLiteral("the list changed while it was read, %1 times").arg(kDiskListTries);
  if (!failed.isEmpty()) {
    set_status(QStringLiteral("Cannot list the disk devices of %1: %2").arg(host, failed));
    return false;
  }
  if (count == 0) return true;
  disks.resize(count);
  // Labels are compared and shown whole: one that fills its field has no
  // terminator, and two that differ only in their last byte are two disks.
  auto label_cmp = [](const DiskInfo& a, const DiskInfo& b) {
    return strncmp(a.label, b.label, sizeof a.label);
  };
  std::sort(disks.begin(), disks.end(),
            [&](const DiskInfo& a, const DiskInfo& b) { return label_cmp(a, b) < 0; });
  const DiskInfo* last = nullptr;
  for (const DiskInfo& d : disks) {
    if (last && label_cmp(*last, d) == 0) continue;
    add_node(heading, display_name(d.label, sizeof d.label), 2, KIND_DISK);
    last = &d;
  }
  return true;
}

std::string ConsoleWindow::node_fsm_name(const QTreeWidgetItem* item) {
  if (!item) return std::string();
  const QTreeWidgetItem* fsm = item->data(0, kKindRole).toInt() == KIND_FSM ? item : item->parent();
  if (!fsm || fsm->data(0, kKindRole).toInt() != KIND_FSM) return std::string();
  return fsm->data(0, kNameRole).toByteArray().toStdString();
}

bool ConsoleWindow::select_fsm(const std::string& name) {
  AdminApi& api = *env_.admin;
  if (state_.current_fsm >= 0) {
    api.fsm_disconnect(state_.current_fsm);
    state_.current_fsm = -1;
  }
  const QString host = QString::fromLocal8Bit(state_.console_host.c_str());
  const QString fs = display_name(name);
  char reason[ADMIN_TEXT_SIZE] = "";
  int handle = api.ns_connect(state_.console_host.c_str(), reason);
  if (handle < 0) {
    reason[ADMIN_CONNECT_TEXT_SIZE - 1] = '\0';
    set_status(QStringLiteral("Cannot reach the name server of %1: %2")
                   .arg(host, QString::fromLocal8Bit(reason)));
    return false;
  }
  FsmEntry entry{};
  reason[0] = '\0';
  const int rc = api.ns_fsm_locate(handle, name.c_str(), -1, &entry, reason);
  reason[sizeof reason - 1] = '\0';
  if (rc == 0) {
    int fsm = api.fsm_connect(handle, &entry, nullptr);
    state_.current_fsm = fsm >= 0 ? fsm : -1;
    if (fsm < 0)
      set_status(QStringLiteral("The FSM of file system %1 does not answer").arg(fs));
  } else if (rc == ADMIN_NOT_FOUND) {
    set_status(QStringLiteral("File system %1 has no active FSM listed on %2").arg(fs, host));
  } else {
    set_status(QStringLiteral("Cannot list the file systems of %1: %2")
                   .arg(host, QString::fromLocal8Bit(reason)));
  }
  api.ns_disconnect(handle);
  return state_.current_fsm >= 0;
}

void ConsoleWindow::on_tree_select(QTreeWidgetItem* item) {
  if (!item || !tree_) return;
  const int kind = item->data(0, kKindRole).toInt();
  // The FSM's name as the name server gave it, and its display text (the
  // sheets' page titles).
  const std::string fsm_name = node_fsm_name(item);
  const QString fsm_title = display_name(fsm_name);
  // Whether the node's FSM became the current FSM; when not, the status bar
  // says why and the panes that need it are left empty.
  bool have_fsm = false;
  switch (kind) {
    case KIND_SG:
    case KIND_QOS:
    case KIND_DEBUG:
    case KIND_CLIENTS:
    case KIND_USER_QUOTA:
    case KIND_GROUP_QUOTA:
      have_fsm = select_fsm(fsm_name);
      break;
    default:
      break;
  }

  switch (kind) {
    case KIND_SG:
      replace_pane(create_list_pane(IDC_PANE_SG, 41002, 4, true));
      if (have_fsm) fill_sg_list(state_.current_fsm);
      break;
    case KIND_QOS:
      replace_pane(create_list_pane(IDC_PANE_QOS, 41028, 6, false));
      if (have_fsm) fill_qos_list(state_.current_fsm);
      break;
    case KIND_DEBUG: {
      create_blank_pane();
      console_layout();
      // The sheet shows the FSM's debug mask: without one to show, the
      // status bar says why and no sheet opens.
      uint32_t mask = 0;
      if (!have_fsm) break;
      if (env_.admin->fsm_get_debug(state_.current_fsm, &mask) != 0) {
        status_failed(QStringLiteral("Cannot read the debug flags of %1").arg(fsm_title),
                      state_.current_fsm);
        break;
      }
      status_connected();
      show_debug_sheet(env_, state_, this, fsm_title);
      break;
    }
    case KIND_DISK:
      break;
    case KIND_FS_HEADING:
      replace_pane(create_list_pane(IDC_PANE_SG, 41011, 4, false));
      fill_fsm_list();
      break;
    case KIND_FSM:
      replace_pane(create_list_pane(IDC_PANE_FS, 41039, 4, true));
      have_fsm = select_fsm(fsm_name);
      fill_fs_row(fsm_name);
      if (have_fsm && pane_ && pane_->topLevelItemCount() > 0) status_connected();
      break;
    case KIND_CLIENTS:
      replace_pane(create_list_pane(IDC_PANE_CLIENTS, 41034, 4, false));
      if (have_fsm && fill_client_list(state_.current_fsm) == 0) status_connected();
      break;
    case KIND_USER_QUOTA:
    case KIND_GROUP_QUOTA:
      create_blank_pane();
      console_layout();
      // The sheet opens either way (its buttons say each failure); without
      // an FSM the status bar says why.
      if (have_fsm) status_connected();
      show_quota_sheet(env_, state_, this, fsm_title, kind == KIND_USER_QUOTA ? 1 : 2);
      break;
    default:
      create_blank_pane();
      if (state_.current_fsm >= 0) {
        env_.admin->fsm_disconnect(state_.current_fsm);
        state_.current_fsm = -1;
      }
      break;
  }
  fit_pane_columns();
  console_layout();
}
