// Names through the console's windows, with the real administration library
// against the stand-in name server and FSM: a name at the longest the
// request carries reaches the peer whole, one more is refused in words at
// once (no wait, nothing sent), and an FSM whose name is not UTF-8 is shown
// through its display text but reached, queried and stopped by its bytes.
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <string>

#include "common/base/name_table.h"
#include "console_dialogs.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "property_sheet.h"
#include "resource.h"
#include "standin_cluster.h"
#include "test_registry.h"

namespace {

// A Western 8-bit name, as a Windows host gives it.
const std::string kEightBit = "r\xe9seau";

}  // namespace

class NamesTest : public QObject {
  Q_OBJECT

  StandInCluster cluster;
  xrpeer::ClusterPeer* peer = nullptr;

  // Names the name server received with command (framed or bare).
  std::vector<std::string> received(int command) const {
    std::vector<std::string> names;
    for (auto channel : {xrpeer::Channel::NameServer, xrpeer::Channel::NameServerBare})
      for (const auto& e : peer->journal().find(channel, command)) names.push_back(e.key);
    return names;
  }

 private slots:
  void initTestCase() {
    xrpeer::FsmData d = xrpeer::fsm_default_data();
    d.debug_mask = 0x00000105;
    std::string err;
    QVERIFY2(cluster.start("names-peer-host", kEightBit, d, {}, &err), err.c_str());
    peer = &cluster.peer();
  }

  void cleanupTestCase() { cluster.stop(); }

  // The Start, Activate and Stop dialog: the longest name goes out whole;
  // one more is refused in words at once and the dialog stays open, with
  // nothing sent and nothing waited on.
  void the_dialog_sends_the_longest_name_whole_and_refuses_one_more() {
    // The request that carries the name (a stop first looks the FSM up in
    // the name server's list, whose requests carry no name).
    const struct {
      int command;
      int request;
      const char* refusal;  // the name server knows no FSM of the name
    } modes[] = {{IDM_START_FS, 2052, "Start file system failed: No FSM found"},
                 {IDM_ACTIVATE_FS, 2058, "Activate file system failed: FSM Not found"},
                 {IDM_STOP_FS, 0, "Stop file system failed: No active FSM found"}};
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
          // found", which is said, and the dialog closes.
          QVERIFY2(!stayed, qPrintable(what));
          if (m.request)
            QVERIFY2(received(m.request) == std::vector<std::string>{name}, qPrintable(what));
          QCOMPARE(rx.prompter.calls.size(), size_t(1));
          QCOMPARE(rx.prompter.calls[0].text, QString::fromLatin1(m.refusal));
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

  // What the name server refuses, or an exchange with it that fails, reaches
  // the user at once as a refusal in words: the dialog is never closed as if
  // the request was done, nor waited on until "Start FSM Timeout".
  void a_refusal_below_is_said_at_once() {
    const struct {
      int command;
      int refused;  // the request the name server answers with an error
      std::string name;
      QString text;
    } cases[] = {
        {IDM_START_FS, 2052, kEightBit,
         QStringLiteral("Start file system failed: [Win32 error 5]: Access is denied.")},
        {IDM_ACTIVATE_FS, 2058, kEightBit,
         QStringLiteral("Activate file system failed: [Win32 error 5]: Access is denied.")},
        {IDM_STOP_FS, 2053, kEightBit,
         QStringLiteral("Stop file system failed: [Win32 error 5]: Access is denied.")},
        {IDM_START_FS, 0, "nofs", QStringLiteral("Start file system failed: No FSM found")},
        {IDM_STOP_FS, 0, "nofs", QStringLiteral("Stop file system failed: No active FSM found")},
    };
    for (const auto& c : cases) {
      const QString what = QStringLiteral("command %1, request %2").arg(c.command).arg(c.refused);
      RealEnv rx;
      ConsoleWindow win(rx.env);
      win.startup();
      // The stand-in's FSM is current, so the dialog opens with its name's
      // bytes (which cannot be typed); another name is typed.
      win.tree()->setCurrentItem(win.tree()->topLevelItem(0)->child(0)->child(0));
      QVERIFY(win.state().current_fsm >= 0);
      if (c.refused) peer->update_scenario([&](xrpeer::Scenario& s) { s.commands[c.refused].error_code = 5; });
      bool closed = false;
      rx.dialogs.hooks.push_back([&](QDialog* d) {
        if (c.name != kEightBit) set_control_text(d, IDC_FSNAME, QString::fromStdString(c.name));
        click_control(d, IDC_OK);
        closed = d->result() != 0;
        if (!closed) click_control(d, IDC_CANCEL);
        return d->result();
      });
      win.on_command(c.command);
      if (c.refused) peer->update_scenario([&](xrpeer::Scenario& s) { s.commands[c.refused].error_code = 0; });
      QVERIFY2(closed, qPrintable(what));
      QCOMPARE(rx.prompter.calls.size(), size_t(1));
      QCOMPARE(rx.prompter.calls[0].text, c.text);
      QVERIFY2(rx.clock.sleeps.empty(), qPrintable(what));
      QCOMPARE(win.state().current_fsm, -1);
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

    // The stop dialog opens with the current FSM's name and sends its bytes
    // (the name server stops it: it knows the file system by those bytes).
    peer->update_scenario([](xrpeer::Scenario& s) {
      xrpeer::NsFileSystem fs;
      fs.name = kEightBit;
      fs.stop_status = 0;
      s.ns.file_systems = {fs};
    });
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
