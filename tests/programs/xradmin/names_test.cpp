// Names through the console's windows, with the real administration library
// against the stand-in name server and FSM: a name at the longest the
// request carries reaches the peer whole, one more is refused in words at
// once (no wait, nothing sent), and an FSM whose name is not UTF-8 is shown
// through its display text but reached, queried and stopped by its bytes.
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>
#include <string>

#include "admin_api.h"
#include "common/base/name_table.h"
#include "common/startup/root.h"
#include "console_dialogs.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "libhyadmin/hy_state.h"
#include "property_sheet.h"
#include "resource.h"
#include "standins/cluster/fsm.h"
#include "standins/cluster/peer.h"
#include "support/peer/local_peer.h"
#include "test_registry.h"
#include "winsim/hoststore.h"

namespace {

// A Western 8-bit name, as a Windows host gives it.
const std::string kEightBit = "r\xe9seau";

struct RealEnv {
  RealAdminApi api;
  ScriptedPrompter prompter;
  FakeDialogs dialogs;
  FakeClock clock;
  FakeHelp help;
  ConsoleEnv env{&api, &prompter, &dialogs, &clock, &help};
};

}  // namespace

class NamesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<xrpeer::ClusterPeer> peer;
  std::unique_ptr<xrpeer::FsmServer> fsm;

  static void no_sleep(int) {}

  // Names the name server received with command (framed or bare).
  std::vector<std::string> received(int command) const {
    std::vector<std::string> names;
    for (auto channel : {xrpeer::Channel::NameServer, xrpeer::Channel::NameServerBare})
      for (const auto& e : peer->journal().find(channel, command)) names.push_back(e.key);
    return names;
  }

 private slots:
  void initTestCase() {
    setenv("TIMEDWAIT_VALUE", "2", 1);
    std::string root = get_install_root();
    std::string err;
    peer = xrfs_test::start_local_peer(root + "/../names-peer-host", root, &err);
    QVERIFY2(peer, err.c_str());
    admin_sleep_set_for_tests(no_sleep);
    xrpeer::FsmData d = xrpeer::fsm_default_data();
    d.debug_mask = 0x00000105;
    fsm = std::make_unique<xrpeer::FsmServer>(kEightBit, d);
    QVERIFY2(fsm->start(&err), err.c_str());
    const uint16_t port = fsm->port();
    peer->update_scenario([&](xrpeer::Scenario& s) {
      xrpeer::NsService svc;
      svc.type = 1;
      svc.name = kEightBit;
      svc.port = port;
      svc.index_word = 0x8000;
      svc.pid = 4242;
      svc.address = xrpeer::ns_loopback_v4();
      s.ns.services = {svc};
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

  // The Start, Activate and Stop dialog: the longest name goes out whole;
  // one more is refused in words at once and the dialog stays open, with
  // nothing sent and nothing waited on.
  void the_dialog_sends_the_longest_name_whole_and_refuses_one_more() {
    // The request that carries the name (a stop first looks the FSM up in
    // the name server's list, whose requests carry no name).
    const struct {
      int command;
      int request;
    } modes[] = {{IDM_START_FS, 2052}, {IDM_ACTIVATE_FS, 2058}, {IDM_STOP_FS, 0}};
    for (const auto& m : modes) {
      for (size_t chars : {NAME_WIRE_MAX, NAME_WIRE_MAX + 1}) {
        RealEnv rx;
        ConsoleWindow win(rx.env);
        win.startup();
        peer->journal().clear();
        const std::string name(chars, 'n');
        bool stayed = false;
        rx.dialogs.hooks.push_back([&](QDialog* d) {
          set_control_text(d, IDC_FSNAME, QString::fromStdString(name));
          click_control(d, IDC_OK);
          stayed = d->result() == 0;
          if (stayed) click_control(d, IDC_CANCEL);
          return d->result();
        });
        win.on_command(m.command);
        const QString what = QStringLiteral("command %1, %2 characters").arg(m.command).arg(chars);
        if (chars == NAME_WIRE_MAX) {
          // The name server knows no such FSM: the request is answered "not
          // found" and the dialog closes.
          QVERIFY2(!stayed, qPrintable(what));
          if (m.request)
            QVERIFY2(received(m.request) == std::vector<std::string>{name}, qPrintable(what));
          QVERIFY2(rx.prompter.calls.empty(), qPrintable(what));
        } else {
          QVERIFY2(stayed, qPrintable(what));
          QCOMPARE(rx.prompter.calls.size(), size_t(1));
          QCOMPARE(rx.prompter.calls[0].text,
                   QStringLiteral("File system name is too long (at most 255 characters)"));
          QVERIFY2(rx.clock.sleeps.empty(), qPrintable(what));
          // No request named it, whole or cut (the tree is listed again
          // after the dialog, with requests that name nothing).
          for (const auto& e : peer->journal().entries())
            QVERIFY2(e.key.find(name.substr(0, NAME_WIRE_MAX)) == std::string::npos, qPrintable(what));
        }
      }
    }
  }

  // An FSM named in 8-bit text: its node shows the display text, and its
  // node, its Debug node and the start dialog reach it by its own bytes.
  void an_fsm_whose_name_is_not_utf8_is_reached_by_its_bytes() {
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.resize(800, 400);
    win.startup();
    QTreeWidgetItem* node = win.tree()->topLevelItem(0)->child(0)->child(0);
    QVERIFY(node);
    QCOMPARE(node->text(0), QString::fromLocal8Bit(kEightBit.c_str()));
    QCOMPARE(node->childCount(), 5);

    win.tree()->setCurrentItem(node);
    QVERIFY(rx.prompter.calls.empty());  // no "Cannot stat File System Manager"
    QVERIFY(win.state().current_fsm >= 0);
    char name[256] = "";
    QCOMPARE(HYAdmin_FSMHandle2Name(win.state().current_fsm, name), 0);
    QCOMPARE(std::string(name), kEightBit);
    QCOMPARE(win.pane()->topLevelItemCount(), 1);

    QString mask;
    rx.dialogs.hooks.push_back([&](QDialog* sheet) {
      QWidget* page = static_cast<PropertySheet*>(sheet)->page(0);
      mask = find_control<QLineEdit>(page, IDC_DBG_CURRENT)->text();
      return 1;
    });
    win.tree()->setCurrentItem(node->child(4));  // Debug
    QCOMPARE(mask, QStringLiteral("0x00000105"));
    QVERIFY(win.state().current_fsm >= 0);

    // The stop dialog opens with the current FSM's name and sends its bytes.
    peer->journal().clear();
    rx.dialogs.hooks.push_back([](QDialog* d) {
      click_control(d, IDC_OK);
      return d->result();
    });
    win.on_command(IDM_STOP_FS);
    QVERIFY(rx.prompter.calls.empty());
    QVERIFY(received(2053) == std::vector<std::string>{kEightBit});
  }
};

std::unique_ptr<QObject> make_names_test() { return std::make_unique<NamesTest>(); }

#include "names_test.moc"
