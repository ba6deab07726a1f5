// The wizard takes only free disks and acts on what is there when it acts:
// its real window, with other programs working on the same host between its
// steps: another file system's configuration naming a selected disk, a
// second labeler (the disk peer, a process of its own) renaming or shrinking
// a selected disk, a second wizard installing and starting the same file
// system, and a peer whose FSM takes its time to stop.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <QTest>

#include <chrono>
#include <functional>
#include <thread>

#include "common/sysutil/filelock.h"
#include "disks/lunlock.h"
#include "libhyadmin/hyadmin.h"
#include "wizard_fixture.h"

using wizard_test::read_file;
using wizard_test::Rig;

namespace {

const QString kDone = QStringLiteral("File system 'fs1' configuration complete.");

// A configuration of another file system over the disk of that label.
std::string cfg_over(const std::string& disk) {
  return "FsBlockSize 16K\nJournalSize 16M\n"
         "[DiskType dt]\nSectors 20000000\nSectorSize 512\n"
         "[Disk " + disk + "]\nType dt\n"
         "[StripeGroup g]\nMetadata Yes\nJournal Yes\nNode " + disk + " 0\n";
}

bool running(const char* name) {
  auto s = wizard_test::peer().scenario();
  auto it = s.ns.running.find(name);
  return it != s.ns.running.end() && it->second.stop_at_ms < 0;
}

void peer_runs(const char* name, int stop_delay_ms = 0) {
  xrpeer::Scenario s;
  auto fs = wizard_test::peer_fs(name);
  fs.run_at_start = true;
  fs.stop_delay_ms = stop_delay_ms;
  s.ns.file_systems = {fs};
  wizard_test::peer().set_scenario(s);
}

}  // namespace

class WizardNowTest : public QObject {
  Q_OBJECT

 private slots:
  // A disk another file system's configuration names is refused, naming
  // that file system, also when the configuration comes while the road runs;
  // a disk no other configuration names is taken.
  void aDiskAnotherFileSystemUsesIsRefused() {
    const std::string fs2 = wizard_test::config_dir() + "/fs2.cfg";
    for (bool meanwhile : {false, true}) {
      Rig rig;
      if (!meanwhile) wizard_test::write_file(fs2, cfg_over("disk0"));
      rig.mounts.on_status = [&] {
        if (meanwhile) wizard_test::write_file(fs2, cfg_over("disk0"));
      };
      QVERIFY(rig.start());
      rig.select({0, 1});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QCOMPARE(rig.last_text(),
               QStringLiteral("The disk \"disk0\" is used by the file system 'fs2' (fs2.cfg).\n\n"
                              "Choose disks that no other file system uses."));
      QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
      QVERIFY(Rig::mkfs_log().empty());
      QCOMPARE(wizard_test::ns_count(2053), size_t(0));  // nothing stopped
      QCOMPARE(read_file(fs2), cfg_over("disk0"));

      rig.select({1});
      rig.click_configure();
      QCOMPARE(rig.last_text(), kDone);
    }
  }

  // A second labeler renames or shrinks a selected disk after the scan
  // (while the overwrite question is open, or while the file system is
  // being unmounted): nothing names a disk no device carries, or a size its
  // label no longer gives.
  void disksAreTakenAsTheyAreNow() {
    struct Case {
      const char* what;
      std::vector<std::string> peer;  // the second labeler's change
      bool at_unmount;                // else during the overwrite question
      QString now;
    } cases[] = {
        {"renamed during the question", {"label", "PhysicalDrive0", "renamed", "20000000"}, false,
         QStringLiteral("Now: label \"renamed\" (HYFS-EFI, 20000000 sectors")},
        {"shrunk during the question", {"label", "PhysicalDrive0", "disk0", "10000000"}, false,
         QStringLiteral("Now: label \"disk0\" (HYFS-EFI, 10000000 sectors")},
        {"renamed during the unmount", {"label", "PhysicalDrive1", "renamed", "30000000"}, true,
         QStringLiteral("Now: label \"renamed\" (HYFS-EFI, 30000000 sectors")},
    };
    for (const Case& c : cases) {
      Rig rig({20000000, 30000000}, true);
      const std::string path = wizard_test::config_dir() + "/fs1.cfg";
      wizard_test::write_file(path, wizard_test::loadable_cfg());
      auto second_labeler = [&] { QCOMPARE(rig.shared->peer(c.peer), 0); };
      if (c.at_unmount) {
        rig.mounts.configured = rig.mounts.mounted = true;
        rig.mounts.on_unmount = second_labeler;
      } else {
        rig.env.prompter.during_show = [&] {
          rig.env.prompter.during_show = nullptr;
          second_labeler();
        };
      }
      QVERIFY(rig.start());
      rig.env.prompter.answers.push_back(IDYES);
      rig.select({0, 1});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      const QString said = rig.last_text();
      QVERIFY2(said.contains(QStringLiteral("was changed by another program since it was listed"))
                   && said.contains(c.now),
               qPrintable(QString::fromLatin1(c.what) + QStringLiteral(": ") + said));
      QCOMPARE(read_file(path), wizard_test::loadable_cfg());
      QVERIFY(Rig::mkfs_log().empty());
      if (c.at_unmount)
        QVERIFY(said.contains(QStringLiteral("was unmounted here and has not been mounted again")));
      // The list shows the device as it is now.
      const int row = c.peer[1] == "PhysicalDrive0" ? 0 : 1;
      QCOMPARE(label_test::ShellRun::column(rig.list(), row, 3),
               QString::fromStdString(c.peer[2]));
    }
  }

  // A second wizard on the same host, making the same file system: it
  // honours the configuration folder's lock as every writer of the folder
  // does. While this run holds the folder (from its file check to its
  // install), the other waits; so this run never stops an FSM the other
  // started for a file this run did not judge. One that installed and
  // started before this run looked at the file is seen, and nothing is
  // stopped.
  void anotherWizardsFileSystemIsNotStopped() {
    const std::string path = wizard_test::config_dir() + "/fs1.cfg";
    const std::string theirs = wizard_test::loadable_cfg() + "# theirs\n";
    for (bool before_our_check : {true, false}) {
      Rig rig;
      rig.mounts.configured = rig.mounts.mounted = !before_our_check;
      bool waited = false;
      auto second_wizard = [&] {
        // It installs under the folder's lock, and starts its FSM.
        const int dir = ::open(wizard_test::config_dir().c_str(), O_RDONLY | O_DIRECTORY);
        if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
          waited = true;
        } else {
          wizard_test::write_file(path, theirs);
          peer_runs("fs1");
        }
        ::close(dir);
      };
      (before_our_check ? rig.mounts.on_status : rig.mounts.on_unmount) = second_wizard;
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QCOMPARE(wizard_test::ns_count(2053), size_t(0));  // no stop sent
      if (before_our_check) {
        QVERIFY(!waited);
        QCOMPARE(rig.last_text(),
                 QStringLiteral("The configuration file was created by another program "
                                "meanwhile; it was left as it is."));
        QCOMPARE(read_file(path), theirs);
        QVERIFY(Rig::mkfs_log().empty());
      } else {
        QVERIFY(waited);
        QCOMPARE(rig.last_text(), kDone);
      }
    }
  }

  // The peer answers the stop at once but takes its time to stop the FSM:
  // the creation program runs only once the FSM is no longer listed, and the
  // new FSM then starts. One that does not go within 15 s ends the road
  // before the file is installed.
  void theCreationProgramWaitsForTheStoppedFsm() {
    {
      Rig rig;
      peer_runs("fs1", 3600000);
      QVERIFY(rig.start());
      bool created_early = false;
      rig.env.clock.on_sleep = [&](int n) {
        if (!Rig::mkfs_log().empty()) created_early = true;
        // The peer's stop ends after the third wait.
        if (n == 3)
          wizard_test::peer().update_scenario([](xrpeer::Scenario& s) {
            for (auto& [name, run] : s.ns.running) run.stop_at_ms = 0;
          });
      };
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      rig.env.clock.on_sleep = nullptr;
      QCOMPARE(rig.last_text(), kDone);
      QVERIFY(!created_early);
      QCOMPARE(rig.env.clock.count(), 3);
      QVERIFY(!Rig::mkfs_log().empty());
      QVERIFY(running("fs1"));
    }
    {
      Rig rig;
      peer_runs("fs1", 3600000);
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QVERIFY2(rig.last_text().startsWith(
                   QStringLiteral("The active FSM of 'fs1' did not stop within 15 seconds; the "
                                  "file system was not created.")),
               qPrintable(rig.last_text()));
      QCOMPARE(rig.env.clock.total_ms, uint64_t(15000));
      QVERIFY(Rig::mkfs_log().empty());
      QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
    }
  }

  // A second labeler (a process of its own) that renames a selected disk
  // while the creation program runs waits until it has ended: the disks
  // the new file names keep their labels while the file goes in place and
  // the file system is made on them. Then it renames the disk.
  void aSecondLabelerWaitsForTheCreationProgram() {
    Rig rig({20000000, 30000000}, true);
    struct DuringRun : WizardRunner {
      std::function<void()> during;
      int run(const std::string& command, unsigned* exit_code) override {
        if (during) during();
        return wizard_process_runner().run(command, exit_code);
      }
    } runner;
    pid_t other = -1;
    bool waited = false;
    std::string label_during_run;
    const std::string note = rig.shared->dir() + "/peer-waits";
    ::unlink(note.c_str());
    runner.during = [&] {
      ::setenv("XRLABEL_PEER_WAITING", note.c_str(), 1);
      other = rig.shared->start_peer({"label", "PhysicalDrive0", "renamed", "20000000"});
      ::unsetenv("XRLABEL_PEER_WAITING");
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(waited = ::access(note.c_str(), F_OK) == 0) &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
      label_during_run = label_test::LunFarm::label_name(0);
    };
    rig.wenv.runner = &runner;
    QVERIFY(rig.start());
    rig.select({0, 1});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.last_text(), kDone);
    QVERIFY(other > 0);
    QCOMPARE(label_test::SharedDisks::peer_status(other), 0);
    QVERIFY(waited);
    QCOMPARE(label_during_run, std::string("disk0"));
    QCOMPARE(label_test::LunFarm::label_name(0), std::string("renamed"));
  }

  // A selected disk another labeler keeps held (stopped between its check
  // and its write) is in use: the road waits a bounded time for it, then
  // says so, naming the device, before it writes or runs anything.
  void aDiskAnotherProgramKeepsHeldIsInUse() {
    Rig rig({20000000, 30000000}, true);
    QVERIFY(rig.start());
    const std::string fifo = rig.shared->dir() + "/pause";
    ::unlink(fifo.c_str());
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t other = rig.shared->start_peer({"label", "PhysicalDrive0", "theirs", "20000000", fifo});
    QVERIFY(other > 0);
    const int pause = ::open(fifo.c_str(), O_WRONLY);  // the other holds the disk
    QVERIFY(pause >= 0);
    flock_wait_limit_for_tests(200);
    rig.select({0, 1});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    flock_wait_limit_for_tests(-1);
    QVERIFY2(rig.last_text().startsWith(QStringLiteral(
                 "The device \"PhysicalDrive0\" is in use by another program")),
             qPrintable(rig.last_text()));
    QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
    QVERIFY(Rig::mkfs_log().empty());
    QCOMPARE(wizard_test::ns_count(2053), size_t(0));  // nothing stopped
    // Nothing of the wizard's stays held: the other writes once let go.
    const char go = 1;
    QCOMPARE(::write(pause, &go, 1), ssize_t(1));
    ::close(pause);
    QCOMPARE(label_test::SharedDisks::peer_status(other), 0);
    QCOMPARE(label_test::LunFarm::label_name(0), std::string("theirs"));
    QVERIFY(label_test::free_for_another_process(lun_label_lock_path(rig.shell->devices()[0])));
    ::unlink(fifo.c_str());
  }

  // A name server that stops answering the list while the FSM it was asked
  // to stop still runs: a request that fails is no sign of a stop, so the
  // creation program does not run and the box says the FSM may still run.
  void aFailingNameServerIsNoStoppedFsm() {
    Rig rig;
    peer_runs("fs1", 3600000);
    QVERIFY(rig.start());
    rig.env.clock.on_sleep = [&](int n) {
      if (n == 1)
        wizard_test::peer().update_scenario([](xrpeer::Scenario& s) {
          for (int cmd : {36, 131, 3}) s.commands[cmd].error_code = 5;
        });
    };
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    rig.env.clock.on_sleep = nullptr;
    QVERIFY2(rig.last_text().startsWith(QStringLiteral("Failed to locate active FSM for 'fs1':")),
             qPrintable(rig.last_text()));
    QVERIFY2(rig.last_text().contains(QStringLiteral(
                 "It may still be running; the file system was not created.")),
             qPrintable(rig.last_text()));
    QVERIFY(Rig::mkfs_log().empty());
    QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
  }
};

LABEL_TEST_CLASS(WizardNowTest);

#include "wizard_now_test.moc"
