// The FSM list editor's main dialog (dialog 140): one row per file system
// named in the FSM list or having a "<name>.cfg" file in the configuration
// folder, with its startup type and failover priority; commands to toggle a
// row between Automatic and Manual, set priorities 0 to 9, remove stale
// entries and save; a watcher thread that redisplays the list whenever the
// configuration folder changes.
//
// Ownership: the dialog owns its widgets, menus and the FSM list model (open
// from construction until it closes); it does not own the environment's
// objects. Everything here runs on the GUI thread; the watcher's signals
// arrive through queued connections. refreshing_ keeps FillList from running
// inside itself (a message box it shows lets a queued Refresh in).
//
// The model is kept to the file: each redisplay, each row command and each
// save first compares the file with the text the model read or wrote
// (FsmListRefresh). A file another process changed is read again when the
// model holds no edits; with edits, the changed-file question decides
// (drop them and read the file, or write them over it). A row command on a
// row whose name the file now lists where the row showed it unlisted, or
// the other way round, is not run: the list is shown as it is now and the
// user told. Closing with edits the user wants saved keeps the
// window open when they cannot be written.
//
// The watcher's notifications are coalesced: however many arrive before the
// dialog gets to them, they make one redisplay, and a notification that
// arrives while a redisplay runs makes one more after it (at least one
// Refresh follows every notification). A burst of changes in the folder
// costs a few redisplays, not one per change.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QIcon>
#include <QSet>

#include <vector>

#include "fsmlist/fsmlist.h"
#include "fsmlist_env.h"

class QMenu;
class QMenuBar;
class QTreeWidget;
class QTreeWidgetItem;
class QContextMenuEvent;
class QResizeEvent;

class CXrNtFsmListDlg : public QDialog {
  Q_OBJECT

 public:
  // Item data roles of a row (column 0): seen in the current redisplay
  // (0/1), the image index (-1 none), the name's bytes as the list holds
  // them, and whether the row shows the name listed (true) or only its
  // configuration file (false).
  static constexpr int kSeenRole = Qt::UserRole;
  static constexpr int kImageRole = Qt::UserRole + 1;
  static constexpr int kNameRole = Qt::UserRole + 2;
  static constexpr int kListedRole = Qt::UserRole + 3;

  // Builds the dialog and runs its initialisation: opens the model, fills
  // the list, restores the window placement and starts the watcher.
  explicit CXrNtFsmListDlg(const FsmListDlgEnv& env, QWidget* parent = nullptr);
  ~CXrNtFsmListDlg() override;

  // Runs a menu command (as the command message of that number would).
  void OnCommand(int id);
  // Redisplays the list from the model and the configuration folder.
  void FillList();
  // Enables or grays Save, Priority, Remove and Toggle in a menu (a menu bar
  // or popup menu) for a row (-1: none).
  void UpdateMenus(QWidget* menu, int row);
  // The context menu at a screen point: menus updated for the row there,
  // the popup shown (not waited for).
  void ShowContextMenu(const QPoint& global);
  // The index of the first selected row, or -1.
  int FirstSelectedRow() const;

  FsmList* model() const { return model_; }
  QTreeWidget* listControl() const { return list_; }
  QMenuBar* mainMenu() const { return menubar_; }
  QMenu* popupMenu() const { return popup_; }
  // Column indexes as the list gave them.
  int columnFileSystem() const { return col_fs_; }
  int columnStartupType() const { return col_type_; }
  int columnPriority() const { return col_prio_; }
  // Image indexes of icons 110, 111 and 112.
  int image110() const { return img_110_; }
  int image111() const { return img_111_; }
  int image112() const { return img_112_; }

  // Enter does nothing; closing (Esc, Exit, the window's close) ends here.
  void accept() override;
  void done(int result) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void OnInitDialog();
  void OnDestroy();
  void BuildMenus();
  void BuildList();
  void StartWatchThread();
  void StopWatchThread();

  void OnToggle();
  void OnDblClk();
  void OnPriority(int priority);
  void OnRemove();
  void OnSave();
  void OnHelpIndex();
  void OnAbout();

  void FillListBody();
  // What bringing the model to the file did: nothing the rows do not show
  // (the file unchanged, the edits written over it, or a file that cannot
  // be read), or the file read again, which the rows do not show yet.
  enum class ModelSync { Same, Reread };
  // Compares the file with the model and reads it again, or asks, as the
  // class comment says; a file that cannot be read is said when
  // say_unreadable is set.
  ModelSync SyncModel(bool say_unreadable);
  // A model read from the file in place of the working one; false (the
  // working list kept) after saying it cannot be read.
  bool ReadModelAgain();
  // Writes the edits only over the file they were read from; when another
  // process changed it, the changed-file question decides. 0 (written),
  // FSMLIST_CHANGED (the user chose the other process's file: read again,
  // or said why not), or the write's error.
  int SaveEdits();
  // Before a command acts on a row: the model brought to the file
  // (SyncModel); true when the row's name is still listed, or still not
  // listed, as the row shows it; else the list is redisplayed, the user
  // told, and false (the row may be gone).
  bool RowStillAsShown(const QTreeWidgetItem* row);
  // Closing: asks whether to save edits; false when they were to be saved
  // and could not be (said).
  bool EndEditing();
  // The model closed and the window placement saved; once.
  void Finish();
  // A notification of the watcher: one redisplay is posted unless one is
  // already waiting.
  void OnFolderChanged();
  // Says once which lines of the list no row can show, and why.
  void ReportHiddenLines(const std::vector<int>& lines);
  // The question on a list file another process changed while the list
  // holds edits: true for "Yes" (drop the edits), false for "No" (write them
  // over the file).
  bool DiscardForOutsideChange();
  // Asks the question on the change the model found and acts on the answer:
  // Yes reads the file again (FSMLIST_CHANGED; *reread whether it could be);
  // No writes the edits over the file as found and over nothing newer
  // (FsmListOverwrite): a change made while the question was up brings the
  // question again. 0 when written, else the write's error.
  int ResolveOutsideChange(bool* reread);
  // Takes the one selected row for a row command; null after telling why.
  QTreeWidgetItem* SelectedRowForCommand(const char* none_text, const char* many_text);
  bool AppendToModel(const QByteArray& name, const char* failure_text);

  int Message(const QString& text, const QString& caption, unsigned type);
  // A new row of that name and image, not yet in the list.
  QTreeWidgetItem* MakeRow(const QByteArray& name, int image);
  void SetImage(QTreeWidgetItem* row, int image);
  static QByteArray NameOf(const QTreeWidgetItem* row);
  static bool ConfigExists(const QByteArray& name);

  FsmListDlgEnv env_;
  QMenuBar* menubar_ = nullptr;  // menu 130
  QMenu* popup_ = nullptr;       // menu 131
  QTreeWidget* list_ = nullptr;  // control 141
  std::vector<QIcon> images_;    // the image list
  int img_110_ = 0, img_111_ = 0, img_112_ = 0;
  int col_fs_ = -1, col_prio_ = -1, col_type_ = -1;
  FsmList* model_ = nullptr;
  bool refreshing_ = false;
  bool destroyed_ = false;
  bool refresh_posted_ = false;  // a redisplay for the watcher is waiting
  bool refresh_missed_ = false;  // the watcher's redisplay came during another
  // The lines (their bytes) already said to be hidden.
  QSet<QByteArray> hidden_said_;
};
