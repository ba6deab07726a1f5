// Mount points that belong to another file system's mount record: a drive
// letter another record mounts on is never given to a second file system,
// and neither is a mount folder another record mounts on (the second record
// would leave one of the two unable to mount).
#include <QLineEdit>
#include <QRadioButton>

#include <string>

#include "mntargs_mntpnt.h"
#include "mntargs_test_fixture.h"
#include "mountcfg/mount.h"

using namespace mntargs_test;

namespace {

CMntArgsPropMntPnt* mount_page(CMntArgsEditDlg* sheet) {
  return static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
}

}  // namespace

class MntPntOwnerTest : public QObject {
  Q_OBJECT

 private slots:
  // fs2 is configured on C:\Mount\shared and not mounted at the moment;
  // fs1 is mapped to a folder of that name or inside it.
  void a_folder_another_record_mounts_on_is_not_given_to_a_second_file_system_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("the same folder") << QStringLiteral("C:\\Mount\\shared");
    QTest::newRow("a folder inside it") << QStringLiteral("C:\\Mount\\shared\\fs1");
  }
  void a_folder_another_record_mounts_on_is_not_given_to_a_second_file_system() {
    QFETCH(QString, folder);
    MntFixture fx;
    const std::string shared = "C:\\Mount\\shared";
    QCOMPARE(clntcfg_configure("fs2", shared), 0);

    auto sheet = fx.open_sheet("fs1");
    CMntArgsPropMntPnt* page = mount_page(sheet.get());
    QVERIFY(page);
    control<QRadioButton>(page, 1112)->click();
    QCoreApplication::processEvents();
    control<QLineEdit>(page, 1113)->setText(folder);
    fx.prompter.answer(IDYES);  // "Are you sure you want to mount"
    const int rc = sheet->ApplyChanges();

    MntArgs* mine = MntFixture::stored("fs1");
    const bool stored = mine != nullptr;
    MntArgsFree(&mine);
    // The file system whose folder it is still mounts there.
    char text[512] = "";
    const int fs2 = FsMountByName("fs2", text, sizeof text);
    QVERIFY2(!stored && rc != 0,
             qPrintable(QStringLiteral("fs1 was stored on %1 (Apply %2); fs2 now mounts with %3: %4")
                            .arg(folder).arg(rc).arg(fs2).arg(QString::fromLocal8Bit(text))));
    QCOMPARE(fs2, 0);
  }
};

CLNTCFG_TEST(MntPntOwnerTest);

#include "mntpnt_owner_test.moc"
