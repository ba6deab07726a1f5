// Grid lines of report-style lists; see grid_lines.h.
#include "programs/qtcommon/grid_lines.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeView>

namespace xrqt {
namespace {

class GridLineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    const QRect r = option.rect;
    // In column 0 the bottom line starts at x 0 rather than at the cell's left edge, so it also
    // runs under the tree's indentation.
    const int left = index.column() == 0 ? 0 : r.left();
    painter->save();
    // The pen is Midlight darkened by 15 percent; save and restore keep this pen from reaching
    // later painting.
    painter->setPen(option.palette.color(QPalette::Midlight).darker(115));
    painter->drawLine(left, r.bottom(), r.right(), r.bottom());
    painter->drawLine(r.right(), r.top(), r.right(), r.bottom());
    painter->restore();
  }
};

}  // namespace

void show_grid_lines(QTreeView* view) { view->setItemDelegate(new GridLineDelegate(view)); }

}  // namespace xrqt
