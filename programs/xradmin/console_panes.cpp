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
  walk_fsm_list("File System Manager", [&](const FsmEntry& e) {
    char host[ADMIN_TEXT_SIZE] = "";
    api.host_from_ip(e.address, host);
    host[sizeof host - 1] = '\0';
    QString name = display_name(e.name, sizeof e.name);
    add_row(KIND_FS_HEADING,
            {QStringLiteral("%1[%2]").arg(name).arg(static_cast<int>(e.priority)),
             q(fsm_state_text(e.state)),
             QStringLiteral("%1[%2]")
                 .arg(QString::fromLocal8Bit(host))
                 .arg(static_cast<int>(e.port)),
             QString::number(static_cast<int>(e.pid))});
  });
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
      add_row(KIND_FSM, {display_name(name), QString::number(static_cast<int>(st.stripe_groups)),
                         q(blocks_text(api, st.total_blocks, st.block_size)),
                         q(free_blocks_text(api, st.total_blocks, st.free_blocks, st.block_size))});
  row->setData(0, kNameRole, QByteArray::fromStdString(name));
}

void ConsoleWindow::fill_sg_list(int handle) {
  AdminApi& api = *env_.admin;
  FsmStat st{};
  if (api.fsm_stat(handle, &st) != 0) return;
  for (uint32_t i = 0; i < st.stripe_groups; ++i) {
    StripeGroupInfo sg{};
    if (api.stripe_group_stat(handle, static_cast<int>(i), &sg) < 0) {
      error_box(nullptr, QStringLiteral("Cannot access File System Stripe Group information.\n"),
                MB_ICONERROR);
      return;
    }
    QTreeWidgetItem* row = add_row(KIND_SG, sg_row_texts(api, sg, st.block_size));
    row->setData(0, kIndexRole, static_cast<int>(i));
  }
}

void ConsoleWindow::fill_qos_list(int handle) {
  AdminApi& api = *env_.admin;
  FsmStat st{};
  if (api.fsm_stat(handle, &st) != 0) return;
  for (uint32_t i = 0; i < st.stripe_groups; ++i) {
    StripeGroupInfo sg{};
    QosInfo qi{};
    if (api.stripe_group_stat(handle, static_cast<int>(i), &sg) != 0 ||
        api.qos_stat(handle, static_cast<int>(i), &qi) != 0)
      return;
    add_row(KIND_QOS, {display_name(sg.name, sizeof sg.name),
                       QStringLiteral("%1 IO/sec (%2 MB/sec)").arg(qi.rt_limit_ios).arg(qi.rt_limit_mbs),
                       QStringLiteral("%1 IO/sec").arg(qi.nrt_reserve_ios),
                       QStringLiteral("%1 IO/sec").arg(qi.committed_rtio),
                       QString::number(qi.nrt_clients),
                       QStringLiteral("%1 IO/sec").arg(qi.nrt_hint_ios)});
  }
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
// free blocks, as the FSM reports them now; other columns and other panes
// keep their order.
void ConsoleWindow::on_list_column_click(int column) {
  if (!pane_ || pane_->topLevelItemCount() == 0) return;
  if (pane_->topLevelItem(0)->data(0, kKindRole).toInt() != KIND_SG) return;
  if (column != 0 && column != 2 && column != 3) return;
  AdminApi& api = *env_.admin;
  FsmStat st{};
  if (api.fsm_stat(state_.current_fsm, &st) != 0) return;
  struct Keyed {
    QTreeWidgetItem* row;
    StripeGroupInfo sg;
  };
  std::vector<Keyed> rows;
  for (int i = 0; i < pane_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = pane_->topLevelItem(i);
    int index = row->data(0, kIndexRole).toInt();
    Keyed k{row, {}};
    if (index < 0 || static_cast<uint32_t>(index) >= st.stripe_groups ||
        api.stripe_group_stat(state_.current_fsm, index, &k.sg) != 0)
      return;
    rows.push_back(k);
  }
  std::stable_sort(rows.begin(), rows.end(), [column](const Keyed& a, const Keyed& b) {
    // Whole names: one that fills its field has no terminator.
    if (column == 0) return strncasecmp(a.sg.name, b.sg.name, sizeof a.sg.name) < 0;
    if (column == 2) return a.sg.total_blocks < b.sg.total_blocks;
    return a.sg.free_blocks < b.sg.free_blocks;
  });
  // The rows show the figures they were sorted by: left with those of the
  // fill, a pane whose figures changed since would read out of its order.
  for (const Keyed& k : rows) {
    const QStringList texts = sg_row_texts(api, k.sg, st.block_size);
    for (int c = 0; c < texts.size(); ++c) k.row->setText(c, texts[c]);
  }
  // All rows leave in one step and come back in one: taken one by one from
  // the front, each take moved every row behind it, so a sort cost the
  // square of the rows.
  pane_->invisibleRootItem()->takeChildren();
  QList<QTreeWidgetItem*> sorted;
  sorted.reserve(static_cast<qsizetype>(rows.size()));
  for (const Keyed& k : rows) sorted.append(k.row);
  pane_->addTopLevelItems(sorted);
}
