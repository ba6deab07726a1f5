// A modal property sheet: a tab bar over a stack of pages, with OK and Cancel
// and no Apply button. Pages are made the first time they are shown (the
// start page when the sheet starts); a page may refuse to be left (its
// kill_active returns false), and then the tab stays where it was.
//
// The sheet owns its pages. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <vector>

class QStackedWidget;
class QTabBar;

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
  void accept() override;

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
  std::vector<Slot> pages_;
  int current_ = -1;
};
