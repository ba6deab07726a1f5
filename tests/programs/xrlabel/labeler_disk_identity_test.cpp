// The labeler writes only on the disk the user chose, as it was shown: the
// labeler's real windows over image LUNs, with the host numbering its paths
// anew and a second labeler (the disk peer, a process of its own) writing
// the same disks between the scan and OK; the system disk and the drive
// letters decided per LUN; LUNs without serial numbers; proposed names.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/sysutil/filelock.h"
#include "device_list.h"
#include "disks/lunlock.h"
#include "label_fixture.h"
#include "labeler_dlg.h"
#include "labeler_shell.h"
#include "make_label_dlg.h"

using namespace label_test;

namespace {

// A Make a Label answer: the action (a change of the host) taken while the
// dialog is open, then the name typed and Create Label.
std::function<int(QDialog*)> create(const QString& name, std::function<void()> meanwhile = {}) {
  return [name, meanwhile](QDialog* d) {
    if (meanwhile) meanwhile();
    FakeChildDialogs::set_text(d, 1024, name);
    FakeChildDialogs::click(d, 1028);
    return d->result();
  };
}

bool any_starts_with(const std::vector<QString>& texts, const QString& start) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const QString& t) { return t.startsWith(start); });
}

}  // namespace

class LabelerDiskIdentityTest : public QObject {
  Q_OBJECT

  std::unique_ptr<SharedDisks> disks;

  // LUN a through PhysicalDrive0 and 1; b through 2; c ("old") through 3;
  // d ("other") through 4.
  void paths_as_scanned() {
    disks->clear_paths();
    disks->path(0, "a", 2);
    disks->path(1, "a", 3);
    disks->path(2, "b");
    disks->path(3, "c");
    disks->path(4, "d");
    QVERIFY(disks->load());
  }

 private slots:
  void init() {
    disks = std::make_unique<SharedDisks>();
    for (const char* l : {"a", "b", "c", "d"}) disks->lun(l);
    paths_as_scanned();
    QCOMPARE(LunFarm::write_label(3, "old", 200000), 0);
    QCOMPARE(LunFarm::write_label(4, "other", 300000), 0);
  }
  void cleanup() { disks.reset(); }

  // The row's name leads to another LUN at OK: Label writes nothing there.
  void labelWritesOnlyOnTheLunOfItsRow() {
    ShellRun run;
    QVERIFY(run.start());
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("fresh"), [&] {
      disks->clear_paths();
      disks->path(2, "c");  // the name of b's row now leads to c
      disks->path(3, "b");
      QVERIFY(disks->load());
    }));
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    QVERIFY(any_starts_with(run.fakes.prompter.texts(),
                            QStringLiteral("The device \"PhysicalDrive2\" no longer leads to the "
                                           "disk it was listed with.")));
    QCOMPARE(LunFarm::label_name(2), std::string("old"));  // c, through its new name
    QCOMPARE(LunFarm::label_name(3), std::string());       // b
  }

  // The same for UnLabel, the name renumbered while the question is open.
  void unlabelWipesOnlyTheLunOfItsRow() {
    ShellRun run;
    QVERIFY(run.start());
    run.fakes.prompter.during_show = [&] {
      run.fakes.prompter.during_show = nullptr;
      disks->clear_paths();
      disks->path(3, "d");  // the name of c's row now leads to d
      disks->path(4, "c");
      QVERIFY(disks->load());
    };
    ShellRun::select(run.list(), {3});
    run.control<QPushButton>(1005)->click();
    QVERIFY(any_starts_with(run.fakes.prompter.texts(),
                            QStringLiteral("The device \"PhysicalDrive3\" no longer leads to the "
                                           "disk it was listed with.")));
    QCOMPARE(LunFarm::label_name(3), std::string("other"));
    QCOMPARE(LunFarm::label_name(4), std::string("old"));
  }

  // A second labeler labels the disk after the scan: Make a Label showed it
  // unlabelled, so OK writes nothing and says what changed; the row shows
  // the other labeler's label, and a second Label, knowing it, writes.
  void anotherLabelersLabelIsNotOverwrittenUnseen() {
    ShellRun run;
    QVERIFY(run.start());
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("fresh"), [&] {
      QCOMPARE(disks->peer({"label", "PhysicalDrive2", "theirs", "100000"}), 0);
    }));
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    const QString said = run.fakes.prompter.texts().back();
    QVERIFY2(said.startsWith(QStringLiteral("The label of the device \"PhysicalDrive2\" was "
                                            "changed by another program since it was listed.")),
             qPrintable(said));
    QVERIFY(said.contains(QStringLiteral("Now: label \"theirs\" (HYFS-EFI, 100000 sectors")));
    QCOMPARE(LunFarm::label_name(2), std::string("theirs"));
    QCOMPARE(ShellRun::column(run.list(), 2, 3), QStringLiteral("theirs"));

    QString shown;
    run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
      shown = d->findChild<QLineEdit*>(QStringLiteral("c1024"))->text();
      return create(QStringLiteral("fresh"))(d);
    });
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(shown, QStringLiteral("theirs"));
    QCOMPARE(LunFarm::label_name(2), std::string("fresh"));

    // UnLabel of a disk another labeler relabelled meanwhile.
    run.fakes.prompter.during_show = [&] {
      run.fakes.prompter.during_show = nullptr;
      QCOMPARE(disks->peer({"label", "PhysicalDrive3", "theirs", "100000"}), 0);
    };
    ShellRun::select(run.list(), {3});
    run.control<QPushButton>(1005)->click();
    QVERIFY(run.fakes.prompter.texts().back().startsWith(
        QStringLiteral("The label of the device \"PhysicalDrive3\" was changed")));
    QCOMPARE(LunFarm::label_name(3), std::string("theirs"));
  }

  // A second labeler (a process of its own) has read the disk's label and
  // is about to write when Label is pressed here: this labeler waits for
  // it, then finds the label changed and writes nothing, where it would
  // have written between the other's check and write, which would then
  // have written over this one's label unseen.
  void aSecondLabelerBetweenItsCheckAndItsWriteIsWaitedFor() {
    ShellRun run;
    QVERIFY(run.start());
    const std::string fifo = disks->dir() + "/pause";
    ::unlink(fifo.c_str());
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t other = disks->start_peer({"label", "PhysicalDrive2", "theirs", "100000", fifo});
    QVERIFY(other > 0);
    const int pause = ::open(fifo.c_str(), O_WRONLY);  // the other has read the label
    QVERIFY(pause >= 0);
    const std::string lock = lun_label_lock_path(run.shell->devices()[2]);
    bool waited = false;
    std::thread release([&] {
      waited = lock_waited_for(lock, 10);
      const char go = 1;
      if (::write(pause, &go, 1) != 1) qWarning("the other labeler was not let go");
      ::close(pause);
    });
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("fresh")));
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    release.join();
    QCOMPARE(SharedDisks::peer_status(other), 0);
    QVERIFY(waited);
    const QString said = run.fakes.prompter.texts().back();
    QVERIFY2(said.startsWith(QStringLiteral("The label of the device \"PhysicalDrive2\" was "
                                            "changed by another program since it was listed.")),
             qPrintable(said));
    QCOMPARE(LunFarm::label_name(2), std::string("theirs"));
    ::unlink(fifo.c_str());
  }

  // A second labeler stopped between its check and its write keeps the
  // disk held: this labeler waits a bounded time, then says the device is
  // in use, writes nothing and holds nothing, so the other writes once it
  // goes on.
  void aDiskAnotherLabelerKeepsHeldIsInUse() {
    ShellRun run;
    QVERIFY(run.start());
    const std::string before = LunFarm::label_name(2);
    const std::string fifo = disks->dir() + "/pause";
    ::unlink(fifo.c_str());
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t other = disks->start_peer({"label", "PhysicalDrive2", "theirs", "100000", fifo});
    QVERIFY(other > 0);
    const int pause = ::open(fifo.c_str(), O_WRONLY);  // the other holds the disk
    QVERIFY(pause >= 0);
    flock_wait_limit_for_tests(200);
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("fresh")));
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    flock_wait_limit_for_tests(-1);
    const QString said = run.fakes.prompter.texts().back();
    QVERIFY2(said.startsWith(QStringLiteral("The device \"PhysicalDrive2\" is in use by another "
                                            "program")),
             qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("Nothing was written.")), qPrintable(said));
    QCOMPARE(LunFarm::label_name(2), before);
    const char go = 1;
    QCOMPARE(::write(pause, &go, 1), ssize_t(1));
    ::close(pause);
    QCOMPARE(SharedDisks::peer_status(other), 0);
    QCOMPARE(LunFarm::label_name(2), std::string("theirs"));
    QVERIFY(free_for_another_process(lun_label_lock_path(run.shell->devices()[2])));
    ::unlink(fifo.c_str());
  }

  // The system disk's lettered path fails its reads at the scan, so it is
  // not listed: its other path is the system disk all the same.
  void theSystemDiskIsKnownByItsLunWhenItsLetteredPathFailed() {
    winsim::Fault f;
    f.op = winsim::DevOp::Read;
    f.action = winsim::Fault::Fail;
    f.error = 23;
    f.times = -1;
    winsim::devmap_add_fault("PhysicalDrive0", f);
    QCOMPARE(LunFarm::write_label(1, "osdisk"), 0);
    ShellRun run;
    run.fakes.drives.targets["C:"] = "\\Device\\Harddisk0\\Partition1";
    QVERIFY(run.start());
    QCOMPARE(ShellRun::column(run.list(), 0, 0), QStringLiteral("PhysicalDrive1"));
    QVERIFY(run.shell->system_disk(0));
    QCOMPARE(ShellRun::column(run.list(), 0, 3), QString::fromLatin1(LABELER_SYSTEM_DISK));
    ShellRun::select(run.list(), {0});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(run.fakes.prompter.texts(),
             std::vector<QString>{QStringLiteral("Use of the Operating System Disk is prohibited!")});
    QVERIFY(run.fakes.dialogs.titles.empty());
    QCOMPARE(LunFarm::label_name(1), std::string("osdisk"));
  }

  // A drive letter lies on a LUN: Label through its other path asks first.
  void theDriveLetterQuestionComesOnEveryPathOfTheLun() {
    ShellRun run;
    run.fakes.drives.targets["E:"] = "\\Device\\Harddisk0\\Partition1";
    QVERIFY(run.start());
    QCOMPARE(ShellRun::column(run.list(), 1, 2), QStringLiteral("E:"));
    run.fakes.prompter.answers = {IDOK, IDCANCEL};  // the run's question, then the letter's
    ShellRun::select(run.list(), {1});
    run.control<QPushButton>(1002)->click();
    QVERIFY(any_starts_with(run.fakes.prompter.texts(),
                            QStringLiteral("The device \"PhysicalDrive1\" is linked to drive "
                                           "letter(s) \"E:\".")));
    QVERIFY(run.fakes.dialogs.titles.empty());
    QCOMPARE(LunFarm::label_name(1), std::string());
  }

  // LUNs without serial numbers are two disks, whether their page 0x83 is
  // empty or carries only their model's words (the same for every LUN of the
  // model): the system disk on one leaves the others free, a label on one
  // shows on its row only, and Make a Label on another proposes a name of
  // its own.
  void lunsWithoutSerialNumbersAreNotOneDisk_data() {
    QTest::addColumn<int>("identity");
    QTest::newRow("no identifier") << int(SharedDisks::Identity::None);
    QTest::newRow("the model's words only") << int(SharedDisks::Identity::ModelOnly);
  }
  void lunsWithoutSerialNumbersAreNotOneDisk() {
    QFETCH(int, identity);
    const auto id = static_cast<SharedDisks::Identity>(identity);
    disks.reset();
    disks = std::make_unique<SharedDisks>();
    disks->lun("x", 1u << 20, id);
    disks->lun("y", 1u << 20, id);
    disks->lun("z", 1u << 20, id);
    disks->path(0, "x");
    disks->path(1, "y");
    disks->path(2, "z");
    QVERIFY(disks->load());
    ShellRun run;
    run.fakes.drives.targets["C:"] = "\\Device\\Harddisk0\\Partition1";
    QVERIFY(run.start());
    QVERIFY(run.shell->system_disk(0));
    QVERIFY(!run.shell->system_disk(1));
    QVERIFY(!run.shell->system_disk(2));
    QCOMPARE(ShellRun::column(run.list(), 2, 2), QString());  // no drive letter either
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("fresh")));
    ShellRun::select(run.list(), {1});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(LunFarm::label_name(1), std::string("fresh"));
    QCOMPARE(ShellRun::column(run.list(), 1, 3), QStringLiteral("fresh"));
    QCOMPARE(ShellRun::column(run.list(), 2, 3), QString());
    QCOMPARE(ShellRun::column(run.list(), 2, 1), QStringLiteral("unknown"));
    QCOMPARE(ShellRun::column(run.list(), 0, 3), QString::fromLatin1(LABELER_SYSTEM_DISK));

    QString proposed;
    run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
      proposed = d->findChild<QLineEdit*>(QStringLiteral("c1024"))->text();
      FakeChildDialogs::click(d, 1030);
      return d->result();
    });
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    QVERIFY2(proposed.startsWith(QStringLiteral("XrfsDisk")), qPrintable(proposed));
    QCOMPARE(LunFarm::label_name(2), std::string());
  }

  // The configuration finds a disk by its label: the proposal for an
  // unlabelled disk skips a name another listed disk carries.
  void aProposedNameRepeatsNoListedLabel() {
    QCOMPARE(LunFarm::write_label(3, "XrfsDisk2", 200000), 0);
    ShellRun run;
    QVERIFY(run.start());
    QCOMPARE(run.shell->label_number(), 2);  // two labelled devices listed
    QString proposed;
    run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
      proposed = d->findChild<QLineEdit*>(QStringLiteral("c1024"))->text();
      FakeChildDialogs::click(d, 1028);
      return d->result();
    });
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(proposed, QStringLiteral("XrfsDisk3"));
    QCOMPARE(LunFarm::label_name(2), std::string("XrfsDisk3"));
  }
};

LABEL_TEST_CLASS(LabelerDiskIdentityTest);

#include "labeler_disk_identity_test.moc"
