// Dialog 108: its initial state, the checks of Configure before the road,
// the selection buttons, Help and Exit.
#include <QSignalSpy>
#include <QTest>

#include "cfglib/config.h"
#include "device_list.h"
#include "wizard_fixture.h"

using wizard_test::Rig;

class WizardDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void opensWithChoicesAndDefaults() {
    Rig rig({20000000, 30000000, 40000000});
    QVERIFY(rig.start());
    QCOMPARE(rig.dialog->windowTitle(), rig.shell->caption());
    QVERIFY(rig.shell->caption().endsWith(QStringLiteral("Simple Configuration Setup")));
    QCOMPARE(rig.list()->count(), 3);
    QCOMPARE(rig.list()->selectionMode(), QAbstractItemView::MultiSelection);
    auto* block = rig.control<QComboBox>(IDC_WIZ_BLOCK);
    auto* stripe = rig.control<QComboBox>(IDC_WIZ_STRIPE);
    QCOMPARE(block->count(), 8);
    QCOMPARE(block->currentText(), QStringLiteral("16K"));
    QCOMPARE(block->itemText(7), QStringLiteral("512K"));
    QVERIFY(block->isEditable());
    QCOMPARE(stripe->count(), 11);
    QCOMPARE(stripe->currentText(), QStringLiteral("16"));
    QCOMPARE(stripe->itemText(10), QStringLiteral("1024"));
    QCOMPARE(rig.control<QLineEdit>(IDC_WIZ_NAME)->text(), QStringLiteral("default"));
    QCOMPARE(rig.control<QLineEdit>(IDC_WIZ_CONN)->text(), QStringLiteral("32"));
    QVERIFY(rig.control<QPushButton>(IDC_WIZ_CONFIGURE)->isDefault());
    for (int id : {IDC_WIZ_CLEAR, IDC_WIZ_SELECT_ALL, IDC_WIZ_EXIT, IDC_WIZ_HELP})
      QVERIFY(rig.control<QPushButton>(id));

    rig.control<QPushButton>(IDC_WIZ_SELECT_ALL)->click();
    QCOMPARE(rig.list()->selectedItems().size(), 3);
    rig.control<QPushButton>(IDC_WIZ_CLEAR)->click();
    QCOMPARE(rig.list()->selectedItems().size(), 0);
  }

  // Refusals of Configure: boxes without owner, nothing written, no peer.
  void configureRefusals() {
    Rig rig;
    rig.env.drives.targets["C:"] = "\\Device\\Harddisk0\\Partition1";
    QVERIFY(rig.start());
    QVERIFY(rig.list()->row_text(0).contains(QStringLiteral("* SYSTEM DISK *")));

    rig.list()->clearSelection();
    rig.click_configure();
    QCOMPARE(rig.last_text(), QStringLiteral("No disk devices selected."));
    // Plain error boxes: no owner, the caption, not topmost.
    const unsigned plain_error = MB_OK | MB_ICONERROR;
    QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(nullptr));
    QCOMPARE(rig.env.prompter.calls.back().caption, rig.shell->caption());
    QCOMPARE(rig.env.prompter.calls.back().type, plain_error);

    rig.select({0, 1});
    rig.click_configure();
    QCOMPARE(rig.last_text(), QStringLiteral("Use of the Operating System Disk is prohibited!"));
    QCOMPARE(rig.env.prompter.calls.back().type, plain_error);

    // Names that are not file-system names never reach a path or a command.
    for (const char* bad : {"a b", "..\\x", "x/y", "fs1&calc"}) {
      rig.select({1});
      rig.set_name(QString::fromLatin1(bad));
      rig.click_configure();
      QVERIFY2(rig.last_text().startsWith(QStringLiteral("Invalid file system name '")),
               qPrintable(rig.last_text()));
      QCOMPARE(rig.env.prompter.calls.back().type, plain_error);
    }
    QVERIFY(rig.mounts.log.empty());
    QCOMPARE(wizard_test::ns_count(2053), size_t(0));
    QCOMPARE(rig.env.prompter.size(), size_t(6));
  }

  // A field is taken whole or refused in words, before the road does
  // anything: a text longer than a field holds is never cut to a valid
  // other one, a NUL byte never ends it early, and a name the install would
  // refuse is refused here in the install's words.
  void fieldsAreTakenWholeOrRefused() {
    Rig rig;
    QVERIFY(rig.start());
    struct Case {
      const char* what;
      QString name, block;
      QString says;
    };
    const QString nul_name = QStringLiteral("fs1") + QChar(0) + QStringLiteral("x");
    const QString nul_block = QStringLiteral("16K") + QChar(0) + QStringLiteral("junk");
    const Case cases[] = {
        {"300-character name", QString(300, QLatin1Char('a')), QStringLiteral("16K"),
         QStringLiteral("File System Name is too long (at most 255 characters)")},
        {"name with a NUL", nul_name, QStringLiteral("16K"),
         QStringLiteral("File System Name contains a NUL character")},
        {"block size with a NUL", QStringLiteral("fs1"), nul_block,
         QStringLiteral("File System Block Size contains a NUL character")},
        {"name past the install limit", QString(int(CONFIG_FSNAME_INSTALL_MAX) + 1, QLatin1Char('b')),
         QStringLiteral("16K"), QStringLiteral("cannot be installed")},
    };
    for (const Case& c : cases) {
      rig.select({1});
      rig.set_name(c.name);
      rig.control<QComboBox>(IDC_WIZ_BLOCK)->setEditText(c.block);
      const size_t boxes = rig.env.prompter.size();
      rig.click_configure();
      QVERIFY2(rig.env.prompter.size() == boxes + 1, c.what);
      QVERIFY2(rig.last_text().startsWith(QStringLiteral("Invalid ")), qPrintable(rig.last_text()));
      QVERIFY2(rig.last_text().contains(c.says), qPrintable(rig.last_text()));
    }
    QVERIFY(rig.mounts.log.empty());
    QCOMPARE(wizard_test::ns_count(2053), size_t(0));
    for (const auto& e : std::filesystem::directory_iterator(wizard_test::config_dir()))
      QCOMPARE(e.path().filename().string(), std::string("fsports"));
  }

  // Only the disk the drive-letter map marks is the system disk: one whose
  // label merely reads like the list's mark passes the check.
  void aLabelTextMarksNoSystemDisk() {
    Rig rig;
    QCOMPARE(label_test::LunFarm::write_label(1, LABELER_SYSTEM_DISK, 30000000), 0);
    rig.env.drives.targets["C:"] = "\\Device\\Harddisk0\\Partition1";
    QVERIFY(rig.start());
    rig.select({0});
    rig.click_configure();
    QCOMPARE(rig.last_text(), QStringLiteral("Use of the Operating System Disk is prohibited!"));
    rig.select({1});
    rig.set_name(QStringLiteral("a b"));
    rig.click_configure();
    QVERIFY2(rig.last_text().startsWith(QStringLiteral("Invalid file system name '")),
             qPrintable(rig.last_text()));
  }

  // An empty name is "default": the overwrite question names it.
  void emptyNameIsDefault() {
    Rig rig;
    QVERIFY(rig.start());
    wizard_test::write_file(wizard_test::config_dir() + "/default.cfg", "x\n");
    rig.env.prompter.answers.push_back(IDNO);
    rig.select({0});
    rig.set_name(QString());
    rig.click_configure();
    QVERIFY(rig.last_text().startsWith(
        QStringLiteral("** WARNING ** The 'default' file system already exists!")));
    QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(rig.dialog));
  }

  void helpOpensThePage() {
    Rig rig;
    QVERIFY(rig.start());
    rig.control<QPushButton>(IDC_WIZ_HELP)->click();
    QCOMPARE(rig.env.help.paths,
             std::vector<std::string>{wizard_test::root() + "\\help\\xrntsimpcfg.htm"});
    QCOMPARE(rig.env.prompter.size(), size_t(0));
    rig.env.help.code = xrqt::HELP_FILE_NOT_FOUND;
    rig.control<QPushButton>(IDC_WIZ_HELP)->click();
    QCOMPARE(rig.last_text(), QStringLiteral("Unable to launch help"));
    QCOMPARE(rig.env.prompter.calls.back().type, unsigned(MB_OK | MB_ICONERROR | MB_TOPMOST));
    QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(nullptr));
  }

  // The installed page with no program on the desktop to show it (as under
  // the offscreen platform): the box says so and where the page is.
  void helpWithoutViewer() {
    Rig rig;
    DesktopLabelHelpOpener desktop;
    rig.help = &desktop;
    QVERIFY(rig.start());
    const std::string page = wizard_test::root() + "/help/xrntsimpcfg.htm";
    std::filesystem::create_directories(wizard_test::root() + "/help");
    std::ofstream(page) << "<html></html>\n";
    rig.control<QPushButton>(IDC_WIZ_HELP)->click();
    std::filesystem::remove(page);
    QCOMPARE(rig.last_text(),
             QString::fromStdString("Unable to launch help\n\nNo program to show help pages was "
                                    "found.\nThe page is at " + page));
    QCOMPARE(rig.env.prompter.calls.back().type, unsigned(MB_OK | MB_ICONERROR | MB_TOPMOST));
  }

  void exitEndsTheProgram() {
    Rig rig;
    QVERIFY(rig.start());
    QSignalSpy quit(rig.shell.get(), &LabelerShell::quit_requested);
    rig.control<QPushButton>(IDC_WIZ_EXIT)->click();
    QVERIFY(rig.shell->ended());
    QCOMPARE(quit.count(), 1);
    QVERIFY(!rig.shell->main_dialog());
    QVERIFY(!rig.dialog->isVisible());
  }
};

LABEL_TEST_CLASS(WizardDialogTest);
#include "wizard_dialog_test.moc"
