// End to end: the console with the real administration library against the
// stand-in name server and FSM on the loopback.
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "admin_api.h"
#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "console_sheets.h"
#include "console_pages.h"
#include "console_state.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "standin_cluster.h"
#include "libhyadmin/hy_state.h"
#include "property_sheet.h"
#include "resource.h"
#include "standins/cluster/fsm.h"
#include "standins/cluster/peer.h"
#include "support/peer/local_peer.h"
#include "support/proc_group.h"
#include "test_registry.h"
#include "winsim/hoststore.h"

class SmokeTest : public QObject {
  Q_OBJECT

  StandInCluster cluster;
  xrpeer::ClusterPeer* peer = nullptr;
  xrpeer::FsmServer* fsm = nullptr;
  xrpeer::FsmData initial;  // the FSM's data as the tests start

  // Runs the other program (another administrator's, through the library):
  // true when it succeeded.
  static bool other(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CONSOLE_OTHER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    xrfs_test::ProcGroup group;
    const pid_t pid = group.spawn(argv);
    return pid > 0 && group.wait(pid) == 0;
  }
  // The console's current FSM: fs1's, connected through the library.
  static void connect_fs1(AdminApi& api, ConsoleState& state) {
    state.console_host = "localhost";
    char reason[128] = "";
    const int ns = api.ns_connect("localhost", reason);
    QVERIFY2(ns >= 0, reason);
    FsmEntry entry{};
    QCOMPARE(api.ns_fsm_locate(ns, "fs1", -1, &entry), 0);
    state.current_fsm = api.fsm_connect(ns, &entry, nullptr);
    api.ns_disconnect(ns);
    QVERIFY(state.current_fsm >= 0);
  }

 private slots:
  void initTestCase() {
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
    // A service of another kind ahead of the FSM: the console passes over it.
    xrpeer::NsService daemon;
    daemon.type = 9;
    daemon.name = "fsmpm";
    daemon.port = 1;
    std::string err;
    QVERIFY2(cluster.start("peer-host", "fs1", d, {daemon}, &err), err.c_str());
    peer = &cluster.peer();
    fsm = &cluster.fsm();
    initial = fsm->data();
  }

  void cleanupTestCase() { cluster.stop(); }
  // What a test changed in the FSM's data goes.
  void cleanup() { fsm->set_data(initial); }

  // The Debug page shows 0x1; another administrator's program then sets
  // 0x21; a click on 0x2 changes that bit alone of the FSM's mask: 0x23.
  void debug_click_keeps_another_administrators_bits() {
    RealEnv rx;
    auto& [api, prompter, dialogs, clock, help, env] = rx;
    ConsoleState state;
    connect_fs1(api, state);
    fsm->update([](xrpeer::FsmData& d) { d.debug_mask = 0x1; });
    QString shown, after;
    bool other_done = false;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* page = static_cast<PropertySheet*>(sheet)->page(0);
      shown = find_control<QLineEdit>(page, IDC_DBG_CURRENT)->text();
      other_done = other({"setdebug", "fs1", "0x21"});
      find_control<QCheckBox>(page, debug_flag_ids[1])->click();
      after = find_control<QLineEdit>(page, IDC_DBG_CURRENT)->text();
      return 1;
    });
    show_debug_sheet(env, state, nullptr, QStringLiteral("fs1"));
    api.fsm_disconnect(state.current_fsm);
    const uint32_t held = fsm->data().debug_mask;
    QVERIFY(other_done);
    QCOMPARE(shown, QStringLiteral("0x00000001"));
    QCOMPARE(held, 0x23u);
    QCOMPARE(after, QStringLiteral("0x00000023"));
    QVERIFY(prompter.calls.empty());
  }

  // Get shows 10 GB / 8 GB; another administrator's program then sets
  // 20 GB / 16 GB; the user changes the days only: Set Quota keeps the
  // other administrator's limits.
  void set_quota_keeps_another_administrators_limits() {
    RealEnv rx;
    auto& [api, prompter, dialogs, clock, help, env] = rx;
    ConsoleState state;
    connect_fs1(api, state);
    fsm->update([](xrpeer::FsmData& d) {
      xrpeer::FsmQuotaData q;
      q.name = "bob";
      q.hard = (10ull << 30) / 4096;  // the FSM keeps blocks
      q.soft = (8ull << 30) / 4096;
      q.time_limit = 1440;
      d.quotas = {q};
    });
    QString shown;
    bool other_done = false;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* p = static_cast<PropertySheet*>(sheet)->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("bob"));
      click_control(p, IDC_Q_GET);
      shown = control_text(p, IDC_Q_HARD) + QLatin1Char(' ') + control_text(p, IDC_Q_HARDUNIT);
      other_done = other({"setquota", "fs1", "user", "bob", std::to_string(20ull << 30),
                          std::to_string(16ull << 30), "1440"});
      set_control_text(p, IDC_Q_DAYS, QStringLiteral("3"));
      click_control(p, IDC_Q_SET);
      return 1;
    });
    show_quota_sheet(env, state, nullptr, QStringLiteral("fs1"), 1);
    api.fsm_disconnect(state.current_fsm);
    const std::vector<xrpeer::FsmQuotaData> held = fsm->data().quotas;
    QVERIFY(other_done);
    QCOMPARE(shown, QStringLiteral("10 GB"));
    QVERIFY(prompter.calls.empty());
    QCOMPARE(held.size(), size_t(1));
    QCOMPARE(held[0].hard, (20ull << 30) / 4096);
    QCOMPARE(held[0].soft, (16ull << 30) / 4096);
    QCOMPARE(held[0].time_limit, 3u * 1440u);
  }

  // The stripe-group sheet of data1 (index 1); the FSM's groups then change
  // order: Down takes data1 down, not data2, which now has index 1.
  void stripe_group_down_takes_the_group_shown() {
    RealEnv rx;
    auto& [api, prompter, dialogs, clock, help, env] = rx;
    ConsoleState state;
    connect_fs1(api, state);
    fsm->update([](xrpeer::FsmData& d) {
      xrpeer::FsmStripeGroupData g = d.sgs.back();
      g.status = 0x1;
      d.sgs.resize(1);
      for (const char* name : {"data1", "data2"}) {
        g.name = name;
        d.sgs.push_back(g);
      }
      d.stat.sg_count = -1;
    });
    state.selected_sg = 1;
    QString group;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* page = static_cast<PropertySheet*>(sheet)->page(0);
      group = control_text(page, IDC_SG_NAME);
      fsm->update([](xrpeer::FsmData& d) { std::swap(d.sgs[1], d.sgs[2]); });
      click_control(page, IDC_SG_DOWN);
      return 1;
    });
    show_sg_sheet(env, state, nullptr, 1);
    api.fsm_disconnect(state.current_fsm);
    const std::vector<xrpeer::FsmStripeGroupData> held = fsm->data().sgs;
    QCOMPARE(group, QStringLiteral("data1"));
    QVERIFY(prompter.calls.empty());
    QCOMPARE(QString::fromStdString(held[2].name), QStringLiteral("data1"));
    QCOMPARE(held[2].status & 0x3u, 0x2u);  // down
    QCOMPARE(held[1].status & 0x3u, 0x1u);  // data2 still up
  }

  void console_shows_the_stand_in_cluster() {
    RealEnv rx;
    auto& [api, prompter, dialogs, clock, help, env] = rx;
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

  // The FSM stopped by someone else while its property pages are open: the
  // quota switch and Up/Down, whose requests then fail, say so and show the
  // state last read, not the click.
  void failed_requests_on_the_pages_are_reported_and_undone() {
    xrpeer::FsmData d = xrpeer::fsm_default_data();
    d.stat.flags &= ~0x80;  // quotas off
    d.quotas_on = false;
    d.sgs.resize(1);
    d.sgs[0].status = 0x1;  // up
    RealEnv rx;
    auto& [api, prompter, dialogs, clock, help, env] = rx;
    ConsoleState state;
    state.console_host = "localhost";
    state.selected_sg = 0;

    // A fresh FSM "gone" listed by the name server, and the console's
    // current FSM connected to it.
    std::unique_ptr<xrpeer::FsmServer> gone;
    auto start_gone = [&] {
      gone = std::make_unique<xrpeer::FsmServer>("gone", d);
      std::string err;
      QVERIFY2(gone->start(&err), err.c_str());
      const uint16_t port = gone->port();
      peer->update_scenario([&](xrpeer::Scenario& s) {
        std::erase_if(s.ns.services, [](const xrpeer::NsService& v) { return v.name == "gone"; });
        xrpeer::NsService svc;
        svc.type = 1;
        svc.name = "gone";
        svc.port = port;
        svc.index_word = 0x8000;
        svc.pid = 4343;
        svc.address = xrpeer::ns_loopback_v4();
        s.ns.services.push_back(svc);
      });
      char reason[128] = "";
      const int ns = api.ns_connect("localhost", reason);
      QVERIFY2(ns >= 0, reason);
      FsmEntry entry{};
      QCOMPARE(api.ns_fsm_locate(ns, "gone", -1, &entry), 0);
      if (state.current_fsm >= 0) api.fsm_disconnect(state.current_fsm);
      state.current_fsm = api.fsm_connect(ns, &entry, nullptr);
      api.ns_disconnect(ns);
      QVERIFY(state.current_fsm >= 0);
    };

    start_gone();
    bool quotas_before = true, quotas_after = true;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      auto* box = find_control<QCheckBox>(static_cast<PropertySheet*>(sheet)->page(0), IDC_FS_QUOTAS);
      quotas_before = box->isChecked();
      gone->stop();
      box->click();
      quotas_after = box->isChecked();
      return 1;
    });
    show_fs_sheet(env, state, nullptr, QStringLiteral("gone"));
    QVERIFY(!quotas_before);
    QVERIFY(!quotas_after);
    QCOMPARE(prompter.calls.size(), size_t(1));
    QCOMPARE(prompter.calls[0].text, QStringLiteral("Set quotas state failed"));
    QCOMPARE(prompter.calls[0].caption, QStringLiteral("ERROR"));

    start_gone();
    bool up_before = false, up_after = false;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* page = static_cast<PropertySheet*>(sheet)->page(0);
      up_before = find_control<QRadioButton>(page, IDC_SG_UP)->isChecked();
      gone->stop();
      click_control(page, IDC_SG_DOWN);
      up_after = find_control<QRadioButton>(page, IDC_SG_UP)->isChecked();
      return 1;
    });
    show_sg_sheet(env, state, nullptr, 0);
    QVERIFY(up_before);
    QVERIFY(up_after);
    QCOMPARE(prompter.calls.size(), size_t(2));
    QCOMPARE(prompter.calls[1].text, QStringLiteral("Down stripe group failed"));
    QCOMPARE(prompter.calls[1].caption, QStringLiteral("ERROR"));

    // The Debug page: a click after the FSM ended is refused (its mask
    // cannot be read); the box and the text keep the mask the FSM had.
    start_gone();
    QString mask_before, mask_after;
    bool box_after = true;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* page = static_cast<PropertySheet*>(sheet)->page(0);
      mask_before = find_control<QLineEdit>(page, IDC_DBG_CURRENT)->text();
      gone->stop();
      auto* box = find_control<QCheckBox>(page, debug_flag_ids[5]);
      box->click();
      box_after = box->isChecked();
      mask_after = find_control<QLineEdit>(page, IDC_DBG_CURRENT)->text();
      return 1;
    });
    show_debug_sheet(env, state, nullptr, QStringLiteral("gone"));
    QVERIFY(mask_before.startsWith(QStringLiteral("0x")));
    QCOMPARE(mask_after, mask_before);
    QVERIFY(!box_after);
    QCOMPARE(prompter.calls.size(), size_t(3));
    QCOMPARE(prompter.calls[2].text, QStringLiteral("Cannot get debug flags"));

    api.fsm_disconnect(state.current_fsm);
    peer->update_scenario([](xrpeer::Scenario& s) {
      std::erase_if(s.ns.services, [](const xrpeer::NsService& v) { return v.name == "gone"; });
    });
  }

  // Requests the FSM takes otherwise than asked, through the real library:
  // quota limits that are not whole blocks (the FSM keeps blocks, so 1000
  // bytes become none), a quota switch change without privilege (the
  // library refuses it with 1), and a debug mask the FSM answers with
  // another one. The controls show what the FSM holds, and a box says that
  // it is not what was asked.
  void requests_taken_otherwise_than_asked_show_what_the_fsm_holds() {
    RealEnv rx;
    auto& [api, prompter, dialogs, clock, help, env] = rx;
    ConsoleState state;
    connect_fs1(api, state);

    QString after_set, after_get, minutes_after_set;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* p = static_cast<PropertySheet*>(sheet)->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("carol"));
      set_control_text(p, IDC_Q_HARD, QStringLiteral("1000"));
      set_control_text(p, IDC_Q_HARDUNIT, QStringLiteral("B"));
      set_control_text(p, IDC_Q_SOFT, QStringLiteral("1"));
      set_control_text(p, IDC_Q_SOFTUNIT, QStringLiteral("MB"));
      set_control_text(p, IDC_Q_DAYS, QStringLiteral("0"));
      set_control_text(p, IDC_Q_HOURS, QStringLiteral("1"));
      set_control_text(p, IDC_Q_MINUTES, QStringLiteral("5"));
      click_control(p, IDC_Q_SET);
      after_set = control_text(p, IDC_Q_HARD) + QLatin1Char(' ') + control_text(p, IDC_Q_HARDUNIT) +
                  QLatin1Char('/') + control_text(p, IDC_Q_SOFT) + QLatin1Char(' ') +
                  control_text(p, IDC_Q_SOFTUNIT);
      minutes_after_set = control_text(p, IDC_Q_MINUTES);
      click_control(p, IDC_Q_GET);
      after_get = control_text(p, IDC_Q_HARD) + QLatin1Char(' ') + control_text(p, IDC_Q_HARDUNIT) +
                  QLatin1Char('/') + control_text(p, IDC_Q_SOFT) + QLatin1Char(' ') +
                  control_text(p, IDC_Q_SOFTUNIT);
      return 1;
    });
    show_quota_sheet(env, state, nullptr, QStringLiteral("fs1"), 1);
    QCOMPARE(after_get, QStringLiteral("0 B/1 MB"));
    QCOMPARE(after_set, after_get);
    QCOMPARE(minutes_after_set, QStringLiteral("5"));
    QCOMPARE(prompter.calls.size(), size_t(1));
    QCOMPARE(prompter.calls[0].caption, QStringLiteral("WARNING"));
    api.fsm_disconnect(state.current_fsm);

    // Without privilege the quota switch is refused: the box keeps the
    // FSM's state and the failure is said.
    winsim::host_setting_set("privileges.narrow", "1");
    admin_reset_for_tests();
    QCOMPARE(HYAdmin_Init(), 0);
    connect_fs1(api, state);
    bool before = false, after = false;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      auto* box = find_control<QCheckBox>(static_cast<PropertySheet*>(sheet)->page(0), IDC_FS_QUOTAS);
      before = box->isChecked();
      box->click();
      after = box->isChecked();
      return 1;
    });
    show_fs_sheet(env, state, nullptr, QStringLiteral("fs1"));
    api.fsm_disconnect(state.current_fsm);
    winsim::host_setting_set("privileges.narrow", "0");
    admin_reset_for_tests();
    QCOMPARE(HYAdmin_Init(), 0);
    QCOMPARE(after, before);
    QCOMPARE(prompter.calls.size(), size_t(2));
    QCOMPARE(prompter.calls[1].text, QStringLiteral("Set quotas state failed"));

    // A debug set the FSM answers with another mask than the one sent: the
    // library fails it, and the page shows the mask the FSM reports now.
    fsm->update([](xrpeer::FsmData& d) {
      d.debug_mask = 0x3;
      d.debug_echo = 0x1;
    });
    connect_fs1(api, state);
    QString mask_before, mask_after;
    dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* page = static_cast<PropertySheet*>(sheet)->page(0);
      mask_before = find_control<QLineEdit>(page, IDC_DBG_CURRENT)->text();
      find_control<QCheckBox>(page, debug_flag_ids[5])->click();
      mask_after = find_control<QLineEdit>(page, IDC_DBG_CURRENT)->text();
      return 1;
    });
    show_debug_sheet(env, state, nullptr, QStringLiteral("fs1"));
    uint32_t held = 0;
    QCOMPARE(api.fsm_get_debug(state.current_fsm, &held), 0);
    api.fsm_disconnect(state.current_fsm);
    fsm->update([](xrpeer::FsmData& d) { d.debug_echo = -1; });
    QCOMPARE(mask_before, QStringLiteral("0x00000003"));
    QCOMPARE(mask_after, QString::asprintf("0x%08X", held));
    QCOMPARE(prompter.calls.size(), size_t(3));
    QCOMPARE(prompter.calls[2].text, QStringLiteral("Set debug failed"));
  }

  // The name server's port mapper stops answering while the start dialog is
  // open: OK says so and the dialog stays; once it answers again, OK starts
  // the file system.
  void start_dialog_with_the_name_server_gone() {
    RealEnv rx;
    auto& [api, prompter, dialogs, clock, help, env] = rx;
    ConsoleWindow win(env);
    win.startup();
    QCOMPARE(win.state().console_host, std::string("localhost"));
    peer->journal().clear();
    int first_ok = -1;
    size_t boxes_after_first = 0;
    dialogs.hooks.push_back([&](QDialog* d) {
      set_control_text(d, IDC_FSNAME, QStringLiteral("fs9"));
      // The name server goes: the open connection's ping is dropped and the
      // port mapper refuses new ones.
      peer->update_scenario([](xrpeer::Scenario& s) {
        s.pmap.listening = false;
        s.commands[11].close_after = 0;
      });
      click_control(d, IDC_OK);
      first_ok = d->result();
      boxes_after_first = prompter.calls.size();
      peer->update_scenario([](xrpeer::Scenario& s) {
        s.pmap.listening = true;
        s.commands.erase(11);
      });
      click_control(d, IDC_OK);
      return d->result();
    });
    peer->update_scenario([](xrpeer::Scenario& s) { s.ns.file_systems = {}; });
    win.on_command(IDM_START_FS);
    QCOMPARE(first_ok, 0);
    QCOMPARE(boxes_after_first, size_t(1));
    QCOMPARE(prompter.calls[0].caption, QStringLiteral("ERROR"));
    QVERIFY2(prompter.calls[0].text.startsWith(QStringLiteral("Failed to connect to PortMapper - ")),
             qPrintable(prompter.calls[0].text));
    QVERIFY(prompter.calls[0].text.size() > int(strlen("Failed to connect to PortMapper - ")));
    QCOMPARE(dialogs.runs.at(0).result, 1);
    // The second OK reached the name server with the start request.
    QVERIFY(peer->journal().count(xrpeer::Channel::NameServer, 2052) +
                peer->journal().count(xrpeer::Channel::NameServerBare, 2052) >= 1);
  }
};

std::unique_ptr<QObject> make_smoke_test() { return std::make_unique<SmokeTest>(); }

#include "smoke_test.moc"
