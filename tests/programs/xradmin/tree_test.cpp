// The console's tree and list panes, built from the fake library.
#include <QHeaderView>
#include <QTest>
#include <QTreeWidget>

#include <cstring>
#include <memory>
#include <string>

#include "common/startup/root.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "property_sheet.h"
#include "resource.h"
#include "test_registry.h"
#include "winsim/msgbox.h"

// Each test gets a fresh FakeEnv in init() and builds its window only in start(), so the test can
// change the fake library's data between the two.
class TreeTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeEnv> fx;
  // Built by start() from the FakeEnv's environment, and destroyed in cleanup() before that
  // environment.
  std::unique_ptr<ConsoleWindow> win;

  // 800 x 400 is the size that window_fits_and_texts_are_whole checks; startup() fills the tree
  // from the fake library.
  void start() {
    win = std::make_unique<ConsoleWindow>(fx->env());
    win->resize(800, 400);
    win->startup();
  }
  // The tree's layout as these tests read it: top-level item 0 is the service root, with the
  // file-system heading as child 0 and the disk heading as child 1; each FSM is a child of the
  // first.
  QTreeWidgetItem* root() { return win->tree()->topLevelItem(0); }
  QTreeWidgetItem* fs_heading() { return root()->child(0); }
  QTreeWidgetItem* disk_heading() { return root()->child(1); }
  QTreeWidgetItem* fsm_node(int i) { return fs_heading()->child(i); }
  void select(QTreeWidgetItem* item) { win->tree()->setCurrentItem(item); }
  // Kind and image are read from custom data roles on column 0, not from the item's text or icon.
  static int kind(QTreeWidgetItem* item) { return item->data(0, ConsoleWindow::kKindRole).toInt(); }
  static int image(QTreeWidgetItem* item) { return item->data(0, ConsoleWindow::kImageRole).toInt(); }
  // Needs a non-null pane: callers first select a node that opens one.
  QStringList headings() {
    QStringList out;
    for (int i = 0; i < win->pane()->columnCount(); ++i) out << win->pane()->headerItem()->text(i);
    return out;
  }
  // The caller keeps r below the pane's topLevelItemCount.
  QStringList row(int r) {
    QStringList out;
    QTreeWidgetItem* it = win->pane()->topLevelItem(r);
    for (int i = 0; i < win->pane()->columnCount(); ++i) out << it->text(i);
    return out;
  }

 private slots:
  // Runs before each test. The four disks are unsorted and repeat "zeta", so the tree must sort
  // them and merge the duplicate.
  void init() {
    fx = std::make_unique<FakeEnv>();
    fx->admin.sample();
    fx->admin.disks = {FakeAdmin::disk("zeta"), FakeAdmin::disk("alpha"), FakeAdmin::disk("zeta"),
                       FakeAdmin::disk("mid")};
  }
  // The window goes first, so it never outlives the environment it was built on.
  void cleanup() {
    win.reset();
    fx.reset();
  }

  void tree_holds_service_file_systems_and_disks() {
    start();
    const QString abbrv = QString::fromLocal8Bit(BrandAbbrv);
    QCOMPARE(kind(root()), int(KIND_SERVICE));
    QCOMPARE(image(root()), 0);
    QCOMPARE(fs_heading()->text(0), QStringLiteral("%1 File Systems").arg(abbrv));
    QCOMPARE(kind(fs_heading()), int(KIND_FS_HEADING));
    QCOMPARE(disk_heading()->text(0), QStringLiteral("%1 Disk Devices").arg(abbrv));
    QCOMPARE(kind(disk_heading()), int(KIND_SERVICE));
    QCOMPARE(image(disk_heading()), 1);

    QCOMPARE(fs_heading()->childCount(), 2);
    QTreeWidgetItem* active = fsm_node(0);
    QCOMPARE(active->text(0), QStringLiteral("fs1"));
    QCOMPARE(image(active), 3);
    QCOMPARE(kind(active), int(KIND_FSM));
    const char* names[] = {"Stripe Groups", "Quotas", "QOS", "Clients", "Debug"};
    const int kinds[] = {KIND_SG, KIND_USER_QUOTA, KIND_QOS, KIND_CLIENTS, KIND_DEBUG};
    // Quotas alone uses image 6; the other four children use 7.
    const int images[] = {7, 6, 7, 7, 7};
    QCOMPARE(active->childCount(), 5);
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(active->child(i)->text(0), QString::fromLatin1(names[i]));
      QCOMPARE(kind(active->child(i)), kinds[i]);
      QCOMPARE(image(active->child(i)), images[i]);
    }
    QTreeWidgetItem* standby = fsm_node(1);
    QCOMPARE(image(standby), 4);
    QCOMPARE(standby->childCount(), 0);

    // Disk nodes: one per label, sorted.
    QCOMPARE(disk_heading()->childCount(), 3);
    QCOMPARE(disk_heading()->child(0)->text(0), QStringLiteral("alpha"));
    QCOMPARE(disk_heading()->child(1)->text(0), QStringLiteral("mid"));
    QCOMPARE(disk_heading()->child(2)->text(0), QStringLiteral("zeta"));
    QCOMPARE(kind(disk_heading()->child(0)), int(KIND_DISK));
    QCOMPARE(image(disk_heading()->child(0)), 2);
    // Startup leaves exactly one name-server reference counted by the fake.
    QCOMPARE(fx->admin.ns_refs, 1);
  }

  void disk_list_pages_past_first_room() {
    fx->admin.disks.clear();
    // 40 disks, d100 to d139. The fake's log must hold each of the two paged requests exactly
    // once, so the list is fetched beyond its first room.
    for (int i = 0; i < 40; ++i) fx->admin.disks.push_back(FakeAdmin::disk("d" + std::to_string(100 + i)));
    start();
    QCOMPARE(disk_heading()->childCount(), 40);
    QVERIFY(fx->admin.count("get_disks 16 16") == 1);
    QVERIFY(fx->admin.count("get_disks 32 32") == 1);
  }

  void disk_list_failure_adds_no_disk() {
    // A failing disk list leaves the disk heading empty and shows no box.
    fx->admin.disks_fail = -1;
    start();
    QCOMPARE(disk_heading()->childCount(), 0);
    QVERIFY(fx->prompter.calls.empty());
  }

  void fsm_list_failure_reports_and_keeps_nodes() {
    // The FSM listing fails at ordinal 1: fs1 at ordinal 0 is kept, fs2 never comes, and one error
    // box gives the reason.
    fx->admin.list_fail_ordinal = 1;
    start();
    QCOMPARE(fs_heading()->childCount(), 1);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Cannot list ZOD 1 - reason -boom\n"));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
    QCOMPARE(fx->admin.ns_refs, 1);
  }

  // The name server lists services of other kinds among its FSMs: the tree
  // and the FSM pane pass over them and show every FSM after them.
  void fsms_after_other_services_are_shown() {
    // The list becomes nss, fs1, proc, fs2; other_services marks positions 0 and 2. The pane
    // numbers FSMs by their count among FSMs, so fs2 shows as [1], not [3].
    fx->admin.listed.insert(fx->admin.listed.begin(), FakeAdmin::entry("nss", FSM_STATE_ACTIVE));
    fx->admin.listed.insert(fx->admin.listed.begin() + 2, FakeAdmin::entry("proc", FSM_STATE_ACTIVE));
    fx->admin.other_services = {0, 2};
    start();
    QCOMPARE(fs_heading()->childCount(), 2);
    QCOMPARE(fsm_node(0)->text(0), QStringLiteral("fs1"));
    QCOMPARE(fsm_node(0)->childCount(), 5);
    QCOMPARE(fsm_node(1)->text(0), QStringLiteral("fs2"));
    select(fs_heading());
    QCOMPARE(win->pane()->topLevelItemCount(), 2);
    QCOMPARE(row(0).at(0), QStringLiteral("fs1[0]"));
    QCOMPARE(row(1).at(0), QStringLiteral("fs2[1]"));
    QVERIFY(fx->prompter.calls.empty());
    QCOMPARE(fx->admin.ns_refs, 1);
  }

  // A name server's list longer than any small bound (its ordinal is a
  // 16-bit field) is shown whole, in the tree and in the FSM pane, without
  // a box.
  void long_fsm_list_is_shown_whole() {
    // 5000 inactive entries; the count and the last node's name show that nothing was cut.
    constexpr int kFsms = 5000;
    fx->admin.listed.clear();
    for (int i = 0; i < kFsms; ++i)
      fx->admin.listed.push_back(FakeAdmin::entry("fs" + std::to_string(i), FSM_STATE_INACTIVE));
    start();
    QCOMPARE(fs_heading()->childCount(), kFsms);
    QCOMPARE(fsm_node(kFsms - 1)->text(0), QStringLiteral("fs%1").arg(kFsms - 1));
    select(fs_heading());
    QCOMPARE(win->pane()->topLevelItemCount(), kFsms);
    QVERIFY(fx->prompter.calls.empty());
  }

  void fsm_pane_lists_every_fsm() {
    start();
    select(fs_heading());
    QVERIFY(win->pane());
    QCOMPARE(win->pane()->objectName(), control_name(1202));
    QCOMPARE(headings(), (QStringList{"File System", "Status", "Location", "Process ID"}));
    QCOMPARE(win->pane()->topLevelItemCount(), 2);
    QCOMPARE(row(0), (QStringList{"fs1[0]", "Active", "10.0.0.7[5001]", "4321"}));
    QCOMPARE(row(1), (QStringList{"fs2[1]", "Standby", "10.0.0.7[5002]", "99"}));
    // A process id past 2^31 is the unsigned number it is.
    fx->admin.listed[1].pid = 3000000000u;
    select(fsm_node(0));
    select(fs_heading());
    QCOMPARE(row(1).last(), QStringLiteral("3000000000"));
  }

  void fsm_node_shows_file_system_row_and_connects() {
    start();
    select(fsm_node(0));
    QCOMPARE(win->pane()->objectName(), control_name(106));
    QCOMPARE(headings(), (QStringList{"File System Name", "Stripe Groups", "Total Blocks", "Free Blocks"}));
    // The figures fit 4096-byte blocks: 1000 × 4096 = 4,096,000 bytes ≈ 3.91 MB, 250 × 4096 =
    // 1,024,000 bytes = 1000.00 KB, and 250/1000 = 25%.
    QCOMPARE(row(0), (QStringList{"fs1", "2", "1000 (3.91 MB)", "250 (1000.00 KB) (25%)"}));
    QVERIFY(win->state().current_fsm >= 0);
    // Selecting the active FSM holds one FSM connection.
    QCOMPARE(fx->admin.fsm_refs, 1);
  }

  void standby_fsm_node_reports_failed_stat() {
    start();
    // The standby's stat fails, so no FSM is current, the pane stays empty and one box names fs2.
    select(fsm_node(1));
    QCOMPARE(win->state().current_fsm, -1);
    QCOMPARE(win->pane()->topLevelItemCount(), 0);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Cannot stat File System Manager fs2"));
  }

  // With total 0 taken as 1, the 3 free blocks give 3/1 = 300% rather than a division by zero.
  void zero_total_counts_as_one() {
    fx->admin.fsms["fs1"].stat.total_blocks = 0;
    fx->admin.fsms["fs1"].stat.free_blocks = 3;
    start();
    select(fsm_node(0));
    QVERIFY(row(0)[3].endsWith(QStringLiteral("(300%)")));
  }

  void stripe_group_pane_and_sheet() {
    start();
    select(fsm_node(0)->child(0));
    QCOMPARE(headings(), (QStringList{"Stripe Group", "Status", "Total Size", "Free"}));
    QCOMPARE(win->pane()->topLevelItemCount(), 2);
    // 600 × 4096 bytes ≈ 2.34 MB, 300 blocks ≈ 1.17 MB, and 300/600 = 50%.
    QCOMPARE(row(0), (QStringList{"MetaData", "Up", "600 (2.34 MB)", "300 (1.17 MB) (50%)"}));
    QCOMPARE(row(1)[1], QStringLiteral("Down"));
    // One click on the second row opens its sheet on index 1.
    win->on_list_activated(win->pane()->topLevelItem(1));
    QCOMPARE(win->state().selected_sg, 1);
    QCOMPARE(fx->dialogs.runs.back().title, QStringLiteral("Stripe Group Properties"));
  }

  void stripe_group_failure_box() {
    // The stat of index 1 fails: only row 0 is shown, and a box reports it.
    fx->admin.sg_stat_fail_index = 1;
    start();
    select(fsm_node(0)->child(0));
    QCOMPARE(win->pane()->topLevelItemCount(), 1);
    QCOMPARE(fx->prompter.calls.at(0).text, QStringLiteral("Cannot access File System Stripe Group information.\n"));
  }

  void stripe_group_column_sort() {
    // Totals are MetaData 900 and data1 400, so an ascending sort on column 2 moves data1 to row
    // 0; activating that row still selects index 1.
    fx->admin.fsms["fs1"].sgs[0].total_blocks = 900;
    start();
    select(fsm_node(0)->child(0));
    win->on_list_column_click(2);  // by total: data1 (400) before MetaData (900)
    QCOMPARE(row(0)[0], QStringLiteral("data1"));
    win->on_list_activated(win->pane()->topLevelItem(0));
    QCOMPARE(win->state().selected_sg, 1);
    win->on_list_column_click(0);  // by name without case: data1, MetaData
    QCOMPARE(row(0)[0], QStringLiteral("data1"));
    win->on_list_column_click(1);  // status: order kept
    QCOMPARE(row(0)[0], QStringLiteral("data1"));
  }

  // A sort takes the stripe groups as the FSM reports them now, and the rows
  // show what they were sorted by: after the figures changed, the sorted pane
  // reads as a fresh fill of the same order would.
  void stripe_group_sort_shows_what_it_sorted_by() {
    start();
    select(fsm_node(0)->child(0));
    auto& sgs = fx->admin.fsms["fs1"].sgs;
    // The fake's data changes without a refresh. The column-3 sort must read it again: MetaData's
    // 50 free blocks now come before data1's 100.
    sgs[0].free_blocks = 50;  // MetaData now has less free than data1 (100)
    sgs[1].name[0] = 'D';     // and data1 is now Data1
    sgs[1].up = 1;
    win->on_list_column_click(3);
    QList<QStringList> sorted = {row(0), row(1)};
    select(fsm_node(0));
    // Selecting the FSM and then the group refills the pane in index order, which after this
    // change matches the sorted order.
    select(fsm_node(0)->child(0));  // a fresh fill, in index order
    QCOMPARE(sorted, (QList<QStringList>{row(0), row(1)}));
    QCOMPARE(sorted[0][0], QStringLiteral("MetaData"));
    QCOMPARE(sorted[1].mid(0, 2), (QStringList{"Data1", "Up"}));
    // The rows still open the stripe group they show.
    win->on_list_activated(win->pane()->topLevelItem(1));
    // Row 1 is Data1, which is still index 1.
    QCOMPARE(win->state().selected_sg, 1);
  }

  // Names that fill their 256-byte field (no terminator) are shown, told
  // apart and sorted whole: two disk labels that differ only in their last
  // byte are two disks, and stripe groups that do sort by that byte.
  void names_that_fill_their_field_are_taken_whole() {
    // prefix plus one byte is 256 bytes. memcpy copies exactly sizeof field, so the field holds no
    // terminator.
    const std::string prefix(255, 'n');
    auto fill = [&](char (&field)[256], char last) {
      memcpy(field, (prefix + last).data(), sizeof field);
    };
    // The labels are prefix (terminated), then ...y, ...x, ...y, ...x. The duplicates merge into
    // three nodes: prefix, prefix+x, prefix+y, the shorter one first.
    fx->admin.disks = {FakeAdmin::disk(""), FakeAdmin::disk(""), FakeAdmin::disk(""),
                       FakeAdmin::disk(""), FakeAdmin::disk(prefix)};
    fill(fx->admin.disks[0].label, 'y');
    fill(fx->admin.disks[1].label, 'x');
    fill(fx->admin.disks[2].label, 'y');
    fill(fx->admin.disks[3].label, 'x');
    // Index order puts ...b first; the name sort must compare the 256th byte to put ...A ahead of
    // it.
    auto& sgs = fx->admin.fsms["fs1"].sgs;
    fill(sgs[0].name, 'b');
    fill(sgs[1].name, 'A');
    start();
    const QString name = QString::fromStdString(prefix);
    QCOMPARE(disk_heading()->childCount(), 3);
    QCOMPARE(disk_heading()->child(0)->text(0), name);
    QCOMPARE(disk_heading()->child(1)->text(0), name + QLatin1Char('x'));
    QCOMPARE(disk_heading()->child(2)->text(0), name + QLatin1Char('y'));

    select(fsm_node(0)->child(0));
    QCOMPARE(row(0)[0], name + QLatin1Char('b'));
    win->on_list_column_click(0);  // by name without case: ...A before ...b
    QCOMPARE(row(0)[0], name + QLatin1Char('A'));
    QCOMPARE(row(1)[0], name + QLatin1Char('b'));
  }

  void qos_pane() {
    start();
    select(fsm_node(0)->child(2));
    QCOMPARE(win->pane()->objectName(), control_name(103));
    QCOMPARE(headings(), (QStringList{"Stripe Group", "Realtime Limit", "Non-realtime Reserve", "Committed RTIO",
                                      "Non-realtime Clients", "Non-realtime Hint"}));
    QCOMPARE(row(0), (QStringList{"MetaData", "100 IO/sec (20 MB/sec)", "30 IO/sec", "40 IO/sec", "5", "60 IO/sec"}));
    QCOMPARE(win->pane()->topLevelItemCount(), 2);
  }

  void clients_pane() {
    start();
    select(fsm_node(0)->child(3));
    QCOMPARE(win->pane()->objectName(), control_name(104));
    QCOMPARE(headings(), (QStringList{"Client ID", "Type", "Location", "Up Time"}));
    QCOMPARE(row(0), (QStringList{"ABCDEF0123", "Client", "192.168.1.9", "1d 1h 1m"}));
    QCOMPARE(row(1), (QStringList{"N/A", "007", " ", "0d 0h 0m"}));
  }

  void clients_failure_box_owned_by_window() {
    // The client-list request returns -5: one MB_OK box whose owner is the window itself.
    fx->admin.fsms["fs1"].client_result = -5;
    start();
    select(fsm_node(0)->child(3));
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Failed to get client list"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_OK));
    QCOMPARE(fx->prompter.calls[0].owner, static_cast<QWidget*>(win.get()));
  }

  void quotas_and_debug_open_sheets_and_reopen_on_double_click() {
    start();
    select(fsm_node(0)->child(1));
    // Quotas opens a sheet instead of a pane; a double click on the same node runs it a second
    // time.
    QVERIFY(win->pane() == nullptr);
    QCOMPARE(fx->dialogs.runs.size(), size_t(1));
    QCOMPARE(fx->dialogs.runs[0].title, QStringLiteral("Quota Properties"));
    emit win->tree()->itemDoubleClicked(fsm_node(0)->child(1), 0);
    QCOMPARE(fx->dialogs.runs.size(), size_t(2));
    QString page_title;
    // Pushed before Debug is selected, so it runs on that sheet and reads its first page's title.
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      page_title = static_cast<PropertySheet*>(d)->page_title(0);
      return 2;
    });
    select(fsm_node(0)->child(4));
    QCOMPARE(fx->dialogs.runs.back().title, QStringLiteral("Debug Settings"));
    QCOMPARE(page_title, QStringLiteral("fs1"));
  }

  void disk_node_leaves_pane_and_root_drops_fsm() {
    start();
    select(fsm_node(0)->child(0));
    QTreeWidget* pane = win->pane();
    QVERIFY(pane);
    select(disk_heading()->child(0));
    // Selecting a disk node keeps the previous pane and the FSM connection. Selecting the root
    // drops both, and fsm_refs of 0 shows the connection released.
    QCOMPARE(win->pane(), pane);
    QVERIFY(win->state().current_fsm >= 0);
    select(root());
    QVERIFY(win->pane() == nullptr);
    QCOMPARE(win->state().current_fsm, -1);
    QCOMPARE(fx->admin.fsm_refs, 0);
  }

  void disconnected_console_shows_root_only() {
    // With no host reachable at startup, the tree holds only its root item.
    fx->admin.reachable.clear();
    start();
    QCOMPARE(win->tree()->topLevelItemCount(), 1);
    select(root());
    QVERIFY(win->pane() == nullptr);
    QCOMPARE(win->state().current_fsm, -1);
  }

  void unreachable_name_server_gives_headings_only() {
    start();
    // Unreachable only at refresh: both headings stay, they lose their children, and no box
    // appears.
    fx->admin.reachable.clear();
    win->on_command(IDM_REFRESH);
    QCOMPARE(root()->childCount(), 2);
    QCOMPARE(fs_heading()->childCount(), 0);
    QCOMPARE(disk_heading()->childCount(), 0);
    QVERIFY(fx->prompter.calls.empty());
  }

  // The window, frame included, is 800 x 400; the tree shows its nodes'
  // texts whole (scrolling sideways) and each pane column is wide enough
  // for its heading and its values.
  void window_fits_and_texts_are_whole() {
    start();
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.get()));
    // Compared only when a frame exists; on platforms without one, frame and window sizes are
    // equal.
    if (win->frameGeometry().size() != win->size())
      QCOMPARE(win->frameGeometry().size(), QSize(800, 400));
    QTreeWidget* tree = win->tree();
    // The column is at least its size hint and wider than the root's text, so the tree scrolls
    // sideways rather than eliding.
    QVERIFY(tree->header()->sectionSize(0) >= tree->header()->sectionSizeHint(0));
    QVERIFY(tree->header()->sectionSize(0) > tree->fontMetrics().horizontalAdvance(root()->text(0)));
    fsm_node(0)->setExpanded(true);
    // Children 0, 2 and 3 (stripe groups, QOS, clients) open panes; 1 and 4 open sheets instead.
    for (int child : {0, 2, 3}) {
      select(fsm_node(0)->child(child));
      QTreeWidget* pane = win->pane();
      QVERIFY(pane && pane->topLevelItemCount() > 0);
      for (int c = 0; c < pane->columnCount(); ++c) {
        QVERIFY2(pane->header()->sectionSize(c) >= pane->header()->sectionSizeHint(c),
                 qPrintable(pane->headerItem()->text(c)));
        for (int r = 0; r < pane->topLevelItemCount(); ++r)
          QVERIFY2(pane->header()->sectionSize(c) >
                       pane->fontMetrics().horizontalAdvance(pane->topLevelItem(r)->text(c)),
                   qPrintable(pane->topLevelItem(r)->text(c)));
      }
    }
  }
};

// Returns a new TreeTest owned by the caller.
std::unique_ptr<QObject> make_tree_test() { return std::make_unique<TreeTest>(); }

#include "tree_test.moc"
