// The console's disk devices against a name server whose disk list cannot
// be read, or changes while it is paged: the empty disk-devices heading is
// not the name server's answer, and the window must say so, not report
// itself connected as after a complete tree; and the nodes shown are the
// disks of one list, never pages of two lists pieced together.
#include <QTest>
#include <QTreeWidget>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "console_window.h"
#include "fakes.h"
#include "resource.h"
#include "standin_cluster.h"
#include "test_registry.h"

class DiskListFailureTest : public QObject {
  Q_OBJECT

  StandInCluster cluster;
  xrpeer::Scenario initial;

  static QTreeWidgetItem* disk_heading(ConsoleWindow& win) {
    return win.tree()->topLevelItem(0)->child(1);
  }

 private slots:
  void initTestCase() {
    std::string err;
    QVERIFY2(cluster.start("disklist-peer-host", "fs1", xrpeer::fsm_default_data(), {}, &err),
             err.c_str());
    cluster.peer().update_scenario([](xrpeer::Scenario& s) {
      for (const char* label : {"LabelA", "LabelB"}) {
        xrpeer::NsDisk d;
        d.label = label;
        d.device_path = std::string("/dev/") + label;
        d.sectors = 1000;
        s.ns.disks.disks.push_back(d);
      }
    });
    initial = cluster.peer().scenario();
  }
  void cleanupTestCase() { cluster.stop(); }
  void cleanup() { cluster.peer().set_scenario(initial); }

  void a_disk_list_that_cannot_be_read_is_said_data() {
    QTest::addColumn<int>("fault");
    QTest::newRow("error reply") << 0;
    QTest::newRow("connection closed in the reply") << 1;
  }
  void a_disk_list_that_cannot_be_read_is_said() {
    QFETCH(int, fault);
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    QCOMPARE(disk_heading(win)->childCount(), 2);
    QCOMPARE(win.status_text(), QStringLiteral("Connected to localhost"));
    cluster.peer().update_scenario([fault](xrpeer::Scenario& s) {
      xrpeer::CommandKnob& k = s.commands[2062];
      if (fault == 0)
        k.error_code = 5;
      else
        k.close_after = 30;
    });
    win.on_command(IDM_REFRESH);
    QCOMPARE(disk_heading(win)->childCount(), 0);
    QVERIFY2(win.status_text() != QStringLiteral("Connected to localhost"),
             "the disk devices could not be read, and the window says it is connected");
  }

  // More disks than one reply holds, so the console pages; right after the
  // first page another disk goes away (the name server's generation moves).
  // The tree must show the disks there are: not the one gone, and not
  // without the one the shift moved into the first page's range.
  void disks_paged_across_a_change_are_one_list() {
    const std::string pad(200, 'x');
    cluster.peer().update_scenario([&](xrpeer::Scenario& s) {
      s.ns.disks.disks.clear();
      for (int i = 0; i < 40; ++i) {
        xrpeer::NsDisk d;
        char label[16];
        snprintf(label, sizeof label, "Disk%02d", i);
        d.label = label;
        d.device_path = "/dev/" + pad;
        d.sectors = 1000;
        s.ns.disks.disks.push_back(d);
      }
    });
    std::atomic<bool> removed{false};
    cluster.peer().after_answer([&](int command, int index, xrpeer::NsState& st) {
      if (command != 2062 || index != 0 || removed || st.disks.disks.empty()) return;
      st.disks.disks.erase(st.disks.disks.begin());
      st.disks.generation += 1;
      removed = true;
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    cluster.peer().after_answer(nullptr);
    QVERIFY(removed);
    QStringList shown;
    for (int i = 0; i < disk_heading(win)->childCount(); ++i)
      shown << disk_heading(win)->child(i)->text(0);
    QVERIFY2(!shown.contains(QStringLiteral("Disk00")), qPrintable(shown.join(' ')));
    for (int i = 1; i < 40; ++i) {
      const QString label = QStringLiteral("Disk%1").arg(i, 2, 10, QLatin1Char('0'));
      QVERIFY2(shown.contains(label), qPrintable(label + " is missing: " + shown.join(' ')));
    }
  }

  // A list whose generation moves after every first page is never read
  // whole: the window says so rather than show pages of several lists.
  void a_disk_list_that_never_holds_still_is_said() {
    const std::string pad(200, 'x');
    cluster.peer().update_scenario([&](xrpeer::Scenario& s) {
      s.ns.disks.disks.clear();
      for (int i = 0; i < 40; ++i) {
        xrpeer::NsDisk d;
        d.label = "Disk" + std::to_string(i);
        d.device_path = "/dev/" + pad;
        d.sectors = 1000;
        s.ns.disks.disks.push_back(d);
      }
    });
    cluster.peer().after_answer([](int command, int index, xrpeer::NsState& st) {
      if (command == 2062 && index == 0) st.disks.generation += 1;
    });
    RealEnv rx;
    ConsoleWindow win(rx.env);
    win.startup();
    cluster.peer().after_answer(nullptr);
    QCOMPARE(disk_heading(win)->childCount(), 0);
    QVERIFY2(win.status_text().startsWith(QStringLiteral("Cannot list the disk devices")),
             qPrintable(win.status_text()));
  }
};

#include "disk_list_failure_test.moc"

std::unique_ptr<QObject> make_disk_list_failure_test() {
  return std::make_unique<DiskListFailureTest>();
}
