// The right-hand list panes: FSMs of the name server, one file system's
// row, stripe groups, QoS figures and clients; row activation opens the
// matching property sheet.
#include <QHeaderView>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "admin_api.h"
#include "console_sheets.h"
#include "console_text.h"
#include "console_window.h"
#include "controls.h"
#include "programs/qtcommon/grid_lines.h"
#include "winsim/msgbox.h"

namespace {

// A text the console made itself (numbers, states).
QString q(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }

// The texts of a stripe group's row: name, status, total and free.
QStringList sg_row_texts(AdminApi& api, const StripeGroupInfo& sg, uint32_t block_size) {
  return {display_name(sg.name, sizeof sg.name), QString::fromLatin1(sg.up ? "Up" : "Down"),
          q(blocks_text(api, sg.total_blocks, block_size)),
          q(free_blocks_text(api, sg.total_blocks, sg.free_blocks, block_size))};
}

}  // namespace

QTreeWidget* ConsoleWindow::create_list_pane(int id, int first_heading, int columns,
                                             bool one_click) {
  auto* list = new QTreeWidget(area_);
  list->setObjectName(control_name(id));
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSortingEnabled(false);
  list->setAllColumnsShowFocus(true);
  list->setProperty("oneClickActivate", one_click);
  if (columns == 0) return list;
  xrqt::show_grid_lines(list);
  list->setColumnCount(columns);
  QStringList headings;
  for (int i = 0; i < columns; ++i) headings << load_string(first_heading + i);
  list->setHeaderLabels(headings);
  list->header()->setSectionsClickable(true);
  list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  int width = (area_->width() - 199) / columns;
  for (int i = 0; i < columns; ++i) list->setColumnWidth(i, std::max(width, 20));
  if (one_click)
    connect(list, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { on_list_activated(item); });
  else
    connect(list, &QTreeWidget::itemActivated, this,
            [this](QTreeWidgetItem* item, int) { on_list_activated(item); });
  connect(list->header(), &QHeaderView::sectionClicked, this, &ConsoleWindow::on_list_column_click);
  return list;
}

void ConsoleWindow::fit_pane_columns() {
  if (!pane_) return;
  for (int c = 0; c < pane_->columnCount(); ++c) {
    const int share = pane_->columnWidth(c);
    pane_->resizeColumnToContents(c);
    if (pane_->columnWidth(c) < share) pane_->setColumnWidth(c, share);
  }
}

void ConsoleWindow::create_blank_pane() {
  delete pane_;
  pane_ = nullptr;
}

void ConsoleWindow::replace_pane(QTreeWidget* pane) {
  delete pane_;
  pane_ = pane;
  if (pane_) pane_->show();
}

QTreeWidgetItem* ConsoleWindow::add_row(int kind, const QStringList& texts) {
  auto* row = new QTreeWidgetItem(pane_, texts);
  row->setData(0, kKindRole, kind);
  return row;
}

void ConsoleWindow::fill_fsm_list() {
  pane_->clear();
  AdminApi& api = *env_.admin;
  const bool whole = walk_fsm_list("File System Manager", [&](const FsmEntry& e) {
    char host[ADMIN_TEXT_SIZE] = "";
    api.host_from_ip(e.address, host);
    host[sizeof host - 1] = '\0';
    QString name = display_name(e.name, sizeof e.name);
    add_row(KIND_FS_HEADING,
            {QStringLiteral("%1[%2]").arg(name).arg(e.priority),
             q(fsm_state_text(e.state)),
             QStringLiteral("%1[%2]")
                 .arg(QString::fromLocal8Bit(host))
                 .arg(e.port),
             QString::number(e.pid)});
  });
  if (whole) status_connected();
}

void ConsoleWindow::fill_fs_row(const std::string& name) {
  pane_->clear();
  FsmStat st{};
  AdminApi& api = *env_.admin;
  if (api.fsm_stat(state_.current_fsm, &st) < 0) {
    error_box(nullptr, QStringLiteral("Cannot stat File System Manager %1").arg(display_name(name)),
              MB_ICONERROR);
    return;
  }
  QTreeWidgetItem* row =
      add_row(KIND_FSM, {display_name(name), QString::number(st.stripe_groups),
                         q(blocks_text(api, st.total_blocks, st.block_size)),
                         q(free_blocks_text(api, st.total_blocks, st.free_blocks, st.block_size))});
  row->setData(0, kNameRole, QByteArray::fromStdString(name));
}

bool ConsoleWindow::read_sgs(int handle, FsmStat* st,
                             std::vector<std::pair<int, StripeGroupInfo>>* groups, bool box) {
  AdminApi& api = *env_.admin;
  const QString fs = current_fsm_title();
  groups->clear();
  if (api.fsm_stat(handle, st) != 0) {
    status_failed(QStringLiteral("Cannot read the stripe groups of %1").arg(fs), handle);
    return false;
  }
  for (uint32_t i = 0; i < st->stripe_groups; ++i) {
    StripeGroupInfo sg{};
    if (api.stripe_group_stat(handle, static_cast<int>(i), &sg) < 0) {
      if (box)
        error_box(nullptr, QStringLiteral("Cannot access File System Stripe Group information.\n"),
                  MB_ICONERROR);
      status_failed(QStringLiteral("Cannot read stripe group %1 of %2").arg(i).arg(fs), handle);
      return false;
    }
    groups->emplace_back(static_cast<int>(i), sg);
  }
  return true;
}

void ConsoleWindow::fill_sg_list(int handle) {
  FsmStat st{};
  std::vector<std::pair<int, StripeGroupInfo>> groups;
  const bool whole = read_sgs(handle, &st, &groups, true);
  // The groups read before a failure are kept, as the pane always did.
  for (const auto& [index, sg] : groups) {
    QTreeWidgetItem* row = add_row(KIND_SG, sg_row_texts(*env_.admin, sg, st.block_size));
    row->setData(0, kIndexRole, index);
  }
  if (whole) status_connected();
}

void ConsoleWindow::fill_qos_list(int handle) {
  AdminApi& api = *env_.admin;
  const QString fs = current_fsm_title();
  FsmStat st{};
  if (api.fsm_stat(handle, &st) != 0) {
    status_failed(QStringLiteral("Cannot read the QOS figures of %1").arg(fs), handle);
    return;
  }
  for (uint32_t i = 0; i < st.stripe_groups; ++i) {
    StripeGroupInfo sg{};
    QosInfo qi{};
    if (api.stripe_group_stat(handle, static_cast<int>(i), &sg) != 0 ||
        api.qos_stat(handle, static_cast<int>(i), &qi) != 0) {
      // The first failure ends the list; the status bar says where and why.
      status_failed(QStringLiteral("Cannot read the QOS figures of stripe group %1 of %2")
                        .arg(i)
                        .arg(fs),
                    handle);
      return;
    }
    add_row(KIND_QOS, {display_name(sg.name, sizeof sg.name),
                       QStringLiteral("%1 IO/sec (%2 MB/sec)").arg(qi.rt_limit_ios).arg(qi.rt_limit_mbs),
                       QStringLiteral("%1 IO/sec").arg(qi.nrt_reserve_ios),
                       QStringLiteral("%1 IO/sec").arg(qi.committed_rtio),
                       QString::number(qi.nrt_clients),
                       QStringLiteral("%1 IO/sec").arg(qi.nrt_hint_ios)});
  }
  status_connected();
}

int ConsoleWindow::fill_client_list(int handle) {
  AdminApi& api = *env_.admin;
  std::vector<ClientInfo> clients;
  int n = api.get_client_list(handle, &clients);
  if (n < 0) {
    error_box(this, QStringLiteral("Failed to get client list"), MB_OK);
    return -1;
  }
  static const uint8_t kZero[16] = {};
  for (const ClientInfo& c : clients) {
    QString location = QStringLiteral(" ");
    if (memcmp(c.remote_address, kZero, sizeof kZero) != 0) {
      char host[ADMIN_TEXT_SIZE] = "";
      api.host_from_ip(c.remote_address, host);
      host[sizeof host - 1] = '\0';
      location = QString::fromLocal8Bit(host);
    }
    add_row(KIND_CLIENTS, {q(client_id_text(c.hashed_id)), q(client_type_text(c.type)), location,
                           q(uptime_text(c.uptime))});
  }
  return 0;
}

void ConsoleWindow::on_list_activated(QTreeWidgetItem* row) {
  if (!row) return;
  // The row's text is the sheets' page title only.
  const QString text = row->text(0);
  switch (row->data(0, kKindRole).toInt()) {
    case KIND_SG:
      state_.selected_sg = row->data(0, kIndexRole).toInt();
      show_sg_sheet(env_, state_, this, state_.selected_sg);
      break;
    case KIND_FSM:
      show_fs_sheet(env_, state_, this, text);
      break;
    case KIND_USER_QUOTA:
    case KIND_GROUP_QUOTA:
      show_quota_sheet(env_, state_, this, text, row->data(0, kKindRole).toInt() == KIND_USER_QUOTA ? 1 : 2);
      break;
    default:
      break;
  }
}

// Stripe-group rows sort by name (without regard to case), total blocks or
// free blocks. The rows are read again from the FSM as it is now: a group
// that left the file system goes, one that came is listed, and each row
// shows the figures it is sorted by. Other columns and other panes keep
// their order; when the groups cannot be read, the rows stay and the status
// bar says why.
void ConsoleWindow::on_list_column_click(int column) {
  if (!pane_ || pane_->topLevelItemCount() == 0) return;
  if (pane_->topLevelItem(0)->data(0, kKindRole).toInt() != KIND_SG) return;
  if (column != 0 && column != 2 && column != 3) return;
  FsmStat st{};
  std::vector<std::pair<int, StripeGroupInfo>> groups;
  if (!read_sgs(state_.current_fsm, &st, &groups, false)) return;
  std::stable_sort(groups.begin(), groups.end(), [column](const auto& a, const auto& b) {
    // Whole names: one that fills its field has no terminator.
    if (column == 0) return strncasecmp(a.second.name, b.second.name, sizeof a.second.name) < 0;
    if (column == 2) return a.second.total_blocks < b.second.total_blocks;
    return a.second.free_blocks < b.second.free_blocks;
  });
  // All rows go in one step and the new ones come in one: taken one by one
  // from the front, each take moved every row behind it.
  qDeleteAll(pane_->invisibleRootItem()->takeChildren());
  QList<QTreeWidgetItem*> sorted;
  sorted.reserve(static_cast<qsizetype>(groups.size()));
  for (const auto& [index, sg] : groups) {
    auto* row = new QTreeWidgetItem(sg_row_texts(*env_.admin, sg, st.block_size));
    row->setData(0, kKindRole, KIND_SG);
    row->setData(0, kIndexRole, index);
    sorted.append(row);
  }
  pane_->addTopLevelItems(sorted);
  status_connected();
}
