// The disk labeler's dialog over emulated disks: the refusals before a run,
// the Make a Label proposals, labelling (with the other paths of the LUN),
// skip and cancel in a run, write failures, unlabelling, help and exit.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "device_list.h"
#include "disks/lunlock.h"
#include "label_fixture.h"
#include "labeler_dlg.h"
#include "labeler_shell.h"
#include "programs/qtcommon/help_root.h"
#include "make_label_dlg.h"
#include "wizard_dialog.h"

using namespace label_test;

namespace {

const QString kLabelQuestion = QStringLiteral(
    "This program will over-write volume label(s) on the\ndevices specified in the selection "
    "list.\n\nAfter labeling them, the devices will only be usable by the\nHalcyra File "
    "System.\n\nThis procedure cannot be UNDONE!");

// Reads a path's label name as the scan would; empty when it has none.
std::string label_on_disk(int n) {
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive%d", n);
  std::snprintf(d.cfgname, sizeof d.cfgname, "PhysicalDrive%d", n);
  if (XrOpen_Device(&d, 0, nullptr) != 0) return "<open failed>";
  label_buffers* b = label_buffers_alloc();
  std::string name;
  if (XrReadLabel(&d, b, 0, nullptr) == 0) {
    int type = XrAnalyzeLabel(&d, b, 0);
    if (type == 7 || type == 8) name = d.label;
  }
  label_buffers_free(b);
  XrClose_Device(&d);
  return name;
}

}  // namespace

class LabelerTest : public QObject {
  Q_OBJECT

  std::unique_ptr<LunFarm> farm;

  LabelerDlg* dialog(ShellRun& run) { return qobject_cast<LabelerDlg*>(run.shell->main_dialog()); }

 private slots:
  // Three LUNs: "a" seen through two paths (0 and 1), "b" (2), "c" (3,
  // labelled "old" with 2000000 sectors).
  void init() {
    farm = std::make_unique<LunFarm>();
    farm->add_lun("a");
    farm->add_lun("b");
    farm->add_lun("c", 1u << 22);
    farm->add_path(0, "a", 2);
    farm->add_path(1, "a", 3);
    farm->add_path(2, "b");
    farm->add_path(3, "c");
    QCOMPARE(LunFarm::write_label(3, "old", 2000000), 0);
  }
  void cleanup() { farm.reset(); }

  void refusalsBeforeTheQuestion() {
    ShellRun run;
    run.fakes.drives.targets["C:"] = "\\Device\\Harddisk2\\Partition1";
    QVERIFY(run.start());
    DeviceList* list = run.list();
    QVERIFY(list);
    auto* label = run.control<QPushButton>(1002);

    label->click();
    QCOMPARE(run.fakes.prompter.texts(),
             std::vector<QString>{QStringLiteral("No disk devices selected.")});
    run.fakes.prompter.clear();

    // The system disk in the selection is refused before anything is asked.
    ShellRun::select(list, {0, 2});
    run.control<QPushButton>(1005)->click();
    QCOMPARE(run.fakes.prompter.texts(),
             std::vector<QString>{QStringLiteral("Use of the Operating System Disk is prohibited!")});
    QVERIFY(run.fakes.dialogs.titles.empty());
    run.fakes.prompter.clear();

    // Cancel at the question: nothing is written.
    ShellRun::select(list, {0});
    run.fakes.prompter.answers = {IDCANCEL};
    label->click();
    QCOMPARE(run.fakes.prompter.texts(), std::vector<QString>{kLabelQuestion});
    QVERIFY(run.fakes.dialogs.titles.empty());
    QCOMPARE(label_on_disk(0), std::string());
  }

  // Label one path of a LUN: the proposal, the write, and both rows of the
  // LUN showing the new label.
  void labelWritesAndUpdatesOtherPaths() {
    ShellRun run;
    QVERIFY(run.start());
    DeviceList* list = run.list();
    QCOMPARE(list->count(), 4);
    QCOMPARE(run.shell->label_number(), 1);  // "old" seen by the fill
    QString proposed_name, proposed_size;
    const int64_t max = run.shell->devices()[0].max_size;
    run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
      proposed_name = d->findChild<QLineEdit*>(QStringLiteral("c1024"))->text();
      proposed_size = d->findChild<QLineEdit*>(QStringLiteral("c1026"))->text();
      FakeChildDialogs::set_text(d, 1024, QStringLiteral("fresh"));
      FakeChildDialogs::click(d, 1028);
      return d->result();
    });
    ShellRun::select(list, {0});
    run.control<QPushButton>(1002)->click();

    QCOMPARE(run.fakes.dialogs.titles, std::vector<QString>{QStringLiteral("Halcyra Disk Labeler")});
    QCOMPARE(proposed_name, QStringLiteral("XrfsDisk1"));
    QCOMPARE(proposed_size, QString::number(max));
    QCOMPARE(run.shell->label_number(), 2);
    // An unlabelled disk that gets an EFI label: the end-of-run warning,
    // without its trailing line feeds.
    auto texts = run.fakes.prompter.texts();
    QCOMPARE(texts.size(), size_t{2});
    QCOMPARE(texts[0], kLabelQuestion);
    QVERIFY(texts[1].startsWith(QStringLiteral("One or more disks")));
    QVERIFY(!texts[1].endsWith(QLatin1Char('\n')));
    QCOMPARE(run.fakes.prompter.calls[1].type & MB_ICONMASK, unsigned(MB_ICONWARNING));
    QCOMPARE(label_on_disk(0), std::string("fresh"));
    for (int row : {0, 1}) {
      QCOMPARE(ShellRun::column(list, row, 3), QStringLiteral("fresh"));
      QCOMPARE(ShellRun::column(list, row, 1), QStringLiteral("HYFS-EFI"));
    }
    QVERIFY(list->selectedItems().isEmpty());
  }

  // Skip goes on with the next device; Cancel ends the run and clears the
  // selection, leaving the remaining devices untouched.
  void skipAndCancelInARun() {
    ShellRun run;
    QVERIFY(run.start());
    DeviceList* list = run.list();
    auto answer = [](int button) {
      return [button](QDialog* d) {
        FakeChildDialogs::click(d, button);
        return d->result();
      };
    };
    run.fakes.dialogs.scripts = {answer(MAKE_LABEL_SKIP), answer(MAKE_LABEL_CREATE),
                                 answer(MAKE_LABEL_CANCEL)};
    ShellRun::select(list, {0, 2, 3});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(run.fakes.dialogs.titles.size(), size_t{3});
    QCOMPARE(label_on_disk(0), std::string());
    QCOMPARE(label_on_disk(2), std::string("XrfsDisk2"));
    QCOMPARE(label_on_disk(3), std::string("old"));

    run.fakes.dialogs.scripts = {answer(MAKE_LABEL_CANCEL)};
    ShellRun::select(list, {0, 1, 2});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(run.fakes.dialogs.titles.size(), size_t{4});
    QVERIFY(list->selectedItems().isEmpty());
    QCOMPARE(label_on_disk(0), std::string());
  }

  // What dialog 106 proposes, from the device's label state.
  void proposals_data() {
    QTest::addColumn<int>("voltype");
    QTest::addColumn<qlonglong>("size");
    QTest::addColumn<qlonglong>("max");
    QTest::addColumn<QString>("sectors");
    QTest::newRow("labelled, shrunk") << 8 << 2000000LL << 1500000LL << QStringLiteral("1500000");
    QTest::newRow("labelled, no max") << 8 << 2000000LL << 0LL << QStringLiteral("2000000");
    QTest::newRow("labelled, room") << 7 << 2000000LL << 3000000LL << QStringLiteral("2000000");
    QTest::newRow("unlabelled") << 0 << 0LL << 1234567LL << QStringLiteral("1234567");
  }
  void proposals() {
    QFETCH(int, voltype);
    QFETCH(qlonglong, size);
    QFETCH(qlonglong, max);
    QFETCH(QString, sectors);
    ShellRun run;
    QVERIFY(run.start());
    dvhinfo& d = run.shell->devices()[2];
    d.voltype = voltype;
    d.size = size;
    d.max_size = max;
    std::snprintf(d.label, sizeof d.label, "%s", voltype ? "keep" : "");
    MakeLabelDlg dlg(*run.shell, 2, run.shell->main_window(), run.shell->main_dialog());
    QCOMPARE(dlg.begin(), 0);
    QCOMPARE(dlg.findChild<QLineEdit*>(QStringLiteral("c1026"))->text(), sectors);
    QCOMPARE(dlg.findChild<QLineEdit*>(QStringLiteral("c1024"))->text(),
             voltype ? QStringLiteral("keep") : QStringLiteral("XrfsDisk1"));
    QCOMPARE(dlg.findChild<QLabel*>(QStringLiteral("c1019"))->text(),
             voltype ? QString::number(size) : QString());
    // The typed values become the device's request.
    FakeChildDialogs::set_text(&dlg, 1024, QStringLiteral("typed"));
    FakeChildDialogs::set_text(&dlg, 1026, QString());
    FakeChildDialogs::click(&dlg, 1028);
    QCOMPARE(dlg.result(), int(MAKE_LABEL_CREATE));
    QCOMPARE(QString::fromLatin1(run.shell->requests()[2].name), QStringLiteral("typed"));
    QCOMPARE(run.shell->requests()[2].sectors, int64_t{0});
  }

  // A new label name is taken whole or refused: one whose bytes do not fit
  // the label (255 characters past ASCII), or that holds a NUL byte, is said
  // and the dialog stays, so no cut name reaches the disk.
  void labelNameThatDoesNotFitIsRefused() {
    ShellRun run;
    QVERIFY(run.start());
    MakeLabelDlg dlg(*run.shell, 2, run.shell->main_window(), run.shell->main_dialog());
    QCOMPARE(dlg.begin(), 0);
    const QString wide(200, QChar(0xE9));  // 400 bytes
    FakeChildDialogs::set_text(&dlg, 1024, wide);
    FakeChildDialogs::click(&dlg, 1028);
    QVERIFY(dlg.result() != int(MAKE_LABEL_CREATE));
    QCOMPARE(run.fakes.prompter.texts().back(),
             QStringLiteral("Invalid disk name '%1'\nDisk name is too long (at most 255 characters)")
                 .arg(wide));
    QCOMPARE(run.shell->requests()[2].name[0], '\0');
    // A NUL byte would end the name early: refused, not cut.
    const QString with_nul = QStringLiteral("ab") + QChar(0) + QStringLiteral("cd");
    FakeChildDialogs::set_text(&dlg, 1024, with_nul);
    FakeChildDialogs::click(&dlg, 1028);
    QVERIFY(dlg.result() != int(MAKE_LABEL_CREATE));
    QCOMPARE(run.fakes.prompter.texts().back(),
             QStringLiteral("Invalid disk name '%1'\nDisk name contains a NUL character").arg(with_nul));
    QCOMPARE(run.shell->requests()[2].name[0], '\0');
    // What fits is taken as typed.
    const QString fits = QString(127, QChar(0xE9)) + QLatin1Char('x');  // 255 bytes
    FakeChildDialogs::set_text(&dlg, 1024, fits);
    FakeChildDialogs::click(&dlg, 1028);
    QCOMPARE(dlg.result(), int(MAKE_LABEL_CREATE));
    QCOMPARE(QString::fromLocal8Bit(run.shell->requests()[2].name), fits);
  }

  // A name the configuration could never use is refused, saying why, and
  // the dialog stays: empty, blank, holding a control character, or the
  // label of another listed disk (a configuration finds a disk by its
  // name). Nothing is asked for and nothing is written.
  void namesNoConfigurationCanUseAreRefused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("said");
    const QString control = QStringLiteral(
        "\nA disk name cannot hold a tab, a line end or another control character (shown as %1)");
    QTest::newRow("empty") << QString() << QStringLiteral("Invalid disk name ''\nName field is required");
    QTest::newRow("blanks") << QStringLiteral("   ")
                            << QStringLiteral("Invalid disk name '   '\nA disk name must hold more "
                                              "than blanks");
    QTest::newRow("tab") << QStringLiteral("a\tb")
                         << QStringLiteral("Invalid disk name 'a\\tb'") + control.arg("\\t");
    QTest::newRow("line end") << QStringLiteral("a\nb")
                              << QStringLiteral("Invalid disk name 'a\\nb'") + control.arg("\\n");
    QTest::newRow("byte 0x1F") << QStringLiteral("x\x1f")
                               << QStringLiteral("Invalid disk name 'x\\x1F'") + control.arg("\\x1F");
    QTest::newRow("another disk's label")
        << QStringLiteral("old")
        << QStringLiteral("The disk name 'old' is already the label of the device "
                          "\"PhysicalDrive3\", another disk.\nA configuration finds a disk by its "
                          "name: two disks cannot share one.\nGive the disk another name.");
  }
  void namesNoConfigurationCanUseAreRefused() {
    QFETCH(QString, name);
    QFETCH(QString, said);
    ShellRun run;
    QVERIFY(run.start());
    run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
      FakeChildDialogs::set_text(d, 1024, name);
      FakeChildDialogs::click(d, 1028);
      if (d->result() == MAKE_LABEL_CREATE) return d->result();
      FakeChildDialogs::click(d, 1030);  // refused: the dialog is still up
      return d->result();
    });
    ShellRun::select(run.list(), {2});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(run.fakes.prompter.texts(), (std::vector<QString>{kLabelQuestion, said}));
    QCOMPARE(run.fakes.prompter.calls.back().type, unsigned(MB_OK | MB_ICONERROR));
    QCOMPARE(label_on_disk(2), std::string());
    QCOMPARE(run.shell->requests()[2].name[0], '\0');
  }

  // The label of a disk's own LUN is no other disk's: the other path of a
  // LUN takes the name its first path was given (the relabel proposal), and
  // so does a relabel of a disk under the name it carries.
  void aLunKeepsItsOwnName() {
    ShellRun run;
    QVERIFY(run.start());
    run.fakes.dialogs.scripts.push_back([](QDialog* d) {
      FakeChildDialogs::set_text(d, 1024, QStringLiteral("shared"));
      FakeChildDialogs::click(d, 1028);
      return d->result();
    });
    ShellRun::select(run.list(), {0});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(label_on_disk(0), std::string("shared"));
    for (int row : {1, 3}) {
      QString proposed;
      run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
        proposed = d->findChild<QLineEdit*>(QStringLiteral("c1024"))->text();
        FakeChildDialogs::set_text(d, 1026, QStringLiteral("1000000"));
        FakeChildDialogs::click(d, 1028);
        return d->result();
      });
      ShellRun::select(run.list(), {row});
      run.control<QPushButton>(1002)->click();
      QCOMPARE(proposed, QString::fromLatin1(row == 1 ? "shared" : "old"));
      QCOMPARE(run.shell->devices()[row].size, int64_t{1000000});
    }
    for (const QString& text : run.fakes.prompter.texts())
      QVERIFY2(!text.contains(QStringLiteral("disk name")), qPrintable(text));
  }

  // Two LUNs without identity cannot be told apart from two paths of one:
  // a name one carries is asked about for the other, not refused. No keeps
  // the dialog up; Yes writes.
  void aNameOfADiskWithoutIdentityIsAskedAbout() {
    farm->add_lun("x", 1u << 20, 512, false);
    farm->add_lun("y", 1u << 20, 512, false);
    farm->add_path(4, "x");
    farm->add_path(5, "y");
    QCOMPARE(LunFarm::write_label(4, "shared"), 0);
    ShellRun run;
    QVERIFY(run.start());
    for (const int answer : {IDNO, IDYES}) {
      run.fakes.prompter.clear();
      run.fakes.prompter.answers = {IDOK, answer};
      run.fakes.dialogs.scripts.push_back([](QDialog* d) {
        FakeChildDialogs::set_text(d, 1024, QStringLiteral("shared"));
        FakeChildDialogs::click(d, 1028);
        if (d->result() == MAKE_LABEL_CREATE) return d->result();
        FakeChildDialogs::click(d, 1030);
        return d->result();
      });
      ShellRun::select(run.list(), {5});
      run.control<QPushButton>(1002)->click();
      QVERIFY(run.fakes.prompter.texts().size() >= 2);
      QCOMPARE(run.fakes.prompter.texts()[1],
               QStringLiteral("The disk name 'shared' is already the label of the device "
                              "\"PhysicalDrive4\".\n\nThe devices \"PhysicalDrive4\" and "
                              "\"PhysicalDrive5\" do not say which disks they are: they may be two "
                              "paths to one disk, or two disks. Two disks cannot share one name, "
                              "since a configuration finds a disk by its name.\n\nAre they paths "
                              "to the same disk?"));
      QCOMPARE(run.fakes.prompter.calls[1].type, unsigned(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
      QCOMPARE(label_on_disk(5), std::string(answer == IDYES ? "shared" : ""));
    }
  }

  // A label written by another tool is shown with its control characters
  // escaped, in its own column and on one line; its bytes are what the
  // proposal gives back, so taking it as proposed is refused like a typed
  // tab would be.
  void aLabelWithControlCharactersIsShownEscaped() {
    QCOMPARE(LunFarm::write_label(3, "a\tb\nc", 2000000), 0);
    ShellRun run;
    QVERIFY(run.start());
    const QStringList columns = run.list()->row_text(3).split(QLatin1Char('\t'));
    QCOMPARE(columns.size(), 7);
    QCOMPARE(columns[3], QStringLiteral("a\\tb\\nc"));
    QCOMPARE(columns[4].trimmed(), QStringLiteral("512"));
    QCOMPARE(run.list()->topLevelItem(3)->text(3), QStringLiteral("a\\tb\\nc"));
    MakeLabelDlg dlg(*run.shell, 3, run.shell->main_window(), run.shell->main_dialog());
    QCOMPARE(dlg.begin(), 0);
    QCOMPARE(dlg.findChild<QLabel*>(QStringLiteral("c1017"))->text(), QStringLiteral("a\\tb\\nc"));
    QCOMPARE(dlg.findChild<QLineEdit*>(QStringLiteral("c1024"))->text(),
             QStringLiteral("a\\tb\\nc"));
    FakeChildDialogs::click(&dlg, 1028);
    QVERIFY(dlg.result() != int(MAKE_LABEL_CREATE));
    QVERIFY2(run.fakes.prompter.texts().back().startsWith(QStringLiteral(
                 "Invalid disk name 'a\\tb\\nc'\nA disk name cannot hold a tab")),
             qPrintable(run.fakes.prompter.texts().back()));
    QCOMPARE(label_on_disk(3), std::string("a\tb\nc"));
  }

  // A label name read from the disk that is not UTF-8 shows as replacement
  // characters; relabelling the disk with the name as proposed (to change
  // its size) keeps the name's bytes, also at the field's full 255 bytes. A
  // name typed anew is taken as typed.
  void aProposedNameKeepsItsBytes() {
    const std::string names[] = {"disk\xe9\xff", std::string(255, '\xe9')};
    for (const std::string& name : names) {
      QCOMPARE(LunFarm::write_label(3, name.c_str(), 2000000), 0);
      ShellRun run;
      QVERIFY(run.start());
      QString proposed;
      run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
        proposed = d->findChild<QLineEdit*>(QStringLiteral("c1024"))->text();
        FakeChildDialogs::set_text(d, 1026, QStringLiteral("1500000"));
        FakeChildDialogs::click(d, 1028);
        return d->result();
      });
      ShellRun::select(run.list(), {3});
      run.control<QPushButton>(1002)->click();
      QVERIFY(proposed.contains(QChar::ReplacementCharacter));
      QCOMPARE(run.fakes.prompter.texts(), std::vector<QString>{kLabelQuestion});
      QCOMPARE(label_on_disk(3), name);
      QCOMPARE(run.shell->devices()[3].size, int64_t{1500000});
    }
    ShellRun run;
    QVERIFY(run.start());
    MakeLabelDlg dlg(*run.shell, 3, run.shell->main_window(), run.shell->main_dialog());
    QCOMPARE(dlg.begin(), 0);
    FakeChildDialogs::set_text(&dlg, 1024, QStringLiteral("typed"));
    FakeChildDialogs::click(&dlg, 1028);
    QCOMPARE(dlg.result(), int(MAKE_LABEL_CREATE));
    QCOMPARE(std::string(run.shell->requests()[3].name), std::string("typed"));
  }

  // Dialog 106's own refusals: a device with drive letters asks first; an
  // explicitly configured path whose label was missing is refused.
  void makeLabelRefusals() {
    ShellRun run;
    run.fakes.drives.targets["E:"] = "\\Device\\Harddisk2\\Partition1";
    QVERIFY(run.start());
    run.fakes.prompter.answers = {IDCANCEL};
    MakeLabelDlg letters(*run.shell, 2, run.shell->main_window(), nullptr);
    QCOMPARE(letters.begin(), int(MAKE_LABEL_CANCEL));
    QVERIFY(run.fakes.prompter.texts().back().startsWith(
        QStringLiteral("The device \"PhysicalDrive2\" is linked to drive letter(s) \"E:\".")));

    dvhinfo& d = run.shell->devices()[0];
    d.flags = (d.flags & ~DVH_ACTIVE) | DVH_UNUSABLE;
    d.unusable = UNUSABLE_LABEL_MISSING;
    run.fakes.prompter.answers = {IDOK};
    MakeLabelDlg missing(*run.shell, 0, run.shell->main_window(), nullptr);
    QCOMPARE(missing.begin(), int(MAKE_LABEL_CANCEL));
    QCOMPARE(run.fakes.prompter.texts().back(),
             QStringLiteral("The device \"PhysicalDrive0\" failed Explicit label verification.\n\n"
                            "Verify the config/xrpaths.txt configuration file.\n"));
  }

  // The system disk is the one the drive-letter map marks: a disk whose
  // label only reads "* SYSTEM DISK *" is labelled and unlabelled like any
  // other, and Make a Label gives that text to no disk.
  void aLabelTextMarksNoSystemDisk() {
    QCOMPARE(LunFarm::write_label(3, LABELER_SYSTEM_DISK, 2000000), 0);
    ShellRun run;
    run.fakes.drives.targets["C:"] = "\\Device\\Harddisk2\\Partition1";
    QVERIFY(run.start());
    DeviceList* list = run.list();
    QCOMPARE(ShellRun::column(list, 2, 3), QString::fromLatin1(LABELER_SYSTEM_DISK));
    QCOMPARE(ShellRun::column(list, 3, 3), QString::fromLatin1(LABELER_SYSTEM_DISK));
    QVERIFY(run.shell->system_disk(2));
    QVERIFY(!run.shell->system_disk(3));

    // The marked disk stays refused, in the selection and in dialog 106.
    ShellRun::select(list, {2});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(run.fakes.prompter.texts(),
             std::vector<QString>{QStringLiteral("Use of the Operating System Disk is prohibited!")});
    MakeLabelDlg marked(*run.shell, 2, run.shell->main_window(), nullptr);
    QCOMPARE(marked.begin(), int(MAKE_LABEL_CANCEL));
    QVERIFY(run.fakes.prompter.texts().back().contains(QStringLiteral("contains the operating system")));
    run.fakes.prompter.clear();

    // The disk that only carries the text: unlabelled, then labelled again,
    // where the text itself is refused in words and the dialog stays.
    ShellRun::select(list, {3});
    run.control<QPushButton>(1005)->click();
    QCOMPARE(run.fakes.prompter.size(), size_t{1});
    QCOMPARE(label_on_disk(3), std::string());
    run.fakes.prompter.clear();
    bool stayed = false;
    run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
      FakeChildDialogs::set_text(d, 1024, QString::fromLatin1(LABELER_SYSTEM_DISK));
      FakeChildDialogs::click(d, 1028);
      stayed = d->result() != int(MAKE_LABEL_CREATE);
      FakeChildDialogs::set_text(d, 1024, QStringLiteral("fresh"));
      FakeChildDialogs::click(d, 1028);
      return d->result();
    });
    ShellRun::select(list, {3});
    run.control<QPushButton>(1002)->click();
    QVERIFY(stayed);
    const auto texts = run.fakes.prompter.texts();
    QVERIFY(std::any_of(texts.begin(), texts.end(), [](const QString& t) {
      return t.startsWith(QStringLiteral("Disk name '* SYSTEM DISK *' is reserved"));
    }));
    QCOMPARE(label_on_disk(3), std::string("fresh"));
  }

  // The system disk seen through two paths: the drive letter names one
  // path, but every path of that LUN is the system disk, refused by Label,
  // UnLabel and Make a Label, and shown so in the list.
  void everyPathOfTheSystemDiskIsTheSystemDisk() {
    QCOMPARE(LunFarm::write_label(0, "osdisk"), 0);
    ShellRun run;
    run.fakes.drives.targets["C:"] = "\\Device\\Harddisk0\\Partition1";
    QVERIFY(run.start());
    DeviceList* list = run.list();
    QVERIFY(run.shell->system_disk(0));
    QVERIFY(run.shell->system_disk(1));
    QVERIFY(!run.shell->system_disk(2));
    QCOMPARE(ShellRun::column(list, 1, 3), QString::fromLatin1(LABELER_SYSTEM_DISK));
    for (int button : {1002, 1005}) {
      ShellRun::select(list, {1});
      run.control<QPushButton>(button)->click();
      QCOMPARE(run.fakes.prompter.texts(),
               std::vector<QString>{QStringLiteral("Use of the Operating System Disk is prohibited!")});
      QVERIFY(run.fakes.dialogs.titles.empty());
      run.fakes.prompter.clear();
    }
    MakeLabelDlg other_path(*run.shell, 1, run.shell->main_window(), nullptr);
    QCOMPARE(other_path.begin(), int(MAKE_LABEL_CANCEL));
    QCOMPARE(label_on_disk(0), std::string("osdisk"));
  }

  // A write the device refuses is reported and the run goes on.
  void writeFailureIsReported() {
    ShellRun run;
    QVERIFY(run.start());
    winsim::Fault f;
    f.op = winsim::DevOp::Write;
    f.action = winsim::Fault::Fail;
    f.error = 19;
    f.times = -1;
    winsim::devmap_add_fault("PhysicalDrive2", f);
    ShellRun::select(run.list(), {2, 3});
    run.control<QPushButton>(1002)->click();
    auto texts = run.fakes.prompter.texts();
    QCOMPARE(texts.size(), size_t{2});
    QCOMPARE(texts[1], QStringLiteral("Error writing device label - -1"));
    QCOMPARE(run.fakes.dialogs.titles.size(), size_t{2});
    QCOMPARE(label_on_disk(3), std::string("old"));
    QVERIFY(run.list()->selectedItems().isEmpty());

    // A LUN seen through two paths whose write is refused: neither row
    // shows the label that was not written.
    const QString rows_before[2] = {run.list()->row_text(0), run.list()->row_text(1)};
    winsim::devmap_add_fault("PhysicalDrive0", f);
    run.fakes.dialogs.scripts.push_back([](QDialog* d) {
      FakeChildDialogs::set_text(d, 1024, QStringLiteral("fresh"));
      FakeChildDialogs::click(d, 1028);
      return d->result();
    });
    ShellRun::select(run.list(), {0});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(run.fakes.prompter.texts().back(), QStringLiteral("Error writing device label - -1"));
    QCOMPARE(run.list()->row_text(0), rows_before[0]);
    QCOMPARE(run.list()->row_text(1), rows_before[1]);
    QVERIFY(label_on_disk(0) != std::string("fresh"));
  }

  // A write that does not end when cancelled may still land: the box says
  // so and what the device reads as, never a plain failure, and the row
  // shows what it reads as.
  void aWriteOfUnknownOutcomeIsSaid() {
    ShellRun run;
    QVERIFY(run.start());
    winsim::Fault f;
    f.op = winsim::DevOp::Write;
    f.action = winsim::Fault::Hang;
    f.nocancel = true;
    winsim::devmap_add_fault("PhysicalDrive3", f);
    ShellRun::select(run.list(), {3});
    run.control<QPushButton>(1005)->click();
    QCOMPARE(run.fakes.prompter.texts().back(),
             QStringLiteral("The label of the device \"PhysicalDrive3\" may have changed: a write "
                            "to it did not end when cancelled, or what was written could not all "
                            "be put back.\n\nIt now reads as label \"old\" (HYFS-EFI, 2000000 "
                            "sectors)."));
    QCOMPARE(ShellRun::column(run.list(), 3, 3), QStringLiteral("old"));
    winsim::devmap_complete_pending();  // the late write lands: the backup is cleared
    QCOMPARE(label_on_disk(3), std::string("old"));
  }

  void unlabelClearsTheLabel() {
    ShellRun run;
    QVERIFY(run.start());
    ShellRun::select(run.list(), {3});
    run.control<QPushButton>(1005)->click();
    QCOMPARE(run.fakes.prompter.size(), size_t{1});
    QVERIFY(run.fakes.prompter.texts()[0].contains(QStringLiteral("will no longer be usable")));
    QCOMPARE(label_on_disk(3), std::string());
    QCOMPARE(ShellRun::column(run.list(), 3, 1), QStringLiteral("unknown"));
    QCOMPARE(ShellRun::column(run.list(), 3, 3), QStringLiteral("    "));
    QCOMPARE(ShellRun::column(run.list(), 3, 6), QStringLiteral("    "));
    QCOMPARE(run.shell->devices()[3].voltype, 0);
  }

  // A failed UnLabel leaves the label on the disk, and the row says so: it is
  // drawn again from the unchanged record, label and configured size shown.
  void failedUnlabelKeepsTheRow() {
    ShellRun run;
    QVERIFY(run.start());
    const QString before = run.list()->row_text(3);
    winsim::Fault f;
    f.op = winsim::DevOp::Write;
    f.action = winsim::Fault::Fail;
    f.error = 19;
    f.times = -1;
    winsim::devmap_add_fault("PhysicalDrive3", f);
    ShellRun::select(run.list(), {3});
    run.control<QPushButton>(1005)->click();
    QCOMPARE(run.fakes.prompter.texts().back(), QStringLiteral("Error removing device label - -1"));
    QCOMPARE(label_on_disk(3), std::string("old"));
    QCOMPARE(run.list()->row_text(3), before);
    QCOMPARE(ShellRun::column(run.list(), 3, 1), QStringLiteral("HYFS-EFI"));
    QCOMPARE(ShellRun::column(run.list(), 3, 3), QStringLiteral("old"));
    QVERIFY(ShellRun::column(run.list(), 3, 6) != QStringLiteral("    "));
    QCOMPARE(run.shell->devices()[3].voltype, 8);
    QVERIFY(run.list()->selectedItems().isEmpty());
  }

  // The LUN is held from the check to the end of the write, and let go
  // before any box: another labeler's write waits only for this one's
  // device I/O, never for the user to close a box (a failed build, a
  // refused write, a write of unknown outcome, a failed removal).
  void noBoxIsShownWhileTheLunIsHeld_data() {
    QTest::addColumn<int>("command");  // 1002 Label, 1005 UnLabel
    QTest::addColumn<int>("fault");    // -1 none, else a winsim::Fault::Action
    QTest::addColumn<QString>("sectors");
    QTest::addColumn<QString>("said");
    QTest::newRow("build refused") << 1002 << -1 << QStringLiteral("99999999999")
                                   << QStringLiteral("Error building device label - -1");
    QTest::newRow("write refused") << 1002 << int(winsim::Fault::Fail) << QString()
                                   << QStringLiteral("Error writing device label - -1");
    QTest::newRow("write of unknown outcome")
        << 1002 << int(winsim::Fault::Hang) << QString()
        << QStringLiteral("The label of the device \"PhysicalDrive3\" may have changed");
    QTest::newRow("removal refused") << 1005 << int(winsim::Fault::Fail) << QString()
                                     << QStringLiteral("Error removing device label - -1");
  }
  void noBoxIsShownWhileTheLunIsHeld() {
    QFETCH(int, command);
    QFETCH(int, fault);
    QFETCH(QString, sectors);
    QFETCH(QString, said);
    ShellRun run;
    QVERIFY(run.start());
    const std::string lock = lun_label_lock_path(run.shell->devices()[3]);
    if (fault >= 0) {
      winsim::Fault f;
      f.op = winsim::DevOp::Write;
      f.action = static_cast<winsim::Fault::Action>(fault);
      f.error = 19;
      f.nocancel = true;
      f.times = -1;
      winsim::devmap_add_fault("PhysicalDrive3", f);
    }
    run.fakes.dialogs.scripts.push_back([&](QDialog* d) {
      if (!sectors.isEmpty()) FakeChildDialogs::set_text(d, 1026, sectors);
      FakeChildDialogs::click(d, 1028);
      return d->result();
    });
    std::vector<bool> free_while_shown;
    run.fakes.prompter.during_show = [&] {
      free_while_shown.push_back(free_for_another_process(lock));
    };
    ShellRun::select(run.list(), {3});
    run.control<QPushButton>(command)->click();
    run.fakes.prompter.during_show = nullptr;
    winsim::devmap_complete_pending();
    const auto texts = run.fakes.prompter.texts();
    QCOMPARE(texts.size(), size_t{2});  // the run's question, then the failure
    QVERIFY2(texts[1].startsWith(said), qPrintable(texts[1]));
    QCOMPARE(free_while_shown, (std::vector<bool>{true, true}));
  }

  // The installed page with no program on the desktop to show it (as under
  // the offscreen platform): the box says so and where the page is.
  void helpWithoutViewer() {
    ShellRun run;
    DesktopLabelHelpOpener desktop;
    run.help = &desktop;
    QVERIFY(run.start());
    const std::string page = run.shell->install_root() + "/help/xrntlabel.htm";
    std::filesystem::create_directories(run.shell->install_root() + "/help");
    std::ofstream(page) << "<html></html>\n";
    run.control<QPushButton>(1004)->click();
    std::filesystem::remove(page);
    QCOMPARE(run.fakes.prompter.texts(),
             std::vector<QString>{QString::fromStdString(
                 "Unable to launch help\n\nNo program to show help pages was found.\nThe page "
                 "is at " + page)});
    QCOMPARE(run.fakes.prompter.calls.back().type, unsigned(MB_OK | MB_ICONERROR | MB_TOPMOST));
  }

  // Help under a root whose name is not UTF-8, or holds blanks, in both
  // modes: the page is handed to the desktop as its path's bytes, and no
  // box comes.
  void helpUnderAnyRoot() {
    for (const std::string& name : help_test::odd_root_names()) {
      for (const char* mode : {"", "_simpcfg_"}) {
        const std::string page = *mode ? "xrntsimpcfg.htm" : "xrntlabel.htm";
        help_test::HelpRoot root(name, page, install_root_reset_for_tests);
        help_test::RecordingHelpOpener desktop;
        ShellRun run;
        run.help = &desktop;
        QVERIFY(run.start(mode));
        QCOMPARE(run.shell->install_root(), root.root());
        auto* help = run.control<QPushButton>(*mode ? IDC_WIZ_HELP : 1004);
        QVERIFY(help);
        help->click();
        QCOMPARE(desktop.urls, std::vector<QByteArray>{root.page_url()});
        QVERIFY(run.fakes.prompter.calls.empty());
      }
    }
  }

  void helpAndExit() {
    ShellRun run;
    QVERIFY(run.start());
    run.control<QPushButton>(1004)->click();
    QCOMPARE(run.fakes.help.paths,
             std::vector<std::string>{run.shell->install_root() + "\\help\\xrntlabel.htm"});
    QVERIFY(run.fakes.prompter.calls.empty());
    run.fakes.help.code = xrqt::HELP_FILE_NOT_FOUND;
    run.control<QPushButton>(1004)->click();
    QCOMPARE(run.fakes.prompter.texts(), std::vector<QString>{QStringLiteral("Unable to launch help")});

    QDialog* main = run.shell->main_dialog();
    run.control<QPushButton>(1003)->click();
    QVERIFY(run.shell->ended());
    QVERIFY(!run.shell->main_dialog());
    QVERIFY(!main->isVisible());
  }
};

LABEL_TEST_CLASS(LabelerTest);

#include "labeler_test.moc"
