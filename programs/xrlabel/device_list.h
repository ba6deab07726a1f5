// The device list of both main dialogs (control 1000 of the labeler, 1031 of
// the wizard): a multi-column list whose header sections are its columns, one
// row per device of the table, row i being device i.
//
// A row is given as the list-box line of the labeler's row format (its
// columns separated by tabs); each tab-separated field fills one column. The
// cells show the fields without their padding blanks, the number columns
// right-aligned; row_text() gives the line back as it was given. Every column
// is as wide as its heading and its widest value, and the list asks for the
// width that shows them all.
//
// Selection works as in a multiple-selection list box: a click or the space
// bar toggles a row, the arrow keys move the caret without selecting.
// Sorting is off. GUI thread only.
#pragma once

#include <QStringList>
#include <QTreeWidget>

#include <vector>

class DeviceList : public QTreeWidget {
  Q_OBJECT

 public:
  // One heading per column; ids: the control id of each heading (0: none),
  // kept as the header item's data under kHeadingIdRole.
  DeviceList(const QStringList& headings, const std::vector<int>& ids, QWidget* parent = nullptr);

  static constexpr int kHeadingIdRole = Qt::UserRole + 1;

  int count() const { return topLevelItemCount(); }
  // The line row i was made from ("" when there is no such row).
  QString row_text(int i) const;
  // The control id of heading c (0 when it has none).
  int heading_id(int c) const;

  // Appends a row made from a tab-separated line.
  void add_row(const QString& line);
  // Rewrites row i in place (its selection stays).
  void set_row(int i, const QString& line);
  // Deletes row i and inserts a new one made from line at the same place, as
  // the list box's delete and insert do (the new row is not selected).
  void replace_row(int i, const QString& line);

  bool is_selected(int i) const;
  void set_selected(int i, bool on);

  // Wide enough for every column (headings and values) and the vertical
  // scroll bar.
  QSize sizeHint() const override;

 private:
  void fill_item(QTreeWidgetItem* item, const QString& line) const;
};
