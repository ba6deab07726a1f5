// The mount properties sheet over a file system whose record carries a
// display name of its own.
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clntcfg_env.h"
#include "clntcfg_fixture.h"
#include "mntargs_sheet.h"
#include "mountcfg/fslist.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/mount.h"
#include "qt_env.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "winsim/services.h"

namespace {

// Answers every question Yes and keeps what was asked.
class YesPrompter : public ClntPrompter {
 public:
  int show(QWidget*, const QString&, const QString& text, unsigned) override {
    asked.push_back(text);
    return IDYES;
  }
  std::vector<QString> asked;
};

class NoHelp : public ClntHelpOpener {
 public:
  int open(const std::string&) override { return 2; }
};

}  // namespace

class SheetDisplayNameTest : public QObject {
  Q_OBJECT

 private:
  std::string saved_host_;
  int serial_ = 0;

 private slots:
  // Each test gets a fresh host directory, named from the counter (for example sheet-dispname-1),
  // and winsim is reset so it picks up the new XRFS_HOST_DIR before the "xrfs" service is
  // registered there.
  void init() {
    const char* old = std::getenv("XRFS_HOST_DIR");
    saved_host_ = old ? old : "";
    const std::string host = clntcfg_base_dir() + "/sheet-dispname-" + std::to_string(++serial_);
    setenv("XRFS_HOST_DIR", host.c_str(), 1);
    winsim::host_dir_reset_for_tests();
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    QVERIFY(m != nullptr);
    // The handle is closed only when creation returned one; the state is set below either way.
    SC_HANDLE s = CreateServiceA(m, "xrfs", "xrfs", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                 SERVICE_AUTO_START, 1, "x.sys", nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(m);
    QCOMPARE(winsim::service_set_state("xrfs", SERVICE_RUNNING), 0);
  }
  // Restores the value saved by init; when the variable was unset it is set to an empty string
  // rather than removed.
  void cleanup() {
    setenv("XRFS_HOST_DIR", saved_host_.c_str(), 1);
    winsim::host_dir_reset_for_tests();
  }

  // The record says data1 is shown as "Production Data". Opening its
  // properties and pressing OK without a change must change nothing: no
  // remount is asked for, and the stored display name stays.
  void okWithoutChangeKeepsTheDisplayName() {
    MntArgs* r = MntArgsNew();
    QVERIFY(r != nullptr);
    snprintf(r->fsname, sizeof r->fsname, "data1");
    snprintf(r->fsdispname, sizeof r->fsdispname, "Production Data");
    snprintf(r->mntpoint, sizeof r->mntpoint, "E:");
    // With every field selected, the write stores the display name along with the name and mount
    // point.
    const uint64_t mask = MNTMASK_ALL;
    QCOMPARE(FstabWriteMntArgs(r, &mask), 0);
    MntArgsFree(&r);
    char err[256] = "";
    // The file system is mounted before its status is queried, so the list entry shows it mounted.
    QCOMPARE(FsMountByName("data1", err, sizeof err), 0);

    YesPrompter prompter;
    QtChildDialogs dialogs;
    NoHelp help;
    SystemClock clock;
    QtRefreshTimer timer;
    RegistryStateStore state;
    ClntSystem system;
    ClntCfgEnv env{&prompter, &dialogs, &help, &clock, &timer, &state, &system};

    FsList* list = FsListCreate();
    QVERIFY(list != nullptr);
    FsStatus* status = nullptr;
    QCOMPARE(FsStatusQuery("data1", &status), 0);
    FsListEntry* entry = nullptr;
    // FsListAdd takes the status by address, so status is not freed here.
    QCOMPARE(FsListAdd(list, &status, &entry), 0);
    // The entry is updated once before the sheet reads it.
    FsListUpdateEntry(entry, nullptr, FSLIST_KIND_INITIAL);
    int rc = -1;
    {
      CMntArgsEditDlg sheet(entry, nullptr, env);
      // Applies with no control touched: the record and the answers must come out unchanged.
      rc = sheet.ApplyChanges();
    }
    FsListRelease(list, &entry, __FILE__, __LINE__);
    FsListDestroy(&list);

    QCOMPARE(rc, 0);
    MntArgs* back = nullptr;
    QCOMPARE(FstabFindByFsname("data1", &back), 0);
    const QString shown = QString::fromLatin1(back->fsdispname);
    MntArgsFree(&back);
    QCOMPARE(shown, QStringLiteral("Production Data"));
    QString asked;
    // Joins every question asked into one failure message, each followed by a separator line.
    for (const QString& a : prompter.asked) asked += a + "\n---\n";
    QVERIFY2(prompter.asked.empty(),
             qPrintable("OK without a change asked:\n" + asked));
  }
};

CLNTCFG_TEST(SheetDisplayNameTest);

#include "sheet_display_name_test.moc"
