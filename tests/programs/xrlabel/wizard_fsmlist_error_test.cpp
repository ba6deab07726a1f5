// The wizard's check of the FSM list before it changes anything: when the
// list cannot be opened, the refusal names the reason the system gave.
#include <sys/stat.h>

#include <QTest>

#include "mountcfg/fileutil.h"
#include "winsim/status.h"
#include "wizard_fixture.h"

using wizard_test::Rig;

class WizardFsmListErrorTest : public QObject {
  Q_OBJECT

 private slots:
  // A list that is no regular file is refused for lack of access, as
  // opening it is; the box must not send the administrator looking for a
  // failing disk.
  void listThatCannotBeOpenedIsSaidForWhatItIs_data() {
    QTest::addColumn<bool>("folder");
    QTest::newRow("folder") << true;
    QTest::newRow("pipe") << false;
  }
  void listThatCannotBeOpenedIsSaidForWhatItIs() {
    QFETCH(bool, folder);
    Rig rig;
    QVERIFY(rig.start());
    const std::string list = wizard_test::config_dir() + "/fsmlist";
    if (folder)
      std::filesystem::create_directories(list);
    else
      QCOMPARE(mkfifo(list.c_str(), 0644), 0);
    rig.select({0});
    rig.set_name(QStringLiteral("fsx"));
    rig.click_configure();
    const QString text = rig.last_text();
    std::error_code ec;
    std::filesystem::remove_all(list, ec);

    QCOMPARE(text, QStringLiteral("The 'fsx' file system autostart (fsmlist)\n"
                                  "entry cannot be written.\n\nError: Permission denied"));
    QVERIFY(Rig::mkfs_log().empty());
    QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fsx.cfg"));
  }

  // The list that cannot be written when the road adds the file system
  // (after the creation program ran): the box names what the write met.
  void listThatCannotBeWrittenIsSaidForWhatItIs_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("text");
    QTest::newRow("disk full") << int(ERROR_DISK_FULL) << "No space left on device";
    QTest::newRow("access denied") << int(ERROR_ACCESS_DENIED) << "Permission denied";
    QTest::newRow("write fault") << int(ERROR_WRITE_FAULT) << "Input/output error";
  }
  void listThatCannotBeWrittenIsSaidForWhatItIs() {
    QFETCH(int, failure);
    QFETCH(QString, text);
    Rig rig;
    QVERIFY(rig.start());
    rig.select({0});
    rig.set_name(QStringLiteral("fsx"));
    FileFailNextWriteForTests(failure);
    rig.click_configure();
    FileFailNextWriteForTests(0);
    QCOMPARE(rig.last_text(), QStringLiteral("The 'fsx' file system autostart (fsmlist)\n"
                                             "entry cannot be written.\n\nError: ") +
                                  text);
    QVERIFY(!Rig::mkfs_log().empty());
    QVERIFY(wizard_test::read_file(wizard_test::config_dir() + "/fsmlist").find("fsx") == std::string::npos);
  }
};
LABEL_TEST_CLASS(WizardFsmListErrorTest);

#include "wizard_fsmlist_error_test.moc"
