// The console shell: window, menu, status bar, connection to a host, layout,
// the help page.
#include "console_window.h"

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTreeWidget>

#include "admin_api.h"
#include "common/startup/root.h"
#include "console_dialogs.h"
#include "console_text.h"
#include "controls.h"
#include "programs/qtcommon/help_page.h"
#include "resource.h"
#include "winsim/msgbox.h"

QString console_title() {
  return QStringLiteral("%1 %2").arg(QString::fromLocal8Bit(BrandName), QStringLiteral("Administrator"));
}

// The client area is made before create_tree, which parents the tree to area_ and takes its
// height; console_host is still empty here, so the first tree holds only the disconnected service
// node until startup rebuilds it.
ConsoleWindow::ConsoleWindow(const ConsoleEnv& env, QWidget* parent)
    : QMainWindow(parent), env_(env) {
  setObjectName(QStringLiteral("hyfsntadmin"));
  setWindowTitle(console_title());
  resize(800, 400);

  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("menu%1").arg(IDR_MAINMENU));
  struct Item {
    int id;
    const char* text;
    bool separator_after;
  };
  // Each action is named by command_name and runs on_command with its identifier; the identifier
  // is copied into the lambda because the item list lives only for this call.
  auto add_menu = [&](const char* title, std::initializer_list<Item> items) {
    QMenu* menu = bar->addMenu(QString::fromLatin1(title));
    // The object name drops the mnemonic marker: "&File" becomes "File".
    menu->setObjectName(QString::fromLatin1(title).remove(QLatin1Char('&')));
    for (const Item& it : items) {
      QAction* action = menu->addAction(QString::fromLatin1(it.text));
      action->setObjectName(command_name(it.id));
      int id = it.id;
      connect(action, &QAction::triggered, this, [this, id] { on_command(id); });
      if (it.separator_after) menu->addSeparator();
    }
  };
  add_menu("&File", {{IDM_CONNECT, "&Connect to...", true},
                     {IDM_START_FS, "&Start File System...", false},
                     {IDM_ACTIVATE_FS, "&Activate File System...", false},
                     {IDM_STOP_FS, "S&top File System...", true},
                     {IDM_EXIT, "E&xit", false}});
  add_menu("&View", {{IDM_REFRESH, "&Refresh", false}});
  add_menu("&Help", {{IDM_HELP, "File System Admin...", false}});

  area_ = new QWidget(this);
  area_->setObjectName(QStringLiteral("clientArea"));
  area_->setAutoFillBackground(true);
  QPalette pal = area_->palette();
  pal.setColor(QPalette::Window, Qt::white);
  area_->setPalette(pal);
  setCentralWidget(area_);

  statusBar()->setObjectName(control_name(IDC_STATUS));
  statusBar()->setSizeGripEnabled(true);
  // The label takes stretch 1 so status texts use the bar's whole width.
  status_ = new QLabel(QStringLiteral("Starting up..."), statusBar());
  status_->setObjectName(QStringLiteral("statusText"));
  statusBar()->addWidget(status_, 1);

  tree_ = create_tree();
}

ConsoleWindow::~ConsoleWindow() = default;

void ConsoleWindow::set_status(const QString& text) { status_->setText(text); }

// With no host the bar is left as it was, so an earlier message stays.
void ConsoleWindow::status_connected() {
  if (!state_.console_host.empty())
    set_status(QStringLiteral("Connected to %1").arg(QString::fromLocal8Bit(state_.console_host.c_str())));
}

QString ConsoleWindow::current_fsm_title() const {
  char name[ADMIN_TEXT_SIZE] = "";
  // When the library cannot name the handle, messages fall back to "the file system".
  if (env_.admin->fsm_handle_to_name(state_.current_fsm, name) != 0) return QStringLiteral("the file system");
  return display_name(name, sizeof name);
}

void ConsoleWindow::status_failed(const QString& what, int handle) {
  char reason[ADMIN_TEXT_SIZE] = "";
  // The reason is forced to end at its last byte before use, and an empty one leaves just what was
  // asked for.
  env_.admin->failure_text(handle, reason);
  reason[sizeof reason - 1] = '\0';
  set_status(reason[0] ? QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(reason)) : what);
}
QString ConsoleWindow::status_text() const { return status_->text(); }

void ConsoleWindow::error_box(QWidget* owner, const QString& text, unsigned type) {
  env_.prompter->show(owner, QStringLiteral("ERROR"), text, type);
}

// When the local name server is not reached, console_connect asks for a host; either way rebuild
// makes the tree for whatever host is then known, empty on failure.
void ConsoleWindow::startup() {
  char reason[ADMIN_CONNECT_TEXT_SIZE] = "";
  // This first reference stays open for the life of the process.
  if (env_.admin->ns_connect("localhost", reason) >= 0) {
    state_.console_host = "localhost";
    set_status(QStringLiteral("Connected to %1").arg(QString::fromLocal8Bit("localhost")));
  } else {
    console_connect();
  }
  rebuild();
}

int ConsoleWindow::console_connect() {
  // The dialog starts from the current host; on OK that host is stored before the test connection,
  // which is closed again at once because later requests open their own.
  ConnectDialog dialog(env_, state_.console_host, this);
  int result = env_.dialogs->run(&dialog);
  char reason[ADMIN_CONNECT_TEXT_SIZE] = "";
  if (result == IDC_OK) {
    state_.console_host = dialog.host();
    set_status(QStringLiteral("Disconnected"));
    int handle = env_.admin->ns_connect(state_.console_host.c_str(), reason);
    // A handle for an empty host still counts as a failure, and that handle is closed.
    if (handle >= 0 && !state_.console_host.empty()) {
      set_status(QStringLiteral("Connected to %1").arg(QString::fromLocal8Bit(state_.console_host.c_str())));
      env_.admin->ns_disconnect(handle);
      return 0;
    }
    if (handle >= 0) env_.admin->ns_disconnect(handle);
  } else {
    // Cancelling reports "Cancelled" and, like a failed connection, clears the host, so the
    // console becomes disconnected.
    snprintf(reason, sizeof reason, "%s", "Cancelled");
  }
  reason[sizeof reason - 1] = '\0';
  error_box(nullptr, QStringLiteral("Failed to connect to PortMapper - %1").arg(QString::fromLocal8Bit(reason)),
            MB_ICONERROR);
  state_.console_host.clear();
  return -1;
}

void ConsoleWindow::rebuild() {
  // tree_ is cleared before the delete so that a selection signal raised while the old tree is
  // torn down finds no tree and on_tree_select returns at once.
  QTreeWidget* old = tree_;
  tree_ = nullptr;
  delete old;
  tree_ = create_tree();
  create_blank_pane();
  console_layout();
}

// The tree keeps a fixed 200-pixel strip at the left and the pane takes the rest: an area 800 wide
// gives a pane at x 200, 600 wide, and an area narrower than 200 gives a pane 0 wide.
bool ConsoleWindow::console_layout() {
  const int w = area_->width();
  const int h = area_->height();
  if (tree_) tree_->setGeometry(0, 0, 200, h);
  if (pane_) pane_->setGeometry(200, 0, w > 200 ? w - 200 : 0, h);
  return true;
}

void ConsoleWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // shown_ limits the resize to the first show, so a later show keeps the size the user set.
  if (shown_) return;
  shown_ = true;
  // The window's size counts its frame, so that it fits an 800 x 600 screen.
  const QSize frame = frameGeometry().size() - size();
  // A frame of 16 x 39 gives a client size of 784 x 361; with no frame reported the size is left
  // alone.
  if (frame.width() > 0 || frame.height() > 0) resize(QSize(800, 400) - frame);
}

void ConsoleWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (!console_layout())
    error_box(nullptr, QStringLiteral("Window resizing failed!"), MB_ICONERROR);
}

void ConsoleWindow::on_command(int id) {
  // Commands that can change what the host holds rebuild the tree and then relayout below; Exit,
  // Help and unknown identifiers return before the layout.
  switch (id) {
    case IDM_CONNECT:
      console_connect();
      rebuild();
      break;
    case IDM_START_FS:
    case IDM_ACTIVATE_FS:
    case IDM_STOP_FS: {
      // Each of the three menu commands opens the same dialog in its own mode.
      int mode = id == IDM_START_FS ? FS_MODE_START
                                    : (id == IDM_ACTIVATE_FS ? FS_MODE_ACTIVATE : FS_MODE_STOP);
      FsNameDialog dialog(env_, state_, mode, this);
      env_.dialogs->run(&dialog);
      rebuild();
      break;
    }
    case IDM_EXIT:
      // The flag is set before the signal so that a receiver ending the program can already read
      // exit_requested.
      exit_requested_ = true;
      emit quitRequested(0);
      return;
    case IDM_REFRESH:
      rebuild();
      break;
    case IDM_HELP:
      help();
      return;
    default:
      return;
  }
  if (!console_layout())
    error_box(nullptr, QStringLiteral("Window resizing failed!"), MB_ICONERROR);
}

void ConsoleWindow::help() {
  // The page lives under the install root, at help\xrntadmin.htm.
  std::string page = std::string(get_install_root()) + "\\help\\xrntadmin.htm";
  int code = env_.help->open(page);
  // A code above 32 counts as opened; any other shows the error box, with the no-viewer text added
  // only for HELP_NO_ASSOCIATION.
  if (code > 32) return;
  QString text = QStringLiteral("Unable to launch help");
  if (code == xrqt::HELP_NO_ASSOCIATION)
    text += QStringLiteral("\n\n") + QString::fromStdString(xrqt::help_no_viewer_text(page));
  error_box(nullptr, text, MB_ICONERROR);
}
