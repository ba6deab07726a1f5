// The FSM list editor's dialog under the offscreen platform: its controls,
// the redisplay from the list and the configuration folder, the commands and
// menu states, saving, the watcher's reload after an outside change, the
// questions on changed files and on closing, help, About, window placement
// and the application's start.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/scratch.h"
#include "common/startup/root.h"
#include "programs/qtcommon/help_root.h"
#include "fakes.h"
#include "fsmlistapp.h"
#include "fsmlistdlg.h"
#include "inotify_watcher.h"
#include "mountcfg/regval.h"
#include "placement.h"
#include "qt_env.h"
#include "resource.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"

namespace fs = std::filesystem;

namespace {

std::string g_base;

std::string root() { return g_base + "/root"; }
std::string config() { return root() + "/config"; }
std::string list_path() { return config() + "/fsmlist"; }

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Replaces the list the way another program would: a whole new file renamed
// into place, so the watcher never sees it half written.
void replace_list(const std::string& text) {
  std::string temp = g_base + "/outside.tmp";
  write_file(temp, text);
  fs::rename(temp, list_path());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const QString kChangedText = QStringLiteral(
    "The fsmlist file has been changed by another\n"
    "process.  Answer 'Yes' discard your changes and reload\n"
    "the file, or 'No' to save your current changes and\n"
    "overwrite the fsmlist\n\n"
    "Discard your changes and reload the file?");

}  // namespace

class FsmListDlgTest : public QObject {
  Q_OBJECT

 private:
  ScriptedPrompter prompter_;
  FakeDialogs dialogs_;
  FakeHelp help_;
  FakeWatcher fake_watcher_;
  // Declared before the dialog, so the dialog goes first.
  std::unique_ptr<InotifyFolderWatcher> inotify_;
  std::unique_ptr<CXrNtFsmListDlg> dlg_;

  FsmListDlgEnv env(FsmFolderWatcher* watcher) {
    FsmListDlgEnv e;
    e.prompter = &prompter_;
    e.dialogs = &dialogs_;
    e.help = &help_;
    e.watcher = watcher;
    return e;
  }
  CXrNtFsmListDlg* open_dialog(FsmFolderWatcher* watcher = nullptr) {
    dlg_ = std::make_unique<CXrNtFsmListDlg>(env(watcher ? watcher : &fake_watcher_));
    return dlg_.get();
  }
  QTreeWidget* list() { return dlg_->findChild<QTreeWidget*>(QStringLiteral("c141")); }
  QAction* command(QWidget* menu, int id) {
    return menu->findChild<QAction*>(QStringLiteral("cmd%1").arg(id));
  }
  QAction* main_command(int id) { return command(dlg_->mainMenu(), id); }
  QTreeWidgetItem* row(const QString& name) {
    for (int i = 0; i < list()->topLevelItemCount(); ++i)
      if (list()->topLevelItem(i)->text(0) == name) return list()->topLevelItem(i);
    return nullptr;
  }
  void select(const QString& name) {
    QTreeWidgetItem* r = row(name);
    QVERIFY2(r, qPrintable(name));
    list()->setCurrentItem(r);
  }
  // "name|type|priority|image" for every row, in list order.
  QStringList rows() {
    QStringList out;
    for (int i = 0; i < list()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* r = list()->topLevelItem(i);
      out << QStringLiteral("%1|%2|%3|%4")
                 .arg(r->text(dlg_->columnFileSystem()), r->text(dlg_->columnStartupType()),
                      r->text(dlg_->columnPriority()))
                 .arg(r->data(0, CXrNtFsmListDlg::kImageRole).toInt());
    }
    return out;
  }
  int boxes_with(const QString& text) { return prompter_.count(text); }

 private slots:
  void initTestCase() {
    QVERIFY(!g_base.empty());
    QCOMPARE(QString::fromLocal8Bit(get_install_root()), QString::fromStdString(root()));
  }

  void init() {
    for (const auto& e : fs::directory_iterator(config())) fs::remove_all(e.path());
    RegDeleteTree(REGROOT_HKCU, FSMLISTCFG_KEY, nullptr);
    prompter_ = ScriptedPrompter();
    dialogs_ = FakeDialogs();
    help_ = FakeHelp();
    fake_watcher_.start_result = 0;
    fake_watcher_.is_running = false;
    fake_watcher_.folders.clear();
    fake_watcher_.stops.clear();
  }

  void cleanup() {
    dlg_.reset();
    inotify_.reset();
  }
  InotifyFolderWatcher* real_watcher() {
    inotify_ = std::make_unique<InotifyFolderWatcher>();
    return inotify_.get();
  }
  void double_click(const QString& name) {
    select(name);
    emit list()->itemDoubleClicked(row(name), 0);
  }


  void controlsMenusAndEmptyStart() {
    QVERIFY(!fs::exists(list_path()));
    open_dialog();
    QCOMPARE(dlg_->objectName(), QStringLiteral("dlg140"));
    QCOMPARE(dlg_->windowTitle(), QStringLiteral("File System Startup Editor"));
    QVERIFY(list());
    QCOMPARE(list()->columnCount(), 3);
    QTreeWidgetItem* header = list()->headerItem();
    QCOMPARE(header->text(dlg_->columnFileSystem()), QStringLiteral("File System"));
    QCOMPARE(header->text(dlg_->columnStartupType()), QStringLiteral("Startup Type"));
    QCOMPARE(header->text(dlg_->columnPriority()), QStringLiteral("Failover Priority"));
    QCOMPARE(list()->columnWidth(dlg_->columnFileSystem()), 128);
    QCOMPARE(list()->columnWidth(dlg_->columnStartupType()), 100);
    QCOMPARE(list()->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(dlg_->mainMenu()->objectName(), QStringLiteral("menu130"));
    QCOMPARE(dlg_->popupMenu()->objectName(), QStringLiteral("menu131"));
    for (int id : {ID_FILE_SAVE, ID_FILE_EXIT, ID_VIEW_REFRESH, ID_ACTION_TOGGLE, ID_ACTION_REMOVE,
                   ID_HELP_INDEX, ID_HELP_ABOUT, ID_PRIORITY_0, ID_PRIORITY_9})
      QVERIFY2(main_command(id), qPrintable(QString::number(id)));
    for (int id : std::initializer_list<int>{ID_FILE_SAVE, ID_ACTION_TOGGLE, ID_VIEW_REFRESH, ID_ACTION_REMOVE,
                   ID_PRIORITY_0 + 5})
      QVERIFY(command(dlg_->popupMenu(), id));
    // The list file is created empty; nothing to show, nothing to save.
    QVERIFY(fs::exists(list_path()));
    QVERIFY(dlg_->model());
    QCOMPARE(list()->topLevelItemCount(), 0);
    QVERIFY(!main_command(ID_FILE_SAVE)->isEnabled());
    QVERIFY(!main_command(ID_ACTION_TOGGLE)->isEnabled());
    QVERIFY(prompter_.calls.empty());
    // The watcher is started on the configuration folder.
    QCOMPARE(fake_watcher_.folders.size(), size_t{1});
    QCOMPARE(QString::fromStdString(fake_watcher_.folders[0]),
             QString::fromStdString(root() + "\\config"));
  }

  void listShowsEntriesAndConfigurationFiles() {
    write_file(list_path(), "# servers\nfs1 . 3\nzeta\nfs3\n");
    for (const char* f : {"fs1.cfg", "fs2.cfg", "zeta.cfg", "a.cfg.cfg", "UPPER.CFG", ".cfg"})
      write_file(config() + "/" + f, "");
    fs::create_directory(config() + "/dir.cfg");
    open_dialog();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|3|0", "fs2|Manual|--|-1",
                                  "fs3|No .cfg file found|0|2", "zeta|Automatic|0|0"}));
    QVERIFY(prompter_.calls.empty());
  }

  void rowsStaySortedAndStaleRowsGo() {
    write_file(list_path(), "b\nD\n");
    write_file(config() + "/c.cfg", "");
    open_dialog();
    QCOMPARE(rows(), (QStringList{"b|No .cfg file found|0|2", "c|Manual|--|-1",
                                  "D|No .cfg file found|0|2"}));
    // The selected row stays selected and current while rows come and go
    // around it; a selected row that goes leaves none selected.
    select("D");
    fs::remove(config() + "/c.cfg");
    write_file(config() + "/a.cfg", "");
    replace_list("D . 2\n");
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(rows(), (QStringList{"a|Manual|--|-1", "D|No .cfg file found|2|2"}));
    QCOMPARE(list()->selectedItems(), QList<QTreeWidgetItem*>{row(QStringLiteral("D"))});
    QCOMPARE(list()->currentItem(), row(QStringLiteral("D")));
    QVERIFY(main_command(ID_ACTION_REMOVE)->isEnabled());
    select("a");
    fs::remove(config() + "/a.cfg");
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(rows(), (QStringList{"D|No .cfg file found|2|2"}));
    QVERIFY(list()->selectedItems().isEmpty());
    QVERIFY(!main_command(ID_ACTION_TOGGLE)->isEnabled());
  }

  // File names differ by case on this host: fs1 and FS1 are two file
  // systems, each with its own row, its own list entry and its own file.
  void namesDifferingInCaseKeepTheirOwnRows() {
    write_file(list_path(), "fs1 . 3\n");
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|3|0"}));

    write_file(config() + "/FS1.cfg", "");
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(rows(), (QStringList{"FS1|Manual|--|-1", "fs1|Automatic|3|0"}));

    select("FS1");
    main_command(ID_ACTION_TOGGLE)->trigger();
    select("FS1");
    main_command(ID_PRIORITY_0 + 5)->trigger();
    QCOMPARE(rows(), (QStringList{"FS1|Automatic|5|0", "fs1|Automatic|3|0"}));
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), std::string("fs1 . 3\nFS1 . 5\r\n"));

    // Each entry follows its own file.
    fs::remove(config() + "/FS1.cfg");
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(rows(), (QStringList{"FS1|No .cfg file found|5|2", "fs1|Automatic|3|0"}));
    select("fs1");
    main_command(ID_ACTION_TOGGLE)->trigger();
    QCOMPARE(rows(), (QStringList{"FS1|No .cfg file found|5|2", "fs1|Manual|--|-1"}));
    QCOMPARE(boxes_with(QStringLiteral("Changes have been saved")), 1);
  }

  void toggleManualRowThenSave() {
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs1.cfg", "");
    write_file(config() + "/fs2.cfg", "");
    open_dialog();
    QVERIFY(!main_command(ID_FILE_SAVE)->isEnabled());
    select("fs2");
    QVERIFY(main_command(ID_ACTION_TOGGLE)->isEnabled());
    QVERIFY(!main_command(ID_ACTION_REMOVE)->isEnabled());
    QVERIFY(!main_command(ID_PRIORITY_0)->isEnabled());  // not listed yet
    main_command(ID_ACTION_TOGGLE)->trigger();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0", "fs2|Automatic|0|0"}));
    QVERIFY(main_command(ID_FILE_SAVE)->isEnabled());
    QVERIFY(main_command(ID_PRIORITY_0)->isEnabled());
    QCOMPARE(read_file(list_path()), std::string("fs1\n"));  // not saved yet

    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), std::string("fs1\nfs2\r\n"));
    QCOMPARE(prompter_.calls.size(), size_t{1});
    QCOMPARE(prompter_.calls[0].text, QStringLiteral("Changes have been saved"));
    QCOMPARE(prompter_.calls[0].caption, QStringLiteral("FSM List Save"));
    QCOMPARE(prompter_.calls[0].type, unsigned{MB_ICONINFORMATION});
    QVERIFY(!main_command(ID_FILE_SAVE)->isEnabled());

    // Toggling back takes the entry out again.
    select("fs1");
    main_command(ID_ACTION_TOGGLE)->trigger();
    QCOMPARE(rows(), (QStringList{"fs1|Manual|--|-1", "fs2|Automatic|0|0"}));
    QVERIFY(main_command(ID_FILE_SAVE)->isEnabled());
  }

  void entryWithoutConfigurationFile() {
    write_file(list_path(), "gone . 4\nfs1\n");
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    dlg_->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg_.get()));
    select("gone");
    QVERIFY(!main_command(ID_ACTION_TOGGLE)->isEnabled());
    QVERIFY(main_command(ID_ACTION_REMOVE)->isEnabled());
    QVERIFY(main_command(ID_PRIORITY_0 + 3)->isEnabled());
    // The Priority popup itself follows the same state.
    auto* priority = dlg_->mainMenu()->findChild<QMenu*>(QStringLiteral("menuPriority"));
    QVERIFY(priority && priority->menuAction()->isEnabled());

    // A double-click leaves a listed name without configuration file alone.
    double_click("gone");
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0", "gone|No .cfg file found|4|2"}));
    QVERIFY(!dlg_->model() || !FsmListModified(dlg_->model()));

    main_command(ID_ACTION_REMOVE)->trigger();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0"}));
    QVERIFY(prompter_.calls.empty());
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), std::string("fs1\n"));
  }

  // Remove is for an entry whose configuration file is gone: when the file
  // came back after the row was shown (no redisplay has shown it yet), the
  // entry stays, and that is said.
  void removeLooksForTheConfigurationFileAgain() {
    write_file(list_path(), "back . 4 # standby\nfs1\n");
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    select("back");
    QCOMPARE(rows(), (QStringList{"back|No .cfg file found|4|2", "fs1|Automatic|0|0"}));
    QVERIFY(main_command(ID_ACTION_REMOVE)->isEnabled());
    write_file(config() + "/back.cfg", "");  // another program restores it
    main_command(ID_ACTION_REMOVE)->trigger();
    QCOMPARE(prompter_.calls.size(), size_t{1});
    QCOMPARE(prompter_.calls[0].text,
             QStringLiteral("The configuration file of 'back' exists: its entry is not removed."));
    QCOMPARE(prompter_.calls[0].type, unsigned{MB_ICONERROR});
    QCOMPARE(rows(), (QStringList{"back|Automatic|4|0", "fs1|Automatic|0|0"}));
    QVERIFY(!FsmListModified(dlg_->model()));
    QVERIFY(!main_command(ID_ACTION_REMOVE)->isEnabled());
    // Gone again: Remove removes it.
    fs::remove(config() + "/back.cfg");
    dlg_->OnCommand(ID_VIEW_REFRESH);
    select("back");
    main_command(ID_ACTION_REMOVE)->trigger();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0"}));
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), std::string("fs1\n"));
  }

  void doubleClickToggles() {
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs1.cfg", "");
    write_file(config() + "/fs2.cfg", "");
    open_dialog();
    dlg_->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg_.get()));
    double_click("fs2");
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0", "fs2|Automatic|0|0"}));
    double_click("fs1");
    QCOMPARE(rows(), (QStringList{"fs1|Manual|--|-1", "fs2|Automatic|0|0"}));
    // Without a selection a double-click does nothing.
    list()->clearSelection();
    emit list()->itemDoubleClicked(row("fs1"), 0);
    QCOMPARE(rows(), (QStringList{"fs1|Manual|--|-1", "fs2|Automatic|0|0"}));
    QVERIFY(prompter_.calls.empty());
  }

  // A priority changes the line's priority field; the line's other fields
  // and its comment stay.
  void priorityCommands() {
    write_file(list_path(), "# main\nfs1 standby . 2 # keep me\n");
    write_file(config() + "/fs1.cfg", "");
    write_file(config() + "/fs2.cfg", "");
    open_dialog();
    select("fs1");
    main_command(ID_PRIORITY_0 + 5)->trigger();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|5|0", "fs2|Manual|--|-1"}));
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), std::string("# main\nfs1 standby . 5 # keep me\r\n"));
    main_command(ID_PRIORITY_0)->trigger();
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), std::string("# main\nfs1 standby # keep me\r\n"));
    // A name the list does not hold: nothing happens (the command is grayed).
    select("fs2");
    QVERIFY(!main_command(ID_PRIORITY_0 + 5)->isEnabled());
    dlg_->OnCommand(ID_PRIORITY_0 + 5);
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0", "fs2|Manual|--|-1"}));
  }

  // A name listed twice: its row shows the first line, the one the row's
  // commands change, so a command's effect is what the row shows.
  void nameListedTwiceShowsTheLineCommandsChange() {
    write_file(list_path(), "fs1 . 3\nfs1 . 5\n");
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|3|0"}));
    select("fs1");
    main_command(ID_PRIORITY_0 + 7)->trigger();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|7|0"}));
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), std::string("fs1 . 7\r\nfs1 . 5\n"));
    // Toggling takes the first line out; the second still lists it.
    select("fs1");
    main_command(ID_ACTION_TOGGLE)->trigger();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|5|0"}));
  }

  void rowCommandsNeedASelection() {
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    dlg_->OnCommand(ID_ACTION_TOGGLE);
    dlg_->OnCommand(ID_PRIORITY_0 + 1);
    dlg_->OnCommand(ID_ACTION_REMOVE);
    QCOMPARE(prompter_.calls.size(), size_t{3});
    QCOMPARE(prompter_.calls[0].text, QStringLiteral("No file systems were selected."));
    QCOMPARE(prompter_.calls[0].caption, QStringLiteral("Error"));
    QCOMPARE(prompter_.calls[0].type, unsigned{MB_ICONERROR});
    QCOMPARE(prompter_.calls[1].text, QStringLiteral("No file systems were selected."));
    QCOMPARE(prompter_.calls[2].text, QStringLiteral("There is no file system selected."));
    QCOMPARE(prompter_.calls[2].type, unsigned{MB_ICONERROR});
    QCOMPARE(rows(), (QStringList{"fs1|Manual|--|-1"}));
  }

  // A line whose name is longer than the model's items is no row: two such
  // lines alike in their first 255 characters never merge into one, and a
  // change to another line writes them back as they were.
  void namesLongerThanAnItemAreLeftAsTheyAre() {
    const std::string a(300, 'n');
    write_file(list_path(), a + " . 1\n" + a + "x . 2\nfs1\n");
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0"}));
    // Said once: which lines, and why they are not shown.
    QCOMPARE(prompter_.calls.size(), size_t{1});
    const QString said = prompter_.calls[0].text;
    QCOMPARE(prompter_.calls[0].type, unsigned{MB_ICONWARNING});
    QVERIFY2(said.contains(QStringLiteral("longer than 255 characters")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("line 1: 'nnnn")) &&
                 said.contains(QStringLiteral("line 2: 'nnnn")) && !said.contains("line 3"),
             qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("(300 characters)")) &&
                 said.contains(QStringLiteral("(301 characters)")),
             qPrintable(said));
    select("fs1");
    main_command(ID_PRIORITY_0 + 4)->trigger();
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(read_file(list_path()), a + " . 1\n" + a + "x . 2\nfs1 . 4\r\n");
    QCOMPARE(prompter_.calls.size(), size_t{2});  // and "Changes have been saved"
    // Another program adds one more such line: that one is said, alone.
    replace_list(a + " . 1\n" + a + "x . 2\nfs1 . 4\n" + a + "yz\n");
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(prompter_.calls.size(), size_t{3});
    QVERIFY2(prompter_.calls[2].text.contains(QStringLiteral("line 4: 'nnnn")) &&
                 !prompter_.calls[2].text.contains(QStringLiteral("line 1:")),
             qPrintable(prompter_.calls[2].text));
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(prompter_.calls.size(), size_t{3});
  }

  // The editor with 10,000 file systems in its list (half of them with a
  // configuration file) and 500 more configuration files: it shows them,
  // changes rows, redisplays and saves. How long that takes is measured by
  // bench_cfgdb_editor, not asserted here.
  void tenThousandFileSystemsRedisplayAndSave() {
    std::string text;
    char name[16];
    for (int i = 0; i < 10000; ++i) {
      snprintf(name, sizeof name, "fs%05d", i);
      text += std::string(name) + " . " + std::to_string(i % 10) + "\n";
      if (i % 2 == 0) write_file(config() + "/" + name + ".cfg", "");
    }
    for (int i = 0; i < 500; ++i) write_file(config() + "/m" + std::to_string(i) + ".cfg", "");
    write_file(list_path(), text);
    open_dialog();
    QCOMPARE(list()->topLevelItemCount(), 10500);
    QCOMPARE(list()->topLevelItem(0)->text(0), QStringLiteral("fs00000"));
    QCOMPARE(list()->topLevelItem(10499)->text(0), QStringLiteral("m99"));
    QStringList some;
    for (const char* n : {"fs00000", "fs04243", "m7"}) {
      QTreeWidgetItem* r = row(QString::fromLatin1(n));
      QVERIFY2(r, n);
      some << r->text(dlg_->columnStartupType()) + "|" + r->text(dlg_->columnPriority());
    }
    QCOMPARE(some, (QStringList{"Automatic|0", "No .cfg file found|3", "Manual|--"}));

    select("m7");
    main_command(ID_ACTION_TOGGLE)->trigger();
    select("fs04242");
    main_command(ID_PRIORITY_0 + 9)->trigger();
    // A redisplay keeps the view where it was.
    dlg_->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg_.get()));
    list()->scrollToItem(row(QStringLiteral("fs05000")), QAbstractItemView::PositionAtTop);
    QCOMPARE(list()->itemAt(0, 0), row(QStringLiteral("fs05000")));
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(list()->itemAt(0, 0), row(QStringLiteral("fs05000")));
    QCOMPARE(list()->currentItem(), row(QStringLiteral("fs04242")));
    QCOMPARE(list()->topLevelItemCount(), 10500);
    QCOMPARE(row(QStringLiteral("m7"))->text(dlg_->columnStartupType()), QStringLiteral("Automatic"));
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(boxes_with(QStringLiteral("Changes have been saved")), 1);
    std::string expected = text;
    expected.replace(expected.find("fs04242 . 2\n"), 12, "fs04242 . 9\r\n");
    QCOMPARE(read_file(list_path()), expected + "m7\r\n");
  }

  // A list entry whose name holds a separator has no configuration file,
  // even where the path it makes leads to one outside the folder.
  void namesWithSeparatorsHaveNoConfigurationFile() {
    write_file(root() + "/outside.cfg", "");
    write_file(list_path(), "../outside\n..\\outside\n");
    open_dialog();
    QCOMPARE(rows(), (QStringList{"../outside|No .cfg file found|0|2",
                                  "..\\outside|No .cfg file found|0|2"}));
  }

  // A folder named as a configuration file is none: its listed name shows
  // "No .cfg file found" (Remove enabled, Toggle grayed), and it makes no
  // Manual row.
  void folderNamedAsConfigurationFileIsNone() {
    std::filesystem::create_directories(config() + "/dir.cfg");
    std::filesystem::create_directories(config() + "/loose.cfg");
    write_file(list_path(), "dir\n");
    open_dialog();
    QCOMPARE(rows(), (QStringList{"dir|No .cfg file found|0|2"}));
    select("dir");
    QVERIFY(main_command(ID_ACTION_REMOVE)->isEnabled());
    QVERIFY(!main_command(ID_ACTION_TOGGLE)->isEnabled());
  }

  // Saving, by Save or by Yes to "Save changes?" on closing, writes only
  // over the file the list was read from: after another process changed it
  // (a change no redisplay has shown yet), the changed-file question comes
  // first; "Yes" keeps the other process's file, "No" writes the edits over
  // it.
  void savingAfterAnOutsideChangeAsksFirst_data() {
    QTest::addColumn<bool>("closing");
    QTest::addColumn<int>("answer");
    QTest::newRow("Save, Yes") << false << int(IDYES);
    QTest::newRow("Save, No") << false << int(IDNO);
    QTest::newRow("closing, Yes") << true << int(IDYES);
    QTest::newRow("closing, No") << true << int(IDNO);
  }
  void savingAfterAnOutsideChangeAsksFirst() {
    QFETCH(bool, closing);
    QFETCH(int, answer);
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs2.cfg", "");
    open_dialog();
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    replace_list("theirs\n");
    if (closing) {
      prompter_.answers = {IDYES, answer};  // save changes; the changed question
      main_command(ID_FILE_EXIT)->trigger();
      QCOMPARE(prompter_.calls.size(), size_t{2});
      QCOMPARE(prompter_.calls[0].text, QStringLiteral("Save changes?"));
      QCOMPARE(prompter_.calls[1].caption, QStringLiteral("Warning fsmlist Changed"));
      QVERIFY(!dlg_->model());
    } else {
      prompter_.answers = {answer};
      main_command(ID_FILE_SAVE)->trigger();
      // "No" writes the edits, and Save says so; "Yes" saves nothing.
      QCOMPARE(boxes_with(QStringLiteral("Changes have been saved")), answer == IDNO ? 1 : 0);
    }
    QCOMPARE(boxes_with(kChangedText), 1);
    QCOMPARE(boxes_with(QStringLiteral("Internal Error: Error modifying FSM list.")), 0);
    QCOMPARE(read_file(list_path()), std::string(answer == IDYES ? "theirs\n" : "fs1\nfs2\r\n"));
    if (closing) return;
    QVERIFY(!FsmListModified(dlg_->model()));
    QCOMPARE(rows(), answer == IDYES ? (QStringList{"fs2|Manual|--|-1", "theirs|No .cfg file found|0|2"})
                                     : (QStringList{"fs1|No .cfg file found|0|2", "fs2|Automatic|0|0"}));
    // After "Yes" the list is the other process's, and edits save over it.
    if (answer != IDYES) return;
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(boxes_with(QStringLiteral("Changes have been saved")), 1);
    QCOMPARE(read_file(list_path()), std::string("theirs\nfs2\r\n"));
  }

  // A configuration file's name that needs quotes in the list (a blank,
  // '=', '#') is listed in quotes and saved so; one the list cannot hold as
  // itself at all (it starts with '#' or '=', or holds a quote) is refused.
  void namesOfConfigurationFilesAsTheListCanHoldThem_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("line");  // empty: refused
    QTest::newRow("blank") << "my fs" << QByteArray("\"my fs\"\r\n");
    QTest::newRow("equals") << "a=b" << QByteArray("\"a=b\"\r\n");
    QTest::newRow("hash inside") << "x#1" << QByteArray("\"x#1\"\r\n");
    QTest::newRow("hash first") << "#x" << QByteArray();
    QTest::newRow("equals first") << "=x" << QByteArray();
    QTest::newRow("quote") << "a\"b" << QByteArray();
  }
  void namesOfConfigurationFilesAsTheListCanHoldThem() {
    QFETCH(QString, name);
    QFETCH(QByteArray, line);
    write_file(config() + "/" + name.toStdString() + ".cfg", "");
    open_dialog();
    select(name);
    main_command(ID_ACTION_TOGGLE)->trigger();
    if (line.isEmpty()) {
      QCOMPARE(boxes_with(QStringLiteral("Internal Error: Error adding to FSM list.")), 1);
      QCOMPARE(rows(), (QStringList{name + "|Manual|--|-1"}));
      QVERIFY(!FsmListModified(dlg_->model()));
      return;
    }
    QCOMPARE(rows(), (QStringList{name + "|Automatic|0|0"}));
    select(name);
    main_command(ID_PRIORITY_0 + 4)->trigger();
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(prompter_.calls.size(), size_t{1});
    QCOMPARE(prompter_.calls[0].text, QStringLiteral("Changes have been saved"));
    line.replace("\r\n", " . 4\r\n");
    QCOMPARE(QByteArray::fromStdString(read_file(list_path())), line);
    dlg_.reset();
    open_dialog();
    QCOMPARE(rows(), (QStringList{name + "|Automatic|4|0"}));
  }

  void unreadableListGivesErrorsNotACrash() {
    fs::create_directory(list_path());  // a folder where the file should be
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    QVERIFY(!dlg_->model());
    QCOMPARE(prompter_.calls.size(), size_t{2});
    QCOMPARE(prompter_.calls[0].text, QStringLiteral("Error opening fsmlist file"));
    QCOMPARE(prompter_.calls[0].type, unsigned{MB_ICONINFORMATION});
    QCOMPARE(prompter_.calls[1].text, QStringLiteral("Internal Error: fsmlist not open."));
    QCOMPARE(list()->topLevelItemCount(), 0);
    QVERIFY(!main_command(ID_FILE_SAVE)->isEnabled());
    dlg_->OnCommand(ID_ACTION_TOGGLE);
    QCOMPARE(prompter_.calls.back().text, QStringLiteral("Internal Error: fsmlist not open."));
    dlg_->OnCommand(ID_FILE_SAVE);
    QCOMPARE(prompter_.calls.back().text,
             QStringLiteral("Internal Error: Error modifying FSM list."));
  }

  // The list file cannot be written (another program put a folder in its
  // place): each way of saving says so, nothing claims it was saved, and
  // the rows and Save keep showing the unsaved working list.
  void unwritableListIsSaidWhereverItIsSaved_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Save") << "Save";
    QTest::newRow("No to the changed question") << "No";
    QTest::newRow("Yes to Save changes on closing") << "close";
  }
  void unwritableListIsSaidWhereverItIsSaved() {
    QFETCH(QString, how);
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs1.cfg", "");
    write_file(config() + "/fs2.cfg", "");
    open_dialog();
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    fs::remove(list_path());
    fs::create_directories(list_path() + "/held");
    const QString failed = QStringLiteral("Internal Error: Error modifying FSM list.");
    if (how == QLatin1String("Save")) {
      // The file is not what the list was read from: Save asks first, and
      // "No" writes over it.
      prompter_.answers.push_back(IDNO);
      main_command(ID_FILE_SAVE)->trigger();
      QCOMPARE(boxes_with(kChangedText), 1);
    } else if (how == QLatin1String("No")) {
      prompter_.answers.push_back(IDNO);
      dlg_->OnCommand(ID_VIEW_REFRESH);
      QCOMPARE(boxes_with(kChangedText), 1);
    } else {
      // Closing saves as Save does: the changed question first, then "No"
      // writes over the file.
      prompter_.answers = {IDYES, IDNO};
      dlg_->reject();
      QCOMPARE(boxes_with(QStringLiteral("Save changes?")), 1);
      QCOMPARE(boxes_with(kChangedText), 1);
    }
    QCOMPARE(boxes_with(failed), 1);
    QCOMPARE(boxes_with(QStringLiteral("Changes have been saved")), 0);
    QVERIFY(fs::is_directory(list_path()));
    if (how != QLatin1String("close")) {
      QCOMPARE(rows(), (QStringList{"fs1|Automatic|0|0", "fs2|Automatic|0|0"}));
      QVERIFY(main_command(ID_FILE_SAVE)->isEnabled());
      QVERIFY(FsmListModified(dlg_->model()));
    }
    fs::remove_all(list_path());
  }

  void outsideChangeIsShownByTheWatcher() {
    write_file(list_path(), "fs1\n");
    InotifyFolderWatcher& watcher = *real_watcher();
    open_dialog(&watcher);
    QVERIFY(watcher.running());
    QCOMPARE(rows(), (QStringList{"fs1|No .cfg file found|0|2"}));
    replace_list("fs1\nfs5 . 2\n");
    QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 2, 10000);
    QCOMPARE(rows(), (QStringList{"fs1|No .cfg file found|0|2", "fs5|No .cfg file found|2|2"}));
    write_file(config() + "/fs6.cfg", "");
    QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 3, 10000);
    QVERIFY(prompter_.calls.empty());
  }

  void outsideChangeWithEditsDiscardOnYes() {
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs2.cfg", "");
    InotifyFolderWatcher& watcher = *real_watcher();
    open_dialog(&watcher);
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    prompter_.answers.push_back(IDYES);
    replace_list("theirs\n");
    QTRY_COMPARE_WITH_TIMEOUT(boxes_with(kChangedText), 1, 10000);
    const auto& ask = prompter_.calls.back();
    QCOMPARE(ask.caption, QStringLiteral("Warning fsmlist Changed"));
    QCOMPARE(ask.type, unsigned{MB_ICONWARNING | MB_YESNO});
    QTRY_COMPARE(rows(), (QStringList{"fs2|Manual|--|-1", "theirs|No .cfg file found|0|2"}));
    QCOMPARE(read_file(list_path()), std::string("theirs\n"));
    QVERIFY(!FsmListModified(dlg_->model()));
  }

  void outsideChangeWithEditsOverwriteOnNo() {
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs2.cfg", "");
    InotifyFolderWatcher& watcher = *real_watcher();
    open_dialog(&watcher);
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    prompter_.answers.push_back(IDNO);
    replace_list("theirs\n");
    QTRY_COMPARE_WITH_TIMEOUT(boxes_with(kChangedText), 1, 10000);
    QTRY_COMPARE(read_file(list_path()), std::string("fs1\nfs2\r\n"));
    // The write of our own list reloads it without asking again.
    QTest::qWait(200);
    QCOMPARE(boxes_with(kChangedText), 1);
    QCOMPARE(rows(), (QStringList{"fs1|No .cfg file found|0|2", "fs2|Automatic|0|0"}));
  }

  // "Yes" to the changed-file question when the new file cannot be read:
  // the working list is not dropped for nothing. It stays shown and can
  // still be saved over the file; the question comes again meanwhile.
  void reopenThatFailsKeepsTheWorkingList() {
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs2.cfg", "");
    open_dialog();
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    const QStringList edited{"fs1|No .cfg file found|0|2", "fs2|Automatic|0|0"};
    QCOMPARE(rows(), edited);
    std::string wide = "fs9";
    for (int i = 0; i < 65; ++i) wide += " f";
    replace_list(wide + "\n");
    prompter_.answers.push_back(IDYES);
    fake_watcher_.fire_changed();
    QTRY_COMPARE(boxes_with(QStringLiteral("Error re-opening fsmlist file.")), 1);
    QCOMPARE(boxes_with(kChangedText), 1);
    QCOMPARE(rows(), edited);
    QVERIFY(dlg_->model() && FsmListModified(dlg_->model()));
    QVERIFY(main_command(ID_FILE_SAVE)->isEnabled());
    prompter_.answers.push_back(IDYES);
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(boxes_with(kChangedText), 2);
    QCOMPARE(boxes_with(QStringLiteral("Error re-opening fsmlist file.")), 2);
    // Save asks too, since the file is not the one read; "No" writes the
    // working list over it.
    prompter_.answers.push_back(IDNO);
    main_command(ID_FILE_SAVE)->trigger();
    QCOMPARE(boxes_with(kChangedText), 3);
    QCOMPARE(read_file(list_path()), std::string("fs1\nfs2\r\n"));
    QVERIFY(!main_command(ID_FILE_SAVE)->isEnabled());
  }

  // Another program leaves the list unreadable (a line of too many fields)
  // while the editor holds no edits: the reload that fails is said, the rows
  // keep what was last read instead of showing every file system as Manual,
  // and each redisplay tries again until the file reads.
  void reloadThatFailsIsSaidAndRowsKeepWhatWasRead() {
    write_file(list_path(), "fs1 . 3\nfs2\n");
    write_file(config() + "/fs1.cfg", "");
    write_file(config() + "/fs3.cfg", "");
    open_dialog();
    const QStringList read{"fs1|Automatic|3|0", "fs2|No .cfg file found|0|2", "fs3|Manual|--|-1"};
    QCOMPARE(rows(), read);
    std::string wide = "fs9";
    for (int i = 0; i < 65; ++i) wide += " f";
    replace_list(wide + "\n");
    const QString failed = QStringLiteral("Error opening fsmlist file");
    fake_watcher_.fire_changed();
    QTRY_COMPARE(boxes_with(failed), 1);
    QCOMPARE(prompter_.calls.back().type, unsigned{MB_ICONINFORMATION});
    QCOMPARE(rows(), read);
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(boxes_with(failed), 2);
    QCOMPARE(rows(), read);
    // The editor still works on what it read; with an edit, the changed
    // file brings the question, and "Yes" keeps the edit while the file
    // cannot be read.
    select("fs3");
    prompter_.answers.push_back(IDYES);
    main_command(ID_ACTION_TOGGLE)->trigger();
    QCOMPARE(boxes_with(QStringLiteral("Internal Error: Error adding to FSM list.")), 0);
    QCOMPARE(boxes_with(kChangedText), 1);
    QCOMPARE(boxes_with(QStringLiteral("Error re-opening fsmlist file.")), 1);
    QCOMPARE(rows(), (QStringList{"fs1|Automatic|3|0", "fs2|No .cfg file found|0|2",
                                  "fs3|Automatic|0|0"}));
    // Once the file reads again, "Yes" shows it.
    replace_list("fs2 . 1\n");
    prompter_.answers.push_back(IDYES);
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(boxes_with(kChangedText), 2);
    QCOMPARE(rows(), (QStringList{"fs1|Manual|--|-1", "fs2|No .cfg file found|1|2",
                                  "fs3|Manual|--|-1"}));
    QVERIFY(dlg_->model() && !FsmListModified(dlg_->model()));
    QCOMPARE(boxes_with(failed), 2);
  }

  void refreshDuringARedisplayIsDropped() {
    fs::create_directory(list_path());  // no model: every redisplay shows a box
    open_dialog();
    prompter_ = ScriptedPrompter();
    int nested = 0;
    prompter_.during_show = [&] {
      // A Refresh the box's message loop lets in.
      if (nested++ < 3) dlg_->OnCommand(ID_VIEW_REFRESH);
    };
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QCOMPARE(boxes_with(QStringLiteral("Internal Error: fsmlist not open.")), 1);
    prompter_.during_show = nullptr;
  }

  // The watcher's notifications, however many arrive before the dialog gets
  // to them, make one redisplay; one that arrives while a redisplay runs
  // makes one more after it. (Without a model every redisplay shows a box,
  // which counts them.)
  void notificationsAreCoalesced() {
    fs::create_directory(list_path());
    open_dialog();
    prompter_ = ScriptedPrompter();
    const QString redisplay = QStringLiteral("Internal Error: fsmlist not open.");
    for (int i = 0; i < 200; ++i) fake_watcher_.fire_changed();
    QTRY_COMPARE(boxes_with(redisplay), 1);
    QTest::qWait(50);
    QCOMPARE(boxes_with(redisplay), 1);

    int inside = 0;
    prompter_.during_show = [&] {
      // A change while the box of the redisplay is up, and the box's loop
      // letting the notification in.
      if (inside++ == 0) {
        fake_watcher_.fire_changed();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
      }
    };
    fake_watcher_.fire_changed();
    QTRY_COMPARE(boxes_with(redisplay), 3);
    QTest::qWait(50);
    QCOMPARE(boxes_with(redisplay), 3);
    prompter_.during_show = nullptr;
  }

  void closeAsksToSaveEdits() {
    write_file(list_path(), "fs1\n");
    write_file(config() + "/fs2.cfg", "");
    open_dialog();
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    prompter_.answers.push_back(IDNO);
    main_command(ID_FILE_EXIT)->trigger();
    QCOMPARE(dlg_->result(), int(QDialog::Rejected));
    QCOMPARE(prompter_.calls.size(), size_t{1});
    QCOMPARE(prompter_.calls[0].text, QStringLiteral("Save changes?"));
    QCOMPARE(prompter_.calls[0].caption, QStringLiteral("FSM List Save"));
    QCOMPARE(prompter_.calls[0].type, unsigned{MB_ICONQUESTION | MB_YESNO});
    QVERIFY(!dlg_->model());
    QCOMPARE(read_file(list_path()), std::string("fs1\n"));
    QCOMPARE(fake_watcher_.stops, std::vector<int>{15000});

    dlg_.reset();
    prompter_ = ScriptedPrompter();
    open_dialog();
    select("fs2");
    main_command(ID_ACTION_TOGGLE)->trigger();
    prompter_.answers.push_back(IDYES);
    dlg_->reject();  // Esc
    QCOMPARE(read_file(list_path()), std::string("fs1\nfs2\r\n"));
    // Without edits nothing is asked.
    dlg_.reset();
    prompter_ = ScriptedPrompter();
    open_dialog();
    dlg_->reject();
    QVERIFY(prompter_.calls.empty());
  }

  void enterDoesNotClose() {
    open_dialog();
    dlg_->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg_.get()));
    QTest::keyClick(dlg_.get(), Qt::Key_Return);
    QVERIFY(dlg_->isVisible());
    QVERIFY(dlg_->model());
    QTest::keyClick(dlg_.get(), Qt::Key_Escape);
    QVERIFY(!dlg_->isVisible());
    QVERIFY(!dlg_->model());
  }

  void closingStopsTheWatcherWithinItsWait() {
    write_file(list_path(), "fs1\n");
    InotifyFolderWatcher& watcher = *real_watcher();
    open_dialog(&watcher);
    QVERIFY(watcher.running());
    QElapsedTimer timer;
    timer.start();
    dlg_->reject();
    QVERIFY(!watcher.running());
    QVERIFY(timer.elapsed() < 5000);
    // Changes after closing reach nobody, nor does a Refresh queued before.
    replace_list("fs9\n");
    fake_watcher_.fire_changed();
    emit watcher.changed();
    QTest::qWait(100);
    QVERIFY(prompter_.calls.empty());
    // The watcher can be started again.
    QCOMPARE(watcher.start(root() + "\\config"), 0);
    QVERIFY(watcher.running());
    QVERIFY(watcher.stop(15000));
  }

  void watcherProblemsAreReported() {
    fake_watcher_.start_result = ERROR_NOT_ENOUGH_MEMORY;
    open_dialog();
    QCOMPARE(boxes_with(QStringLiteral("Error starting refresh thread")), 1);
    dlg_.reset();

    fake_watcher_.start_result = 0;
    fake_watcher_.is_running = true;
    open_dialog();
    QCOMPARE(boxes_with(QStringLiteral("Refresh thread already running.")), 1);
    fake_watcher_.fire_failed(QStringLiteral("Refresh thread unexpected wait status"));
    QTRY_COMPARE(boxes_with(QStringLiteral("Refresh thread unexpected wait status")), 1);
    QCOMPARE(prompter_.calls.back().caption, QStringLiteral("Error"));

    // A change the watcher reports redisplays the list.
    write_file(list_path(), "fs1\n");
    fake_watcher_.fire_changed();
    QTRY_COMPARE(rows().size(), 1);
  }

  void missingWatchedFolderIsReported() {
    InotifyFolderWatcher watcher;
    bool got = false;
    QString text;
    // Connected before the start: the worker may fail at once.
    connect(&watcher, &FsmFolderWatcher::failed, this, [&](const QString& t) {
      got = true;
      text = t;
    });
    QCOMPARE(watcher.start(g_base + "/no-such-folder"), 0);
    QTRY_VERIFY(got);
    QCOMPARE(text, QStringLiteral("Refresh thread FindFirstChangeNotification error"));
    QTRY_VERIFY(!watcher.running());
    QVERIFY(watcher.stop(15000));
  }

  void helpPage() {
    open_dialog();
    help_.code = 42;
    main_command(ID_HELP_INDEX)->trigger();
    QCOMPARE(help_.paths.size(), size_t{1});
    QCOMPARE(QString::fromStdString(help_.paths[0]),
             QString::fromStdString(root() + "\\help\\index.htm"));
    QVERIFY(prompter_.calls.empty());

    help_.code = 2;
    main_command(ID_HELP_INDEX)->trigger();
    QCOMPARE(prompter_.calls.size(), size_t{1});
    QCOMPARE(prompter_.calls[0].text,
             QStringLiteral("Help files have not been installed\n\nError: Not Found.\n"));
    QCOMPARE(prompter_.calls[0].type, unsigned{MB_ICONINFORMATION});

    winsim::ScriptedMessageBoxSink sink;
    winsim::ScopedMessageBoxSink scoped(&sink);
    help_.code = 5;
    main_command(ID_HELP_INDEX)->trigger();
    QCOMPARE(sink.count(), size_t{1});
    auto box = sink.calls()[0];
    QCOMPARE(QString::fromStdString(box.caption), QStringLiteral("Halcyra"));
    QVERIFY2(QString::fromStdString(box.text)
                 .startsWith(QString::fromStdString("Error launching help file '" +
                                                    winsim::backslashed(root()) +
                                                    "\\help\\index.htm'\n\nError (5/0x5):")),
             box.text.c_str());
    QCOMPARE(box.type & MB_ICONMASK, unsigned{MB_ICONSTOP});
  }

  // The installed page with no program on the desktop to show it (as under
  // the offscreen platform): the box says so and where the page is, in the
  // stop box of a failed launch.
  void helpPageWithoutViewer() {
    fs::create_directories(root() + "/help");
    std::ofstream(root() + "/help/index.htm") << "<html></html>\n";
    xrqt::DesktopHelpOpener desktop;
    FsmListDlgEnv e = env(&fake_watcher_);
    e.help = &desktop;
    dlg_ = std::make_unique<CXrNtFsmListDlg>(e);
    winsim::ScriptedMessageBoxSink sink;
    winsim::ScopedMessageBoxSink scoped(&sink);
    main_command(ID_HELP_INDEX)->trigger();
    fs::remove(root() + "/help/index.htm");
    QCOMPARE(sink.count(), size_t{1});
    QVERIFY(prompter_.calls.empty());
    auto box = sink.calls()[0];
    QCOMPARE(QString::fromStdString(box.caption), QStringLiteral("Halcyra"));
    QCOMPARE(QString::fromStdString(box.text),
             QString::fromStdString("Error launching help file '" + winsim::backslashed(root()) +
                                    "\\help\\index.htm'\n\nNo program to show help pages was "
                                    "found.\nThe page is at " + root() + "/help/index.htm"));
    QCOMPARE(box.type & MB_ICONMASK, unsigned{MB_ICONSTOP});
  }

  // Help under a root whose name is not UTF-8, or holds blanks: the page is
  // handed to the desktop as its path's bytes, and no box comes.
  void helpPageUnderAnyRoot() {
    for (const std::string& name : help_test::odd_root_names()) {
      help_test::HelpRoot root(name, "index.htm", install_root_reset_for_tests);
      help_test::RecordingHelpOpener desktop;
      FsmListDlgEnv e = env(&fake_watcher_);
      e.help = &desktop;
      dlg_ = std::make_unique<CXrNtFsmListDlg>(e);
      winsim::ScriptedMessageBoxSink sink;
      winsim::ScopedMessageBoxSink scoped(&sink);
      main_command(ID_HELP_INDEX)->trigger();
      QCOMPARE(desktop.urls, std::vector<QByteArray>{root.page_url()});
      QCOMPARE(sink.count(), size_t{0});
      QVERIFY(prompter_.calls.empty());
      dlg_.reset();
    }
  }

  void aboutBox() {
    open_dialog();
    main_command(ID_HELP_ABOUT)->trigger();
    QCOMPARE(dialogs_.titles, std::vector<QString>{QStringLiteral("About FSM List Editor")});
    QCOMPARE(dialogs_.versions, std::vector<QString>{QStringLiteral("4.0.1.1b16455")});
  }

  void contextMenuFollowsTheRowUnderThePoint() {
    write_file(list_path(), "gone\n");
    write_file(config() + "/fs1.cfg", "");
    open_dialog();
    dlg_->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg_.get()));
    QPoint at = list()->viewport()->mapToGlobal(list()->visualItemRect(row("gone")).center());
    dlg_->ShowContextMenu(at);
    QMenu* popup = dlg_->popupMenu();
    QVERIFY(!command(popup, ID_ACTION_TOGGLE)->isEnabled());
    QVERIFY(command(popup, ID_ACTION_REMOVE)->isEnabled());
    QVERIFY(command(popup, ID_PRIORITY_0)->isEnabled());
    QVERIFY(!command(popup, ID_FILE_SAVE)->isEnabled());
    auto* options = popup->findChild<QMenu*>(QStringLiteral("menuOptions"));
    QVERIFY(options && options->isVisible());
    options->hide();
    at = list()->viewport()->mapToGlobal(list()->visualItemRect(row("fs1")).center());
    dlg_->ShowContextMenu(at);
    QVERIFY(command(popup, ID_ACTION_TOGGLE)->isEnabled());
    QVERIFY(!command(popup, ID_ACTION_REMOVE)->isEnabled());
    QVERIFY(!command(popup, ID_PRIORITY_0)->isEnabled());
    options->hide();
    // Away from any row.
    dlg_->ShowContextMenu(list()->viewport()->mapToGlobal(QPoint(5, 300)));
    QVERIFY(!command(popup, ID_ACTION_TOGGLE)->isEnabled());
    QVERIFY(!command(popup, ID_ACTION_REMOVE)->isEnabled());
    options->hide();
  }

  void windowPlacementIsKept() {
    open_dialog();
    dlg_->setGeometry(40, 50, 420, 310);
    dlg_->reject();
    WindowPlacement wp;
    QCOMPARE(window_placement_read(&wp), 0);
    QCOMPARE(wp.length, uint32_t{44});
    QCOMPARE(wp.show_cmd, SW_SHOWNORMAL);
    QCOMPARE(wp.left, 40);
    QCOMPARE(wp.top, 50);
    QCOMPARE(wp.right, 460);
    QCOMPARE(wp.bottom, 360);
    dlg_.reset();

    open_dialog();
    QCOMPARE(dlg_->geometry(), QRect(40, 50, 420, 310));
    dlg_.reset();

    // A negative corner is raised to 0; a window beyond the desktop comes back.
    QRect desk = QGuiApplication::primaryScreen()->geometry();
    wp = WindowPlacement{44, WPF_RESTORETOMAXIMIZED, SW_SHOWMAXIMIZED, 0, 0, 0, 0,
                         -30, desk.height() + 500, 370, desk.height() + 800};
    QCOMPARE(window_placement_write(wp), 0);
    open_dialog();
    QCOMPARE(dlg_->geometry(), QRect(0, desk.height() - 100, 400, 300));
    QVERIFY(!dlg_->isMaximized());
    dlg_.reset();

    // A record of another size is ignored.
    uint8_t junk[12] = {};
    QCOMPARE(RegWriteBinary(REGROOT_HKCU, FSMLISTCFG_KEY, FSMLISTCFG_PLACEMENT, sizeof junk, junk),
             0);
    open_dialog();
    QCOMPARE(dlg_->size(), QSize(480, 325));
  }

  void applicationStart() {
    bool library_started = false;
    FsmAppHooks hooks;
    hooks.sockets_start = [] { return false; };
    hooks.library_start = [&](const char*) {
      library_started = true;
      return 0;
    };
    CXrNtFsmListApp failing(env(&fake_watcher_), hooks);
    QVERIFY(!failing.InitInstance());
    QCOMPARE(prompter_.calls.size(), size_t{1});
    QCOMPARE(prompter_.calls[0].text, QStringLiteral("Windows sockets initialization failed."));
    QCOMPARE(prompter_.calls[0].caption, QStringLiteral("XrNtFsmList"));
    QVERIFY(!library_started);
    QVERIFY(dialogs_.titles.empty());

    QString name;
    hooks.sockets_start = [] { return true; };
    hooks.library_start = [&](const char* n) {
      name = QString::fromLatin1(n);
      return 0;
    };
    CXrNtFsmListApp app(env(&fake_watcher_), hooks);
    QVERIFY(!app.InitInstance());
    QCOMPARE(name, QStringLiteral("XrNtFsmList"));
    QCOMPARE(dialogs_.titles, std::vector<QString>{QStringLiteral("File System Startup Editor")});
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Orvell"));
    // The dialog closed: its watcher was stopped.
    QCOMPARE(fake_watcher_.stops, std::vector<int>{15000});
  }
};

int main(int argc, char** argv) {
  // A private host folder and installation root, set before anything reads them.
  g_base = xrfs_test::make_scratch_folder("xrfs-qtest-");
  if (g_base.empty()) return 2;
  xrfs_test::remove_on_interruption(g_base);
  for (const char* sub : {"host", "root/config", "root/bin", "root/help", "root/data"})
    fs::create_directories(g_base + "/" + sub);
  setenv("XRFS_HOST_DIR", (g_base + "/host").c_str(), 1);
  setenv("XRFSROOT", root().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  int rc;
  {
    QApplication app(argc, argv);
    FsmListDlgTest test;
    rc = QTest::qExec(&test, argc, argv);
  }
  std::error_code ec;
  if (!getenv("XRFS_KEEP_TEST_DIRS")) fs::remove_all(g_base, ec);
  return rc;
}

#include "fsmlistdlg_test.moc"
