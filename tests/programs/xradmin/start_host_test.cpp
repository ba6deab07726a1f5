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

  // The name server carries out the start (the stop) but its answer is cut
  // short: the connection drops after a few bytes of it. What the console
  // says must not contradict what happened: a box saying the request failed
  // is wrong when the FSM runs (is gone); the console finds out, or says the
  // outcome is unknown.
  void a_request_whose_answer_is_cut_data() {
    QTest::addColumn<int>("command");
    QTest::newRow("start") << IDM_START_FS;
    QTest::newRow("stop") << IDM_STOP_FS;
  }
  void a_request_whose_answer_is_cut() {
    QFETCH(int, command);
    peer->update_scenario([](xrpeer::Scenario& s) {
      xrpeer::NsFileSystem fs;
      fs.name = "fsc";
      s.ns.file_systems.push_back(fs);
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    auto run = [&](int cmd) {
      rx.dialogs.hooks.push_back([](QDialog* d) {
        set_control_text(d, IDC_FSNAME, QStringLiteral("fsc"));
        set_control_text(d, IDC_HOST, QStringLiteral("localhost"));
        click_control(d, IDC_OK);
        return d->result();
      });
      win.on_command(cmd);
    };
    if (command == IDM_STOP_FS) run(IDM_START_FS);
    rx.prompter.calls.clear();
    peer->update_scenario([&](xrpeer::Scenario& s) {
      s.commands[command == IDM_START_FS ? PM_MSG_START : PM_MSG_STOP].close_after = 10;
    });
    run(command);
    // What the name server lists now.
    char text[ADMIN_TEXT_SIZE] = "";
    const int h = rx.api.ns_connect("localhost", text);
    QVERIFY2(h >= 0, text);
    FsmEntry entry{};
    const int found = rx.api.ns_fsm_locate_on_host(h, "fsc", "localhost", ADMIN_LOCATE_ANY,
                                                   &entry, text);
    rx.api.ns_disconnect(h);
    const bool done = command == IDM_START_FS
                          ? found == 0
                          : found == ADMIN_NOT_FOUND || (found == 0 && entry.state == FSM_STATE_DOWN);
    QVERIFY2(done, "the name server did not carry the request out");
    for (const BoxCall& c : rx.prompter.calls)
      QVERIFY2(!c.text.contains(QStringLiteral("failed")),
               qPrintable(QStringLiteral("the request was carried out, yet: ") + c.text));
  }

  // The start is answered and its FSM listed, but the host it runs on can no
  // longer be reached by then (its port mapper refuses): the FSM cannot be
  // connected. The dialog says so, naming the file system and the host,
  // rather than closing as if nothing had been started.
  void a_started_fsm_that_cannot_be_reached_is_said() {
    peer->update_scenario([](xrpeer::Scenario& s) {
      xrpeer::NsFileSystem fs;
      fs.name = "fsr";
      s.ns.file_systems.push_back(fs);
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    // The console's connection to the name server stays up; new ones fail.
    peer->update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = false; });
    rx.dialogs.hooks.push_back([](QDialog* d) {
      set_control_text(d, IDC_FSNAME, QStringLiteral("fsr"));
      set_control_text(d, IDC_HOST, QStringLiteral("localhost"));
      click_control(d, IDC_OK);
      return d->result();
    });
    win.on_command(IDM_START_FS);
    QVERIFY(peer->journal().has(xrpeer::Channel::NameServer, PM_MSG_START, "fsr"));
    QCOMPARE(rx.prompter.calls.size(), size_t(1));
    const QString text = rx.prompter.calls[0].text;
    QVERIFY2(text.startsWith(QStringLiteral("Start file system \"fsr\" on host localhost: the FSM "
                                            "is listed, but it cannot be reached (")),
             qPrintable(text));
    QCOMPARE(win.state().current_fsm, -1);
  }
};

std::unique_ptr<QObject> make_start_host_test() { return std::make_unique<StartHostTest>(); }

#include "start_host_test.moc"
