// The device list that both main dialogs show: one row per device of the
// table, its columns separated by tabs and drawn at fixed tab stops.
#include <QApplication>
#include <QFontMetrics>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>

#include <cinttypes>
#include <cstdio>

#include "disks/label.h"
#include "labeler_shell.h"

namespace {

// Tab stops of the rows, in dialog units.
constexpr int kTabStops[] = {72, 125, 175, 293, 355, 412};

// Draws a row's tab-separated columns at the tab stops (a dialog unit is a
// quarter of the font's average character width).
class TabStopDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QStringList columns = text.split(QLatin1Char('\t'));
    const int unit = QFontMetrics(opt.font).averageCharWidth();
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                        : QPalette::Text));
    QRect r = opt.rect.adjusted(2, 0, 0, 0);
    for (int c = 0; c < columns.size(); ++c) {
      int left = c == 0 ? 0 : kTabStops[std::min<int>(c - 1, 5)] * unit / 4;
      int right = c < 6 ? kTabStops[c] * unit / 4 : r.width();
      QRect cell(r.left() + left, r.top(), std::max(right - left, 1), r.height());
      if (c >= 6) cell.setRight(r.right());
      painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, columns[c]);
    }
    painter->restore();
  }
};

}  // namespace

QString LabelerShell::device_row(int i, bool blank_label) const {
  if (i < 0 || i >= device_count_) return {};
  const dvhinfo& d = devices_[i];
  const bool xrfs = d.voltype == 7 || d.voltype == 8;
  const char* type = xrfs && (d.flags & DVH_TOO_LARGE) ? "TooLarge" : voltype_name(d.voltype);
  char configured[32] = "";
  if (blank_label)
    std::snprintf(configured, sizeof configured, "    ");
  else if (xrfs)
    std::snprintf(configured, sizeof configured, "%10" PRIu64, static_cast<uint64_t>(d.size));
  char row[2048];
  std::snprintf(row, sizeof row, "%s\t%s\t%s\t%s\t%5d\t%10" PRIu64 "\t%s", d.devname, type,
                d.drives, blank_label ? "    " : d.label, d.sector_size,
                static_cast<uint64_t>(d.max_size), configured);
  return QString::fromLocal8Bit(row);
}

void LabelerShell::setup_device_list(QListWidget* list) {
  list->setSelectionMode(QAbstractItemView::MultiSelection);
  list->setSortingEnabled(false);
  list->setItemDelegate(new TabStopDelegate(list));
}

void LabelerShell::fill_device_list(QListWidget* list) {
  list->clear();
  for (int i = 0; i < device_count_; ++i) {
    list->addItem(device_row(i));
    if (devices_[i].voltype == 7 || devices_[i].voltype == 8) ++label_number_;
  }
}

void LabelerShell::rewrite_row(QListWidget* list, int i) {
  if (i < 0 || i >= list->count()) return;
  QListWidgetItem* item = list->item(i);
  bool selected = item->isSelected();
  item->setText(device_row(i));
  item->setSelected(selected);
}

SelectionRead LabelerShell::read_selection(QListWidget* list, std::vector<int>* rows) {
  rows->clear();
  int selected = 0;
  for (int i = 0; i < list->count(); ++i) {
    if (!list->item(i)->isSelected()) continue;
    ++selected;
    if (rows->size() < static_cast<size_t>(LABELER_MAX_SELECTION)) rows->push_back(i);
  }
  if (static_cast<int>(rows->size()) < selected) return SelectionRead::TooMany;
  if (selected == 0) return SelectionRead::None;
  return SelectionRead::Ok;
}

void LabelerShell::clear_selection(QListWidget* list) {
  for (int i = 0; i < list->count() && i <= 65535; ++i) list->item(i)->setSelected(false);
}

void LabelerShell::select_all(QListWidget* list) {
  for (int i = 0; i < list->count() && i <= 65535; ++i) list->item(i)->setSelected(true);
}
