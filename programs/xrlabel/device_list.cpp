// The device list that both main dialogs show: the list control, one row
// per device of the table, and the shell's row text, fill and selection.
#include "device_list.h"

#include <QHeaderView>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "disks/label.h"
#include "labeler_shell.h"

namespace {

// Columns of the row format: name, volume type, drive letters, label, sector
// size, maximum sectors, configured sectors. The last three are numbers.
constexpr int kColumns = 7;
constexpr int kFirstNumberColumn = 4;

}  // namespace

DeviceList::DeviceList(const QStringList& headings, const std::vector<int>& ids, QWidget* parent)
    : QTreeWidget(parent) {
  setColumnCount(kColumns);
  setHeaderLabels(headings);
  // An ids vector shorter than the headings leaves the remaining headings without data, so
  // heading_id() reads 0 for them. The labeler dialog passes an empty vector, so all of its
  // headings read 0.
  for (int c = 0; c < kColumns && c < static_cast<int>(ids.size()); ++c)
    headerItem()->setData(c, kHeadingIdRole, ids[c]);
  for (int c = kFirstNumberColumn; c < kColumns; ++c)
    headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSortingEnabled(false);
  // With MultiSelection a click toggles one row and leaves the others as they are, so selecting
  // several devices needs no modifier key.
  setSelectionMode(QAbstractItemView::MultiSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Every column as wide as its heading and its widest value.
  header()->setSectionsMovable(false);
  header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The last column also takes any width left over when the list is wider than its columns.
  header()->setStretchLastSection(true);
}

QString DeviceList::row_text(int i) const {
  const QTreeWidgetItem* item = topLevelItem(i);
  // This is the untouched line that fill_item stored under Qt::UserRole of column 0. An index with
  // no row gives an empty string.
  return item ? item->data(0, Qt::UserRole).toString() : QString();
}

int DeviceList::heading_id(int c) const {
  return headerItem()->data(c, kHeadingIdRole).toInt();
}

void DeviceList::fill_item(QTreeWidgetItem* item, const QString& line) const {
  // Fields past the seventh are dropped from the cells. A missing field gives an empty cell,
  // because value() returns an empty QString. Trimming removes the snprintf padding, so "  512"
  // shows as "512".
  const QStringList fields = line.split(QLatin1Char('\t'));
  for (int c = 0; c < kColumns; ++c) {
    item->setText(c, fields.value(c).trimmed());
    if (c >= kFirstNumberColumn) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  }
  // The line is stored untrimmed, padding and tabs included, so row_text() returns exactly what
  // was given.
  item->setData(0, Qt::UserRole, line);
}

void DeviceList::add_row(const QString& line) {
  auto* item = new QTreeWidgetItem;
  fill_item(item, line);
  addTopLevelItem(item);
}

void DeviceList::set_row(int i, const QString& line) {
  // For an out-of-range i, topLevelItem() gives null and nothing changes. The existing item is
  // reused, so its selected state is kept.
  if (QTreeWidgetItem* item = topLevelItem(i)) fill_item(item, line);
}

void DeviceList::replace_row(int i, const QString& line) {
  if (i < 0 || i >= count()) return;
  // The old item is destroyed and a fresh one is inserted at the same index, which is why the new
  // row starts unselected.
  delete takeTopLevelItem(i);
  auto* item = new QTreeWidgetItem;
  fill_item(item, line);
  insertTopLevelItem(i, item);
}

bool DeviceList::is_selected(int i) const {
  const QTreeWidgetItem* item = topLevelItem(i);
  return item && item->isSelected();
}

void DeviceList::set_selected(int i, bool on) {
  if (QTreeWidgetItem* item = topLevelItem(i)) item->setSelected(on);
}

QSize DeviceList::sizeHint() const {
  int width = 0;
  for (int c = 0; c < columnCount(); ++c)
    width += std::max(header()->sectionSizeHint(c), sizeHintForColumn(c));
  // Both frame edges and a vertical scroll bar's width are added even when no scroll bar is shown,
  // so the columns never get squeezed once one appears.
  width += 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
  QSize hint = QTreeWidget::sizeHint();
  hint.setWidth(width);
  return hint;
}

QString display_text(const char* bytes, size_t max) {
  QString shown;
  // Reading stops at the first NUL or at max bytes, so a field that fills its whole buffer without
  // a terminator still ends at max.
  const size_t n = strnlen(bytes, max);
  size_t from = 0;  // the first byte not shown yet
  // A control character is ASCII: it never splits a character of the locale.
  const auto take_up_to = [&](size_t k) {
    shown += QString::fromLocal8Bit(bytes + from, static_cast<qsizetype>(k - from));
  };
  for (size_t k = 0; k < n; ++k) {
    const auto c = static_cast<unsigned char>(bytes[k]);
    // Only bytes below 0x20 and DEL break the run. Bytes of 0x80 and above stay in the run for the
    // locale decoding.
    if (c >= 0x20 && c != 0x7F) continue;
    take_up_to(k);
    from = k + 1;
    // For example, "A\tB" is shown as A\tB (backslash and t), and byte 0x01 as \x01.
    shown += c == '\t'   ? QStringLiteral("\\t")
             : c == '\n' ? QStringLiteral("\\n")
             : c == '\r' ? QStringLiteral("\\r")
                         : QString::asprintf("\\x%02X", c);
  }
  // This flushes the run after the last control character, or the whole text when there was none.
  take_up_to(n);
  return shown;
}

QString LabelerShell::device_row(int i, bool blank_label) const {
  if (i < 0 || i >= device_count_) return {};
  const dvhinfo& d = devices_[i];
  // Only volume types 7 and 8 can show TooLarge or fill the configured-sectors column. Other types
  // leave that column empty.
  const bool xrfs = d.voltype == 7 || d.voltype == 8;
  const char* type = xrfs && (d.flags & DVH_TOO_LARGE) ? "TooLarge" : voltype_name(d.voltype);
  // With blank_label the column gets four blanks. The cell trims them to nothing, but row_text()
  // keeps them.
  char configured[32] = "";
  if (blank_label)
    std::snprintf(configured, sizeof configured, "    ");
  else if (xrfs)
    std::snprintf(configured, sizeof configured, "%10" PRIu64, static_cast<uint64_t>(d.size));
  char numbers[64];
  // For example, sector size 512 and 1000 maximum sectors give "  512\t      1000\t" followed by
  // the configured text.
  std::snprintf(numbers, sizeof numbers, "%5d\t%10" PRIu64 "\t%s", d.sector_size,
                static_cast<uint64_t>(d.max_size), configured);
  // The texts the disks gave are shown escaped: a tab in a label written by
  // another tool would start a column of its own.
  const QString tab = QStringLiteral("\t");
  return display_text(d.devname, sizeof d.devname) + tab + QString::fromLatin1(type) + tab +
         display_text(d.drives, sizeof d.drives) + tab +
         (blank_label ? QStringLiteral("    ") : display_text(d.label, sizeof d.label)) + tab +
         QString::fromLatin1(numbers);
}

void LabelerShell::fill_device_list(DeviceList* list) {
  list->clear();
  for (int i = 0; i < device_count_; ++i) {
    list->add_row(device_row(i));
    // label_number_ grows by one for each row of type 7 or 8 on every fill, not only on the first.
    if (devices_[i].voltype == 7 || devices_[i].voltype == 8) ++label_number_;
  }
  // The dialog grows to show every column, within the screen.
  list->updateGeometry();
  QWidget* dialog = list->window();
  // When the list is its own top-level window there is no dialog to grow.
  if (dialog == list) return;
  if (QLayout* layout = dialog->layout()) layout->invalidate();
  // The dialog never shrinks: the hint is first expanded to the current size and only then bounded
  // by the screen.
  QSize size = dialog->sizeHint().expandedTo(dialog->size());
  if (QScreen* screen = dialog->screen()) size = size.boundedTo(screen->availableGeometry().size());
  dialog->resize(size);
}

void LabelerShell::rewrite_row(DeviceList* list, int i, bool blank_label) {
  // The index is checked against the list's rows. device_row() separately returns an empty line
  // for an index past the device table.
  if (i < 0 || i >= list->count()) return;
  list->set_row(i, device_row(i, blank_label));
}

void LabelerShell::replace_row(DeviceList* list, int i) {
  if (i < 0 || i >= list->count()) return;
  list->replace_row(i, device_row(i));
}

SelectionRead LabelerShell::read_selection(DeviceList* list, std::vector<int>* rows) {
  rows->clear();
  int selected = 0;
  for (int i = 0; i < list->count(); ++i) {
    if (!list->is_selected(i)) continue;
    ++selected;
    // All selected rows are counted, but only the first LABELER_MAX_SELECTION indexes, in row
    // order, are kept.
    if (rows->size() < static_cast<size_t>(LABELER_MAX_SELECTION)) rows->push_back(i);
  }
  // TooMany is tested before None, and it is only returned when some selected rows were left out
  // of rows.
  if (static_cast<int>(rows->size()) < selected) return SelectionRead::TooMany;
  if (selected == 0) return SelectionRead::None;
  return SelectionRead::Ok;
}

void LabelerShell::clear_selection(DeviceList* list) {
  // The loop stops after index 65535 however many rows the list holds.
  for (int i = 0; i < list->count() && i <= 65535; ++i) list->set_selected(i, false);
}

void LabelerShell::select_all(DeviceList* list) {
  for (int i = 0; i < list->count() && i <= 65535; ++i) list->set_selected(i, true);
}
