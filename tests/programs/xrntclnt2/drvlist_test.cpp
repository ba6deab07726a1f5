// The main dialog against the stand-in cluster peer: the scan and the list it
// fills, status texts and images, the verbosity counter and the problem box,
// control states, unmapping, the name-server and global-options commands,
// help, window state, closing during a stalled scan, and the application's
// start-up checks.
#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QThread>
#include <QTreeWidget>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "clntapp.h"
#include "clntcfg_fixture.h"
#include "clntcfg_ids.h"
#include "common/base/name_table.h"
#include "common/startup/libinit.h"
#include "common/startup/root.h"
#include "drvlistdlg.h"
#include "glblopts.h"
#include "mntargs_mntpnt.h"
#include "mntargs_sheet.h"
#include "mntargs_test_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/regval.h"
#include "nmsrvrsdlg.h"
#include "programs/qtcommon/qt_env.h"
#include "programs/qtcommon/help_root.h"
#include "support/host_alias.h"
#include "support/peer/local_peer.h"
#include "support/sweep_run.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "winsim/volumes.h"

namespace {

const QString kProblem = QStringLiteral(
    "There appears to be a problem communicating with the FSMPM or Name Servers.\n\n- Check "
    "Event Logs\n- Check Name Servers configuration\n- Make sure Halcyra services are running");

// Waits until no scan thread is held (its 1066 handled).
bool wait_idle(CDrvListDlg& dlg) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!dlg.scan_held() && !dlg.scan_busy()) {
      // A queued refresh may still be waiting to start the next scan.
      QCoreApplication::processEvents();
      if (!dlg.scan_held()) return true;
    }
  }
  return false;
}

// Waits up to 10 s for a condition without handling events (a finished
// scan's 1066 stays queued, so its thread stays held).
template <typename Condition>
bool wait_unhandled(Condition done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QThread::msleep(5);
  return done();
}

// The refresh command with the list lock held: the scan it starts cannot
// touch an entry before the command has filled the list, so the list shows
// what the last finished scan found however the threads are scheduled.
void refresh_command(CDrvListDlg& dlg) {
  _FsListLk_Lock(dlg.fs_list(), "test", __LINE__);
  dlg.OnCommand(ID_CMD_REFRESH);
  _FsListLk_Unlock(dlg.fs_list(), "test", __LINE__);
}

// One full refresh: the list shows what the last finished scan found.
bool refresh(CDrvListDlg& dlg) {
  if (!wait_idle(dlg)) return false;
  refresh_command(dlg);
  if (!wait_idle(dlg)) return false;
  refresh_command(dlg);
  return wait_idle(dlg);
}

// The status line's time stamp for a clock reading ("HH:MM:SS", local time).
QString time_text(uint32_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&t, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return QString::fromLatin1(text);
}

QString status_of(CDrvListDlg& dlg, const char* name) {
  QTreeWidgetItem* row = dlg.row_of(QString::fromLatin1(name));
  return row ? row->text(2) : QStringLiteral("<none>");
}

int image_of(CDrvListDlg& dlg, const char* name) {
  QTreeWidgetItem* row = dlg.row_of(QString::fromLatin1(name));
  return row ? row->data(0, Qt::UserRole + 1).toInt() : -1;
}

void select(CDrvListDlg& dlg, const char* name) {
  QTreeWidgetItem* row = dlg.row_of(QString::fromLatin1(name));
  QVERIFY(row);
  dlg.list()->clearSelection();
  dlg.list()->setCurrentItem(row);
  row->setSelected(true);
}

// What differs between the list's status record and a query's by name
// (empty when they hold the same record, volume and details).
QString status_difference(const FsStatus* got, const FsStatus* want) {
  if (!got || !want) return QStringLiteral("no record");
  QStringList diff;
  if ((got->mntargs != nullptr) != (want->mntargs != nullptr)) {
    diff << QStringLiteral("mount record");
  } else if (got->mntargs) {
    uint64_t fields = 0;
    if (MntArgsDiff(got->mntargs, want->mntargs, &fields) != 0)
      diff << QStringLiteral("mount record fields %1").arg(fields, 0, 16);
    if (strcmp(got->mntargs->fstab_key, want->mntargs->fstab_key) != 0)
      diff << QStringLiteral("key");
  }
  auto text = [&](const char* what, const char* a, const char* b) {
    if (strcmp(a, b) != 0) diff << QStringLiteral("%1 '%2' not '%3'").arg(what, a, b);
  };
  text("name", got->name, want->name);
  text("device", got->device, want->device);
  text("volume", got->volume, want->volume);
  text("type", got->fs_type, want->fs_type);
  if (memcmp(got->mount_points, want->mount_points, sizeof got->mount_points) != 0)
    diff << QStringLiteral("mount points");
  if (got->drive_type != want->drive_type || got->serial != want->serial ||
      got->max_component != want->max_component || got->fs_flags != want->fs_flags)
    diff << QStringLiteral("volume details");
  return diff.join(QStringLiteral(", "));
}

}  // namespace

class DrvListTest : public QObject {
  Q_OBJECT

  std::unique_ptr<ClntFixture> fx;

 private slots:
  void init() { fx = std::make_unique<ClntFixture>(); }
  void cleanup() {
    fx.reset();
    brand_load();  // after a test that emptied the brand strings
  }

  void scanFillsRowsFromNameServerAndMountRecords() {
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    QCOMPARE(clntcfg_configure("fs3", "C:\\mnt\\fs3"), 0);
    clntcfg_peer_list({"fs1", "fs2", "fs2"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));

    // One row per file system, even when the name server lists one twice;
    // the count counts every listing.
    QCOMPARE(dlg.list()->topLevelItemCount(), 3);
    QCOMPARE(dlg.status_line()->text(),
             QStringLiteral("Scan found 3 file systems @ ") + time_text(fx->clock.now()));
    QCOMPARE(dlg.row_of(QStringLiteral("fs1"))->text(1), QStringLiteral("E:"));
    QCOMPARE(dlg.row_of(QStringLiteral("fs3"))->text(1), QStringLiteral("C:\\mnt\\fs3"));
    QCOMPARE(status_of(dlg, "fs1"), QStringLiteral("Mounting..."));
    QCOMPARE(status_of(dlg, "fs2"), QStringLiteral("Available"));
    QCOMPARE(image_of(dlg, "fs2"), int(IDI_PROGRAM));
    QCOMPARE(image_of(dlg, "fs1"), int(IDI_OTHER));
    // A configured file system the name server does not list flips between
    // "Disconnected" and its pending state.
    QString first = status_of(dlg, "fs3");
    refresh_command(dlg);
    QVERIFY(wait_idle(dlg));
    QString second = status_of(dlg, "fs3");
    QVERIFY(first != second);
    QVERIFY(first == QStringLiteral("Disconnected") || second == QStringLiteral("Disconnected"));
    // Good scans silence the progress lines.
    QCOMPARE(dlg.error_level(), 3);
    QVERIFY(fx->prompter.calls_copy().empty());
  }

  // Every status the scan's walk or its sweep puts in the list is what a
  // query by the entry's name gives, for file systems of every kind in one
  // store: on a drive letter, on a folder, configured and not mounted,
  // mounted with its volume gone, mounted with its record removed, listed in
  // another case than configured, not configured, and one whose record
  // cannot be read.
  void scanStatusesAreWhatQueriesGive() {
    fx.reset();
    mntargs_test::MntFixture mfx;  // the client driver: file systems really mount
    winsim::VolumeSpec data;
    data.name = "\\\\?\\Volume{00000000-0000-0000-0000-000000000009}\\";
    data.nt_device = "\\Device\\HarddiskVolume9";
    data.label = "DATA";
    data.fs_type = "NTFS";
    data.drive_type = DRIVE_FIXED;
    QCOMPARE(winsim::volume_add(data), 0);
    QCOMPARE(clntcfg_configure("fs2", "F:"), 0);
    QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs1", "E:"), 0);
    QCOMPARE(mntargs_test::MntFixture::configure_mounted("Fs3", "C:\\mnt\\fs3"), 0);
    QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs4", "G:"), 0);
    QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs5", "H:"), 0);
    FsStatus* gone = nullptr;
    QCOMPARE(FsStatusQuery("fs4", &gone), 0);
    QCOMPARE(winsim::volume_remove(gone->volume), 0);
    FsStatusFree(&gone);
    MntArgs* fs5 = mntargs_test::MntFixture::stored("fs5");
    QVERIFY(fs5);
    QCOMPARE(FstabDeleteMntArgs(fs5), 0);
    MntArgsFree(&fs5);
    // Eleven NICs: a record the store cannot read (the load leaves it out,
    // says so once, and loads every other configured file system).
    const std::string broken = std::string(FSTAB_KEY) + "\\a:";
    QCOMPARE(RegWriteString(0, broken.c_str(), "Fsname", "broken"), 0);
    for (int i = 0; i < 11; ++i)
      QCOMPARE(RegWriteDword(0, (broken + "\\Nics\\nic" + std::to_string(i)).c_str(), "x", 0),
               0);

    CDrvListDlg dlg(mfx.env());
    auto expect_queried = [&dlg](const std::vector<std::string>& names) {
      for (const std::string& name : names) {
        FsListEntry* e = nullptr;
        QVERIFY2(FsListFind(dlg.fs_list(), name.c_str(), &e, "test", __LINE__) == 0,
                 name.c_str());
        FsStatus* want = nullptr;
        int rc = FsStatusQuery(name.c_str(), &want);
        const QString diff = rc == 0 ? status_difference(e->status, want) : QStringLiteral("query");
        FsStatusFree(&want);
        FsListRelease(dlg.fs_list(), &e, "test", __LINE__);
        QVERIFY2(diff.isEmpty(), qPrintable(QString::fromStdString(name) + ": " + diff));
      }
    };
    const std::vector<std::string> all{"fs1", "FS2", "Fs3", "fs4", "fs5", "fs6", "broken"};
    clntcfg_peer_list(all);
    QVERIFY(refresh(dlg));
    expect_queried(all);
    QCOMPARE(status_of(dlg, "fs1"), QStringLiteral("Mounted"));
    QCOMPARE(status_of(dlg, "fs2"), QStringLiteral("Mounting..."));
    QCOMPARE(status_of(dlg, "fs5"), QStringLiteral("Unmount Pending..."));
    QCOMPARE(status_of(dlg, "fs6"), QStringLiteral("Available"));
    // Those no longer listed are asked again by the sweep: the unconfigured
    // that are not mounted go, the mounted one stays.
    clntcfg_peer_list({"fs1"});
    QVERIFY(refresh(dlg));
    QCOMPARE(status_of(dlg, "fs6"), QStringLiteral("<none>"));
    QCOMPARE(status_of(dlg, "broken"), QStringLiteral("<none>"));
    QCOMPARE(status_of(dlg, "fs5"), QStringLiteral("Server Unavailable/Unmount Pending..."));
    // Those no longer listed go by the names the load of the configured
    // ones gives them, their records'.
    expect_queried({"fs1", "fs2", "Fs3", "fs4", "fs5"});
    // The unreadable record was said once, over three refreshes, by its
    // file system and key; the others were loaded all the while.
    {
      const auto calls = mfx.prompter.calls_copy();
      QCOMPARE(calls.size(), size_t{1});
      QVERIFY2(calls[0].text.startsWith(QStringLiteral(
                   "Error loading mount information from registry.\n\nThe configuration of "
                   "'broken' (key 'a:') cannot be read and is left out.")),
               qPrintable(calls[0].text));
    }
    // Once the store reads again, the sweep asks only for the mounted one
    // without a record.
    QCOMPARE(RegDeleteTree(0, broken.c_str(), nullptr), 0);
    mfx.prompter.clear();
    clntcfg_peer_list({});
    QVERIFY(refresh(dlg));
    expect_queried({"fs1", "fs2", "Fs3", "fs4", "fs5"});
    QCOMPARE(status_of(dlg, "fs5"), QStringLiteral("Server Unavailable/Unmount Pending..."));
    QVERIFY(mfx.prompter.calls_copy().empty());
  }

  // The port mapper's host named in the registry at the longest length the
  // system carries: the dialog's scan asks that host and lists what it has.
  void longPortMapperHostIsAskedWhole() {
    xrfs_test::HostAlias alias(std::string(NAME_HOST_MAX - 8, 'h') + ".invalid");
    RegWriteString(0, XRFS_PRODUCT_KEY, "FsmPortMapperIp", alias.name().c_str());
    clntcfg_peer_list({"fsA"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    RegWriteString(0, XRFS_PRODUCT_KEY, "FsmPortMapperIp", "127.0.0.1");
    QCOMPARE(dlg.list()->topLevelItemCount(), 1);
    QVERIFY2(dlg.status_line()->text().startsWith(QStringLiteral("Scan found 1 file systems @ ")),
             qPrintable(dlg.status_line()->text()));
  }

  void unlistedUnconfiguredFileSystemsLeave() {
    clntcfg_peer_list({"fsA", "fsB"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    QCOMPARE(dlg.list()->topLevelItemCount(), 2);
    clntcfg_peer_list({});
    QVERIFY(refresh(dlg));
    QCOMPARE(dlg.list()->topLevelItemCount(), 0);
    QVERIFY(dlg.status_line()->text().startsWith(QStringLiteral("Scan found 0 file systems @ ")));
  }

  // A name server listing more file systems than any small bound (its index
  // is a 16-bit field): the scan takes every one, and the list shows them.
  // Sanitizer builds walk a shorter list (the stand-in's and the list's
  // look-ups make a long one slow there).
  void longNameServerListIsTakenWhole() {
    const int kListed = sweep_run::sanitized() ? 1000 : 4100;
    std::vector<std::string> names;
    for (int i = 0; i < kListed; ++i) names.push_back("fs" + std::to_string(i));
    clntcfg_peer_list(names);
    CDrvListDlg dlg(fx->env());
    // The first scan's list, shown by the refresh after it.
    QVERIFY(wait_idle(dlg));
    refresh_command(dlg);
    QVERIFY(wait_idle(dlg));
    QCOMPARE(dlg.status_line()->text(),
             QStringLiteral("Scan found %1 file systems @ ").arg(kListed) + time_text(fx->clock.now()));
    QCOMPARE(dlg.list()->topLevelItemCount(), kListed);
    QCOMPARE(status_of(dlg, ("fs" + std::to_string(kListed - 1)).c_str()),
             QStringLiteral("Available"));
  }

  // A listed name that fills its 256-byte field is longer than a mount
  // record holds: the status line says so, no row shows it cut (as another
  // file system's name), and the file systems listed after it keep theirs.
  void overlongListedNameIsRefusedInWords() {
    if (!xrfs_test::replies_carry_whole_names())
      QSKIP("the name-server record's decoder still cuts a name that fills its field");
    const std::string name(FSSTATUS_NAME_SIZE, 'n');
    clntcfg_peer_list({name, "fsA"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    QVERIFY2(dlg.status_line()->text().startsWith(QStringLiteral(
                 "File system name from Name Server is too long (at most 255 characters): nnnn")),
             qPrintable(dlg.status_line()->text()));
    QCOMPARE(dlg.list()->topLevelItemCount(), 1);
    QCOMPARE(status_of(dlg, "fsA"), QStringLiteral("Available"));
  }

  void unreachablePortMapperShowsProblemOnce() {
    clntcfg_peer_listening(false);
    CDrvListDlg dlg(fx->env());
    QVERIFY(wait_idle(dlg));
    // The connect call's own text after the time.
    QCOMPARE(dlg.status_line()->text(),
             time_text(fx->clock.now()) +
                 QStringLiteral(": The Halcyra File System Services on 127.0.0.1 may be stopped."));
    QCOMPARE(dlg.error_level(), 10);
    QCOMPARE(fx->prompter.count(kProblem), 0);
    // Past 30 s since the timer started and 15 s since the last good scan.
    fx->clock.advance(31);
    fx->timer.fire();
    QVERIFY(wait_idle(dlg));
    QCOMPARE(fx->prompter.count(kProblem), 1);
    QCOMPARE(fx->prompter.calls_copy().back().caption, QStringLiteral("Name Servers Error"));
    QVERIFY(dlg.problem_shown());
    fx->timer.fire();
    QVERIFY(wait_idle(dlg));
    QCOMPARE(fx->prompter.count(kProblem), 1);
    QVERIFY(dlg.timer_running());
  }

  // A fresh process holds no brand strings until something loads them: the
  // application's start does, so the first scan's message names the product
  // even though nothing else has read the brand file yet.
  void firstScanMessageNamesTheProduct() {
    brand_reset_for_tests();
    clntcfg_peer_listening(false);
    ClntAppHooks hooks;
    hooks.file_exists = [](const std::string&) { return true; };
    hooks.library_start = [](const char*) { return 0; };
    hooks.privileged = [] { return true; };
    CXrNtClntApp app(fx->env(), hooks);
    QCOMPARE(app.exit_code(), 0);
    CDrvListDlg dlg(fx->env());
    QVERIFY(wait_idle(dlg));
    QCOMPARE(dlg.status_line()->text(), time_text(fx->clock.now()) +
                         QStringLiteral(": The Halcyra File System Services on 127.0.0.1 may be "
                                        "stopped."));
  }

  void refreshDoesNothingWhileScanHeld() {
    clntcfg_peer_list({"fs1"});
    // The name server answers the list request only after a while.
    clntcfg_peer().update_scenario([](xrpeer::Scenario& s) { s.commands[36].delay_ms = 300; });
    CDrvListDlg dlg(fx->env());
    QVERIFY(dlg.scan_held());
    // The first scan has asked the port mapper; it stays held however soon
    // it ends.
    QVERIFY(wait_unhandled(
        [] { return clntcfg_peer().journal().count(xrpeer::Channel::PortMapper) > 0; }));
    size_t before = clntcfg_peer().journal().count(xrpeer::Channel::PortMapper);
    QCOMPARE(before, size_t{1});
    dlg.OnCommand(ID_CMD_REFRESH);
    dlg.OnCommand(ID_CMD_REFRESH);
    QCOMPARE(clntcfg_peer().journal().count(xrpeer::Channel::PortMapper), before);
    QVERIFY(wait_idle(dlg));
  }

  void nameSpelledTwoWaysKeepsOneRow() {
    // The mount record and the name server spell the file system differently.
    QCOMPARE(clntcfg_configure("FS1", "E:"), 0);
    clntcfg_peer_list({"fs1"});
    CDrvListDlg dlg(fx->env());
    QCOMPARE(dlg.list()->topLevelItemCount(), 1);
    // Let the first scan finish without handling its 1066: a refresh then
    // shows the list as the scan left it, with the name server's spelling.
    auto scanned = [&] {
      FsListEntry* e = nullptr;
      if (FsListFind(dlg.fs_list(), "fs1", &e, "test", __LINE__) != 0) return false;
      bool named = strcmp(e->status->name, "fs1") == 0;
      FsListRelease(dlg.fs_list(), &e, "test", __LINE__);
      return named && !dlg.scan_busy();
    };
    QVERIFY(wait_unhandled(scanned));
    QVERIFY(dlg.scan_held());
    dlg.OnCommand(ID_CMD_REFRESH);
    QCOMPARE(dlg.list()->topLevelItemCount(), 1);
    QVERIFY(wait_idle(dlg));
    QVERIFY(refresh(dlg));
    QCOMPARE(dlg.list()->topLevelItemCount(), 1);
    QCOMPARE(dlg.row_of(QStringLiteral("fs1"))->text(1), QStringLiteral("E:"));
  }

  void closingDuringStalledScanDoesNotHang() {
    clntcfg_peer_list({"fs1"});
    clntcfg_peer().update_scenario([](xrpeer::Scenario& s) { s.commands[36].silent = true; });
    QElapsedTimer t;
    t.start();
    {
      auto dlg = std::make_unique<CDrvListDlg>(fx->env());
      QTRY_VERIFY(dlg->scan_busy());
      QTest::qWait(50);
      dlg.reset();
    }
    QVERIFY2(t.elapsed() < 900, "the dialog waited for the stalled exchange");
  }

  void controlStatesFollowSelection() {
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    clntcfg_peer_list({"fs1", "fs2"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    dlg.list()->clearSelection();
    for (int id : {ID_TB_MAP, ID_TB_UNMAP, ID_TB_PROPERTIES})
      QVERIFY(!dlg.toolbar_action(id)->isEnabled());
    for (int id : {ID_CMD_MAP, ID_CMD_EDIT_MAPPING, ID_CMD_UNMAP})
      QVERIFY(!dlg.menu_action(id)->isEnabled());
    QVERIFY(dlg.toolbar_action(ID_TB_NAMESERVERS)->isEnabled());
    QVERIFY(dlg.menu_action(ID_CMD_NAMESERVERS)->isEnabled());

    struct Case {
      const char* name;
      bool configured;
    };
    for (Case c : {Case{"fs1", true}, Case{"fs2", false}}) {
      select(dlg, c.name);
      QCOMPARE(dlg.toolbar_action(ID_TB_MAP)->isEnabled(), !c.configured);
      QCOMPARE(dlg.menu_action(ID_CMD_MAP)->isEnabled(), !c.configured);
      QCOMPARE(dlg.toolbar_action(ID_TB_UNMAP)->isEnabled(), c.configured);
      QCOMPARE(dlg.toolbar_action(ID_TB_PROPERTIES)->isEnabled(), c.configured);
      QCOMPARE(dlg.menu_action(ID_CMD_EDIT_MAPPING)->isEnabled(), c.configured);
      QCOMPARE(dlg.menu_action(ID_CMD_UNMAP)->isEnabled(), c.configured);
      QRect r = dlg.list()->visualItemRect(dlg.row_of(QString::fromLatin1(c.name)));
      dlg.PrepareContextMenu(r.center());
      QCOMPARE(dlg.context_action(ID_CMD_MAP)->isEnabled(), !c.configured);
      QCOMPARE(dlg.context_action(ID_CMD_EDIT_MAPPING)->isEnabled(), c.configured);
      QCOMPARE(dlg.context_action(ID_CMD_UNMAP)->isEnabled(), c.configured);
    }
    // A click beside every row grays all three.
    dlg.PrepareContextMenu(QPoint(5, dlg.list()->viewport()->height() - 2));
    for (int id : {ID_CMD_MAP, ID_CMD_EDIT_MAPPING, ID_CMD_UNMAP})
      QVERIFY(!dlg.context_action(id)->isEnabled());
    QVERIFY(dlg.context_action(ID_CMD_NAMESERVERS)->isEnabled());
  }

  // File-system names run to 255 characters: a row's commands and states
  // work on its whole name, never on a cut one that names another file
  // system (here one whose name is that cut).
  void rowsActOnTheirWholeNames() {
    const std::string short63(63, 'a');
    const std::string long64 = short63 + "b";
    const std::string short127(127, 'c');
    const std::string long128 = short127 + "d";
    QCOMPARE(clntcfg_configure(short63, "E:"), 0);
    QCOMPARE(clntcfg_configure(short127, "F:"), 0);
    QCOMPARE(clntcfg_configure(long128, "G:"), 0);
    clntcfg_peer_list({short63, long64, short127, long128});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    // Not configured, although a configured name is its first 63 characters.
    select(dlg, long64.c_str());
    QVERIFY(dlg.menu_action(ID_CMD_MAP)->isEnabled());
    QVERIFY(!dlg.menu_action(ID_CMD_UNMAP)->isEnabled());
    QRect r = dlg.list()->visualItemRect(dlg.row_of(QString::fromStdString(long64)));
    dlg.PrepareContextMenu(r.center());
    QVERIFY(dlg.context_action(ID_CMD_MAP)->isEnabled());
    QVERIFY(!dlg.context_action(ID_CMD_UNMAP)->isEnabled());
    // Edit and Unmap reach the file system of the row.
    QString seen;
    dlg.set_sheet_runner([&](FsListEntry* e, QWidget*, const ClntCfgEnv&) {
      seen = QString::fromLatin1(e->status->name);
      return 0;
    });
    select(dlg, long128.c_str());
    dlg.OnCommand(ID_CMD_EDIT_MAPPING);
    QCOMPARE(seen, QString::fromStdString(long128));
    QVERIFY(wait_idle(dlg));
    select(dlg, long128.c_str());
    fx->system.on_unmount = [](const char*) { return 0; };
    fx->prompter.answer(IDYES);
    dlg.OnCommand(ID_CMD_UNMAP);
    QCOMPARE(fx->system.count("unmount " + long128), 1);
    QCOMPARE(fx->system.count("unmount " + short127), 0);
    QVERIFY(!clntcfg_fstab_key_exists("G:"));
    QVERIFY(clntcfg_fstab_key_exists("F:"));
    QVERIFY(wait_idle(dlg));
  }

  void editMappingRunsSheetForHeldEntry() {
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    clntcfg_peer_list({"fs1"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    QString seen;
    bool timer_stopped = false;
    dlg.set_sheet_runner([&](FsListEntry* e, QWidget*, const ClntCfgEnv&) {
      seen = QString::fromLatin1(e->status->name);
      timer_stopped = !fx->timer.running;
      return 0;
    });
    dlg.list()->clearSelection();
    dlg.OnCommand(ID_TB_PROPERTIES);
    QCOMPARE(fx->prompter.count(QStringLiteral("No file systems were selected.")), 1);
    QVERIFY(seen.isEmpty());
    select(dlg, "fs1");
    dlg.OnCommand(ID_CMD_EDIT_MAPPING);
    QCOMPARE(seen, QStringLiteral("fs1"));
    QVERIFY(timer_stopped);
    QVERIFY(fx->timer.running);
    QVERIFY(wait_idle(dlg));
  }

  void unmapOutcomes() {
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    clntcfg_peer_list({"fs1"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    select(dlg, "fs1");

    // No: nothing is unmounted.
    fx->prompter.answer(IDNO);
    dlg.OnCommand(ID_TB_UNMAP);
    QCOMPARE(fx->system.count("unmount fs1"), 0);
    QCOMPARE(fx->prompter.calls_copy().back().text,
             QStringLiteral("Are you sure you want to unmap:\n'fs1'?"));

    // In use: its own box, the record stays.
    fx->system.on_unmount = [](const char*) { return 170; };
    fx->prompter.answer(IDYES);
    dlg.OnCommand(ID_TB_UNMAP);
    QCOMPARE(fx->prompter.calls_copy().back().caption, QStringLiteral("fs1"));
    QVERIFY(fx->prompter.calls_copy().back().text.startsWith(
        QStringLiteral("The file system is in use\nand cannot be unmounted.")));
    QVERIFY(clntcfg_fstab_key_exists("E:"));

    // Another failure: reported through the library's box.
    fx->system.on_unmount = [](const char*) { return 5; };
    fx->prompter.answer(IDYES);
    dlg.OnCommand(ID_TB_UNMAP);
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Could not unmount file system 'fs1'")), 1);
    QVERIFY(clntcfg_fstab_key_exists("E:"));

    // Not this file system's volume (12): the record still goes.
    QVERIFY(wait_idle(dlg));
    select(dlg, "fs1");
    fx->system.on_unmount = [](const char*) { return 12; };
    fx->prompter.answer(IDYES);
    dlg.OnCommand(ID_TB_UNMAP);
    QVERIFY(!clntcfg_fstab_key_exists("E:"));
    QVERIFY(fx->timer.running);
    QVERIFY(refresh(dlg));
    QCOMPARE(status_of(dlg, "fs1"), QStringLiteral("Available"));
  }

  // After a successful unmount the row shows the file system's state read
  // then, not "Mounted" from before: also when its mount record cannot be
  // removed, which is said.
  void unmapShowsTheStateReadAfterTheUnmount() {
    const struct {
      const char* what;
      int delete_rc;  // what removing the record answers (0: removed)
      const char* box;
    } cases[] = {{"record removed", 0, nullptr},
                 {"record kept", 5, "Error removing registry entries for 'fs1'"}};
    for (const auto& c : cases) {
      fx.reset();
      mntargs_test::MntFixture mfx;  // the client driver: fs1 really mounts
      QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs1", "E:"), 0);
      clntcfg_peer_list({"fs1"});
      CDrvListDlg dlg(mfx.env());
      QVERIFY(refresh(dlg));
      QCOMPARE(status_of(dlg, "fs1"), QStringLiteral("Mounted"));
      select(dlg, "fs1");
      if (c.delete_rc != 0) mfx.system.on_fstab_delete = [&](const MntArgs*) { return c.delete_rc; };
      mfx.prompter.answer(IDYES);
      // With the list lock held, no scan changes the entry before the rows
      // are filled: they show what the command left.
      _FsListLk_Lock(dlg.fs_list(), "test", __LINE__);
      dlg.OnCommand(ID_CMD_UNMAP);
      const QString shown = status_of(dlg, "fs1");
      _FsListLk_Unlock(dlg.fs_list(), "test", __LINE__);
      QVERIFY2(shown != QStringLiteral("Mounted"), c.what);
      QCOMPARE(shown, QString::fromLatin1(c.delete_rc ? "Mounting..." : "Available"));
      QCOMPARE(mfx.system.count("unmount fs1"), 1);
      if (c.box)
        QCOMPARE(mfx.prompter.count_prefix(QString::fromLatin1(c.box)), 1);
      QCOMPARE(clntcfg_fstab_key_exists("E:"), c.delete_rc != 0);
      QVERIFY(wait_idle(dlg));
    }
  }

  // The scan takes a file system's status under the list lock, so a record
  // that the mount properties put in while the scan waited for the lock is
  // never replaced by the older one the scan had read; Unmap then deletes the
  // key that really holds the file system.
  void scanNeverInstallsAnOlderRecord() {
    QCOMPARE(clntcfg_configure("fs1", "E:"), 0);
    clntcfg_peer_list({"fs1"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));

    // What Apply does with the entry held: the mount point moves from E: to
    // F: (and the key with it), and the entry takes the new record.
    auto apply = [&dlg] {
      FsListEntry* e = nullptr;
      if (FsListFind(dlg.fs_list(), "fs1", &e, "test", __LINE__) != 0) return;
      MntArgs* old = nullptr;
      if (FstabFindByFsname("fs1", &old) == 0) FstabDeleteMntArgs(old);
      MntArgsFree(&old);
      clntcfg_configure("fs1", "F:");
      FsStatus* fresh = nullptr;
      if (FsStatusQuery("fs1", &fresh) == 0) FsListUpdateEntry(e, &fresh, FSLIST_KIND_SEEN);
      FsListRelease(dlg.fs_list(), &e, "test", __LINE__);
    };
    // Right after the scan's status query, Apply runs on another thread if
    // the list lock is free then; the lock held by the scan makes Apply wait
    // for the scan (it runs once the scan is done).
    std::atomic<bool> applied{false};
    fx->system.after_status_query = [&](const char* name) {
      if (applied || strcmp(name, "fs1") != 0) return;
      std::thread([&] {
        if (pthread_mutex_trylock(&dlg.fs_list()->mutex) != 0) return;
        pthread_mutex_unlock(&dlg.fs_list()->mutex);
        apply();
        applied = true;
      }).join();
    };
    std::thread scan([&dlg] { dlg.ScanThreadProc(); });
    scan.join();
    fx->system.after_status_query = nullptr;
    if (!applied) apply();
    QVERIFY(clntcfg_fstab_key_exists("F:"));

    // Unmap before the next refresh reads the store again.
    select(dlg, "fs1");
    fx->system.on_unmount = [](const char*) { return 0; };
    fx->prompter.answer(IDYES);
    dlg.OnCommand(ID_CMD_UNMAP);
    QVERIFY(!clntcfg_fstab_key_exists("F:"));
    MntArgs* left = nullptr;
    QCOMPARE(FstabFindByFsname("fs1", &left), 2);
    QVERIFY(wait_idle(dlg));
  }

  // Another program moves or removes the file system's mount record while
  // "Are you sure you want to unmap" is open. The question names the file
  // system: Unmap unmounts it and removes the record the store holds then,
  // so none is left (not the one the row showed, already gone). When the
  // record moves while the unmount runs, the record Unmap read before is no
  // longer the store's: it removes nothing and says so.
  void unmapRemovesTheRecordTheStoreHoldsNow() {
    const QString kChanged = QStringLiteral(
        "The mount configuration of 'fs1' was changed by another program while it was being "
        "unmapped.\n\nThe file system was unmounted; its mount configuration was not removed.");
    const struct {
      const char* what;
      bool during_unmount;  // else while the question is open
      std::vector<std::string> other;
      const char* key_left;  // null: no record of fs1 is left
    } cases[] = {{"moved", false, {"remap", "fs1", "G:"}, nullptr},
                 {"removed", false, {"unconfigure", "fs1"}, nullptr},
                 {"moved during the unmount", true, {"remap", "fs1", "G:"}, "G:"},
                 {"removed during the unmount", true, {"unconfigure", "fs1"}, nullptr}};
    for (const auto& c : cases) {
      fx.reset();
      mntargs_test::MntFixture mfx;
      QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs1", "H:"), 0);
      clntcfg_peer_list({"fs1"});
      CDrvListDlg dlg(mfx.env());
      QVERIFY(refresh(dlg));
      QCOMPARE(dlg.row_of(QStringLiteral("fs1"))->text(1), QStringLiteral("H:"));
      select(dlg, "fs1");
      bool changed = false;
      if (c.during_unmount) {
        mfx.system.on_unmount = [&](const char* name) {
          changed = clntcfg_other(c.other);
          return FsUnmount(name);
        };
      } else {
        mfx.prompter.during_show = [&](const ScriptedPrompter::Call& call) {
          if (call.text.startsWith(QStringLiteral("Are you sure you want to unmap")))
            changed = clntcfg_other(c.other);
        };
      }
      mfx.prompter.answer(IDYES);
      dlg.OnCommand(ID_CMD_UNMAP);
      mfx.prompter.during_show = nullptr;
      QVERIFY2(changed, c.what);
      MntArgs* left = nullptr;
      int found = FstabFindByFsname("fs1", &left);
      QVERIFY2(c.key_left ? found == 0 && QString(left->fstab_key) == c.key_left
                          : found == ERROR_FILE_NOT_FOUND,
               c.what);
      MntArgsFree(&left);
      QCOMPARE(mfx.prompter.count(kChanged), c.key_left ? 1 : 0);
      QCOMPARE(mfx.prompter.calls_copy().size(), size_t{c.key_left ? 2u : 1u});
      char volume[272];
      QVERIFY(!GetVolumeNameForVolumeMountPointA("H:\\", volume, sizeof volume));
      QVERIFY(wait_idle(dlg));
    }
  }

  // The properties sheet applies against the record it was opened on, even
  // when the list's refresh comes back while it is open (the timer that
  // the problem box restarts, from the scan that ended as the sheet opened)
  // and reloads the entry after another program moved the record: Apply
  // says so and leaves the other program's record, never writes over it.
  void sheetAppliesAgainstTheRecordItShowed() {
    fx.reset();
    mntargs_test::MntFixture mfx;
    QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs1", "P:"), 0);
    clntcfg_peer_list({});
    CDrvListDlg dlg(mfx.env());
    QVERIFY(refresh(dlg));
    QCOMPARE(dlg.error_level(), 3);
    select(dlg, "fs1");
    // The name server goes; a scan fails (its command 1066 still queued)
    // past the problem box's time.
    clntcfg_peer_listening(false);
    mfx.clock.advance(31);
    refresh_command(dlg);
    QVERIFY(wait_unhandled([&dlg] { return dlg.error_level() == 4 && !dlg.scan_busy(); }));
    int applied = -1;
    bool reloaded = false;
    dlg.set_sheet_runner([&](FsListEntry* e, QWidget* owner, const ClntCfgEnv& env) {
      CMntArgsEditDlg sheet(e, owner, env, &mfx.browser);
      QCoreApplication::processEvents();
      auto* page = static_cast<CMntArgsPropMntPnt*>(sheet.page(CMntArgsEditDlg::PAGE_MNTPNT));
      page->drive_list()->setCurrentItem(
          page->drive_list()->findItems(QStringLiteral("N:"), Qt::MatchExactly).front());
      if (!clntcfg_other({"remap", "fs1", "O:"})) return -1;
      // What the sheet's own event loop delivers meanwhile.
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      reloaded = e->status && e->status->mntargs &&
                 strcmp(e->status->mntargs->mntpoint, "O:") == 0;
      mfx.prompter.answer(IDYES);
      applied = sheet.ApplyChanges();
      return 0;
    });
    dlg.OnCommand(ID_CMD_EDIT_MAPPING);
    QCOMPARE(mfx.prompter.count(kProblem), 1);
    QVERIFY(reloaded);
    QCOMPARE(applied, int(FSTAB_STATUS_CHANGED));
    QVERIFY(clntcfg_fstab_key_exists("O:"));
    QVERIFY(!clntcfg_fstab_key_exists("N:"));
    QVERIFY(!clntcfg_fstab_key_exists("P:"));
    clntcfg_peer_listening(true);
    QVERIFY(wait_idle(dlg));
  }

  // The row of a mounted file system shows where its volume is: after
  // another program moved its record (to take effect at its next mount), the
  // row shows the volume's mount point, never "Mounted" at the record's new
  // one; once the volume is unmounted and mounted again it is at the record's.
  void rowShowsWhereTheVolumeIs() {
    fx.reset();
    mntargs_test::MntFixture mfx;
    QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs1", "T:"), 0);
    clntcfg_peer_list({"fs1"});
    CDrvListDlg dlg(mfx.env());
    auto shown = [&dlg] {
      QTreeWidgetItem* row = dlg.row_of(QStringLiteral("fs1"));
      return row ? row->text(1) + QStringLiteral("|") + row->text(2) : QStringLiteral("<none>");
    };
    QVERIFY(refresh(dlg));
    QCOMPARE(shown(), QStringLiteral("T:|Mounted"));
    QVERIFY(clntcfg_other({"remap", "fs1", "U:"}));
    QVERIFY(refresh(dlg));
    QCOMPARE(shown(), QStringLiteral("T:\\|Mounted"));
    QVERIFY(clntcfg_other({"unmount", "fs1"}));
    QVERIFY(refresh(dlg));
    QCOMPARE(shown(), QStringLiteral("U:|Mounting..."));
    QVERIFY(clntcfg_other({"mount", "fs1"}));
    QVERIFY(refresh(dlg));
    QCOMPARE(shown(), QStringLiteral("U:|Mounted"));
  }

  // A file system the name server does not list (its FSM is not running):
  // the row follows what another program does to its record and its volume
  // too. Once its record is removed it is no longer shown configured
  // (Unmap and Properties greyed); once its volume is gone as well, so is
  // its row.
  void unlistedRowFollowsTheMachine() {
    fx.reset();
    mntargs_test::MntFixture mfx;
    QCOMPARE(mntargs_test::MntFixture::configure_mounted("fs1", "T:"), 0);
    clntcfg_peer_list({});
    CDrvListDlg dlg(mfx.env());
    auto shown = [&dlg] {
      QTreeWidgetItem* row = dlg.row_of(QStringLiteral("fs1"));
      return row ? row->text(1) + QStringLiteral("|") + row->text(2) : QStringLiteral("<none>");
    };
    QVERIFY(refresh(dlg));
    QVERIFY(shown().startsWith(QStringLiteral("T:|")));
    QVERIFY(clntcfg_other({"unconfigure", "fs1"}));
    QVERIFY(refresh(dlg));
    QCOMPARE(shown(), QStringLiteral("T:\\|Server Unavailable/Unmount Pending..."));
    select(dlg, "fs1");
    QVERIFY(!dlg.menu_action(ID_CMD_UNMAP)->isEnabled());
    QVERIFY(!dlg.toolbar_action(ID_TB_PROPERTIES)->isEnabled());
    QVERIFY(clntcfg_other({"unmount", "fs1"}));
    QVERIFY(refresh(dlg));
    QCOMPARE(shown(), QStringLiteral("<none>"));
  }

  // A file-system name that is not text in the program's encoding (the
  // byte 0xE9 alone): its row stands for exactly that file system, whose
  // name the row keeps as its bytes, so Unmap removes its record.
  void rowKeepsTheNameAsItsBytes() {
    const std::string name = "fs\xE9";
    QCOMPARE(clntcfg_configure(name, "E:"), 0);
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    QTreeWidgetItem* row = dlg.row_of(name);
    QVERIFY(row);
    QCOMPARE(CDrvListDlg::row_name(row), name);
    dlg.list()->clearSelection();
    dlg.list()->setCurrentItem(row);
    row->setSelected(true);
    QVERIFY(dlg.menu_action(ID_CMD_UNMAP)->isEnabled());
    fx->system.on_unmount = [](const char*) { return 0; };
    fx->prompter.answer(IDYES);
    dlg.OnCommand(ID_CMD_UNMAP);
    QCOMPARE(fx->system.count("unmount " + name), 1);
    QVERIFY(!clntcfg_fstab_key_exists("E:"));
    QVERIFY(wait_idle(dlg));
  }

  void nameServersOkStartsListAfresh() {
    clntcfg_peer_list({"fs1"});
    CDrvListDlg dlg(fx->env());
    QVERIFY(refresh(dlg));
    QCOMPARE(dlg.list()->topLevelItemCount(), 1);

    fx->dialogs.result = QDialog::Rejected;
    dlg.OnCommand(ID_TB_NAMESERVERS);
    QCOMPARE(dlg.list()->topLevelItemCount(), 1);
    QCOMPARE(fx->dialogs.titles.back(), QStringLiteral("Halcyra Name Servers"));

    QVERIFY(wait_idle(dlg));
    fx->dialogs.result = QDialog::Accepted;
    dlg.OnCommand(ID_CMD_NAMESERVERS);
    QCOMPARE(dlg.list()->topLevelItemCount(), 0);
    QCOMPARE(dlg.error_level(), 10);
    QVERIFY(!dlg.problem_shown());
    QVERIFY(fx->timer.running);

    dlg.OnCommand(ID_CMD_GLOBAL_OPTIONS);
    QCOMPARE(fx->dialogs.titles.back(), QStringLiteral("Global Client Options"));
    QVERIFY(wait_idle(dlg));
  }

  void helpIndex() {
    CDrvListDlg dlg(fx->env());
    QVERIFY(wait_idle(dlg));
    dlg.OnCommand(ID_CMD_HELP_INDEX);
    QCOMPARE(fx->help.paths.back(), std::string(get_install_root()) + "\\help\\CliCfgMainPage.htm");
    QVERIFY(fx->prompter.calls_copy().empty());
    for (int code : {2, 3}) {
      fx->help.code = code;
      dlg.OnCommand(ID_CMD_HELP_INDEX);
      QCOMPARE(fx->prompter.calls_copy().back().caption, QStringLiteral("Client Configuration Help"));
    }
    fx->help.code = 31;
    dlg.OnCommand(ID_CMD_HELP_INDEX);
    // The path in the system's backslash form, whatever form the root has.
    QVERIFY2(fx->prompter.calls_copy().back().text.startsWith(QString::fromStdString(
                 "Error launching help file '" + winsim::backslashed(get_install_root()) +
                 "\\help\\CliCfgMainPage.htm'\n")),
             qPrintable(fx->prompter.calls_copy().back().text));
    QCOMPARE(fx->prompter.calls_copy().back().caption, QStringLiteral("Halcyra"));
  }

  // The installed page with no program on the desktop to show it (as under
  // the offscreen platform): the failed launch's box says so and where the
  // page is.
  void helpIndexWithoutViewer() {
    const std::string page = clntcfg_install_root() + "/help/CliCfgMainPage.htm";
    std::ofstream(page) << "<html></html>\n";
    xrqt::DesktopHelpOpener desktop;
    ClntCfgEnv e = fx->env();
    e.help = &desktop;
    CDrvListDlg dlg(e);
    QVERIFY(wait_idle(dlg));
    dlg.OnCommand(ID_CMD_HELP_INDEX);
    std::filesystem::remove(page);
    QCOMPARE(fx->prompter.calls_copy().size(), size_t(1));
    const auto box = fx->prompter.calls_copy().back();
    QCOMPARE(box.caption, QStringLiteral("Halcyra"));
    QCOMPARE(box.text, QString::fromStdString(
                           "Error launching help file '" +
                           winsim::backslashed(get_install_root()) +
                           "\\help\\CliCfgMainPage.htm'\n\nNo program to show help pages was "
                           "found.\nThe page is at " + page));
    QCOMPARE(box.type & MB_ICONMASK, unsigned(MB_ICONSTOP));
  }

  // Help under a root whose name is not UTF-8, or holds blanks: the page is
  // handed to the desktop as its path's bytes, and no box comes.
  void helpIndexUnderAnyRoot() {
    for (const std::string& name : help_test::odd_root_names()) {
      help_test::HelpRoot root(name, "CliCfgMainPage.htm", install_root_reset_for_tests);
      help_test::RecordingHelpOpener desktop;
      ClntCfgEnv e = fx->env();
      e.help = &desktop;
      CDrvListDlg dlg(e);
      QVERIFY(wait_idle(dlg));
      const size_t boxes = fx->prompter.calls_copy().size();
      winsim::ScriptedMessageBoxSink sink;
      winsim::ScopedMessageBoxSink scoped(&sink);
      dlg.OnCommand(ID_CMD_HELP_INDEX);
      QCOMPARE(desktop.urls, std::vector<QByteArray>{root.page_url()});
      QCOMPARE(fx->prompter.calls_copy().size(), boxes);
      QCOMPARE(sink.count(), size_t{0});
    }
  }

  void windowStateRoundTrip() {
    clntcfg_peer_list({"fs1", "fs2"});
    {
      CDrvListDlg dlg(fx->env());
      QVERIFY(refresh(dlg));
      select(dlg, "fs2");
      dlg.setGeometry(40, 50, 500, 300);
    }
    QCOMPARE(QString::fromStdString(fx->state.values["LastSelectedFileSystem"]),
             QStringLiteral("fs2"));
    QCOMPARE(fx->state.values["WinPlacement"].size(), size_t{44});
    CDrvListDlg again(fx->env());
    QVERIFY(refresh(again));
    QCOMPARE(again.geometry(), QRect(40, 50, 500, 300));
  }

  // A standard installation (the syslog library installed as the README
  // says, "<root>/bin/syslog.so") passes the program's own check, which
  // looks for the file the common library's start loads.
  void standardInstallationPassesTheStartCheck() {
    const std::string installed = clntcfg_install_root() + "/bin/syslog.so";
    QVERIFY(std::filesystem::exists(installed));
    ClntAppHooks hooks = clntapp_default_hooks();
    int starts = 0;
    hooks.library_start = [&](const char*) { return ++starts, 0; };
    hooks.privileged = [] { return true; };
    {
      CXrNtClntApp app(fx->env(), hooks);
      QCOMPARE(app.exit_code(), 0);
      QCOMPARE(starts, 1);
      QVERIFY(fx->prompter.calls_copy().empty());
    }
    // Without that file the check refuses, whatever else lies in bin.
    const std::string aside = installed + ".aside";
    std::filesystem::rename(installed, aside);
    std::ofstream(clntcfg_install_root() + "/bin/syslog.dll") << "another platform's library";
    CXrNtClntApp refused(fx->env(), hooks);
    std::filesystem::remove(clntcfg_install_root() + "/bin/syslog.dll");
    std::filesystem::rename(aside, installed);
    QCOMPARE(refused.exit_code(), -1);
    QCOMPARE(starts, 1);
    QCOMPARE(fx->prompter.calls_copy().back().text,
             QStringLiteral("Cannot determine installation location.\n\nPlease verify installation."));
  }

  void applicationStartChecks() {
    ClntAppHooks hooks;
    bool started = false;
    hooks.library_start = [&](const char* name) {
      started = QString::fromLatin1(name) == QStringLiteral("xrntclnt2");
      return 0;
    };
    hooks.sockets_start = [] { return true; };

    hooks.file_exists = [](const std::string&) { return false; };
    hooks.privileged = [] { return true; };
    {
      CXrNtClntApp app(fx->env(), hooks);
      QCOMPARE(app.exit_code(), -1);
      QVERIFY(!started);
      QCOMPARE(fx->prompter.calls_copy().back().text,
               QStringLiteral("Cannot determine installation location.\n\nPlease verify installation."));
      QVERIFY(fx->prompter.calls_copy().back().type & MB_TOPMOST);
    }
    std::string asked;
    hooks.file_exists = [&](const std::string& p) {
      asked = p;
      return true;
    };
    hooks.privileged = [] { return false; };
    {
      CXrNtClntApp app(fx->env(), hooks);
      QCOMPARE(app.exit_code(), -1);
      QVERIFY(started);
      QCOMPARE(asked, syslog_library_file(get_install_root()));
      QCOMPARE(fx->prompter.calls_copy().back().text,
               QStringLiteral("You have insufficient administrative privileges to run this program!"));
    }
    hooks.privileged = [] { return true; };
    CXrNtClntApp app(fx->env(), hooks);
    QCOMPARE(app.exit_code(), 0);
    QVERIFY(!app.InitInstance());
    QCOMPARE(fx->dialogs.titles.back(), QStringLiteral("Client Configuration"));
  }
};

CLNTCFG_TEST(DrvListTest);

#include "drvlist_test.moc"
