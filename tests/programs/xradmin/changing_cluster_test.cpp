// The console's real windows, with the real administration library, against
// a stand-in cluster that changes under them: an activation the name server
// refuses, a name server lost while a start is polled, panes of a file
// system that is gone, of a frozen FSM or of one refusing its requests, a
// Refresh with the name server gone, a sort after a stripe group left, and a
// quota amount past 2^63 bytes.
#include <QLabel>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "console_dialogs.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "property_sheet.h"
#include "resource.h"
#include "standin_cluster.h"
#include "test_registry.h"

class ChangingClusterTest : public QObject {
  Q_OBJECT

  StandInCluster cluster;
  xrpeer::ClusterPeer* peer = nullptr;
  xrpeer::FsmServer* fsm = nullptr;
  xrpeer::FsmData initial;
  xrpeer::Scenario initial_scenario;

  // The FSM node of fs1 in a window's tree.
  static QTreeWidgetItem* fs1_node(ConsoleWindow& win) {
    QTreeWidgetItem* heading = win.tree()->topLevelItem(0)->child(0);
    for (int i = 0; i < heading->childCount(); ++i)
      if (heading->child(i)->text(0) == QStringLiteral("fs1")) return heading->child(i);
    return nullptr;
  }
  static QStringList column(QTreeWidget* pane, int c) {
    QStringList texts;
    for (int i = 0; pane && i < pane->topLevelItemCount(); ++i) texts << pane->topLevelItem(i)->text(c);
    return texts;
  }
  // Runs the File System Name dialog of a menu command with name and host.
  static void run_dialog(RealEnv& rx, ConsoleWindow& win, int command, const QString& name,
                         const QString& host) {
    rx.dialogs.hooks.push_back([=](QDialog* d) {
      set_control_text(d, IDC_FSNAME, name);
      set_control_text(d, IDC_HOST, host);
      click_control(d, IDC_OK);
      return d->result();
    });
    win.on_command(command);
  }

 private slots:
  void initTestCase() {
    xrpeer::FsmData d = xrpeer::fsm_default_data();
    d.sgs.resize(2);
    d.sgs[0].name = "MetaFiles";
    d.sgs[1].name = "DataFiles";
    d.stat.sg_count = -1;
    std::string err;
    QVERIFY2(cluster.start("changing-peer-host", "fs1", d, {}, &err), err.c_str());
    peer = &cluster.peer();
    fsm = &cluster.fsm();
    initial = fsm->data();
    initial_scenario = peer->scenario();
  }
  void cleanupTestCase() { cluster.stop(); }
  // What a test changed goes.
  void cleanup() {
    peer->freeze(false);
    fsm->freeze(false);
    peer->set_scenario(initial_scenario);
    fsm->set_data(initial);
  }

  // The name server refuses the activation ("Internal use only"): said at
  // once, with no poll and no current FSM.
  void a_refused_activation_is_said_at_once() {
    peer->update_scenario([](xrpeer::Scenario& s) {
      xrpeer::NsFileSystem fs;
      fs.name = "fsx";
      fs.auto_activate = false;
      fs.internal_only = true;
      s.ns.file_systems = {fs};
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    run_dialog(rx, win, IDM_START_FS, QStringLiteral("fsx"), QStringLiteral("localhost"));
    QVERIFY(rx.prompter.calls.empty());
    rx.clock.sleeps.clear();
    run_dialog(rx, win, IDM_ACTIVATE_FS, QStringLiteral("fsx"), QStringLiteral("localhost"));
    QCOMPARE(rx.prompter.calls.size(), size_t(1));
    QCOMPARE(rx.prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(rx.prompter.calls[0].text, QStringLiteral("Activate file system failed: Internal use only"));
    QVERIFY(rx.clock.sleeps.empty());
    QCOMPARE(win.state().current_fsm, -1);
  }

  // The start is answered; the name server's connection then drops at the
  // poll's first question and its port mapper refuses another: a box says
  // the request went out and its outcome is unknown, naming the file system
  // and the host.
  void a_name_server_lost_during_the_start_poll_leaves_the_outcome_unknown() {
    peer->update_scenario([](xrpeer::Scenario& s) {
      xrpeer::NsFileSystem fs;
      fs.name = "fsy";
      s.ns.file_systems = {fs};
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    peer->update_scenario([](xrpeer::Scenario& s) {
      s.commands[36].close_after = 0;
      s.pmap.listening = false;
    });
    run_dialog(rx, win, IDM_START_FS, QStringLiteral("fsy"), QStringLiteral("localhost"));
    QVERIFY(peer->journal().has(xrpeer::Channel::NameServer, 2052, "fsy"));
    QCOMPARE(rx.prompter.calls.size(), size_t(1));
    QCOMPARE(rx.prompter.calls[0].caption, QStringLiteral("ERROR"));
    const QString text = rx.prompter.calls[0].text;
    QVERIFY2(text.startsWith(QStringLiteral("Start file system \"fsy\" on host localhost: the request "
                                            "was sent, but its outcome is unknown (")),
             qPrintable(text));
    QCOMPARE(win.state().current_fsm, -1);
  }

  // Stripe Groups, QOS and Debug of fs1 when its FSM cannot be read: the
  // pane stays empty (the Debug sheet does not open) and the status bar says
  // why, with no box; a pane that can be filled again says "Connected".
  void an_empty_pane_says_why_in_the_status_bar_data() {
    QTest::addColumn<int>("child");  // 0 Stripe Groups, 2 QOS, 4 Debug
    QTest::addColumn<int>("upset");  // 0 gone from the list, 1 frozen, 2 refusing
    QTest::addColumn<QString>("status");
    const QString gone = QStringLiteral("File system fs1 has no active FSM listed on localhost");
    const QString mute = QStringLiteral("The FSM of file system fs1 does not answer");
    QTest::addRow("stripe groups, gone") << 0 << 0 << gone;
    QTest::addRow("QOS, gone") << 2 << 0 << gone;
    QTest::addRow("debug, gone") << 4 << 0 << gone;
    QTest::addRow("QOS, frozen") << 2 << 1 << mute;
    QTest::addRow("stripe groups, refusing") << 0 << 2
        << QStringLiteral("Cannot read the stripe groups of fs1: [Win32 error 5]");
    QTest::addRow("QOS, refusing") << 2 << 2
        << QStringLiteral("Cannot read the QOS figures of fs1: [Win32 error 5]");
    QTest::addRow("debug, refusing") << 4 << 2
        << QStringLiteral("Cannot read the debug flags of fs1: [Win32 error 5]");
  }
  void an_empty_pane_says_why_in_the_status_bar() {
    QFETCH(int, child);
    QFETCH(int, upset);
    QFETCH(QString, status);
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    QTreeWidgetItem* node = fs1_node(win);
    QVERIFY(node);
    QCOMPARE(node->childCount(), 5);
    if (upset == 0)
      peer->update_scenario([](xrpeer::Scenario& s) { s.ns.services.clear(); });
    else if (upset == 1)
      fsm->freeze(true);
    else
      fsm->update([](xrpeer::FsmData& d) {
        for (int request : {2, 6}) d.requests[request].error_code = 5;
      });
    win.tree()->setCurrentItem(node->child(child));
    QVERIFY2(win.status_text().startsWith(status), qPrintable(win.status_text()));
    QVERIFY(rx.prompter.calls.empty());
    QVERIFY(rx.dialogs.runs.empty());
    QCOMPARE(win.pane() ? win.pane()->topLevelItemCount() : 0, 0);
    fsm->freeze(false);
    peer->set_scenario(initial_scenario);
    fsm->set_data(initial);
    win.tree()->setCurrentItem(node->child(child == 4 ? 0 : 4 - child));
    win.tree()->setCurrentItem(node->child(0));
    QCOMPARE(win.status_text(), QStringLiteral("Connected to localhost"));
    QCOMPARE(win.pane()->topLevelItemCount(), 2);
  }

  // Refresh when the name server is gone (its connections dropped, its port
  // mapper refusing): the tree holds the root and the headings, and the
  // status bar says the name server was not reached instead of "Connected".
  void refresh_without_the_name_server_says_so() {
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    QCOMPARE(win.status_text(), QStringLiteral("Connected to localhost"));
    peer->update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = false; });
    peer->restart();
    win.on_command(IDM_REFRESH);
    QCOMPARE(win.tree()->topLevelItem(0)->childCount(), 2);
    QCOMPARE(win.tree()->topLevelItem(0)->child(0)->childCount(), 0);
    QVERIFY2(win.status_text().startsWith(QStringLiteral("Cannot reach the name server of localhost: ")),
             qPrintable(win.status_text()));
    QVERIFY(rx.prompter.calls.empty());
    peer->update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = true; });
    win.on_command(IDM_REFRESH);
    QCOMPARE(win.status_text(), QStringLiteral("Connected to localhost"));
    QCOMPARE(win.tree()->topLevelItem(0)->child(0)->childCount(), 1);
  }

  // A sort reads the stripe groups again: one that left the file system
  // since the pane was filled goes, and the rest are sorted.
  void a_sort_reads_the_stripe_groups_again() {
    fsm->update([](xrpeer::FsmData& d) {
      xrpeer::FsmStripeGroupData g = d.sgs[1];
      g.name = "Archive";
      d.sgs.push_back(g);
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    win.tree()->setCurrentItem(fs1_node(win)->child(0));
    QCOMPARE(column(win.pane(), 0), (QStringList{QStringLiteral("MetaFiles"), QStringLiteral("DataFiles"),
                                                  QStringLiteral("Archive")}));
    fsm->update([](xrpeer::FsmData& d) { d.sgs.erase(d.sgs.begin() + 1); });
    win.on_list_column_click(0);
    QCOMPARE(column(win.pane(), 0), (QStringList{QStringLiteral("Archive"), QStringLiteral("MetaFiles")}));
    QCOMPARE(win.pane()->topLevelItem(0)->data(0, ConsoleWindow::kIndexRole).toInt(), 1);
    QCOMPARE(win.status_text(), QStringLiteral("Connected to localhost"));
    QVERIFY(rx.prompter.calls.empty());
  }

  // An amount in use of 2^63 bytes or more is shown whole, not negative.
  void a_quota_amount_past_2_to_the_63_is_shown_whole() {
    fsm->update([](xrpeer::FsmData& d) {
      xrpeer::FsmQuotaData q;
      q.name = "big";
      q.in_use = (1ull << 63) / d.stat.block_size;  // the FSM counts blocks
      q.soft = 1;
      d.quotas = {q};
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    QString in_use;
    rx.dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* p = static_cast<PropertySheet*>(sheet)->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("big"));
      click_control(p, IDC_Q_GET);
      in_use = control_text(p, IDC_Q_INUSE);
      return 1;
    });
    win.tree()->setCurrentItem(fs1_node(win)->child(1));  // Quotas
    QCOMPARE(in_use, QStringLiteral("8.00 EB"));
    QVERIFY(rx.prompter.calls.empty());
  }
};

std::unique_ptr<QObject> make_changing_cluster_test() {
  return std::make_unique<ChangingClusterTest>();
}

#include "changing_cluster_test.moc"
