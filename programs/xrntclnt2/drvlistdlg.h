// The client configuration program's main dialog: the list of every file
// system this client knows (configured in its mount records or announced by
// the name server behind the port mapper that FsmPortMapperIp names), kept
// fresh by a scan thread started every three seconds, and the commands that
// map, edit and unmap file systems and open the name-server and global
// options dialogs.
//
// Ownership: the dialog owns its FsList (the entries and their records) and
// its scan thread, which it joins before the list is destroyed. Threads: the
// widgets belong to the GUI thread; the scan thread touches the list only
// under the list's own recursive lock (_FsListLk) and reaches the dialog only
// through queued signals (status-line text, command 1066). The scan flags and
// counters shared with it are atomics. The environment (clntcfg_env.h) must
// outlive the dialog.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "clntcfg_env.h"
#include "mountcfg/fslist.h"

class QAction;
class QLineEdit;
class QMenu;
class QMenuBar;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

class CDrvListDlg : public QDialog {
  Q_OBJECT

 public:
  // Runs the mount properties sheet for a held entry and returns its result.
  using SheetRunner = std::function<int(FsListEntry* entry, QWidget* parent, const ClntCfgEnv& env)>;

  explicit CDrvListDlg(const ClntCfgEnv& env, QWidget* parent = nullptr);
  ~CDrvListDlg() override;

  // Dialog initialisation (done on construction): the steps the system runs
  // when its dialog opens, the first scan and the refresh timer included.
  // Commands by id (menu, toolbar, timer, the scan's 1066).
  void OnCommand(int id);

  // Widgets and state, for tests.
  QTreeWidget* list() const { return list_; }
  QLineEdit* status_line() const { return status_; }
  QMenuBar* menu_bar() const { return menubar_; }
  QToolBar* tool_bar() const { return toolbar_; }
  QMenu* context_menu() const { return context_; }
  // The menu-bar action, toolbar action or context-menu action of a command.
  QAction* menu_action(int id) const;
  QAction* toolbar_action(int id) const;
  QAction* context_action(int id) const;
  FsList* fs_list() const { return m_pFsList; }
  bool scan_held() const { return m_hScanThread.joinable(); }
  bool scan_busy() const { return m_bScanBusy.load(); }
  int error_level() const { return m_nErrorLevel.load(); }
  bool problem_shown() const { return m_bProblemShown; }
  bool timer_running() const { return m_bTimerRunning; }
  // Row of a file system (name bytes compared as the file-system list
  // compares them: ASCII case aside), or null. The text form takes the
  // name's local 8-bit bytes (for names given as text).
  QTreeWidgetItem* row_of(const std::string& name) const;
  QTreeWidgetItem* row_of(const QString& name) const {
    return row_of(name.toLocal8Bit().toStdString());
  }
  // The name of the file system a row stands for, as the bytes of its list
  // entry's name (kept with the row; what the row shows is only their
  // display): every command and state works on it, never on a name read
  // back from the display, which could be another file system's or none.
  static std::string row_name(const QTreeWidgetItem* row);

  // Prepares the context menu for a right click at a point of the list
  // (viewport coordinates), as the context-menu handler does before it
  // tracks the menu; tests inspect the menu afterwards.
  void PrepareContextMenu(const QPoint& pos);

  // What runs the mount properties sheet (default: CMntArgsEditDlg through
  // the environment's dialogs).
  void set_sheet_runner(SheetRunner runner) { sheet_runner_ = std::move(runner); }

  // One pass of the scan, run by the scan thread; public for tests that
  // drive it directly. Returns the scan's status (0 on success).
  int ScanThreadProc();

 signals:
  // Queued from the scan thread to the status line.
  void scanStatus(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void BuildWidgets();
  void OnInitDialog();
  void StartRefreshTimer();
  void StopRefreshTimer();
  void OnRefresh();
  void StartScan();
  void LoadConfiguredFileSystems();
  void OnScanDone();
  void FillFileSystemList();
  void SetFileSystemRow(QTreeWidgetItem* row, const FsListEntry* entry);
  void UpdateControls();
  void OnEditMapping();
  void OnUnmap();
  void OnNameServers();
  void OnGlobalOptions();
  void OnHelpIndex();
  void OnAbout();
  void ClearFileSystemList();
  void SaveWindowState();
  void RestoreWindowState();
  void SelectRowByName(const std::string& name);
  int Message(const QString& text, const QString& caption, unsigned type);
  QString TimeText() const;
  void ShowScanStatus(const QString& text);
  void JoinScanThread();
  // A file-system name as the list matches it: each byte as strncasecmp
  // compares it, up to the status record's name size. Two names are one
  // file system's exactly when their keys are equal.
  static QByteArray name_key(const std::string& name);
  // Whether the list has an entry of that name, and whether it is configured.
  bool LookUp(const std::string& name, bool* configured);

  ClntCfgEnv env_;
  SheetRunner sheet_runner_;

  FsList* m_pFsList = nullptr;
  std::atomic<int> m_bScanBusy{0};
  std::atomic<int> m_nErrorLevel{10};
  bool m_bTimerRunning = false;
  uint32_t m_tTimerStart = 0;
  std::atomic<uint32_t> m_tLastGoodScan{0};
  bool m_bProblemShown = false;
  std::thread m_hScanThread;
  // The scan's name-server socket while it is open, so a closing dialog can
  // cut a stalled exchange short; guarded by scan_socket_mu_.
  std::mutex scan_socket_mu_;
  int scan_socket_ = -1;
  std::atomic<bool> closing_{false};
  // The mount records the last load could not read, as "<key>\n<status>":
  // each is said once, and again only after it read or changed.
  std::set<std::string> m_unreadableShown;

  QMenuBar* menubar_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QLineEdit* status_ = nullptr;
  QMenu* context_ = nullptr;
  std::map<int, QAction*> menu_actions_;
  std::map<int, QAction*> toolbar_actions_;
  std::map<int, QAction*> context_actions_;
};
