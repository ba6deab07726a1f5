// The up-down control of the quota page.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

#include "console_pages.h"
#include "controls.h"

// buddy_int says whether set_pos writes the position into the buddy field as its text.
UpDown::UpDown(int id, QLineEdit* buddy, bool buddy_int, QWidget* parent)
    : QWidget(parent), buddy_(buddy), buddy_int_(buddy_int) {
  setObjectName(control_name(id));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* up = new QToolButton(this);
  up->setObjectName(QStringLiteral("up"));
  up->setArrowType(Qt::UpArrow);
  auto* down = new QToolButton(this);
  down->setObjectName(QStringLiteral("down"));
  down->setArrowType(Qt::DownArrow);
  layout->addWidget(up);
  layout->addWidget(down);
  connect(up, &QToolButton::clicked, this, [this] { step(1); });
  connect(down, &QToolButton::clicked, this, [this] { step(-1); });
}

void UpDown::set_range(int low, int high) {
  low_ = low;
  high_ = high;
  // Re-clamps the current position into the new range, which also rewrites the buddy's text when
  // buddy_int is set.
  set_pos(pos_);
}

void UpDown::set_pos(int pos) {
  pos_ = pos < low_ ? low_ : (pos > high_ ? high_ : pos);
  if (buddy_int_ && buddy_) buddy_->setText(QString::number(pos_));
}

void UpDown::step(int delta) {
  int target = pos_ + delta;
  if (target < low_ || target > high_) return;  // the control stops at its ends
  // Receivers connected directly run before pos_ changes and so still read the old position; step
  // itself never writes the buddy's text, unlike set_pos.
  emit deltaPos(this, target);
  pos_ = target;
}
