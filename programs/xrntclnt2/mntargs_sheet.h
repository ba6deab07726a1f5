// The mount properties sheet: how one file system is mounted on this client
// (its mount point, LAN client or server role and mount options), edited
// through four pages, and Apply, which writes the edited record to the Fstab
// store and remounts the file system.
//
// The sheet works on one file-system list entry. The caller finds and holds
// the entry (FsListFind keeps the list lock for the sheet's whole life), makes
// the sheet, runs it modally through env.dialogs->run(&sheet) and destroys
// it, then releases the entry. The sheet makes the entry's working record at
// construction and frees it at destruction; a successful Apply replaces the
// entry's status record. What the sheet shows and Apply changes is the
// record the file system had when the sheet opened (a copy of it, kept by
// the sheet): a refresh of the list that reloads the entry meanwhile does
// not change it, so Apply finds another program's change in the store and
// leaves it. The tabs and pages are the shared property sheet's
// (programs/qtcommon): pages are made the first time they are shown, and a
// page may refuse to be left when its values are wrong. GUI thread only.
#pragma once

#include <QString>

#include "clntcfg_env.h"
#include "mntargs_env.h"
#include "mountcfg/fslist.h"
#include "programs/qtcommon/property_sheet.h"

class QPushButton;
class CMntArgsPage;

// Command and control ids of the sheet.
enum : int {
  IDC_SHEET_OK = 1,
  IDC_SHEET_CANCEL = 2,
  IDC_SHEET_HELP = 9,
  ID_APPLY_NOW = 12321,
  IDS_CLNT_CAPTION = 57344,
};

// ApplyChanges results besides 0 and the failing step's status.
constexpr int MNTSHEET_PAGE_REJECTED = 13;
constexpr int MNTSHEET_DECLINED = 995;

class CMntArgsEditDlg : public xrqt::PropertySheet {
  Q_OBJECT

 public:
  // Page order of the tabs.
  enum PageIndex : int { PAGE_MNTPNT = 0, PAGE_DLAN = 1, PAGE_OPTS = 2, PAGE_CACHE = 3 };

  // entry: the held list entry (must outlive the sheet); parent: the main
  // dialog; env: the program's environment (outlives the sheet). browser:
  // the folder browser of the Mount Point page, or null for the Qt one.
  CMntArgsEditDlg(FsListEntry* entry, QWidget* parent, const ClntCfgEnv& env,
                  MntFolderBrowser* browser = nullptr);
  ~CMntArgsEditDlg() override;

  // Writes the edited record and remounts: 0 applied or nothing to apply,
  // 13 a page refused its values, 995 the user declined, otherwise the
  // failing step's status.
  int ApplyChanges();

  // The page at index, or null when it has not been made yet. Tabs, page
  // changes and the other pages' state are the shared sheet's.
  CMntArgsPage* page(int index) const;
  QPushButton* apply_button() const { return apply_; }

  FsListEntry* entry() const { return entry_; }
  // The stored record the sheet is based on: the file system's record when
  // the sheet opened, after a successful Apply the record it stored; null
  // for a file system that had none.
  const MntArgs* shown() const { return shown_; }
  const ClntCfgEnv& env() const { return env_; }
  MntFolderBrowser* browser() const { return browser_; }

  // A page's modified state changed: the Apply button follows the pages.
  void page_modified_changed();

 public slots:
  // OK applies the changes (every made page checks its values); the sheet
  // closes only when that succeeds.
  void accept() override;

 protected:
  void keyPressEvent(class QKeyEvent* event) override;

 private:
  void on_apply();
  void on_help();
  // Every made page recomputes its modified state against the stored record.
  void refresh_pages();
  // The boxes of Apply.
  int ask(const QString& caption, const QString& text, unsigned type);
  // Keeps a copy of record as the store's record (in_store_).
  void note_in_store(const MntArgs* record);

  FsListEntry* entry_;
  MntArgs* shown_ = nullptr;  // owned
  // The record the store holds as far as this sheet knows (owned; null for
  // none): the one it was opened on, then the one its last write stored
  // (also when the mount that followed failed), which Apply's checks expect.
  MntArgs* in_store_ = nullptr;
  ClntCfgEnv env_;
  MntFolderBrowser* browser_;
  MntFolderBrowser* own_browser_ = nullptr;
  QPushButton* apply_;
};
