// Which disk a label goes to, and which name: the labeler's real windows
// over image LUNs whose identifiers are longer than the identity field, and
// a second labeler (the disk peer, a process of its own) naming another disk
// while Make a Label is open.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include "disks/lunlock.h"
#include "label_fixture.h"
#include "labeler_dlg.h"
#include "labeler_shell.h"

using namespace label_test;

namespace {

// Page 0x83 holding one designator of the logical unit: a T10 vendor
// identifier in ASCII (vendor, product, then the array's own volume id).
std::string t10_page(const std::string& id) {
  std::string page = {0x00, static_cast<char>(0x83), 0x00, static_cast<char>(id.size() + 4),
                      0x02, 0x01, 0x00, static_cast<char>(id.size())};
  page += id;
  static const char* const hex = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : page) {
    text += hex[c >> 4];
    text += hex[c & 15];
  }
  return text;
}

// Make a Label: the action taken while it is open, then the name and Create.
std::function<int(QDialog*)> create(const QString& name, std::function<void()> meanwhile = {}) {
  return [name, meanwhile](QDialog* d) {
    if (meanwhile) meanwhile();
    FakeChildDialogs::set_text(d, 1024, name);
    FakeChildDialogs::click(d, 1028);
    return d->result();
  };
}

// Two volumes of one array: the same vendor and product, volume ids that
// differ only in their last characters, and serial numbers of their own.
const std::string kVolumeId = "SIMVEND SIMLUN          ARRAY-7F3A-CONTROLLER-PAIR-0001-VOLUME-GROUP-"
                              "SERIAL-00";

}  // namespace

class LabelerLunNamesTest : public QObject {
  Q_OBJECT

 private slots:
  // Two LUNs that say they are two (their identifiers and their serial
  // numbers differ, past the 63 characters the identity text holds) are two
  // disks: a label given to one is not shown on the other, the other cannot
  // take the same name, and a row whose path has come to lead to the other
  // LUN is not written.
  void lunsWithLongIdentifiersAreTwoDisks_data() {
    QTest::addColumn<int>("step");
    QTest::newRow("a label shows on its own disk only") << 0;
    QTest::newRow("the other disk cannot take the same name") << 1;
    QTest::newRow("a renumbered path does not lead the write to the other disk") << 2;
  }
  void lunsWithLongIdentifiersAreTwoDisks() {
    QFETCH(int, step);
    SharedDisks luns;
    luns.lun("a", "SNA17", t10_page(kVolumeId + "17"));
    luns.lun("b", "SNB42", t10_page(kVolumeId + "42"));
    luns.path(0, "a");
    luns.path(1, "b");
    QVERIFY(luns.load());

    ShellRun run;
    QVERIFY(run.start());
    QCOMPARE(run.shell->device_count(), 2);
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("alpha")));
    ShellRun::select(run.list(), {0});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(LunFarm::label_name(0), std::string("alpha"));

    if (step == 0) {
      QCOMPARE(LunFarm::label_name(1), std::string());
      QCOMPARE(ShellRun::column(run.list(), 1, 3), QString());
    } else if (step == 1) {
      // Refused: Make a Label stays open, and is then cancelled. Asked
      // twice, as a user would after a first refusal of any kind.
      for (int attempt = 0; attempt < 2; ++attempt) {
        run.fakes.dialogs.scripts.push_back([](QDialog* d) {
          create(QStringLiteral("alpha"))(d);
          if (d->result() == 0) FakeChildDialogs::click(d, 1029);
          return d->result();
        });
        ShellRun::select(run.list(), {1});
        run.control<QPushButton>(1002)->click();
      }
      QCOMPARE(LunFarm::label_name(1), std::string());
    } else {
      // The host numbers its paths anew while Make a Label is open for b's
      // row: PhysicalDrive1 now leads to a, which must keep its label.
      run.fakes.dialogs.scripts.push_back(create(QStringLiteral("beta"), [&] {
        luns.clear_paths();
        luns.path(0, "b");
        luns.path(1, "a");
        QVERIFY(luns.load());
      }));
      ShellRun::select(run.list(), {1});
      run.control<QPushButton>(1002)->click();
      QCOMPARE(LunFarm::label_name(1), std::string("alpha"));  // a, through its new name
    }
  }

  // Another labeler gives another disk the name typed here while Make a
  // Label is open: the name is then that disk's, and is not given to this
  // one too. Disks that do not say which they are (no serial, an empty
  // page 0x83) may be two paths of one disk: that is asked, but not with
  // the disk held, so nothing is written and the row shows the name.
  void aNameGivenToAnotherDiskMeanwhileIsNotGivenTwice_data() {
    QTest::addColumn<bool>("identified");
    QTest::addColumn<QString>("said");
    QTest::newRow("two disks") << true << QStringLiteral("\"PhysicalDrive1\", another disk");
    QTest::newRow("disks without identity") << false
                                            << QStringLiteral("do not say which disks they are");
  }
  void aNameGivenToAnotherDiskMeanwhileIsNotGivenTwice() {
    QFETCH(bool, identified);
    QFETCH(QString, said);
    SharedDisks luns;
    if (identified) {
      luns.lun("a", "SNA1", t10_page("SIMVEND SIMLUN          VOL-A"));
      luns.lun("b", "SNB2", t10_page("SIMVEND SIMLUN          VOL-B"));
    } else {
      luns.lun("a", "", "00830000");
      luns.lun("b", "", "00830000");
    }
    luns.path(0, "a");
    luns.path(1, "b");
    QVERIFY(luns.load());

    ShellRun run;
    QVERIFY(run.start());
    QCOMPARE(run.shell->device_count(), 2);
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("alpha"), [&] {
      QCOMPARE(luns.peer({"label", "PhysicalDrive1", "alpha", "0"}), 0);
    }));
    ShellRun::select(run.list(), {0});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(LunFarm::label_name(1), std::string("alpha"));
    QCOMPARE(LunFarm::label_name(0), std::string());
    const QString box = run.fakes.prompter.texts().back();
    QVERIFY2(box.contains(said), qPrintable(box));
    QCOMPARE(ShellRun::column(run.list(), 1, 3), QStringLiteral("alpha"));
  }
  // One LUN seen through two paths that tell its identity differently (one
  // path answers no identification pages, so its serial number comes from
  // the standard inquiry data). A second labeler has read the label through
  // one path and is about to write when Label is pressed here for the other:
  // this labeler must not write between the other's check and its write,
  // where the other then writes over its label unseen.
  void aSecondLabelerOnAPathOfOtherIdentityIsWaitedFor() {
    SharedDisks luns;
    luns.lun("a", "SNA1", t10_page("SIMVEND SIMLUN          VOL-A"));
    luns.path(0, "a");
    luns.path(1, "a", 2, "vpd=83:00830000 vpd=80:00800000");
    QVERIFY(luns.load());

    ShellRun run;
    QVERIFY(run.start());
    QCOMPARE(run.shell->device_count(), 2);
    const std::string fifo = luns.dir() + "/pause";
    ::unlink(fifo.c_str());
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t other = luns.start_peer({"label", "PhysicalDrive1", "theirs", "0", fifo});
    QVERIFY(other > 0);
    const int pause = ::open(fifo.c_str(), O_WRONLY);  // the other has read the label
    QVERIFY(pause >= 0);
    // The other goes on once this labeler waits for a lock of the host's
    // label holds, or has ended its run.
    std::atomic<bool> done{false};
    const std::filesystem::path locks =
        std::filesystem::path(lun_label_lock_path(run.shell->devices()[0])).parent_path();
    const auto some_lock_waited_for = [&] {
      std::error_code ec;
      for (const auto& f : std::filesystem::directory_iterator(locks, ec))
        if (lock_probe::waited_for(f.path().string())) return true;
      return false;
    };
    std::thread release([&] {
      while (!done && !some_lock_waited_for()) std::this_thread::yield();
      const char go = 1;
      if (::write(pause, &go, 1) != 1) qWarning("the other labeler was not let go");
      ::close(pause);
    });
    run.fakes.dialogs.scripts.push_back(create(QStringLiteral("fresh")));
    ShellRun::select(run.list(), {0});
    run.control<QPushButton>(1002)->click();
    done = true;
    release.join();
    QCOMPARE(SharedDisks::peer_status(other), 0);
    ::unlink(fifo.c_str());
    const std::string now = LunFarm::label_name(0);
    const QString said = run.fakes.prompter.texts().empty() ? QString()
                                                            : run.fakes.prompter.texts().back();
    // Either this labeler's label stands, or it said it did not write.
    QVERIFY2(now == "fresh" || said.contains(QStringLiteral("was changed by another program")),
             qPrintable(QStringLiteral("the disk holds \"%1\"; last box: %2")
                            .arg(QString::fromStdString(now), said)));
  }
};

LABEL_TEST_CLASS(LabelerLunNamesTest);

#include "labeler_lun_names_test.moc"
