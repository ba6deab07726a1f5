// The property sheet: pages made on first show, and a page that refuses to
// be left keeps the sheet where it is (tab clicks, page changes and OK).
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include "programs/qtcommon/property_sheet.h"
#include "test_classes.h"

namespace {

// A page that refuses to be left while its field is not a number.
class NumberPage : public xrqt::PropertyPage {
 public:
  explicit NumberPage(QWidget* parent) : xrqt::PropertyPage(parent) {
    edit = new QLineEdit(this);
  }
  void init_page() override { ++inits; }
  bool kill_active() override {
    ++asked;
    bool ok = false;
    edit->text().toInt(&ok);
    return ok;
  }
  QLineEdit* edit;
  int inits = 0;
  int asked = 0;
};

// A sheet with a button of its own that shows a page without asking.
class JumpSheet : public xrqt::PropertySheet {
 public:
  using xrqt::PropertySheet::PropertySheet;
  QPushButton* add_jump(int index) {
    QPushButton* b = button_box()->addButton(QStringLiteral("Jump"), QDialogButtonBox::ActionRole);
    connect(b, &QPushButton::clicked, this, [this, index] { show_page(index); });
    return b;
  }
  void drop_pages() { delete_pages(); }
};

}  // namespace

class SheetTest : public QObject {
  Q_OBJECT

 private slots:
  void pagesAreMadeOnFirstShowAndMayRefuseToBeLeft() {
    xrqt::PropertySheet sheet(QStringLiteral("Test"), nullptr);
    QCOMPARE(sheet.windowTitle(), QStringLiteral("Test"));
    int made = 0;
    NumberPage* first = nullptr;
    sheet.add_page(QStringLiteral("One"), [&](QWidget* p) {
      ++made;
      return first = new NumberPage(p);
    });
    sheet.add_page(QStringLiteral("Two"), [&](QWidget* p) {
      ++made;
      return new xrqt::PropertyPage(p);
    });
    sheet.start();
    QCOMPARE(made, 1);
    QCOMPARE(first->inits, 1);
    QVERIFY(sheet.page(1) == nullptr);
    QCOMPARE(sheet.page_title(1), QStringLiteral("Two"));
    first->edit->setText(QStringLiteral("abc"));
    QVERIFY(!sheet.set_current(1));
    sheet.tab_bar()->setCurrentIndex(1);  // a click on the tab is refused as well
    QCOMPARE(sheet.current_index(), 0);
    QCOMPARE(sheet.tab_bar()->currentIndex(), 0);
    QCOMPARE(made, 1);
    // OK is refused too.
    sheet.findChild<QPushButton*>(QStringLiteral("c1"))->click();
    QCOMPARE(sheet.result(), 0);
    first->edit->setText(QStringLiteral("12"));
    sheet.tab_bar()->setCurrentIndex(1);
    QCOMPARE(sheet.current_index(), 1);
    QCOMPARE(made, 2);
    // Back to a page already made: made once, initialised once.
    QVERIFY(sheet.set_current(0));
    QCOMPARE(made, 2);
    QCOMPARE(first->inits, 1);
    sheet.findChild<QPushButton*>(QStringLiteral("c1"))->click();
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
  }

  void cancelDoesNotAskThePage() {
    xrqt::PropertySheet sheet(QStringLiteral("Test"), nullptr);
    NumberPage* page = nullptr;
    sheet.add_page(QStringLiteral("One"), [&](QWidget* p) { return page = new NumberPage(p); });
    sheet.start();
    page->edit->setText(QStringLiteral("abc"));
    sheet.findChild<QPushButton*>(QStringLiteral("c2"))->click();
    QCOMPARE(sheet.result(), int(QDialog::Rejected));
    QCOMPARE(page->asked, 0);
  }

  // A sheet may show a page without asking the present one (the page that
  // refused its values), and may drop its pages before its own data goes.
  void showPageWithoutAskingAndDeletePages() {
    JumpSheet sheet(QStringLiteral("Test"), nullptr);
    NumberPage* first = nullptr;
    QPointer<xrqt::PropertyPage> third;
    sheet.add_page(QStringLiteral("One"), [&](QWidget* p) { return first = new NumberPage(p); });
    sheet.add_page(QStringLiteral("Two"), [](QWidget* p) { return new xrqt::PropertyPage(p); });
    sheet.add_page(QStringLiteral("Three"),
                   [&](QWidget* p) { return third = new xrqt::PropertyPage(p); });
    QPushButton* jump = sheet.add_jump(2);
    sheet.start();
    first->edit->setText(QStringLiteral("abc"));
    jump->click();
    QCOMPARE(sheet.current_index(), 2);
    QCOMPARE(sheet.tab_bar()->currentIndex(), 2);
    QCOMPARE(first->asked, 0);
    QVERIFY(sheet.page(1) == nullptr);
    QVERIFY(third);
    QVERIFY(!sheet.set_current(7));
    sheet.drop_pages();
    QVERIFY(!third);
    QVERIFY(sheet.page(0) == nullptr);
    QVERIFY(sheet.page(2) == nullptr);
  }

  // Every tab shows its whole title, with small pages too: the sheet is as
  // wide as its tabs and the tab bar does not scroll.
  void tabsAreShownWhole() {
    xrqt::PropertySheet sheet(QStringLiteral("Sheet"), nullptr);
    for (const char* title : {"Mount Point", "Distributed LAN", "Advanced Mount Options",
                              "Advanced Cache Options"})
      sheet.add_page(QString::fromLatin1(title), [](QWidget* parent) { return new NumberPage(parent); });
    sheet.start();
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QTabBar* tabs = sheet.tab_bar();
    QVERIFY(tabs->width() >= tabs->sizeHint().width());
    for (int i = 0; i < tabs->count(); ++i)
      QVERIFY(tabs->tabRect(i).right() < tabs->width());
  }
};

std::unique_ptr<QObject> make_sheet_test() { return std::make_unique<SheetTest>(); }

#include "sheet_test.moc"
