// The device list of both main dialogs as the administrator sees it: one
// header section per column, each section over its column's values, every
// column wide enough for its heading and values and visible at the dialog's
// size; a click or the space bar toggles a row, the arrow keys only move.
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include "device_list.h"
#include "label_fixture.h"
#include "labeler_shell.h"
#include "wizard_dialog.h"

using namespace label_test;

namespace {

const QStringList kLabelerHeadings = {
    QStringLiteral("Device Name"),  QStringLiteral("Volume Type"),     QStringLiteral("Drive Letter"),
    QStringLiteral("Disk Label"),   QStringLiteral("Sector Size"),     QStringLiteral("Maximum Sectors"),
    QStringLiteral("Configured Sectors")};

// Checks the columns of a shown list against its rows; returns the first
// fault found, or an empty text.
QString column_fault(DeviceList* list) {
  QHeaderView* header = list->header();
  if (list->horizontalScrollBar()->maximum() != 0) return QStringLiteral("the list scrolls sideways");
  for (int c = 0; c < list->columnCount(); ++c) {
    const int section_left = header->sectionViewportPosition(c);
    const int section_right = section_left + header->sectionSize(c);
    if (section_right > list->viewport()->width())
      return QStringLiteral("column %1 ends past the list's right edge").arg(c);
    for (int r = 0; r < list->count(); ++r) {
      QTreeWidgetItem* item = list->topLevelItem(r);
      const QRect cell = list->visualRect(list->indexFromItem(item, c));
      if (cell.left() != section_left)
        return QStringLiteral("row %1 column %2 starts at %3, its heading at %4")
            .arg(r)
            .arg(c)
            .arg(cell.left())
            .arg(section_left);
      const int text_width = list->fontMetrics().horizontalAdvance(item->text(c));
      if (text_width > cell.width())
        return QStringLiteral("row %1 column %2 is cut: \"%3\"").arg(r).arg(c).arg(item->text(c));
      // The value shown is its field of the row line.
      if (item->text(c) != list->row_text(r).split(QLatin1Char('\t')).value(c).trimmed())
        return QStringLiteral("row %1 column %2 shows \"%3\"").arg(r).arg(c).arg(item->text(c));
    }
  }
  return {};
}

QStringList headings(DeviceList* list) {
  QStringList h;
  for (int c = 0; c < list->columnCount(); ++c) h << list->headerItem()->text(c);
  return h;
}

}  // namespace

class DeviceListTest : public QObject {
  Q_OBJECT

  std::unique_ptr<LunFarm> farm;

 private slots:
  // Four paths: two onto one LUN, one labelled, one with drive letters.
  void init() {
    farm = std::make_unique<LunFarm>();
    farm->add_lun("a");
    farm->add_lun("b", 1u << 22);
    farm->add_lun("c");
    farm->add_path(0, "a", 2);
    farm->add_path(1, "a", 3);
    farm->add_path(2, "b");
    farm->add_path(3, "c");
    QCOMPARE(LunFarm::write_label(2, "ArchiveDisk08", 4000000), 0);
  }
  void cleanup() { farm.reset(); }

  void labelerColumnsSitUnderTheirHeadings() {
    ShellRun run;
    run.fakes.drives.targets["E:"] = "\\Device\\Harddisk3\\Partition1";
    run.fakes.drives.targets["F:"] = "\\Device\\Harddisk3\\Partition2";
    QVERIFY(run.start());
    DeviceList* list = run.list();
    QVERIFY(list);
    QVERIFY(QTest::qWaitForWindowExposed(list->window()));
    QCOMPARE(headings(list), kLabelerHeadings);
    QCOMPARE(list->count(), 4);
    QCOMPARE(list->topLevelItem(2)->text(3), QStringLiteral("ArchiveDisk08"));
    QCOMPARE(list->topLevelItem(3)->text(2), QStringLiteral("E:,F:"));
    QCOMPARE(column_fault(list), QString());
    // The window fits an 800 x 600 screen.
    QVERIFY(list->window()->frameGeometry().width() <= 800);

    // A label written through the dialog widens its column; the rows of both
    // paths of the LUN stay under their headings.
    run.fakes.dialogs.scripts.push_back([](QDialog* d) {
      FakeChildDialogs::set_text(d, 1024, QStringLiteral("ArchiveDisk08-Mirror"));
      FakeChildDialogs::click(d, 1028);
      return d->result();
    });
    ShellRun::select(list, {0});
    run.control<QPushButton>(1002)->click();
    QCOMPARE(list->topLevelItem(1)->text(3), QStringLiteral("ArchiveDisk08-Mirror"));
    QCOMPARE(column_fault(list), QString());
  }

  void wizardColumnsKeepTheirHeadingIds() {
    ShellRun run;
    QVERIFY(run.start(LABELER_WIZARD_ARG));
    DeviceList* list = run.list(IDC_WIZ_LIST);
    QVERIFY(list);
    QVERIFY(QTest::qWaitForWindowExposed(list->window()));
    QStringList expected = kLabelerHeadings;
    expected[5] = QStringLiteral("Physical Sectors");
    QCOMPARE(headings(list), expected);
    const int ids[] = {IDC_WIZ_COL_DEVICE, IDC_WIZ_COL_VOLTYPE, IDC_WIZ_COL_DRIVE, IDC_WIZ_COL_LABEL,
                       0,                  IDC_WIZ_COL_MAXSECT, IDC_WIZ_COL_CFGSECT};
    for (int c = 0; c < 7; ++c) QCOMPARE(list->heading_id(c), ids[c]);
    QCOMPARE(column_fault(list), QString());
    QVERIFY(list->window()->frameGeometry().width() <= 800);
  }

  // A click or the space bar toggles the row under the caret; the arrow keys
  // move the caret and leave the selection alone.
  void selectionAsAMultipleSelectionListBox() {
    ShellRun run;
    QVERIFY(run.start());
    DeviceList* list = run.list();
    QVERIFY(QTest::qWaitForWindowExposed(list->window()));
    auto click_row = [list](int r) {
      const QRect rect = list->visualItemRect(list->topLevelItem(r));
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    };
    auto selected = [list] {
      std::vector<int> rows;
      LabelerShell::read_selection(list, &rows);
      return rows;
    };
    click_row(1);
    click_row(3);
    QCOMPARE(selected(), (std::vector<int>{1, 3}));
    click_row(1);
    QCOMPARE(selected(), (std::vector<int>{3}));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentIndex().row(), 2);
    QCOMPARE(selected(), (std::vector<int>{3}));
    QTest::keyClick(list, Qt::Key_Space);
    QCOMPARE(selected(), (std::vector<int>{2, 3}));
  }
};

LABEL_TEST_CLASS(DeviceListTest);

#include "device_list_test.moc"
