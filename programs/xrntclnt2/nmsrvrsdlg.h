// The name servers dialog: edits the client's list of name servers, the
// file "<root>\config\fsnameservers" (one host name or address a line,
// '#' comment lines kept in place), through the line database in its mode 1.
// Add takes a typed entry whole up to the longest host name the system
// carries (NAME_HOST_MAX) and refuses a longer one in words; Remove and the
// moves act on the selected row's own line, told by its index and bytes.
// Edits change a working copy only; OK asks whether to save, writes the file
// (a temporary file beside it renamed over it) and offers to restart the
// file-system services, which read the file when they start. The file is
// written only while it still holds what the dialog read; when another
// program changed it meanwhile, the dialog asks, as the FSM list editor does,
// whether to discard the edits and show the file as it is now, or to write
// the edited list over it.
//
// Ownership: the dialog owns both line databases (the working one and the
// copy as loaded) from its construction to OK, Cancel or its destruction;
// nothing is written unless the user chose to save. GUI thread only. The
// environment must outlive the dialog.
#pragma once

#include <QDialog>
#include <QString>

#include <string>

#include "clntcfg_env.h"
#include "mountcfg/cfgdb.h"

class QLineEdit;
class QListWidget;
class QPushButton;

class CNmSrvrsDlg : public QDialog {
  Q_OBJECT

 public:
  // Initialises at once: opens the file (created when missing) and fills
  // the list. When the installation's config folder is missing the dialog
  // ends with -1 (exec returns it without showing the dialog).
  CNmSrvrsDlg(const ClntCfgEnv& env, QWidget* parent = nullptr);
  ~CNmSrvrsDlg() override;

  int exec() override;

  // The system path of the file.
  static std::string FilePath();

  // Widgets, for tests.
  QListWidget* list() const { return list_; }
  QLineEdit* edit() const { return edit_; }
  QPushButton* button(int id) const;
  bool ended() const { return ended_; }

  void OnAddServer();
  void OnRemoveServer();
  void OnMoveServerUp();
  void OnMoveServerDown();
  void MoveServer(int step);
  void OnNameServersOK();

 public slots:
  void reject() override;
  void done(int result) override;

 private:
  void OnInitDialog();
  // Opens the file into the working database and its copy (a box on
  // failure; then neither is open).
  void OpenDatabases();
  void FillServerList();
  int Message(const QString& text, unsigned type);
  // Index of the first line whose only field is text, or -1.
  int FindEntry(const std::string& text);
  // The database line that list row shows (each row keeps the index of its
  // line and the bytes of its entry, so entries of equal text, or shown
  // alike, are told apart); -1 when the row is gone or its line no longer
  // holds that entry.
  int LineOfRow(int row);
  bool RefuseWithoutDb();
  int StopStartServices(int start);
  void CloseDatabases();

  ClntCfgEnv env_;
  CfgDb* m_pDb = nullptr;
  CfgDb* m_pDbOrig = nullptr;
  int m_nSel = 0;
  std::string path_;
  bool ended_ = false;
  int end_result_ = 0;

  QListWidget* list_ = nullptr;
  QLineEdit* edit_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* up_ = nullptr;
  QPushButton* down_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};
