// The FSM list editor beside other programs that change its folder: changes
// made in place, a configuration folder put back from elsewhere, and names
// the list file holds in quotes. The real dialog offscreen, with a scripted
// prompter and either a watcher the test fires or the inotify watcher.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fsmlist/fsmlist.h"
#include "mountcfg/fileutil.h"
#include "fsmlistdlg.h"
#include "inotify_watcher.h"
#include "programs/xrntfsmlist/fakes.h"
#include "resource.h"
#include "support/scratch.h"
#include "winsim/status.h"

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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rewrites the file in place (the same file, truncated and written) and
// gives it back its modification time, as a copy that keeps times does.
void rewrite_keeping_time(const std::string& path, const std::string& text) {
  struct stat st;
  stat(path.c_str(), &st);
  write_file(path, text);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Sets the file's modification time, as cp -p, touch -r or an archive
// restore do.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

const QString kChangedText = QStringLiteral(
    "The fsmlist file has been changed by another\n"
    "process.  Answer 'Yes' discard your changes and reload\n"
    "the file, or 'No' to save your current changes and\n"
    "overwrite the fsmlist\n\n"
    "Discard your changes and reload the file?");

}  // namespace

class FsmListOutsideChangeTest : public QObject {
  Q_OBJECT

 private:
  ScriptedPrompter prompter_;
  FakeDialogs dialogs_;
  FakeHelp help_;
  FakeWatcher fake_watcher_;
  std::unique_ptr<InotifyFolderWatcher> inotify_;
  std::unique_ptr<CXrNtFsmListDlg> dlg_;

  CXrNtFsmListDlg* open_dialog(FsmFolderWatcher* watcher) {
    FsmListDlgEnv e;
    e.prompter = &prompter_;
    e.dialogs = &dialogs_;
    e.help = &help_;
    e.watcher = watcher;
    dlg_ = std::make_unique<CXrNtFsmListDlg>(e);
    return dlg_.get();
  }
  QTreeWidget* list() { return dlg_->listControl(); }
  QTreeWidgetItem* row(const QByteArray& name) {
    for (int i = 0; i < list()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* r = list()->topLevelItem(i);
      if (r->data(0, CXrNtFsmListDlg::kNameRole).toByteArray() == name) return r;
    }
    return nullptr;
  }
  // Runs the event loop until cond holds or ms pass; true when it held.
  template <typename Cond>
  static bool wait_for(Cond cond, int ms) {
    for (int waited = 0; !cond() && waited < ms; waited += 20) QTest::qWait(20);
    return cond();
  }
  void select(const QByteArray& name) {
    QTreeWidgetItem* r = row(name);
    QVERIFY2(r, name.constData());
    list()->setCurrentItem(r);
  }

 private slots:
  void init() {
    std::error_code ec;
    fs::remove_all(config(), ec);
    fs::remove_all(root() + "/config.old", ec);
    fs::create_directories(config());
    prompter_ = ScriptedPrompter();
  }

  void cleanup() {
    dlg_.reset();
    inotify_.reset();
  }

  // Another program rewrites the list in place to text of the same size and
  // gives the file back its time (cp -p of a backup, touch -r). A Save that
  // cannot write over the changed file must say so (the changed-file
  // question), not leave the administrator's edit unsaved without a word.
  void saveAfterAnInPlaceChangeIsNeverSilent() {
    write_file(list_path(), "fs1\r\n");
    write_file(config() + "/fs5.cfg", "");
    set_mtime(list_path(), 1700000000, 123456789);
    open_dialog(&fake_watcher_);
    {
      std::fstream f(list_path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0);
      f << "fs2\r\n";
    }
    set_mtime(list_path(), 1700000000, 123456789);

    select("fs5");
    dlg_->OnCommand(ID_ACTION_TOGGLE);
    QCOMPARE(row("fs5")->text(dlg_->columnStartupType()), QStringLiteral("Automatic"));
    prompter_.calls.clear();
    prompter_.answers.push_back(IDNO);  // keep the edit: write it over the file
    dlg_->OnCommand(ID_FILE_SAVE);

    const bool asked = prompter_.count(kChangedText) == 1;
    const bool saved = read_file(list_path()).find("fs5") != std::string::npos;
    QVERIFY2(asked || saved,
             qPrintable(QStringLiteral("Save showed %1 box(es) and the file holds '%2'")
                            .arg(prompter_.calls.size())
                            .arg(QString::fromStdString(read_file(list_path()))
                                     .replace(QLatin1Char('\r'), QLatin1String("\\r"))
                                     .replace(QLatin1Char('\n'), QLatin1String("\\n")))));
  }

  // A redisplay after such a change shows the file as it is now.
  void refreshShowsAnInPlaceChange() {
    write_file(list_path(), "fs1\r\n");
    open_dialog(&fake_watcher_);
    QVERIFY(row("fs1"));
    rewrite_keeping_time(list_path(), "fs2\r\n");
    dlg_->OnCommand(ID_VIEW_REFRESH);
    QVERIFY(!row("fs1"));
    QVERIFY(row("fs2"));
    QVERIFY(prompter_.calls.empty());
  }

  // A command on a row after another program rewrote the list (in place,
  // its time given back, no redisplay since): the command acts on the list
  // as it is now when the row's name is still listed, or still not, as the
  // row shows it, and the other program's change is kept; when not, it is
  // not run, the list is shown as it is now and the user is told.
  void commandsOnRowsWhoseFileChanged_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("theirs");
    QTest::addColumn<QByteArray>("saved");  // after Save; empty: not run
    QTest::newRow("Toggle, still unlisted")
        << int(ID_ACTION_TOGGLE) << QByteArray("fs5") << QByteArray("fs2\r\nfs9\r\n")
        << QByteArray("fs2\r\nfs9\r\nfs5\r\n");
    QTest::newRow("Toggle, listed meanwhile")
        << int(ID_ACTION_TOGGLE) << QByteArray("fs5") << QByteArray("fs5\r\nfs9\r\n")
        << QByteArray();
    QTest::newRow("Toggle, listed row unlisted meanwhile")
        << int(ID_ACTION_TOGGLE) << QByteArray("fs1") << QByteArray("fs2\r\nfs9\r\n")
        << QByteArray();
    QTest::newRow("Priority, still listed")
        << int(ID_PRIORITY_0 + 3) << QByteArray("fs1") << QByteArray("fs1 . 7\r\nfs9\r\n")
        << QByteArray("fs1 . 3\r\nfs9\r\n");
    QTest::newRow("Priority, unlisted meanwhile")
        << int(ID_PRIORITY_0 + 3) << QByteArray("fs1") << QByteArray("fs2\r\nfs9\r\n")
        << QByteArray();
    QTest::newRow("Remove, still listed")
        << int(ID_ACTION_REMOVE) << QByteArray("fs9") << QByteArray("fs2\r\nfs9\r\n")
        << QByteArray("fs2\r\n");
    QTest::newRow("Remove, unlisted meanwhile")
        << int(ID_ACTION_REMOVE) << QByteArray("fs9") << QByteArray("fs1\r\nfs8\r\n")
        << QByteArray();
    QTest::newRow("double-click, listed meanwhile")
        << 0 << QByteArray("fs7") << QByteArray("fs7\r\nfs9\r\n") << QByteArray();
    QTest::newRow("double-click, still unlisted")
        << 0 << QByteArray("fs7") << QByteArray("fs3\r\nfs9\r\n")
        << QByteArray("fs3\r\nfs9\r\nfs7\r\n");
  }
  void commandsOnRowsWhoseFileChanged() {
    QFETCH(int, command);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, theirs);
    QFETCH(QByteArray, saved);
    write_file(list_path(), "fs1\r\nfs9\r\n");
    for (const char* cfg : {"fs1", "fs5", "fs7"}) write_file(config() + "/" + cfg + ".cfg", "");
    open_dialog(&fake_watcher_);
    select(name);
    rewrite_keeping_time(list_path(), theirs.toStdString());
    if (command == 0)
      emit list()->itemDoubleClicked(row(name), 0);
    else
      dlg_->OnCommand(command);
    const QString told = QStringLiteral(
        "The fsmlist file was changed by another process and has been read again.\n"
        "Nothing was changed: check the list and choose the command again.");
    if (saved.isEmpty()) {
      QCOMPARE(prompter_.calls.size(), size_t{1});
      QCOMPARE(prompter_.calls[0].text, told);
      QVERIFY(!FsmListModified(dlg_->model()));
      // The rows show the other program's list.
      QCOMPARE(row(name) && row(name)->data(0, CXrNtFsmListDlg::kListedRole).toBool(),
               theirs.startsWith(name));
      QCOMPARE(QByteArray::fromStdString(read_file(list_path())), theirs);
      return;
    }
    QVERIFY(prompter_.calls.empty());
    dlg_->OnCommand(ID_FILE_SAVE);
    QCOMPARE(prompter_.calls.size(), size_t{1});
    QCOMPARE(prompter_.calls[0].text, QStringLiteral("Changes have been saved"));
    QCOMPARE(QByteArray::fromStdString(read_file(list_path())), saved);
  }


  // Closing with edits the user wants saved, whichever way the window is
  // closed (Exit, the close button, Esc): when they cannot be written, the
  // window stays open with them (and watched again), and a later close
  // saves them.
  void closingKeepsEditsThatCouldNotBeSaved() {
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"Exit", [this] { dlg_->OnCommand(ID_FILE_EXIT); }},
        {"close button", [this] { dlg_->close(); }},
        {"Esc", [this] { QTest::keyClick(dlg_.get(), Qt::Key_Escape); }},
    };
    for (const auto& [way, close] : ways) {
      init();
      write_file(list_path(), "fs1\r\n");
      write_file(config() + "/fs5.cfg", "");
      open_dialog(&fake_watcher_);
      dlg_->show();
      select("fs5");
      dlg_->OnCommand(ID_ACTION_TOGGLE);
      prompter_.answers = {IDYES};
      FileFailNextWriteForTests(ERROR_DISK_FULL);
      close();
      FileFailNextWriteForTests(0);
      QVERIFY2(prompter_.count(QStringLiteral("Save changes?")) == 1, way);
      QVERIFY2(prompter_.count(QStringLiteral("Internal Error: Error modifying FSM list.")) == 1,
               way);
      QVERIFY2(dlg_->isVisible(), way);
      QVERIFY2(dlg_->model() && FsmListModified(dlg_->model()), way);
      QVERIFY2(fake_watcher_.running(), way);
      QVERIFY2(row("fs5")->text(dlg_->columnStartupType()) == QStringLiteral("Automatic"), way);
      QVERIFY2(read_file(list_path()) == "fs1\r\n", way);
      prompter_.answers = {IDYES};
      close();
      QVERIFY2(!dlg_->model(), way);
      QVERIFY2(!dlg_->isVisible(), way);
      QVERIFY2(read_file(list_path()) == "fs1\r\nfs5\r\n", way);
      dlg_.reset();
    }
  }

  // The configuration folder is put back from elsewhere while the editor is
  // open: the folder is moved aside and a new one made in its place (a
  // restore from a backup). The watcher must go on telling the editor of
  // changes in the folder named config, so that a configuration file added
  // there shows up as it does in the folder the editor started on.
  void watcherFollowsAConfigurationFolderPutBack() {
    write_file(list_path(), "fs1\r\n");
    inotify_ = std::make_unique<InotifyFolderWatcher>();
    open_dialog(inotify_.get());
    QVERIFY(inotify_->running());
    // The watcher shows a new file in the folder it started on.
    write_file(config() + "/fs6.cfg", "");
    QTRY_VERIFY_WITH_TIMEOUT(row("fs6") != nullptr, 10000);

    fs::rename(config(), root() + "/config.old");
    fs::create_directories(config());
    write_file(list_path(), "fs1\r\n");
    // The move is noticed: the redisplay it brings drops fs6, whose file is
    // no longer in the folder named config. Nothing touches the old folder
    // from here on.
    QTRY_VERIFY_WITH_TIMEOUT(row("fs6") == nullptr, 10000);
    write_file(config() + "/fs7.cfg", "");
    QVERIFY2(wait_for([&] { return row("fs7") != nullptr; }, 5000),
             "a configuration file added to the folder now named config is not shown");
  }

  // Every way the configuration folder can come to be another folder under
  // the same path: moved aside or removed and made again, made only after
  // a while, or the installation root above it moved aside and made again.
  // The watcher follows the path, and tells the editor of each.
  void watcherFollowsTheFolderItsPathNames_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("removed and made again") << "remove";
    QTest::newRow("moved aside, made a second later") << "later";
    QTest::newRow("root moved aside and made again") << "root";
  }
  void watcherFollowsTheFolderItsPathNames() {
    QFETCH(QString, how);
    write_file(list_path(), "fs1\r\n");
    write_file(config() + "/fs6.cfg", "");
    inotify_ = std::make_unique<InotifyFolderWatcher>();
    open_dialog(inotify_.get());
    QVERIFY(row("fs6"));
    std::error_code ec;
    if (how == QLatin1String("remove")) {
      fs::remove_all(config());
    } else if (how == QLatin1String("later")) {
      fs::rename(config(), root() + "/config.old");
      QTRY_VERIFY_WITH_TIMEOUT(row("fs6") == nullptr, 10000);
      QTest::qWait(1000);
    } else {
      fs::remove_all(g_base + "/root.old", ec);
      fs::rename(root(), g_base + "/root.old");
      for (const char* sub : {"root/config", "root/bin", "root/help", "root/data"})
        fs::create_directories(g_base + "/" + sub);
    }
    fs::create_directories(config());
    QTRY_VERIFY_WITH_TIMEOUT(row("fs6") == nullptr, 10000);
    QVERIFY(inotify_->running());
    write_file(config() + "/fs7.cfg", "");
    QVERIFY2(wait_for([&] { return row("fs7") != nullptr; }, 5000),
             qPrintable(QStringLiteral("%1: a configuration file added to the folder now named "
                                       "config is not shown")
                            .arg(how)));
    fs::remove_all(g_base + "/root.old", ec);
    // While no folder is there the list cannot be read, and a redisplay
    // then says so; nothing else is said.
    for (const auto& c : prompter_.calls)
      QCOMPARE(c.text, QStringLiteral("Error opening fsmlist file"));
  }

  // The list file may hold a name in quotes (a name with a blank, '=' or
  // '#', which would otherwise split it); the editor lists such a name and
  // offers its Priority commands. Choosing a priority must change it as for
  // any other name, and the line must read back as that name.
  void priorityOfANameHeldInQuotes_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("blank") << QByteArray("\"data one\" . 2") << QByteArray("data one");
    QTest::newRow("equals") << QByteArray("\"a=b\" . 2") << QByteArray("a=b");
    QTest::newRow("hash") << QByteArray("\"x#1\" . 2") << QByteArray("x#1");
  }
  void priorityOfANameHeldInQuotes() {
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, name);
    write_file(list_path(), "fs1\r\n" + line.toStdString() + "\r\n");
    write_file(config() + "/" + name.toStdString() + ".cfg", "");
    open_dialog(&fake_watcher_);
    QVERIFY(row(name));
    QCOMPARE(row(name)->text(dlg_->columnPriority()), QStringLiteral("2"));
    select(name);
    QVERIFY(dlg_->mainMenu()->findChild<QAction*>(QStringLiteral("cmd%1").arg(ID_PRIORITY_0 + 5))
                ->isEnabled());
    dlg_->OnCommand(ID_PRIORITY_0 + 5);
    dlg_->OnCommand(ID_FILE_SAVE);

    QStringList boxes;
    for (const auto& c : prompter_.calls) boxes << c.text;
    QCOMPARE(boxes.join(QStringLiteral(" | ")), QStringLiteral("Changes have been saved"));
    QCOMPARE(row(name)->text(dlg_->columnPriority()), QStringLiteral("5"));
    dlg_.reset();
    FsmList* list = nullptr;
    QCOMPARE(FsmListOpen(&list, FSMLIST_OPEN_FLAGS), 0);
    FsmListItem item;
    QCOMPARE(FsmListFind(list, name.constData(), &item), 0);
    QCOMPARE(item.priority, 5);
    QCOMPARE(item.index, 1);
    QCOMPARE(FsmListFind(list, "fs1", &item), 0);
    QCOMPARE(item.index, 0);
    FsmListClose(&list, 0);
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
    FsmListOutsideChangeTest test;
    rc = QTest::qExec(&test, argc, argv);
  }
  std::error_code ec;
  if (!getenv("XRFS_KEEP_TEST_DIRS")) fs::remove_all(g_base, ec);
  return rc;
}

#include "outside_change_test.moc"
