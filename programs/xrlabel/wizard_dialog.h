// Dialog 108 of the simple-configuration wizard: the device list (control
// 1031) with Select All and Clear Selections, the file-system name, block
// size, stripe breadth and connection limit, and the Configure, Exit and Help
// buttons. Configure checks the selection and the name and hands the rest to
// the Configure road (wizard_road.h), which runs in this (GUI) thread.
//
// The dialog is the wizard mode's main dialog: the shell creates it through
// the factory this file registers and owns it (a child of the hidden main
// window). It borrows the shell for the device table, the caption, the
// installation root and the environment. Every control carries objectName
// "c<id>".
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class LabelerShell;
class QComboBox;
class QLineEdit;
class DeviceList;
class QPushButton;

enum : int {
  IDC_WIZ_LIST = 1031,
  IDC_WIZ_CLEAR = 1032,
  IDC_WIZ_PROMPT = 1033,
  IDC_WIZ_CONFIGURE = 1034,
  IDC_WIZ_EXIT = 1035,
  IDC_WIZ_HELP = 1036,
  IDC_WIZ_NAME_HEAD = 1037,
  IDC_WIZ_NAME = 1038,
  IDC_WIZ_BLOCK_HEAD = 1039,
  IDC_WIZ_BLOCK = 1041,
  IDC_WIZ_CONN_HEAD = 1042,
  IDC_WIZ_CONN = 1043,
  IDC_WIZ_COL_DEVICE = 1044,
  IDC_WIZ_COL_VOLTYPE = 1045,
  IDC_WIZ_COL_MAXSECT = 1047,
  IDC_WIZ_COL_CFGSECT = 1048,
  IDC_WIZ_STRIPE_HEAD = 1049,
  IDC_WIZ_STRIPE = 1050,
  IDC_WIZ_SELECT_ALL = 1051,
  IDC_WIZ_COL_DRIVE = 1053,
  IDC_WIZ_COL_LABEL = 1054,
};

// Longest text a field takes; a longer one is refused, never cut.
inline constexpr int WIZARD_FIELD_MAX = 255;

class SimpCfgDialog : public QDialog {
  Q_OBJECT

 public:
  SimpCfgDialog(LabelerShell& shell, QWidget* owner);

  DeviceList* device_list() const { return list_; }

  // The buttons' commands.
  void configure();
  void exit_wizard();
  void open_help();

 protected:
  // Escape and the window's close act as Exit.
  void reject() override;

 private:
  // A field's text whole, as typed: false, after a box saying why, for one
  // longer than WIZARD_FIELD_MAX or holding a NUL byte.
  bool read_field(const char* heading, const QString& text, std::string* out);
  // Whether the name is one a configuration can be installed under, with
  // the configuration library's rule and words; false after a box.
  bool check_name(const std::string& name);

  LabelerShell& shell_;
  DeviceList* list_ = nullptr;
  QLineEdit* name_ = nullptr;
  QComboBox* block_size_ = nullptr;
  QComboBox* stripe_breadth_ = nullptr;
  QLineEdit* connections_ = nullptr;
  QPushButton* configure_ = nullptr;
};
