// The Mount Point page over the host's volumes: the drive list's rows and
// images, the default drive, choosing and losing a drive, other volumes'
// rows, the folder mode with its proposed folder and Browse, and the
// mount-point validation when the page is left.
#include <QPushButton>
#include <QRadioButton>

#include <cstring>
#include <utility>

#include "mntargs_mntpnt.h"
#include "mntargs_test_fixture.h"
#include "mountcfg/mount.h"
#include "winsim/volumes.h"

using namespace mntargs_test;

namespace {

using Page = CMntArgsPropMntPnt;

Page* mount_page(CMntArgsEditDlg* sheet) {
  return static_cast<Page*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
}

QTreeWidgetItem* row(Page* page, const char* drive) {
  auto found = page->drive_list()->findItems(QString::fromLatin1(drive), Qt::MatchExactly);
  return found.size() == 1 ? found.front() : nullptr;
}

// "image|type|description" of a drive's row.
QString describe(Page* page, const char* drive) {
  QTreeWidgetItem* r = row(page, drive);
  if (!r) return QStringLiteral("<no row>");
  return QStringLiteral("%1|%2|%3").arg(Page::row_image(r)).arg(r->text(1), r->text(2));
}

int count_image(Page* page, int image) {
  int n = 0;
  for (int i = 0; i < page->drive_list()->topLevelItemCount(); ++i)
    n += Page::row_image(page->drive_list()->topLevelItem(i)) == image ? 1 : 0;
  return n;
}

}  // namespace

class MntArgsMntPntTest : public QObject {
  Q_OBJECT

 private slots:
  void unconfigured_file_system_gets_the_highest_free_letter() {
    MntFixture fx;
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("Z:"));
    QCOMPARE(describe(page, "Z:"), QStringLiteral("123|Halcyra|fs1"));
    QCOMPARE(describe(page, "D:"), QStringLiteral("122||"));
    QCOMPARE(describe(page, "C:"), QStringLiteral("125|NTFS|Local Disk"));
    QCOMPARE(count_image(page, Page::IMG_CHECK), 1);
    QCOMPARE(count_image(page, Page::IMG_FREE), 24);
    QVERIFY(control<QRadioButton>(page, 1111)->isChecked());
    QVERIFY(page->drive_list()->isEnabled());
    QVERIFY(!control<QLineEdit>(page, 1113)->isEnabled());
    QVERIFY(!control<QPushButton>(page, 1114)->isEnabled());
    QVERIFY(page->modified());
  }

  void moving_a_mounted_file_system_to_another_drive() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    QCOMPARE(MntFixture::configure_mounted("fs2", "G:"), 0);
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    QCOMPARE(describe(page, "E:"), QStringLiteral("123|Halcyra|fs1"));
    QCOMPARE(describe(page, "G:"), QStringLiteral("121|Halcyra|fs2"));
    QVERIFY(!page->modified());

    page->drive_list()->setCurrentItem(row(page, "F:"));
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("F:"));
    QCOMPARE(describe(page, "F:"), QStringLiteral("123|Halcyra|fs1"));
    QCOMPARE(describe(page, "E:"), QStringLiteral("122||(Original Mount Point)"));
    QVERIFY(page->modified());
    QVERIFY(sheet->apply_button()->isEnabled());

    // Another volume's row is never chosen; the chosen drive lost the
    // selection, so the choice goes back to the stored drive.
    page->drive_list()->setCurrentItem(row(page, "G:"));
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("E:"));
    QCOMPARE(describe(page, "G:"), QStringLiteral("121|Halcyra|fs2"));
    QCOMPARE(describe(page, "E:"), QStringLiteral("123|Halcyra|fs1"));
    QCOMPARE(describe(page, "F:"), QStringLiteral("122||"));
    QVERIFY(!page->modified());
    QCOMPARE(count_image(page, Page::IMG_CHECK), 1);
  }

  void folder_mode_proposes_a_folder_and_back() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    control<QRadioButton>(page, 1112)->click();
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("C:\\Mount\\fs1"));
    QCOMPARE(control<QLineEdit>(page, 1113)->text(), QStringLiteral("C:\\Mount\\fs1"));
    QVERIFY(!page->drive_list()->isEnabled());
    QVERIFY(control<QPushButton>(page, 1114)->isEnabled());
    QCOMPARE(describe(page, "E:"), QStringLiteral("122||(Original Mount Point)"));

    // Typing takes the folder at once.
    control<QLineEdit>(page, 1113)->setText(QStringLiteral("C:\\mnt\\fs1"));
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("C:\\mnt\\fs1"));

    control<QRadioButton>(page, 1111)->click();
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("E:"));
    QVERIFY(page->drive_list()->isEnabled());
    QVERIFY(!control<QLineEdit>(page, 1113)->isEnabled());
  }

  void browse_fills_the_box_and_the_page_reads_it() {
    MntFixture fx;
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    control<QRadioButton>(page, 1112)->click();
    fx.browser.answer = "C:\\picked\\here";
    control<QPushButton>(page, 1114)->click();
    QCOMPARE(fx.browser.titles.size(), size_t{1});
    QCOMPARE(fx.browser.titles[0], QStringLiteral("Mount Point Selection\nPlease select an empty "
                                                  "folder\non an NTFS file system"));
    QCOMPARE(control<QLineEdit>(page, 1113)->text(), QStringLiteral("C:\\picked\\here"));
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("C:\\Mount\\fs1"));
    QVERIFY(page->ReadMountPoint(true));
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("C:\\picked\\here"));
    // Trailing backslashes never reach the record.
    control<QLineEdit>(page, 1113)->setText(QStringLiteral("C:\\picked\\\\"));
    QVERIFY(page->ReadMountPoint(true));
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("C:\\picked"));
  }

  void a_folder_that_is_not_empty_cannot_be_left() {
    MntFixture fx;
    std::string host = winsim::host_path("C:\\data\\keep.txt");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << "x";
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    control<QRadioButton>(page, 1112)->click();
    control<QLineEdit>(page, 1113)->setText(QStringLiteral("C:\\data"));
    QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    QCOMPARE(fx.prompter.count(QStringLiteral("Mount point directory 'C:\\data' is not empty.")),
             1);
    QCOMPARE(fx.prompter.calls_copy().back().caption, QStringLiteral("Client Configuration"));
    QCOMPARE(sheet->ApplyChanges(), 13);
    // An empty box takes the proposed folder only once: it was proposed
    // when the mode changed, so now nothing is specified.
    control<QLineEdit>(page, 1113)->setText(QString());
    fx.prompter.clear();
    QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    QCOMPARE(fx.prompter.count(QStringLiteral("No Mount Point specified.")), 1);
  }

  // A folder named beyond ASCII is the folder typed or browsed: the record
  // takes its name as the host's file names spell it (not as other bytes or
  // question marks, which would name another folder), and the box and the
  // messages show it as named.
  void a_folder_named_beyond_ascii_is_that_folder_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("Latin-1") << QStringLiteral("C:\\donn\u00e9es");
    QTest::newRow("beyond Latin-1") << QStringLiteral("C:\\\u6570\u636e");
  }
  void a_folder_named_beyond_ascii_is_that_folder() {
    QFETCH(QString, folder);
    MntFixture fx;
    const QByteArray bytes = folder.toUtf8();
    std::string host = winsim::host_path(bytes.toStdString() + "\\keep.txt");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << "x";
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    control<QRadioButton>(page, 1112)->click();
    control<QLineEdit>(page, 1113)->setText(folder);
    QCOMPARE(QByteArray(fx.entry_->work->mntpoint), bytes);
    QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    QCOMPARE(fx.prompter.count(QStringLiteral("Mount point directory '%1' is not empty.").arg(folder)),
             1);
    // Browsed, the same folder shows as named and is read as itself.
    control<QLineEdit>(page, 1113)->setText(QStringLiteral("C:\\other"));
    fx.browser.answer = bytes.toStdString();
    control<QPushButton>(page, 1114)->click();
    QCOMPARE(control<QLineEdit>(page, 1113)->text(), folder);
    QVERIFY(page->ReadMountPoint(true));
    QCOMPARE(QByteArray(fx.entry_->work->mntpoint), bytes);
    // A name longer than the record holds is refused, not cut to another
    // folder; typed or browsed alike.
    const QString long_name = folder + QStringLiteral("\\") + QString(300, QChar(0x6570));
    fx.prompter.clear();
    control<QLineEdit>(page, 1113)->setText(long_name);
    QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    QCOMPARE(sheet->ApplyChanges(), 13);
    fx.browser.answer = long_name.toUtf8().toStdString();
    control<QPushButton>(page, 1114)->click();
    QCOMPARE(control<QLineEdit>(page, 1113)->text(), long_name);
    QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    for (const auto& c : fx.prompter.calls_copy())
      QVERIFY2(c.text.contains(QStringLiteral("too long")) ||
                   c.text.contains(QStringLiteral("Too many characters")),
               qPrintable(c.text));
    QCOMPARE(fx.prompter.calls_copy().size(), size_t{3});
  }

  // A mount folder whose bytes are not text in the display's form (another
  // program configured and mounted it) is carried as its bytes: OK with
  // nothing changed does nothing (no unmount, no remount), a change on
  // another page stores the folder as it was, Browse gives its bytes, and a
  // typed text holding the display's stand-in for such bytes is refused.
  void a_folder_whose_bytes_are_not_text_keeps_them() {
    MntFixture fx;
    const std::string folder = "C:\\Mount\\caf\xE9-\xFF";
    QVERIFY(clntcfg_other({"configure", "fs1", folder}));
    QVERIFY(clntcfg_other({"mount", "fs1"}));
    QVERIFY(!volume_at(folder + "\\").empty());
    {
      auto sheet = fx.open_sheet("fs1");
      Page* page = mount_page(sheet.get());
      QVERIFY(control<QRadioButton>(page, 1112)->isChecked());
      QVERIFY(!page->modified());
      sheet->accept();
      QCOMPARE(sheet->result(), int(QDialog::Accepted));
      QVERIFY(fx.prompter.calls_copy().empty());
      QVERIFY(fx.system.calls_copy().empty());
    }
    {
      auto sheet = fx.open_sheet("fs1");
      QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_OPTS));
      control<QLineEdit>(sheet->page(CMntArgsEditDlg::PAGE_OPTS), 1204)->setText("16");
      fx.prompter.answer(IDYES);
      QCOMPARE(sheet->ApplyChanges(), 0);
      QCOMPARE(fx.system.calls_copy(),
               (std::vector<std::string>{"unmount fs1", "fstab_replace fs1 fs1", "mount fs1"}));
    }
    MntArgs* r = MntFixture::stored("fs1");
    QVERIFY(r);
    QCOMPARE(std::string(r->mntpoint), folder);
    QCOMPARE(r->Threads, uint16_t{16});
    MntArgsFree(&r);
    QVERIFY(!volume_at(folder + "\\").empty());

    // Browsed to, the folder is its bytes; edited in the box, it is refused.
    const size_t calls_before = fx.system.calls_copy().size();
    fx.prompter.clear();
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    auto* box = control<QLineEdit>(page, 1113);
    box->setText(box->text() + QStringLiteral("2"));
    QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    QCOMPARE(fx.prompter.calls_copy().size(), size_t{1});
    QVERIFY(fx.prompter.calls_copy()[0].text.contains(QStringLiteral("Choose the folder with Browse")));
    QCOMPARE(sheet->ApplyChanges(), 13);
    fx.browser.answer = folder;
    control<QPushButton>(page, 1114)->click();
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    QCOMPARE(std::string(fx.entry_->work->mntpoint), folder);
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.system.calls_copy().size(), calls_before);
    // A folder the browser cannot give back is said.
    fx.browser.answer.clear();
    fx.browser.refusal = QStringLiteral("cannot be chosen here");
    control<QPushButton>(page, 1114)->click();
    QCOMPARE(fx.prompter.calls_copy().back().text, QStringLiteral("cannot be chosen here"));
  }

  // A folder on a volume of this file system (another program mounted alpha
  // on V:) is refused for what it is: not on an NTFS file system. Nothing is
  // made or mounted.
  void a_folder_on_a_volume_that_is_not_ntfs_says_so() {
    MntFixture fx;
    QVERIFY(clntcfg_other({"configure", "alpha", "V:"}));
    QVERIFY(clntcfg_other({"mount", "alpha"}));
    QVERIFY(!volume_at("V:\\").empty());
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    control<QRadioButton>(page, 1112)->click();
    for (const char* typed : {"V:\\sub", "V:\\sub\\deeper"}) {
      fx.prompter.clear();
      control<QLineEdit>(page, 1113)->setText(QString::fromLatin1(typed));
      QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
      QCOMPARE(fx.prompter.calls_copy().size(), size_t{1});
      QCOMPARE(fx.prompter.calls_copy()[0].text,
               QStringLiteral("Mount Point '%1' is \nnot a NTFS file system.").arg(typed));
      QCOMPARE(sheet->ApplyChanges(), 13);
    }
    QVERIFY(fx.system.calls_copy().empty());
    QVERIFY(!clntcfg_fstab_key_exists("fs1"));
  }

  // Another spelling of a mounted file system's folder is that folder: the
  // page cannot be left with it and Apply refuses it, so alpha keeps its
  // folder and the driver is never asked to mount fs1.
  void another_spelling_of_a_mounted_folder_is_refused() {
    MntFixture fx;
    QCOMPARE(MntFixture::configure_mounted("alpha", "C:\\Mnt\\a"), 0);
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    control<QRadioButton>(page, 1112)->click();
    struct Typed {
      const char* text;
      const char* read;  // as the page reads it: no trailing backslash
    } const typed[] = {{"C:\\Mnt\\.\\a", "C:\\Mnt\\.\\a"},
                       {"c:\\MNT\\zz\\..\\A\\", "c:\\MNT\\zz\\..\\A"}};
    for (const Typed& t : typed) {
      fx.prompter.clear();
      control<QLineEdit>(page, 1113)->setText(QString::fromLatin1(t.text));
      QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
      QCOMPARE(fx.prompter.count(QStringLiteral("Mount Point '%1' is \nnot a NTFS file system.")
                                     .arg(QString::fromLatin1(t.read))),
               1);
      QVERIFY(sheet->ApplyChanges() != 0);
    }
    for (const auto& e : winsim::xrfs_mount_log()) QVERIFY(e.fsname != "fs1");
    FsStatus* st = nullptr;
    QCOMPARE(FsStatusQuery("alpha", &st), 0);
    QCOMPARE(QString(st->mount_points), QStringLiteral("C:\\Mnt\\a\\"));
    FsStatusFree(&st);
  }

  // A record that spells another file system's drive as a folder ("E:\.")
  // holds that letter all the same: its row is that file system's, not free.
  void a_drive_spelled_as_a_folder_is_not_free() {
    MntFixture fx;
    HKEY k = nullptr;
    const std::string key = std::string(FSTAB_KEY) + "\\gamma";
    QCOMPARE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &k, nullptr),
             0);
    for (const auto& [name, text] : {std::pair<const char*, const char*>{"Fsname", "gamma"},
                                     {"MntPoint", "E:\\."}})
      RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(strlen(text) + 1));
    RegCloseKey(k);
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    QCOMPARE(describe(page, "E:"), QStringLiteral("121|Halcyra|gamma"));
    QCOMPARE(describe(page, "D:"), QStringLiteral("122||"));
  }

  // A drive's root typed in the folder box, in any spelling, is that drive:
  // the system's C: is refused as a drive in use, a free F: is read as "F:"
  // and Apply stores it under the key F: and attaches the letter.
  void a_drive_root_typed_as_a_folder_is_the_drive() {
    MntFixture fx;
    auto sheet = fx.open_sheet("fs1");
    Page* page = mount_page(sheet.get());
    control<QRadioButton>(page, 1112)->click();
    for (const char* typed : {"C:\\.", "c:\\\\", "C:\\Mnt\\..\\"}) {
      fx.prompter.clear();
      control<QLineEdit>(page, 1113)->setText(QString::fromLatin1(typed));
      QVERIFY(!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
      const QString drive = QString::fromLatin1(typed, 2);
      QCOMPARE(fx.prompter.count(QStringLiteral("Mount point '%1' is already in use.").arg(drive)),
               1);
    }
    QVERIFY(fx.system.calls_copy().empty());
    fx.prompter.clear();
    control<QLineEdit>(page, 1113)->setText(QStringLiteral("F:\\.\\"));
    QVERIFY(sheet->set_current(CMntArgsEditDlg::PAGE_DLAN));
    QCOMPARE(QString(fx.entry_->work->mntpoint), QStringLiteral("F:"));
    fx.prompter.answer(IDYES);
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.system.calls_copy(), (std::vector<std::string>{"fstab_replace - F:", "mount fs1"}));
    char target[300];
    QVERIFY(GetVolumeNameForVolumeMountPointA("F:\\", target, sizeof target));
    QVERIFY(QueryDosDeviceA("F:", target, sizeof target) != 0);
    QCOMPARE(QString(target), QStringLiteral("\\Device\\HyfsDisk_fs1"));
  }

  // The volume list cannot be loaded, so the page offers nothing: reading it
  // (leaving the page, Apply) keeps the folder mount point instead of moving
  // the file system to a default drive letter.
  void page_without_volume_list_keeps_the_mount_point() {
    MntFixture fx;
    QCOMPARE(clntcfg_configure("fs1", "C:\\Mount\\fs1"), 0);
    struct NoVolumes : FakeSystem {
      int load_configured(VolList**) override { return 8; }
    } system;
    ClntCfgEnv env = fx.env();
    env.system = &system;
    FsListEntry* e = fx.hold_entry("fs1");
    QVERIFY(e);
    CMntArgsEditDlg sheet(e, nullptr, env, &fx.browser);
    QCoreApplication::processEvents();
    Page* page = mount_page(&sheet);
    QCOMPARE(page->drive_list()->topLevelItemCount(), 0);
    QVERIFY(page->ReadMountPoint(true));
    QCOMPARE(QString(e->work->mntpoint), QStringLiteral("C:\\Mount\\fs1"));
    QVERIFY(fx.prompter.calls_copy().empty());
  }
};

CLNTCFG_TEST(MntArgsMntPntTest);

#include "mntargs_mntpnt_test.moc"
