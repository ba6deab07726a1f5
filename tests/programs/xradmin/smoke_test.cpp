// End to end: the console with the real administration library against the
// stand-in name server and FSM on the loopback.
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <memory>

#include "admin_api.h"
#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "console_window.h"
#include "fakes.h"
#include "libhyadmin/hy_state.h"
#include "resource.h"
#include "standins/cluster/fsm.h"
#include "standins/cluster/peer.h"
#include "support/peer/local_peer.h"
#include "test_registry.h"
#include "winsim/hoststore.h"

class SmokeTest : public QObject {
  Q_OBJECT

  std::unique_ptr<xrpeer::ClusterPeer> peer;
  std::unique_ptr<xrpeer::FsmServer> fsm;

  static void no_sleep(int) {}

 private slots:
  void initTestCase() {
    setenv("TIMEDWAIT_VALUE", "2", 1);
    std::string root = get_install_root();
    std::string err;
    peer = xrfs_test::start_local_peer(root + "/../peer-host", root, &err);
    QVERIFY2(peer, err.c_str());
    admin_sleep_set_for_tests(no_sleep);

    xrpeer::FsmData d;
    d.capabilities = 0x7;
    d.stat.clients = 3;
    d.stat.sg_count = 2;
    d.stat.disk_count = 1;
    d.stat.block_size = 4096;
    d.stat.msg_buffer = 65536;
    d.stat.total = 1000;
    d.stat.free = 250;
    xrpeer::FsmStripeGroupData meta;
    meta.name = "MetaFiles";
    meta.status = 0x1;
    meta.total = 100;
    meta.free = 90;
    meta.method = 1;
    xrpeer::FsmStripeGroupData data = meta;
    data.name = "DataFiles";
    data.total = 900;
    data.free = 160;
    d.sgs = {meta, data};
    fsm = std::make_unique<xrpeer::FsmServer>("fs1", d);
    QVERIFY2(fsm->start(&err), err.c_str());
    uint16_t port = fsm->port();
    peer->update_scenario([&](xrpeer::Scenario& s) {
      xrpeer::NsService svc;
      svc.type = 1;
      svc.name = "fs1";
      svc.port = port;
      svc.index_word = 0x8000;
      svc.pid = 4242;
      svc.address = xrpeer::ns_loopback_v4();
      // A service of another kind ahead of the FSM: the console passes over it.
      xrpeer::NsService daemon;
      daemon.type = 9;
      daemon.name = "fsmpm";
      daemon.port = 1;
      s.ns.services = {daemon, svc};
    });
    winsim::host_setting_set("privileges.narrow", "0");
    admin_reset_for_tests();
    QCOMPARE(HYAdmin_Init(), 0);
  }

  void cleanupTestCase() {
    admin_reset_for_tests();
    if (fsm) fsm->stop();
    fsm.reset();
    peer.reset();
  }

  void console_shows_the_stand_in_cluster() {
    RealAdminApi api;
    ScriptedPrompter prompter;
    FakeDialogs dialogs;
    FakeClock clock;
    FakeHelp help;
    ConsoleEnv env{&api, &prompter, &dialogs, &clock, &help};
    ConsoleWindow win(env);
    win.resize(800, 400);
    win.startup();
    QVERIFY2(dialogs.runs.empty(), "the local name server answered");
    QCOMPARE(win.state().console_host, std::string("localhost"));
    QTreeWidgetItem* heading = win.tree()->topLevelItem(0)->child(0);
    QCOMPARE(heading->childCount(), 1);
    QTreeWidgetItem* fs1 = heading->child(0);
    QCOMPARE(fs1->text(0), QStringLiteral("fs1"));
    QCOMPARE(fs1->childCount(), 5);

    win.tree()->setCurrentItem(fs1);
    QVERIFY(win.state().current_fsm >= 0);
    QCOMPARE(win.pane()->topLevelItemCount(), 1);
    QCOMPARE(win.pane()->topLevelItem(0)->text(1), QStringLiteral("2"));
    QCOMPARE(win.pane()->topLevelItem(0)->text(2), QStringLiteral("1000 (3.91 MB)"));

    win.tree()->setCurrentItem(fs1->child(0));
    QCOMPARE(win.pane()->topLevelItemCount(), 2);
    QCOMPARE(win.pane()->topLevelItem(0)->text(0), QStringLiteral("MetaFiles"));
    QCOMPARE(win.pane()->topLevelItem(1)->text(0), QStringLiteral("DataFiles"));
    QVERIFY(prompter.calls.empty());

    // Stopping through the dialog leaves the console without a current FSM.
    dialogs.hooks.push_back([](QDialog* d) {
      click_control(d, IDC_OK);
      return d->result();
    });
    win.on_command(IDM_STOP_FS);
    QCOMPARE(win.state().current_fsm, -1);
    QVERIFY(win.pane() == nullptr);
  }
};

std::unique_ptr<QObject> make_smoke_test() { return std::make_unique<SmokeTest>(); }

#include "smoke_test.moc"
