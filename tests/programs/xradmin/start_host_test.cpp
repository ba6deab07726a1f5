// The File System Name dialog's host field as the administrator leaves it,
// with the real administration library against a stand-in name server on
// this host: whatever host the start request goes to, the poll after it
// looks for the FSM there, or the request is not sent at all.
#include <QTest>

#include <memory>
#include <string>

#include "common/proto/nsreq.h"
#include "console_dialogs.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "resource.h"
#include "standin_cluster.h"
#include "test_registry.h"

class StartHostTest : public QObject {
  Q_OBJECT

  StandInCluster cluster;
  xrpeer::ClusterPeer* peer = nullptr;
  xrpeer::Scenario initial_scenario;

 private slots:
  void initTestCase() {
    std::string err;
    QVERIFY2(cluster.start("start-host-peer", "fs1", xrpeer::fsm_default_data(), {}, &err),
             err.c_str());
    peer = &cluster.peer();
    initial_scenario = peer->scenario();
  }
  void cleanupTestCase() { cluster.stop(); }
  void cleanup() { peer->set_scenario(initial_scenario); }

  // The host field emptied: the request goes to this host's name server, as
  // the library takes an empty host; either the FSM it started (activated)
  // becomes the current FSM without a box, or the empty field is refused
  // before the request is sent.
  void a_request_with_the_host_field_emptied_data() {
    QTest::addColumn<int>("command");
    QTest::newRow("start") << IDM_START_FS;
    QTest::newRow("activate") << IDM_ACTIVATE_FS;
  }
  void a_request_with_the_host_field_emptied() {
    QFETCH(int, command);
    peer->update_scenario([](xrpeer::Scenario& s) {
      xrpeer::NsFileSystem fs;
      fs.name = "fsh";
      fs.auto_activate = false;
      s.ns.file_systems.push_back(fs);
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    auto run = [&](int cmd, const QString& host) {
      rx.dialogs.hooks.push_back([host](QDialog* d) {
        set_control_text(d, IDC_FSNAME, QStringLiteral("fsh"));
        set_control_text(d, IDC_HOST, host);
        click_control(d, IDC_OK);
        return d->result();
      });
      win.on_command(cmd);
    };
    // An activation needs a standby to activate: started on this host by
    // name first.
    if (command == IDM_ACTIVATE_FS) run(IDM_START_FS, QStringLiteral("localhost"));
    rx.prompter.calls.clear();
    auto requests = [&] {
      return command == IDM_START_FS
                 ? peer->journal().count(xrpeer::Channel::NameServer, PM_MSG_START)
                 : peer->journal().count(xrpeer::Channel::NameServerBare, PM_MSG_ACTIVATE);
    };
    const size_t before = requests();
    run(command, QString());
    if (requests() == before) return;  // refused before anything was sent
    QString boxes;
    for (const BoxCall& c : rx.prompter.calls) boxes += c.text + QStringLiteral("\n");
    QVERIFY2(rx.prompter.calls.empty(),
             qPrintable(QStringLiteral("the request was sent, then: ") + boxes));
    QVERIFY(win.state().current_fsm >= 0);
  }
};

std::unique_ptr<QObject> make_start_host_test() { return std::make_unique<StartHostTest>(); }

#include "start_host_test.moc"
