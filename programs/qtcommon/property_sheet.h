// A modal property sheet: a tab bar over a stack of pages, with OK and
// Cancel (objects "c1" and "c2"). Pages are made the first time they are
// shown (the start page when the sheet starts); a page may refuse to be left
// (its kill_active returns false), and then the tab stays where it was. A
// program's sheet may add buttons of its own to button_box().
//
// The sheet owns its pages through their Qt parent. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QDialogButtonBox;
class QStackedWidget;
class QTabBar;

namespace xrqt {

// Control ids of the sheet's own buttons.
enum : int { SHEET_OK = 1, SHEET_CANCEL = 2 };

class PropertyPage : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  // Fills the page; runs once, right after the page is made.
  virtual void init_page() {}
  // Asked before the page is left (another tab, OK): true allows it.
  virtual bool kill_active() { return true; }
};

class PropertySheet : public QDialog {
  Q_OBJECT

 public:
  using PageFactory = std::function<PropertyPage*(QWidget* parent)>;

  PropertySheet(const QString& caption, QWidget* parent);

  // Adds a page under a tab with this title; made on first show.
  void add_page(const QString& title, PageFactory factory);
  // Makes and shows the start page. Call once before running the sheet.
  void start(int index = 0);

  int page_count() const { return static_cast<int>(pages_.size()); }
  int current_index() const { return current_; }
  // Moves to another page; false when the present page refuses to be left.
  bool set_current(int index);
  // The page at index, or null when it has not been made yet.
  PropertyPage* page(int index) const;
  QString page_title(int index) const;
  QTabBar* tab_bar() const { return tabs_; }

 public slots:
  // Closes the sheet unless the present page refuses to be left.
  void accept() override;

 protected:
  // OK and Cancel; a sheet adds its further buttons here.
  QDialogButtonBox* button_box() const { return buttons_; }
  // Makes and shows the page at index without asking the present page (a
  // sheet showing the page that refused its values).
  void show_page(int index);
  // Deletes every made page. For a destructor whose pages point into data
  // that goes before the sheet's own children do.
  void delete_pages();

 private:
  struct Slot {
    QString title;
    PageFactory factory;
    PropertyPage* page = nullptr;
  };
  void make_page(int index);
  void on_tab_changed(int index);

  QTabBar* tabs_;
  QStackedWidget* stack_;
  QDialogButtonBox* buttons_;
  std::vector<Slot> pages_;
  int current_ = -1;
};

}  // namespace xrqt
