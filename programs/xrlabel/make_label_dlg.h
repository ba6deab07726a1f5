// Dialog 106, "Make a Label": proposes a label name and a size for the
// device being labelled and leaves the administrator's choice in that
// device's NewLabelRequest. Its results are the button numbers: 1028 create,
// 1030 skip this device, 1029 cancel the whole run.
//
// begin() runs the checks the dialog makes when it opens (system disk, drive
// letters, failed explicit verification); it either ends the dialog at once
// or fills the fields, after which the caller runs it modally. The dialog
// reads and writes the shell's state on the GUI thread only.
#pragma once

#include <QDialog>

class LabelerShell;
class QLabel;
class QLineEdit;

enum : int {
  MAKE_LABEL_CREATE = 1028,
  MAKE_LABEL_CANCEL = 1029,
  MAKE_LABEL_SKIP = 1030,
};

class MakeLabelDlg : public QDialog {
  Q_OBJECT

 public:
  // device: index into the shell's table; anchor: the dialog the place is
  // taken from (dialog 107), may be null.
  MakeLabelDlg(LabelerShell& shell, int device, QWidget* owner, QWidget* anchor);

  // 0: go on and run the dialog; otherwise the result it ended with.
  int begin();

 protected:
  // IDCANCEL: the whole run is cancelled.
  void reject() override { done(MAKE_LABEL_CANCEL); }

 private:
  void create_label();
  // Whether the name may be written on the device: not empty, not blank,
  // without control characters, not the system disk's text and not the
  // label of another disk. A refusal is said in a box (the dialog stays);
  // a name another listed device carries when either of the two has no
  // identity is asked about.
  bool name_usable(const QByteArray& name);

  LabelerShell& shell_;
  int device_;
  QWidget* anchor_;
  QLabel* name_ = nullptr;
  QLabel* label_ = nullptr;
  QLabel* max_ = nullptr;
  QLabel* configured_ = nullptr;
  QLineEdit* new_label_ = nullptr;
  QLineEdit* new_sectors_ = nullptr;
  // The proposed name as bytes, and the text that shows it: a name read
  // from the disk need not be text the display can carry back (bytes that
  // are not UTF-8 show as replacement characters), so an unchanged field
  // gives back the bytes, not what the display makes of them.
  QByteArray proposed_bytes_;
  QString proposed_text_;
};
