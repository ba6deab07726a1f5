// The demo driver's hand; see hand.h.
#include "support/demo/hand.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "winsim/paths.h"

namespace demo {

namespace {

// The largest window an 800 x 600 screen shows whole.
constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;

// Newlines become spaces, then runs of whitespace collapse to one space and the ends are trimmed:
// "a\n  b " becomes "a b".
QString one_line(QString text) {
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text.simplified();
}

// How a window is named in the record: its title, else its object name.
QString window_title(QWidget* w) {
  QString t = w->windowTitle();
  return t.isEmpty() ? w->objectName() : t;
}

// The text a control shows, for clipping checks; empty when it shows none
// or lays its text out itself.
QString shown_text(QWidget* w) {
  // Wrapped, rich-text and pixmap labels return nothing because their width hint does not measure
  // their text as one line.
  if (auto* label = qobject_cast<QLabel*>(w)) {
    if (label->wordWrap() || label->textFormat() == Qt::RichText) return {};
    if (!label->pixmap().isNull()) return {};
    return label->text();
  }
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  return {};
}

// Whether w lies inside a scrolled area (whose contents may extend past it).
bool inside_scroll_area(QWidget* w) {
  // Any ancestor counts, not only the direct parent, so widgets deep inside a scroll area's
  // contents are skipped too.
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<QAbstractScrollArea*>(p)) return true;
  return false;
}

}  // namespace

// The 25 ms timer runs poll whenever the event loop runs, including inside wait, settle and a
// dialog's own exec loop, so a modal window is answered even while the call that opened it has not
// returned.
Hand::Hand(std::string shots_dir, std::string prefix)
    : shots_dir_(std::move(shots_dir)), prefix_(QString::fromStdString(prefix)) {
  std::filesystem::create_directories(shots_dir_);
  timer_ = new QTimer(this);
  timer_->setInterval(25);
  connect(timer_, &QTimer::timeout, this, &Hand::poll);
  timer_->start();
}

Hand::~Hand() = default;

void Hand::ok(const QString& what) {
  std::printf("ok    %s: %s\n", qPrintable(prefix_), qPrintable(one_line(what)));
  std::fflush(stdout);
}

// failures_ is what run compares, so every check that fails has to come through here. The flush
// writes each line out at once, even if the process dies soon after.
void Hand::fail(const QString& what) {
  ++failures_;
  std::printf("FAIL  %s: %s\n", qPrintable(prefix_), qPrintable(one_line(what)));
  std::fflush(stdout);
}

bool Hand::check(bool cond, const QString& what, const QString& why) {
  if (cond)
    ok(what);
  else
    fail(why.isEmpty() ? what : what + QStringLiteral(": ") + why);
  return cond;
}

// Returns false only when there is no widget or the picture could not be written. A failed size or
// clipping check is recorded, but it still returns true.
bool Hand::shot(QWidget* w, const QString& name) {
  if (!w) {
    fail(QStringLiteral("no window for picture %1").arg(name));
    return false;
  }
  QWidget* top = w->window();
  // Gives pending layout and paint events 50 ms before the grab.
  settle(50);
  // The file name is dir/prefix-NN-name.png with a two-digit running number: the third picture
  // named "main" with prefix "demo" is demo-03-main.png.
  const QString file = QStringLiteral("%1/%2-%3-%4.png")
                           .arg(QString::fromStdString(shots_dir_), prefix_)
                           .arg(++shot_count_, 2, 10, QLatin1Char('0'))
                           .arg(name);
  if (!top->grab().save(file, "PNG")) {
    fail(QStringLiteral("picture %1 not written").arg(file));
    return false;
  }
  const QString title = window_title(top);
  const QSize size = top->frameGeometry().size();
  // frameGeometry includes the window frame, so the frame counts toward the 800 x 600 limit.
  if (size.width() > kScreenWidth || size.height() > kScreenHeight)
    fail(QStringLiteral("window \"%1\" is %2 x %3, larger than an 800 x 600 screen")
             .arg(title)
             .arg(size.width())
             .arg(size.height()));
  // Texts that do not fit their controls, and controls cut off by their
  // parent (outside their group or their window).
  for (QWidget* c : top->findChildren<QWidget*>()) {
    // Hidden widgets, separate windows and anything inside a scroll area are left out, because
    // their size says nothing about being cut.
    if (!c->isVisibleTo(top) || c->isWindow() || inside_scroll_area(c)) continue;
    const QString text = shown_text(c);
    // A one-pixel slack keeps rounding in sizeHint from being reported as a cut.
    if (!text.isEmpty() && c->sizeHint().width() > c->width() + 1)
      fail(QStringLiteral("\"%1\": the text \"%2\" of %3 is cut (%4 of %5 pixels)")
               .arg(title, one_line(text), c->objectName().isEmpty() ? c->metaObject()->className()
                                                                     : c->objectName())
               .arg(c->width())
               .arg(c->sizeHint().width()));
    if (auto* tree = qobject_cast<QTreeWidget*>(c)) report_cut_cells(tree, title);
    if (auto* tabs = qobject_cast<QTabBar*>(c); tabs && tabs->sizeHint().width() > tabs->width() + 1)
      fail(QStringLiteral("\"%1\": the tabs are cut (%2 of %3 pixels)")
               .arg(title)
               .arg(tabs->width())
               .arg(tabs->sizeHint().width()));
    QWidget* parent = c->parentWidget();
    // Widgets of zero width or height are skipped, so collapsed placeholders are not reported as
    // lying outside their parent.
    if (parent && !parent->rect().contains(c->geometry()) && c->width() > 0 && c->height() > 0)
      fail(QStringLiteral("\"%1\": %2 lies outside its %3")
               .arg(title,
                    c->objectName().isEmpty() ? c->metaObject()->className() : c->objectName(),
                    parent->objectName().isEmpty() ? parent->metaObject()->className()
                                                   : parent->objectName()));
  }
  return true;
}

// Reports at most one fault per tree: the first cut heading, or else the first cell that does not
// fit, and then it stops.
void Hand::report_cut_cells(QTreeWidget* tree, const QString& title) {
  // Cells whose text the view elides: a column too narrow for its values (a
  // horizontal scroll bar shows the rest of a wide row, an elided text
  // shows nothing of it).
  QHeaderView* header = tree->header();
  for (int c = 0; !header->isHidden() && c < tree->columnCount(); ++c)
    if (!tree->isColumnHidden(c) && header->sectionSizeHint(c) > header->sectionSize(c) + 1) {
      fail(QStringLiteral("\"%1\": the heading \"%2\" of %3 is cut")
               .arg(title, tree->headerItem()->text(c),
                    tree->objectName().isEmpty() ? QStringLiteral("the list") : tree->objectName()));
      return;
    }
  QTreeWidgetItemIterator it(tree);
  for (; *it; ++it) {
    QTreeWidgetItem* item = *it;
    if (item->isHidden() || (item->parent() && !item->parent()->isExpanded())) continue;
    for (int c = 0; c < tree->columnCount(); ++c) {
      const QString text = item->text(c);
      if (text.isEmpty() || tree->isColumnHidden(c)) continue;
      const int room = tree->header()->sectionSize(c);
      // The need is an estimate: the text's advance plus 6 px of margin.
      int need = tree->fontMetrics().horizontalAdvance(text) + 6;
      if (c == 0) {
        int depth = 0;
        for (QTreeWidgetItem* p = item->parent(); p; p = p->parent()) ++depth;
        // Column 0 also holds the tree's indentation. With indentation 20, a child at depth 1
        // under a decorated root needs 40 px more.
        need += tree->indentation() * (depth + (tree->rootIsDecorated() ? 1 : 0));
        if (!item->icon(0).isNull())
          need += (tree->iconSize().isValid() ? tree->iconSize().width() : 16) + 4;
      }
      if (need > room) {
        fail(QStringLiteral("\"%1\": \"%2\" does not fit its column \"%3\" of %4")
                 .arg(title, text, tree->headerItem()->text(c),
                      tree->objectName().isEmpty() ? QStringLiteral("the list") : tree->objectName()));
        return;
      }
    }
  }
}

// The condition is tested before any events are pumped, so one that is already true returns at
// once. Each pass handles events for up to 20 ms and sleeps 2 ms, and it returns false once more
// than ms have passed.
bool Hand::wait(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Unlike wait, this always uses the whole ms while handling events, whatever happens.
void Hand::settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

// Actions are found by object name: id 7 looks up "cmd7". A null root gives null.
QAction* Hand::command(QWidget* root, int id) {
  return root ? root->findChild<QAction*>(QStringLiteral("cmd%1").arg(id)) : nullptr;
}

// Only visible top-level windows are searched, so a hidden window of that name is not found.
QWidget* Hand::window_named(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == name) return w;
  return nullptr;
}

bool Hand::click(QWidget* root, int id) {
  auto* b = control<QAbstractButton>(root, id);
  if (!b || !b->isVisible() || !b->isEnabled()) {
    fail(QStringLiteral("button c%1 of \"%2\" is %3")
             .arg(id)
             .arg(root ? window_title(root) : QString())
             .arg(!b ? QStringLiteral("missing") : QStringLiteral("not usable")));
    return false;
  }
  // A radio or check box answers a click on its indicator or its text only,
  // not on the blank rest of its row (where its middle may lie): click just
  // inside its indicator.
  if (qobject_cast<QRadioButton*>(b) || qobject_cast<QCheckBox*>(b))
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(4, b->height() / 2));
  else
    QTest::mouseClick(b, Qt::LeftButton);
  return true;
}

bool Hand::trigger(QWidget* root, int id) {
  QAction* a = command(root, id);
  if (!a || !a->isEnabled()) {
    fail(QStringLiteral("command cmd%1 is %2").arg(id).arg(a ? QStringLiteral("grayed")
                                                             : QStringLiteral("missing")));
    return false;
  }
  a->trigger();
  return true;
}

bool Hand::type(QWidget* root, int id, const QString& text) {
  QWidget* w = control<QWidget>(root, id);
  QLineEdit* edit = qobject_cast<QLineEdit*>(w);
  if (!edit)
    if (auto* combo = qobject_cast<QComboBox*>(w)) edit = combo->lineEdit();
  if (!edit) {
    fail(QStringLiteral("edit field c%1 is missing").arg(id));
    return false;
  }
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
  // Selecting all and pressing Delete clears the field before typing. If the field ends up with
  // other text, the result is false, but no failure is recorded.
  return edit->text() == text;
}

void Hand::click_item(QTreeWidget* view, QTreeWidgetItem* item) {
  // Scrolling first keeps visualItemRect inside the viewport. The click goes to the viewport,
  // which takes the view's mouse events.
  view->scrollToItem(item);
  const QRect r = view->visualItemRect(item);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
}

bool Hand::show_menu(QWidget* window, const QString& title, const QString& name) {
  QMenuBar* bar = window ? window->findChild<QMenuBar*>() : nullptr;
  QMenu* menu = nullptr;
  if (bar)
    for (QAction* a : bar->actions())
      if (a->menu() && a->text().remove(QLatin1Char('&')) == title) menu = a->menu();
  if (!menu) {
    fail(QStringLiteral("menu %1 is missing").arg(title));
    return false;
  }
  // The menu opens at the window's (10, 10) in screen coordinates, and is hidden again after its
  // picture.
  menu->popup(window->mapToGlobal(QPoint(10, 10)));
  wait([menu] { return menu->isVisible(); });
  bool written = shot(menu, name);
  menu->hide();
  return written;
}

// A sheet without a tab bar named "tabs" gets a single picture. Otherwise each page is opened by
// clicking its tab and is named name-1, name-2, and so on.
void Hand::shot_pages(QWidget* sheet, const QString& name) {
  auto* tabs = sheet ? sheet->findChild<QTabBar*>(QStringLiteral("tabs")) : nullptr;
  if (!tabs) {
    shot(sheet, name);
    return;
  }
  for (int i = 0; i < tabs->count(); ++i) {
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(i).center());
    settle(150);
    // A page that would not open is still photographed, under its own number.
    if (tabs->currentIndex() != i)
      fail(QStringLiteral("\"%1\": the page \"%2\" could not be opened")
               .arg(window_title(sheet), tabs->tabText(i)));
    shot(sheet, QStringLiteral("%1-%2").arg(name).arg(i + 1));
  }
}

// Expectations are matched in the order they were added, and the first one that matches a window
// wins.
void Hand::expect(Expect e) { expected_.push_back(std::move(e)); }

void Hand::expect_titled(const QString& name, const QString& title,
                         const std::function<void(QWidget*)>& answer) {
  expect({name, [title](QWidget* w) { return w->windowTitle() == title; }, answer});
}

void Hand::expect_box(const QString& name, const QString& text, int button, bool optional) {
  Expect e;
  e.name = name;
  e.optional = optional;
  e.match = [text](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    return box && box->text().contains(text);
  };
  e.answer = [button](QWidget* w) {
    // The cast needs no null check: answer is called only after match has confirmed a message box.
    // If the box lacks the standard button given, nothing is clicked.
    auto* box = qobject_cast<QMessageBox*>(w);
    if (QAbstractButton* b = box->button(static_cast<QMessageBox::StandardButton>(button)))
      QTest::mouseClick(b, Qt::LeftButton);
  };
  expect(std::move(e));
}

void Hand::expect_dialog(const QString& name, const QString& object_name,
                         const std::function<void(QWidget*)>& answer) {
  expect({name, [object_name](QWidget* w) { return w->objectName() == object_name; }, answer});
}

// The action may open its windows in nested event loops, where poll answers them. Afterwards the
// wait lasts until every expectation that is not optional has been met and erased. The ones still
// left fail, and all of them, optional ones too, are cleared for the next run.
bool Hand::run(const QString& what, const std::function<void()>& action, int ms) {
  const int failures = failures_;
  const int unexpected = unexpected_;
  action();
  wait(
      [this] {
        for (const Expect& e : expected_)
          if (!e.optional) return false;
        return true;
      },
      ms);
  for (const Expect& e : expected_)
    if (!e.optional) fail(QStringLiteral("%1: the window \"%2\" did not come").arg(what, e.name));
  expected_.clear();
  // True only when the run added no failure and no unexpected window.
  return failures_ == failures && unexpected_ == unexpected;
}

void Hand::poll() {
  // seen_ is dropped once its window is hidden, so a window shown again is handled again.
  if (seen_ && !seen_->isVisible()) seen_ = nullptr;
  QWidget* m = QApplication::activeModalWidget();
  // seen_ keeps a modal window that stays open from being handled on each 25 ms tick.
  if (!m || !m->isVisible() || m == seen_) return;
  // The hand's own windows (owned_) are never answered.
  for (const QPointer<QWidget>& w : owned_)
    if (w == m) return;
  // The window is answered from an event of its own, so that a window it
  // opens in turn finds this timer free.
  seen_ = m;
  QPointer<QWidget> target(m);
  // The QPointer makes the delayed call do nothing if the window has closed or been deleted within
  // the 30 ms.
  QTimer::singleShot(30, this, [this, target] {
    if (target && target->isVisible()) handle_modal(target);
  });
}

bool Hand::handle_modal(QWidget* w) {
  for (const QPointer<QWidget>& own : owned_)
    if (own == w) return true;
  // The text of every message box is kept, expected or not.
  if (auto* box = qobject_cast<QMessageBox*>(w)) last_box_text_ = box->text();
  for (auto it = expected_.begin(); it != expected_.end(); ++it) {
    if (!it->match(w)) continue;
    // The expectation is taken out before it is answered, so a window the answer opens in turn
    // cannot match it again.
    Expect e = std::move(*it);
    expected_.erase(it);
    if (!e.name.isEmpty()) shot(w, e.name);
    e.answer(w);
    return true;
  }
  // An unexpected window is counted, photographed and recorded as a failure, then dismissed: a
  // message box by its escape, default or first button, a dialog by reject, anything else by
  // close.
  ++unexpected_;
  shot(w, QStringLiteral("unexpected-%1").arg(unexpected_));
  auto* box = qobject_cast<QMessageBox*>(w);
  fail(QStringLiteral("unexpected window \"%1\"%2")
           .arg(window_title(w), box ? QStringLiteral(": ") + box->text() : QString()));
  if (box) {
    QAbstractButton* b = box->escapeButton() ? box->escapeButton() : box->defaultButton();
    if (!b && !box->buttons().isEmpty()) b = box->buttons().first();
    if (b) QTest::mouseClick(b, Qt::LeftButton);
  } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
    dialog->reject();
  } else {
    w->close();
  }
  return false;
}

std::string install_root() {
  const char* root = std::getenv("XRFSROOT");
  // An empty string when XRFSROOT is not set.
  return root ? root : "";
}

int CheckedHelpOpener::open(const std::string& system_path) {
  return check(hand_, system_path) ? xrqt::HELP_OPENED : xrqt::HELP_FILE_NOT_FOUND;
}

bool CheckedHelpOpener::check(Hand& hand, const std::string& system_path) {
  std::string host;
  // When the path cannot be translated, host stays empty and the message names no file.
  const bool found = help_page_exists(system_path, &host);
  hand.check(found, QStringLiteral("Help opens %1").arg(QString::fromStdString(host)),
             QStringLiteral("no such page"));
  return found;
}

bool help_page_exists(const std::string& system_path, std::string* host_path) {
  std::string host;
  // host_path is written only when the translation succeeds, even if no file is there.
  if (!winsim::host_path(system_path, &host)) return false;
  if (host_path) *host_path = host;
  std::error_code ec;
  // The error_code form does not throw. A missing path, a directory or an unreadable path all give
  // false.
  return std::filesystem::is_regular_file(host, ec);
}

}  // namespace demo
