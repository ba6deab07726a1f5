// A LAN server's interfaces chosen in the order the interface list shows
// them, which need not be the order the store gives them back: after an
// Apply the sheet holds what it stored, so OK (or Apply again) without
// further edits does nothing, and the record this Apply wrote is its own
// when it is put back.
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <string>

#include "mntargs_dlan.h"
#include "mntargs_mntpnt.h"
#include "mntargs_test_fixture.h"
#include "mountcfg/mount.h"

using namespace mntargs_test;

namespace {

// Opens the Distributed LAN page of the sheet, makes the file system a LAN
// server and checks every address row, in list order.
CMntArgsPropDlan* serve_on_every_address(CMntArgsEditDlg* sheet) {
  if (!sheet->set_current(CMntArgsEditDlg::PAGE_DLAN)) return nullptr;
  QCoreApplication::processEvents();
  auto* page = static_cast<CMntArgsPropDlan*>(sheet->page(CMntArgsEditDlg::PAGE_DLAN));
  if (!page) return nullptr;
  control<QRadioButton>(page, 1401)->click();
  for (QTreeWidgetItem* row : page->rows()) {
    if (!row->parent()) continue;  // a card's header row
    page->nic_list()->clearSelection();
    row->setSelected(true);  // a click on the row checks it
  }
  return page;
}

int checked_rows(CMntArgsPropDlan* page) {
  int n = 0;
  for (QTreeWidgetItem* row : page->rows())
    if (row->parent() && CMntArgsPropDlan::row_image(row) == CMntArgsPropDlan::IMG_CHECKED) ++n;
  return n;
}

// Two cards, listed with the later hardware address first.
void two_cards(MntFixture& fx) {
  fx.adapters.add("eth0", {0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb}, {{10, 0, 0, 1}});
  fx.adapters.add("eth1", {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}, {{10, 0, 0, 2}});
}

}  // namespace

class DlanNicOrderTest : public QObject {
  Q_OBJECT

 private slots:
  void ok_after_apply_does_nothing() {
    MntFixture fx;
    two_cards(fx);
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    CMntArgsPropDlan* page = serve_on_every_address(sheet.get());
    QVERIFY(page);
    QCOMPARE(checked_rows(page), 2);

    fx.prompter.answer(IDYES);  // remount
    QCOMPARE(sheet->ApplyChanges(), 0);
    const size_t boxes = fx.prompter.calls_copy().size();
    const int unmounts = fx.system.count("unmount fs1");
    QVERIFY2(!sheet->apply_button()->isEnabled(), "Apply still enabled after applying");

    // OK: nothing was edited since the Apply.
    QCOMPARE(sheet->ApplyChanges(), 0);
    QCOMPARE(fx.prompter.calls_copy().size(), boxes);
    QCOMPARE(fx.system.count("unmount fs1"), unmounts);
  }

  void a_declined_mount_can_be_reverted() {
    MntFixture fx;
    two_cards(fx);
    QCOMPARE(MntFixture::configure_mounted("fs1", "E:"), 0);
    auto sheet = fx.open_sheet("fs1");
    // The drive changes, so the record moves to another key and a failed
    // mount offers to put the old one back.
    auto* mount_page = static_cast<CMntArgsPropMntPnt*>(sheet->page(CMntArgsEditDlg::PAGE_MNTPNT));
    QVERIFY(mount_page);
    auto found = mount_page->drive_list()->findItems(QStringLiteral("F:"), Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    found.front()->setSelected(true);
    QCOMPARE(std::string(fx.entry_->work->mntpoint), std::string("F:"));
    CMntArgsPropDlan* page = serve_on_every_address(sheet.get());
    QVERIFY(page);
    fx.system.on_mount = [](const char* fsname, char* text, int size) {
      if (std::string(fsname) != "fs1") return 0;
      snprintf(text, size, "refused by the test");
      return 31;
    };
    fx.prompter.answer(IDYES);  // remount
    fx.prompter.answer(IDOK);   // "did not mount"
    fx.prompter.answer(IDYES);  // revert
    sheet->ApplyChanges();

    MntArgs* now = MntFixture::stored("fs1");
    QVERIFY(now);
    const std::string mp = now->mntpoint;
    MntArgsFree(&now);
    QCOMPARE(mp, std::string("E:"));
    QVERIFY(clntcfg_fstab_key_exists("E:"));
    QVERIFY(!clntcfg_fstab_key_exists("F:"));
  }
};

CLNTCFG_TEST(DlanNicOrderTest);

#include "dlan_nic_order_test.moc"
