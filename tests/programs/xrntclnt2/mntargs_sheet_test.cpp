// The mount properties sheet over the mount library and the client driver
// stand-in: the working record, the pages made on first show, Apply's roads
// (nothing to do, map, remount, renamed keys, a volume in use, a failed
// mount and its revert, declining) and Help.
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>

#include "mntargs_mntpnt.h"
#include "mntargs_opts.h"
#include "mntargs_test_fixture.h"
#include "mountcfg/regval.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

using namespace mntargs_test;

namespace {

const QString kMountCaption = QStringLiteral("Mount File System");

// Sets a page's edit box as the user would.
void type_into(QWidget* root, int id, const QString& text) {
  auto* box = control<QLineEdit>(root, id);
  QVERIFY(box);
  box->setText(text);
}

}  // namespace

class MntArgsSheetTest : public QObject {
  Q_OBJECT

 private slots:
  void working_record_and_pages() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QCOMPARE(sheet->windowTitle(), QStringLiteral("fs1 Properties"));
    QVERIFY(fx.entry_->work);
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("E:"));
    QCOMPARE(QString(fx.entry_->work->fsdispname), QStringLiteral("fs1"));
    // Only the first page exists until another is shown.
    QCOMPARE(sheet->page_count(), 4);
    QVERIFY(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
    QVERIFY(!sheet->page(CMntArgsEditDlg::PAGE_OPTS));
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    QVERIFY(sheet->page(CMntArgsEditDlg::PAGE_OPTS));
    QCOMPARE(sheet->tab_bar()->tabText(3), QStringLiteral("Advanced Cache Options"));
    // A configured file system unchanged: Apply stays off, OK does nothing.
    QVERIFY(!sheet->apply_button()->isEnabled());
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.prompter.calls.size(), size_t{0});
    QVERIFY(fx.system.calls_copy().empty());
    sheet->accept();
    QCOMPARE(sheet->result(), int(QDialog::Accepted));
    // The working record goes with the sheet.
    sheet.reset();
    QVERIFY(!fx.entry_->work);
  }

  void mapping_an_unconfigured_file_system() {
    MntFixture fx;
    auto sheet = fx.open_sheet("newfs");
    QCOMPARE(QString(fx.entry_->work->fsname), QStringLiteral("newfs"));
    QVERIFY(sheet->apply_button()->isEnabled());
    auto* page = static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
    // Choose E: in the drive list.
    QTreeWidget* drives = page->drive_list();
    QList<QTreeWidgetItem*> e = drives->findItems(QStringLiteral("E:"), Qt::MatchExactly);
    QCOMPARE(e.size(), 1);
    drives->setCurrentItem(e.front());
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("E:"));

    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 0);
    auto calls = fx.prompter.calls_copy();
    QCOMPARE(calls.size(), size_t{1});
    QCOMPARE(calls[0].caption, kMountCaption);
    QCOMPARE(calls[0].text, QStringLiteral("Are you sure you want to mount:\n'newfs'?"));
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"fstab_replace - E:", "mount newfs"}));
    QVERIFY(clntcfg_fstab_key_exists("E:"));
    QVERIFY(!volume_at("E:\\").empty());
    // The entry now points at the new configuration: a second Apply has
    // nothing to do and the Apply button is off.
    QVERIFY(fx.entry_->status->mntargs);
    QVERIFY(!sheet->apply_button()->isEnabled());
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.prompter.calls_copy().size(), size_t{1});
  }

  // A name that is not ASCII is shown as the main list shows it (its bytes
  // in the local 8-bit form), in the title and in the question that asks
  // to act on it.
  void names_are_shown_as_the_list_shows_them() {
    MntFixture fx;
    const QString name = QString::fromUtf8("donn\xc3\xa9" "es");
    auto sheet = fx.open_sheet(name.toLocal8Bit().toStdString());
    QCOMPARE(sheet->windowTitle(), name + QStringLiteral(" Properties"));
    fx.prompter.answer(IDNO);
    QCOMPARE(sheet->ApplyChanges(), int(MNTSHEET_DECLINED));
    QCOMPARE(fx.prompter.calls_copy().back().text,
             QStringLiteral("Are you sure you want to mount:\n'%1'?").arg(name));
  }

  void folder_mount_point_names_the_key_by_file_system() {
    MntFixture fx;
    auto sheet = fx.open_sheet("fsdir");
    control<QRadioButton>(sheet.get(), 1112)->click();
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("C:\\Mount\\fsdir"));
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"fstab_replace - fsdir", "mount fsdir"}));
    QVERIFY(!volume_at("C:\\Mount\\fsdir\\").empty());
  }

  // On a folder the mount point shows the file system's own volume (type
  // "HYFS", not NTFS): unchanged, Apply has nothing to do.
  void unchanged_folder_mount_applies_nothing() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("alpha", "C:\\Mount\\alpha"), 0);
    QVERIFY(!volume_at("C:\\Mount\\alpha\\").empty());
    auto sheet = fx.open_sheet("alpha");
    QCOMPARE(sheet->ApplyChanges(), 0);
    QVERIFY(fx.prompter.calls_copy().empty());
    QVERIFY(fx.system.calls_copy().empty());
  }

  // A name the name server lists that cannot be one registry key is refused
  // before anything is written or mounted.
  void name_that_is_not_one_key_is_refused() {
    MntFixture fx;
    auto sheet = fx.open_sheet("alpha\\beta");
    control<QRadioButton>(sheet.get(), 1112)->click();
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 22);
    QCOMPARE(fx.prompter.count_prefix(
                 QStringLiteral("Error while saving configuration to Windows Registry")),
             1);
    QVERIFY(fx.system.calls_copy().empty());
    FstabEnum* e = nullptr;
    MntArgs* r = nullptr;
    QCOMPARE(FstabEnumOpen(&e, &r), 2);
    QVERIFY(!clntcfg_fstab_key_exists("alpha"));
  }

  void declining_changes_nothing() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    type_into(sheet.get(), 1204, QStringLiteral("20"));
    QVERIFY(sheet->apply_button()->isEnabled());
    fx.prompter.answer(IDNO);
    sheet->accept();
    QCOMPARE(sheet->result(), int(QDialog::Rejected));  // still open
    auto calls = fx.prompter.calls_copy();
    QCOMPARE(calls.size(), size_t{1});
    QVERIFY(calls[0].text.startsWith(
        QStringLiteral("Changes will require unmounting and remounting\nfile system 'fs1'.")));
    QVERIFY(calls[0].text.endsWith(QStringLiteral("Continue re-mount of 'fs1'?")));
    QVERIFY(fx.system.calls_copy().empty());
    MntArgs* r = MntFixture::stored("fs1");
    QCOMPARE(int(r->Threads), 12);
    MntArgsFree(&r);
  }

  void options_change_remounts_under_the_same_key() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    type_into(sheet.get(), 1204, QStringLiteral("20"));
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"unmount fs1", "fstab_replace E: E:", "mount fs1"}));
    MntArgs* r = MntFixture::stored("fs1");
    QCOMPARE(int(r->Threads), 20);
    MntArgsFree(&r);
    QCOMPARE(winsim::xrfs_mount_log().back().fsname, std::string("fs1"));
    QVERIFY(!volume_at("E:\\").empty());
  }

  // The new configuration mounts, but a share on its drive cannot be
  // published again (its folder is gone): Apply succeeds and says so.
  void a_share_that_cannot_be_published_is_said_beside_the_mount() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    const std::string def = std::string("Path=E:\\projects") + '\0' + '\0';
    QCOMPARE(RegWriteValue(0, "SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\Shares",
                           "projects", REG_MULTI_SZ, static_cast<DWORD>(def.size()), def.data()),
             0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    type_into(sheet.get(), 1204, QStringLiteral("20"));
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 0);
    const auto calls = fx.prompter.calls_copy();
    QCOMPARE(calls.size(), size_t{2});
    QVERIFY2(calls[1].text.startsWith(QStringLiteral(
                 "File system 'fs1' was mounted.\n\nFailed to refresh CIFS shares for 'fs1' (")),
             qPrintable(calls[1].text));
    QVERIFY(!volume_at("E:\\").empty());
    MntArgs* r = MntFixture::stored("fs1");
    QCOMPARE(int(r->Threads), 20);
    MntArgsFree(&r);
    QVERIFY(!sheet->apply_button()->isEnabled());
  }

  // A key stored in lower case is the same registry key as its upper-case
  // name: rewriting it must not delete it as an "old" key.
  void key_differing_only_in_case_is_kept() {
    MntFixture fx;
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "fs1");
    snprintf(r->mntpoint, sizeof r->mntpoint, "e:");
    snprintf(r->fstab_key, sizeof r->fstab_key, "e:");
    uint64_t all = MNTMASK_ALL;
    QCOMPARE(FstabWriteMntArgs(r, &all), 0);
    MntArgsFree(&r);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    type_into(sheet.get(), 1206, QStringLiteral("20"));
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.system.count("fstab_delete e:"), 0);
    MntArgs* now = MntFixture::stored("fs1");
    QVERIFY(now);
    QCOMPARE(int(now->retrans), 20);
    MntArgsFree(&now);
  }

  void drive_to_drive_renames_the_key() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    auto* page = static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
    page->drive_list()->setCurrentItem(
        page->drive_list()->findItems(QStringLiteral("F:"), Qt::MatchExactly).front());
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"unmount fs1", "fstab_replace E: F:", "mount fs1"}));
    QVERIFY(clntcfg_fstab_key_exists("F:"));
    QVERIFY(!clntcfg_fstab_key_exists("E:"));
    QVERIFY(volume_at("E:\\").empty());
    QVERIFY(!volume_at("F:\\").empty());
  }

  // E: to a folder, and the new mount fails: the revert question puts the
  // key E: back, removes the new key and remounts the old configuration.
  void failed_mount_reverts_a_renamed_key() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    int mounts = 0;
    fx.system.on_mount = [&](const char* name, char* text, int size) {
      if (++mounts == 1) {
        snprintf(text, size, "no volume today");
        return 31;
      }
      return FsMountByName(name, text, size);
    };
    auto* folder = control<QRadioButton>(sheet.get(), 1112);
    folder->click();
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("C:\\Mount\\fs1"));
    fx.prompter.answer(IDYES);  // remount
    fx.prompter.answer(IDOK);   // the failed mount's report
    fx.prompter.answer(IDYES);  // revert
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"unmount fs1", "fstab_replace E: fs1", "mount fs1",
                                       "fstab_replace fs1 E:", "mount fs1"}));
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("File system 'fs1' did not mount\n\n"
                                                     "no volume today")),
             1);
    QVERIFY(clntcfg_fstab_key_exists("E:"));
    QVERIFY(!clntcfg_fstab_key_exists("fs1"));
    QVERIFY(!volume_at("E:\\").empty());
  }

  // E: to a folder, the new mount fails and the old record cannot be
  // written back: the new key is then the file system's only record, so it
  // stays, and Apply fails (OK keeps the sheet open). The old configuration
  // is not there to mount again, and the new one is not mounted in its
  // place.
  void revert_that_cannot_restore_the_old_record_keeps_the_new_one() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    int mounts = 0;
    fx.system.on_mount = [&](const char* name, char* text, int size) {
      if (++mounts == 1) {
        snprintf(text, size, "no volume today");
        return 31;
      }
      return FsMountByName(name, text, size);
    };
    int writes = 0;
    fx.system.on_fstab_replace = [&](const MntArgs* expected, MntArgs* record,
                                     const uint64_t* mask) {
      return ++writes == 1 ? FstabReplaceMntArgs(expected, record, mask) : 5;
    };
    control<QRadioButton>(sheet.get(), 1112)->click();
    fx.prompter.answer(IDYES);  // remount
    fx.prompter.answer(IDOK);   // the failed mount's report
    fx.prompter.answer(IDYES);  // revert
    QCOMPARE(sheet->ApplyChanges(), 5);
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"unmount fs1", "fstab_replace E: fs1", "mount fs1",
                                       "fstab_replace fs1 E:"}));
    QCOMPARE(mounts, 1);
    QCOMPARE(fx.prompter.count_prefix(
                 QStringLiteral("Error while restoring old configuration \nto Windows Registry")),
             1);
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("Error removing new configuration")), 0);
    QVERIFY(clntcfg_fstab_key_exists("fs1"));
    MntArgs* r = MntFixture::stored("fs1");
    QVERIFY(r);
    QCOMPARE(QString(r->mntpoint), QStringLiteral("C:\\Mount\\fs1"));
    MntArgsFree(&r);
  }

  // Options changed under the same key, and the new record does not mount:
  // no revert is offered, the store keeps the new record, and the step that
  // mounts the old configuration again does not mount the new one in its
  // place (a mount by name mounts what the store holds).
  void failed_mount_under_the_same_key_is_not_remounted_as_the_old() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    int mounts = 0;
    fx.system.on_mount = [&](const char* name, char* text, int size) {
      if (++mounts == 1) {
        snprintf(text, size, "refused");
        return 31;
      }
      return FsMountByName(name, text, size);
    };
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    type_into(sheet.get(), 1204, QStringLiteral("20"));
    fx.prompter.answer(IDYES);  // re-mount
    fx.prompter.answer(IDOK);   // did not mount
    QCOMPARE(sheet->ApplyChanges(), 31);
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"unmount fs1", "fstab_replace E: E:", "mount fs1"}));
    QCOMPARE(mounts, 1);
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("The changes have been saved to Registry.")),
             0);
    QVERIFY(volume_at("E:\\").empty());
    MntArgs* r = MntFixture::stored("fs1");
    QVERIFY(r);
    QCOMPARE(int(r->Threads), 20);
    MntArgsFree(&r);
  }

  void declined_revert_keeps_the_new_record_unmounted() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    fx.system.on_mount = [](const char*, char* text, int size) {
      snprintf(text, size, "refused");
      return 31;
    };
    control<QRadioButton>(sheet.get(), 1112)->click();
    fx.prompter.answer(IDYES);
    fx.prompter.answer(IDOK);
    fx.prompter.answer(IDNO);
    QCOMPARE(sheet->ApplyChanges(), 31);
    QCOMPARE(fx.system.count("mount fs1"), 1);
    QVERIFY(clntcfg_fstab_key_exists("fs1"));
    QVERIFY(!clntcfg_fstab_key_exists("E:"));
    // OK keeps the sheet open on a failure.
    QVERIFY(sheet->result() != int(QDialog::Accepted));
  }

  // The new record is stored but does not mount (the revert declined, or
  // not offered under the same key); the sheet stays open, and Apply again
  // goes through against the record this sheet stored, without telling of
  // another program's change.
  void apply_again_after_a_failed_mount() {
    const struct {
      const char* what;
      bool rename;  // the mount point page moves the record to another key
    } cases[] = {{"same key", false}, {"renamed key, revert declined", true}};
    for (const auto& c : cases) {
      MntFixture fx;
      QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
      auto sheet = fx.open_sheet("fs1");
      int mounts = 0;
      fx.system.on_mount = [&mounts](const char* name, char* text, int size) {
        if (++mounts == 1) {
          snprintf(text, size, "refused");
          return 31;
        }
        return FsMountByName(name, text, size);
      };
      if (c.rename) {
        control<QRadioButton>(sheet.get(), 1112)->click();
      } else {
        QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
        type_into(sheet.get(), 1204, QStringLiteral("20"));
      }
      fx.prompter.answer(IDYES);  // re-mount
      fx.prompter.answer(IDOK);   // did not mount
      if (c.rename) fx.prompter.answer(IDNO);  // no revert
      QCOMPARE(sheet->ApplyChanges(), 31);
      fx.prompter.answer(IDYES);
      QCOMPARE(sheet->ApplyChanges(), 0);
      QVERIFY2(fx.prompter.count_prefix(QStringLiteral("The mount configuration of 'fs1' was "
                                                       "changed by another program")) == 0,
               c.what);
      MntArgs* r = MntFixture::stored("fs1");
      QVERIFY2(r, c.what);
      QCOMPARE(QString(r->fstab_key), c.rename ? QStringLiteral("fs1") : QStringLiteral("E:"));
      if (!c.rename) QCOMPARE(int(r->Threads), 20);
      MntArgsFree(&r);
      // Nothing left to apply.
      QCOMPARE(sheet->ApplyChanges(), 0);
    }
  }

  void volume_in_use_saves_for_the_next_reboot() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    std::string volume = volume_at("E:\\");
    winsim::volume_set_open_files(volume.c_str(), 1);
    {
      auto sheet = fx.open_sheet("fs1");
      QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
      type_into(sheet.get(), 1204, QStringLiteral("24"));
      fx.prompter.answer(IDYES);  // remount
      fx.prompter.answer(IDOK);   // in use
      fx.prompter.answer(IDNO);   // don't save
      QCOMPARE(sheet->ApplyChanges(), 170);
      auto calls = fx.prompter.calls_copy();
      QCOMPARE(calls.size(), size_t{3});
      QCOMPARE(calls[1].caption, QStringLiteral("fs1"));
      QCOMPARE(calls[1].text, QStringLiteral("The file system is in use\nand cannot be unmounted."));
      QVERIFY(calls[2].text.startsWith(QStringLiteral("You can save the changes anyway.")));
      MntArgs* r = MntFixture::stored("fs1");
      QCOMPARE(int(r->Threads), 12);
      MntArgsFree(&r);

      fx.prompter.answer(IDYES);
      fx.prompter.answer(IDOK);
      fx.prompter.answer(IDYES);  // save anyway
      QCOMPARE(sheet->ApplyChanges(), 0);
    }
    MntArgs* r = MntFixture::stored("fs1");
    QCOMPARE(int(r->Threads), 24);
    MntArgsFree(&r);
    QCOMPARE(fx.system.count("mount fs1"), 0);
    QCOMPARE(volume_at("E:\\"), volume);
  }

  void unmount_failure_is_reported() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    fx.system.on_unmount = [](const char*) { return 1460; };
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    type_into(sheet.get(), 1204, QStringLiteral("24"));
    fx.prompter.answer(IDYES);
    fx.prompter.answer(IDOK);
    fx.prompter.answer(IDNO);
    QCOMPARE(sheet->ApplyChanges(), 1460);
    auto calls = fx.prompter.calls_copy();
    QCOMPARE(calls[1].caption, QStringLiteral("Halcyra"));
    QVERIFY(calls[1].text.startsWith(QStringLiteral("Could not unmount file system fs1")));
  }

  void page_refusal_ends_apply() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
    type_into(sheet.get(), 1204, QStringLiteral(""));
    QCOMPARE(sheet->ApplyChanges(), 13);
    QVERIFY(fx.system.calls_copy().empty());
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("System Threads\n\n")), 1);
  }

  // Two long names that share the part a key can hold: the second must not
  // overwrite the first one's record.
  void cut_key_of_another_file_system_is_not_overwritten() {
    MntFixture fx;
    const std::string a = "averyveryverylongfilesystemname_one";
    const std::string b = "averyveryverylongfilesystemname_two";
    for (const std::string& name : {a, b}) {
      auto sheet = fx.open_sheet(name);
      control<QRadioButton>(sheet.get(), 1112)->click();
      fx.prompter.clear();
      fx.prompter.answer(IDYES);
      int rc = sheet->ApplyChanges();
      if (name == a) {
        QCOMPARE(rc, 0);
      } else {
        QCOMPARE(rc, 183);
        QCOMPARE(fx.prompter.count_prefix(
                     QStringLiteral("Error while saving configuration to Windows Registry")),
                 1);
        // The box says whose key it is and why the two met there.
        const QString text = fx.prompter.calls_copy().back().text;
        QVERIFY2(text.contains(QStringLiteral("The registry key 'averyveryverylongfilesystemname' "
                                              "holds the configuration of another file system.")),
                 qPrintable(text));
      }
    }
    MntArgs* r = MntFixture::stored(a);
    QVERIFY(r);
    MntArgsFree(&r);
    QVERIFY(!MntFixture::stored(b));
  }

  // A mounted file system whose new key would overwrite another file
  // system's record: Apply refuses before it unmounts anything, so the file
  // system stays mounted where it was.
  void key_of_another_file_system_is_refused_before_the_unmount() {
    MntFixture fx;
    const std::string a = "averyveryverylongfilesystemname_one";
    const std::string b = "averyveryverylongfilesystemname_two";
    {
      auto sheet = fx.open_sheet(a);
      control<QRadioButton>(sheet.get(), 1112)->click();
      fx.prompter.answer(IDYES);
      QCOMPARE(sheet->ApplyChanges(), 0);
    }
    QCOMPARE(MntFixture::configure_mounted(b, "G:"), 0);
    const size_t before = fx.system.calls_copy().size();
    auto sheet = fx.open_sheet(b);
    control<QRadioButton>(sheet.get(), 1112)->click();  // a folder: the key is the cut name
    fx.prompter.clear();
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 183);
    QCOMPARE(fx.prompter.count_prefix(
                 QStringLiteral("Error while saving configuration to Windows Registry")),
             1);
    const auto calls = fx.system.calls_copy();
    QCOMPARE(std::vector<std::string>(calls.begin() + long(before), calls.end()),
             std::vector<std::string>{});
    FsStatus* st = nullptr;
    QCOMPARE(FsStatusQuery(b.c_str(), &st), 0);
    QCOMPARE(QString(st->mount_points), QStringLiteral("G:\\"));
    FsStatusFree(&st);
    MntArgs* r = MntFixture::stored(a);
    QVERIFY(r);
    MntArgsFree(&r);
  }

  // A stored value that no shown page checked is out of range, so the write
  // would refuse the record: Apply refuses it before it unmounts anything,
  // and the file system stays mounted on its old record.
  void record_the_write_would_refuse_is_refused_before_the_unmount() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    const std::string key = std::string(FSTAB_KEY) + "\\E:";
    QCOMPARE(RegWriteDword(REGROOT_HKLM, key.c_str(), "Threads", 500), 0);
    auto sheet = fx.open_sheet("fs1");
    QCOMPARE(int(fx.entry_->work->Threads), 500);
    auto* page = static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
    page->drive_list()->setCurrentItem(
        page->drive_list()->findItems(QStringLiteral("F:"), Qt::MatchExactly).front());
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 22);
    QCOMPARE(fx.prompter.count_prefix(
                 QStringLiteral("Error while saving configuration to Windows Registry")),
             1);
    QVERIFY(fx.system.calls_copy().empty());
    QVERIFY(!volume_at("E:\\").empty());
    QVERIFY(volume_at("F:\\").empty());
    QVERIFY(clntcfg_fstab_key_exists("E:"));
    QVERIFY(!clntcfg_fstab_key_exists("F:"));
  }

  // The renamed record cannot be stored (its write and the old key's
  // removal are one change): the store keeps the old record, no revert is
  // offered, the old configuration is mounted again, and that mount's
  // failure is reported with its own text.
  void record_that_cannot_be_stored_ends_apply_and_remounts() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    auto* page = static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
    page->drive_list()->setCurrentItem(
        page->drive_list()->findItems(QStringLiteral("F:"), Qt::MatchExactly).front());
    fx.system.on_fstab_replace = [](const MntArgs*, MntArgs*, const uint64_t*) { return 5; };
    fx.system.on_mount = [](const char*, char* text, int size) {
      snprintf(text, size, "still busy");
      return 31;
    };
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 5);
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"unmount fs1", "fstab_replace E: F:", "mount fs1"}));
    QVERIFY(clntcfg_fstab_key_exists("E:"));
    QVERIFY(!clntcfg_fstab_key_exists("F:"));
    auto calls = fx.prompter.calls_copy();
    QCOMPARE(calls.size(), size_t{3});
    QCOMPARE(calls[1].caption, QStringLiteral("Halcyra"));
    QVERIFY(calls[1].text.startsWith(
        QStringLiteral("Error while saving configuration to Windows Registry\n\nError (5/0x5)")));
    QVERIFY(calls[2].text.startsWith(
        QStringLiteral("Error remounting file system 'fs1'\n\nstill busy\n\nError (31/0x1F)")));
  }

  // Another program changes the file system's mount record while the sheet
  // is open: it moves it, removes it, or configures the file system the
  // sheet maps. Apply says so and changes nothing: neither the store (which
  // keeps the other program's change alone, never a second record) nor the
  // mounted volume.
  void record_changed_while_the_sheet_is_open_is_left_as_it_is() {
    const struct {
      const char* what;
      const char* configured;  // the record when the sheet opens (null: none)
      std::vector<std::string> other;
      const char* key_after;   // the store's only key afterwards (null: none)
    } cases[] = {{"moved", "P:", {"remap", "fs1", "O:"}, "O:"},
                 {"removed", "P:", {"unconfigure", "fs1"}, nullptr},
                 {"configured", nullptr, {"configure", "fs1", "O:"}, "O:"}};
    for (const auto& c : cases) {
      MntFixture fx;
      if (c.configured) QCOMPARE(MntFixture::configure_mounted("fs1", c.configured), 0);
      auto sheet = fx.open_sheet("fs1");
      auto* page = static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
      page->drive_list()->setCurrentItem(
          page->drive_list()->findItems(QStringLiteral("N:"), Qt::MatchExactly).front());
      QVERIFY2(clntcfg_other(c.other), c.what);
      fx.prompter.answer(IDYES);
      QCOMPARE(sheet->ApplyChanges(), int(FSTAB_STATUS_CHANGED));
      QCOMPARE(fx.prompter.count(QStringLiteral(
                   "The mount configuration of 'fs1' was changed by another program while its "
                   "properties were open.\n\nThe changes were not saved. Open the properties "
                   "again to edit the current configuration.")),
               1);
      QVERIFY2(fx.system.calls_copy().empty(), c.what);
      for (const char* key : {"N:", "O:", "P:"})
        QVERIFY2(clntcfg_fstab_key_exists(key) == (c.key_after && strcmp(key, c.key_after) == 0),
                 key);
      if (c.configured) QVERIFY(!volume_at("P:\\").empty());
      QVERIFY(volume_at("N:\\").empty());
    }
  }

  // The record moves while Apply unmounts the file system: the write, which
  // tests the record in its own transaction, stores nothing; the file system
  // is mounted again as the store now configures it.
  void record_changed_during_the_unmount_is_left_as_it_is() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "P:"), 0);
    auto sheet = fx.open_sheet("fs1");
    auto* page = static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
    page->drive_list()->setCurrentItem(
        page->drive_list()->findItems(QStringLiteral("N:"), Qt::MatchExactly).front());
    fx.system.on_unmount = [](const char* name) {
      if (!clntcfg_other({"remap", name, "O:"})) return 5;
      return FsUnmount(name);
    };
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), int(FSTAB_STATUS_CHANGED));
    QCOMPARE(fx.system.calls_copy(),
             (std::vector<std::string>{"unmount fs1", "fstab_replace P: N:", "mount fs1"}));
    QCOMPARE(fx.prompter.count_prefix(
                 QStringLiteral("The mount configuration of 'fs1' was changed by another program")),
             1);
    QVERIFY(clntcfg_fstab_key_exists("O:"));
    QVERIFY(!clntcfg_fstab_key_exists("N:"));
    QVERIFY(!clntcfg_fstab_key_exists("P:"));
    QVERIFY(!volume_at("O:\\").empty());
  }

  // The record just written cannot be found again: reported without a
  // status, and Apply fails so OK keeps the sheet open.
  void mounted_file_system_without_its_record_is_a_failure() {
    MntFixture fx;
    struct NoRecord : FakeSystem {
      int status_query(const char* name, FsStatus** out) override {
        int rc = ClntSystem::status_query(name, out);
        if (rc == 0 && *out) MntArgsFree(&(*out)->mntargs);
        return rc;
      }
    } system;
    ClntCfgEnv env = fx.env();
    env.system = &system;
    FsListEntry* e = fx.hold_entry("newfs");
    QVERIFY(e);
    CMntArgsEditDlg sheet(e, nullptr, env, &fx.browser);
    QCoreApplication::processEvents();
    fx.prompter.answer(IDYES);
    sheet.accept();
    QVERIFY(sheet.result() != int(QDialog::Accepted));
    QCOMPARE(fx.prompter.count(QStringLiteral("Registry information not found for file system newfs")),
             1);
    QVERIFY(!e->status->mntargs);  // the entry keeps its old status
    // The store now holds the record this sheet wrote: a second Apply tries
    // again (and fails the same way), never as if another program wrote it.
    QCOMPARE(sheet.ApplyChanges(), int(ERROR_FILE_NOT_FOUND));
    QCOMPARE(fx.prompter.count(QStringLiteral("Registry information not found for file system newfs")),
             2);
    QCOMPARE(fx.prompter.count_prefix(QStringLiteral("The mount configuration of 'newfs' was "
                                                     "changed by another program")),
             0);
  }

  void help_opens_the_main_page() {
    MntFixture fx;
    auto sheet = fx.open_sheet("fs1");
    control<QPushButton>(sheet.get(), 9)->click();
    QCOMPARE(fx.help.paths.size(), size_t{1});
    QVERIFY(fx.help.paths[0].find("help\\CliCfgMainPage.htm") != std::string::npos);
    fx.help.code = 2;
    QTest::keyClick(sheet.get(), Qt::Key_F1);
    QCOMPARE(fx.prompter.count(QStringLiteral("Help files have not been installed\n\nError: Not "
                                              "Found.\n")),
             1);
  }
};

CLNTCFG_TEST(MntArgsSheetTest);

#include "mntargs_sheet_test.moc"
