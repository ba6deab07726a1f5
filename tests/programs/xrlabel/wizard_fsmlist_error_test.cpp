// The wizard's check of the FSM list before it changes anything: when the
// list cannot be opened, the refusal names the reason the system gave.
#include <sys/stat.h>

#include <QTest>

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
};
LABEL_TEST_CLASS(WizardFsmListErrorTest);

#include "wizard_fsmlist_error_test.moc"
