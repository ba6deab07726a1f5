// The console's main window (class "hyfsntadmin"): the File, View and Help
// menus, a tree on the left of what the name server of the console's host
// knows, a right-hand pane that lists what the selected node holds (or
// nothing), and a status bar.
//
// The window owns its tree, pane and menus and the console's state
// (ConsoleState); it does not own the environment. Everything runs on the
// GUI thread, and every library request blocks it. The tree and pane are
// made new by every rebuild; nodes and rows carry their NodeKind, and those
// that stand for an FSM carry its name's bytes (kNameRole): the text shown
// is for reading only, so a name in any encoding reaches the library as the
// name server gave it.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "console_env.h"
#include "console_state.h"

struct FsmEntry;
struct FsmStat;
struct StripeGroupInfo;

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

// Kinds of tree nodes and list rows (their item data).
enum NodeKind {
  KIND_SG = 1,
  KIND_QOS = 3,
  KIND_DEBUG = 4,
  KIND_DISK = 5,
  KIND_FS_HEADING = 6,
  KIND_FSM = 7,
  KIND_CLIENTS = 8,
  KIND_USER_QUOTA = 9,
  KIND_GROUP_QUOTA = 10,
  KIND_SERVICE = 99,
};

class ConsoleWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Item data roles: the node kind, the image number, for stripe-group rows
  // the stripe-group index, and for FSM nodes and file-system rows the
  // file-system name's bytes (a QByteArray).
  static constexpr int kKindRole = Qt::UserRole;
  static constexpr int kImageRole = Qt::UserRole + 1;
  static constexpr int kIndexRole = Qt::UserRole + 2;
  static constexpr int kNameRole = Qt::UserRole + 3;

  ConsoleWindow(const ConsoleEnv& env, QWidget* parent = nullptr);
  ~ConsoleWindow() override;

  // The start after the window exists: connects to the local name server
  // (or asks for a host) and builds the tree for the host now known.
  void startup();
  // A menu command by identifier; unknown ones are ignored.
  void on_command(int id);
  // Asks for a host and checks the connection: 0 connected, -1 not.
  int console_connect();
  // Places the tree and the pane; false when that failed.
  bool console_layout();
  // New tree, blank pane.
  void rebuild();

  // The tree's node selection, as the tree's selection change runs it.
  void on_tree_select(QTreeWidgetItem* item);
  // Activation of a pane row (double click, or one click where enabled).
  void on_list_activated(QTreeWidgetItem* row);
  // A click on a pane's column heading.
  void on_list_column_click(int column);

  ConsoleState& state() { return state_; }
  QTreeWidget* tree() const { return tree_; }
  QTreeWidget* pane() const { return pane_; }
  QString status_text() const;
  // Set when File, Exit asked the program to end (the exit code, 0).
  bool exit_requested() const { return exit_requested_; }

 signals:
  void quitRequested(int code);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The first show makes the whole window, frame included, 800 x 400.
  void showEvent(QShowEvent* event) override;

 private:
  // Tree (console_tree.cpp).
  QTreeWidget* create_tree();
  void fill_tree();
  // Walks the FSM list of console_host's name server, handing each FSM to
  // each; services of other kinds are passed over. A failed request shows
  // "Cannot list <what> <ordinal> - reason -<reason>" and ends the walk.
  // True when the list was read to its end; otherwise false with why in the
  // status bar (the name server not reached, or the list failing).
  bool walk_fsm_list(const char* what, const std::function<void(const FsmEntry&)>& each);
  bool add_fsm_nodes(QTreeWidgetItem* heading);
  // Adds the disks of console_host's name server under heading, from one
  // reading of its disk list (read again from the start when it changes
  // while paged). True when the list was read whole; otherwise false with
  // why in the status bar, and no disk node added.
  bool add_disk_nodes(QTreeWidgetItem* heading);
  QTreeWidgetItem* add_node(QTreeWidgetItem* parent, const QString& text, int image, int kind);
  // The FSM name's bytes a node stands for: its own (an FSM node) or its
  // parent's (a node under an FSM); empty for other nodes.
  static std::string node_fsm_name(const QTreeWidgetItem* item);
  // Makes the active FSM of that name (its bytes) the current FSM. False,
  // with why in the status bar, when there is none to be had.
  bool select_fsm(const std::string& name);
  void help();

  // Panes (console_panes.cpp).
  QTreeWidget* create_list_pane(int id, int first_heading, int columns, bool one_click);
  void create_blank_pane();
  void replace_pane(QTreeWidget* pane);
  void fill_fsm_list();
  // The file system's row; name is its bytes.
  void fill_fs_row(const std::string& name);
  // The current FSM's file-system name, for messages.
  QString current_fsm_title() const;
  // The stripe groups of the current FSM, read now, as (index, record) in
  // the FSM's order; false with why in the status bar when they cannot all
  // be read (a box too when one group's request fails, as before).
  bool read_sgs(int handle, FsmStat* st,
                std::vector<std::pair<int, StripeGroupInfo>>* groups, bool box);
  void fill_sg_list(int handle);
  void fill_qos_list(int handle);
  int fill_client_list(int handle);
  QTreeWidgetItem* add_row(int kind, const QStringList& texts);
  // Widens the pane's columns that are too narrow for their heading or a
  // value (the pane then scrolls sideways).
  void fit_pane_columns();

  void set_status(const QString& text);
  // The status bar after a request that worked: "Connected to <host>".
  void status_connected();
  // The status bar when what a node or pane shows cannot be read: what was
  // asked for, and why requests on handle fail.
  void status_failed(const QString& what, int handle);
  void error_box(QWidget* owner, const QString& text, unsigned type);

  ConsoleEnv env_;
  ConsoleState state_;
  QWidget* area_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  std::vector<QIcon> images_;  // the tree's image list, by image number
  bool shown_ = false;
  QTreeWidget* pane_ = nullptr;
  QLabel* status_ = nullptr;
  bool exit_requested_ = false;
};

// The main window's title, "<BrandName> Administrator".
QString console_title();
