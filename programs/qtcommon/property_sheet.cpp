// The modal property sheet with refusable page changes.
#include "programs/qtcommon/property_sheet.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace xrqt {
namespace {

// Object names of the sheet's own buttons: SHEET_OK (1) becomes "c1" and SHEET_CANCEL (2) becomes
// "c2".
QString control_name(int id) { return QStringLiteral("c%1").arg(id); }

}  // namespace

PropertySheet::PropertySheet(const QString& caption, QWidget* parent) : QDialog(parent) {
  setWindowTitle(caption);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabBar(this);
  tabs_->setObjectName(QStringLiteral("tabs"));
  // Every tab shows its whole title: the sheet is as wide as its tabs.
  tabs_->setUsesScrollButtons(false);
  tabs_->setElideMode(Qt::ElideNone);
  stack_ = new QStackedWidget(this);
  stack_->setObjectName(QStringLiteral("pages"));
  buttons_ = new QDialogButtonBox(this);
  QPushButton* ok = buttons_->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(control_name(SHEET_OK));
  ok->setDefault(true);
  QPushButton* cancel = buttons_->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(control_name(SHEET_CANCEL));
  layout->addWidget(tabs_);
  layout->addWidget(stack_, 1);
  layout->addWidget(buttons_);
  // accept is virtual: a sheet's own accept runs for OK.
  connect(buttons_, &QDialogButtonBox::accepted, this, &PropertySheet::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &PropertySheet::reject);
  connect(tabs_, &QTabBar::currentChanged, this, &PropertySheet::on_tab_changed);
}

void PropertySheet::add_page(const QString& title, PageFactory factory) {
  // Each slot, stack widget and tab share one index. The blank widget holds the stack position
  // until make_page replaces it, so stack index n stays page n.
  pages_.push_back({title, std::move(factory), nullptr});
  stack_->addWidget(new QWidget(stack_));  // stands in until the page is made
  // Blocked so that adding a tab, which can change the current tab, does not reach set_current and
  // make or ask a page before start.
  QSignalBlocker block(tabs_);
  tabs_->addTab(title);
}

// Called with an index already checked by show_page. A page that was already made returns at once,
// so its factory and init_page each run once per page.
void PropertySheet::make_page(int index) {
  Slot& slot = pages_[static_cast<size_t>(index)];
  if (slot.page) return;
  QWidget* placeholder = stack_->widget(index);
  // The factory gets the stack as the parent, which is how the sheet comes to own the page.
  slot.page = slot.factory(stack_);
  // Inserting at index pushes the placeholder to index + 1. Removing and deleting it then puts the
  // stack back to one widget per slot.
  stack_->insertWidget(index, slot.page);
  stack_->removeWidget(placeholder);
  delete placeholder;
  slot.page->init_page();
}

void PropertySheet::show_page(int index) {
  if (index < 0 || index >= page_count()) return;
  make_page(index);
  // current_ is set before the tab moves. Signals are blocked, so the move does not re-enter
  // set_current.
  current_ = index;
  QSignalBlocker block(tabs_);
  tabs_->setCurrentIndex(index);
  stack_->setCurrentIndex(index);
}

void PropertySheet::start(int index) { show_page(index); }

bool PropertySheet::set_current(int index) {
  if (index < 0 || index >= page_count()) return false;
  if (index == current_) return true;
  // Before start, current_ is -1 and page(-1) is null, so nothing is asked.
  PropertyPage* leaving = page(current_);
  if (leaving && !leaving->kill_active()) {
    // The tab bar has already moved when the change came from a click, so it is put back to the
    // page that refused.
    QSignalBlocker block(tabs_);
    tabs_->setCurrentIndex(current_);
    return false;
  }
  show_page(index);
  return true;
}

// The only path from a tab click. A refusal's false result is dropped here; the tab has already
// been restored.
void PropertySheet::on_tab_changed(int index) { set_current(index); }

PropertyPage* PropertySheet::page(int index) const {
  if (index < 0 || index >= page_count()) return nullptr;
  return pages_[static_cast<size_t>(index)].page;
}

QString PropertySheet::page_title(int index) const {
  if (index < 0 || index >= page_count()) return QString();
  return pages_[static_cast<size_t>(index)].title;
}

void PropertySheet::delete_pages() {
  for (Slot& slot : pages_) {
    // Slots keep their titles and factories. A later show would call the factory again.
    delete slot.page;
    slot.page = nullptr;
  }
}

void PropertySheet::accept() {
  PropertyPage* present = page(current_);
  // A refusal leaves the sheet open on the same page. With no page made (start not called), OK
  // closes it.
  if (present && !present->kill_active()) return;
  QDialog::accept();
}

}  // namespace xrqt
