// The Mount Point page of the mount properties sheet (dialog 133): where the
// file system is mounted, a drive letter chosen in the drive list or a folder
// typed or browsed for.
//
// The page keeps the host's volume list of its last fill (owned, rebuilt at
// every fill, freed with the page) and edits the entry's working record. A
// folder is carried as its bytes: the box shows them through a display
// conversion that is never read back, so a folder whose name is not text in
// that form is stored as it was, and a page nobody changed writes back what
// it read.
// Owned by the sheet. GUI thread only.
#pragma once

#include <QSet>

#include "mntargs_page.h"
#include "mountcfg/fsstatus.h"

class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

class CMntArgsPropMntPnt : public CMntArgsPage {
  Q_OBJECT

 public:
  // Row images of the drive list (the icon ids of the system's resources);
  // each row keeps its image id under Qt::UserRole of column 0.
  enum RowImage : int { IMG_A = 121, IMG_FREE = 122, IMG_CHECK = 123, IMG_OTHER = 125 };

  CMntArgsPropMntPnt(CMntArgsEditDlg* sheet, QWidget* parent);
  ~CMntArgsPropMntPnt() override;

  void init_page() override;
  bool kill_active() override;
  bool apply_check() override;
  void UpdateModified() override;

  // Rebuilds the drive list from the volume list and the working mount point.
  void FillDriveList();
  // Reads the chosen mount point into the working record.
  bool ReadMountPoint(bool report);
  bool ValidateMountPoint();

  QTreeWidget* drive_list() const { return drives_; }
  static int row_image(const QTreeWidgetItem* row);

 private:
  void AddDriveRow(const QString& drive, const QString& type, const QString& description,
                   RowImage image);
  void ChooseDefaultDrive();
  // Proposes the default folder once per page; false when already proposed.
  bool DefaultMountFolder();
  QTreeWidgetItem* FindCheckedDriveRow() const;
  QTreeWidgetItem* find_row(const QString& drive) const;
  void set_image(QTreeWidgetItem* row, RowImage image);
  void set_mntpoint(const QByteArray& text);
  // Puts a folder's bytes into the folder box (shown through the display
  // conversion; no change notification).
  void set_folder(const QByteArray& bytes);
  // The folder the box names: the bytes put there while it still shows
  // them, else the typed text's bytes. False when the typed text holds a
  // character standing for bytes that cannot be shown.
  bool folder_text(QByteArray* bytes) const;

  void on_selection_changed();
  void on_radio();
  void on_folder_changed();
  void on_browse();

  VolList* vols_ = nullptr;
  bool filled_ = false;  // a fill has loaded the volume list and set the controls
  int filling_ = 0;
  bool folder_proposed_ = false;
  QSet<QTreeWidgetItem*> selected_;  // the selection the last notification left

  QRadioButton* to_drive_;   // 1111
  QTreeWidget* drives_;      // 1110
  QRadioButton* to_folder_;  // 1112
  QLineEdit* folder_;        // 1113
  QByteArray folder_bytes_;  // the folder last put into the box
  QString folder_shown_;     // and how the box showed it
  QPushButton* browse_;      // 1114
};
