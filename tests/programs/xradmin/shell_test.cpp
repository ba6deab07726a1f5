// The console shell: start-up, the connect dialog, the menu commands, the
// layout and the help page.
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/startup/root.h"
#include "programs/qtcommon/help_root.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "qt_env.h"
#include "resource.h"
#include "test_registry.h"
#include "winsim/msgbox.h"

// Drives the administrator console window against the fakes from FakeEnv, one Qt Test slot per
// behaviour, covering start-up, the connect dialog, the menu commands, the layout and the help
// page. Qt Test calls init before each slot to build fresh fakes and cleanup after it to drop
// them, so no slot sees another's state. Each slot builds its window through make_window or
// directly from an env, and most call startup before sending commands. Dialogs are answered by
// hooks queued on the fake dialog runner, and every message box lands in the fake prompter's call
// list, which is where the slots read their checks.
class ShellTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeEnv> fx;
  // Built over fx's env, so it must not outlive fx; cleanup resets it first.
  std::unique_ptr<ConsoleWindow> win;

  // Fixed 800 by 400 so geometry does not depend on the platform's default size; the layout slot
  // resizes again.
  void make_window() {
    win = std::make_unique<ConsoleWindow>(fx->env());
    win->resize(800, 400);
  }
  // Text of the tree's first top-level item, which the slots use as the service root; it names the
  // host or says disconnected.
  QString root_text() { return win->tree()->topLevelItem(0)->text(0); }

 private slots:
  // The sample data must make localhost reachable, because startup in several slots connects
  // without any dialog. It must also list two file systems, since the refresh slot expects three
  // after adding one.
  void init() {
    fx = std::make_unique<FakeEnv>();
    fx->admin.sample();
  }
  // The window goes first because it was built from the fakes' env and may still point into them.
  void cleanup() {
    win.reset();
    fx.reset();
  }

  // Only the window is built here and startup is not called, so the status bar still shows the
  // start-up text.
  void menu_commands_carry_their_ids_and_texts() {
    make_window();
    QCOMPARE(win->objectName(), QStringLiteral("hyfsntadmin"));
    QCOMPARE(win->windowTitle(), QStringLiteral("%1 Administrator").arg(QString::fromLocal8Bit(BrandName)));
    // Each pair links a command id to its menu text; the action is found by the object name
    // command_name gives that id.
    const std::pair<int, const char*> items[] = {
        {IDM_CONNECT, "&Connect to..."}, {IDM_START_FS, "&Start File System..."},
        {IDM_ACTIVATE_FS, "&Activate File System..."}, {IDM_STOP_FS, "S&top File System..."},
        {IDM_EXIT, "E&xit"}, {IDM_REFRESH, "&Refresh"}, {IDM_HELP, "File System Admin..."}};
    for (const auto& [id, text] : items) {
      auto* action = win->findChild<QAction*>(command_name(id));
      QVERIFY2(action, qPrintable(command_name(id)));
      QCOMPARE(action->text(), QString::fromLatin1(text));
    }
    // Separators after Connect and after Stop.
    auto* file = win->findChild<QMenu*>(QStringLiteral("File"));
    QVERIFY(file);
    QList<QAction*> acts = file->actions();
    // Seven entries in order: Connect, separator, Start, Activate, Stop, separator, Exit, which
    // puts the separators at indices 1 and 5.
    QCOMPARE(acts.size(), 7);
    QVERIFY(acts[1]->isSeparator());
    QVERIFY(acts[5]->isSeparator());
    QCOMPARE(win->status_text(), QStringLiteral("Starting up..."));
  }

  void startup_connects_to_local_name_server() {
    make_window();
    win->startup();
    QCOMPARE(win->state().console_host, std::string("localhost"));
    QCOMPARE(win->status_text(), QStringLiteral("Connected to localhost"));
    QCOMPARE(root_text(), QStringLiteral("%1 Service (on host localhost)").arg(QString::fromLocal8Bit(BrandAbbrv)));
    QVERIFY(fx->dialogs.runs.empty());
    // The start-up reference stays; every other one was given back.
    QCOMPARE(fx->admin.ns_refs, 1);
    // Nothing is selected yet in the tree, so no right-hand pane exists.
    QVERIFY(win->pane() == nullptr);
  }

  void startup_without_local_name_server_asks_and_cancel_disconnects() {
    // With no host reachable, the start-up connect to localhost fails and the connect dialog is
    // shown.
    fx->admin.reachable.clear();
    make_window();
    QString initial_host = QStringLiteral("<unset>");
    // The hook records what the host field held when the dialog opened, then cancels.
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      initial_host = control_text(d, IDC_HOST);
      click_control(d, IDC_CANCEL);
      return d->result();
    });
    win->startup();
    QCOMPARE(fx->dialogs.runs.size(), size_t(1));
    QCOMPARE(fx->dialogs.runs[0].object_name, dialog_name(IDD_CONNECT));
    QCOMPARE(fx->dialogs.runs[0].title, QStringLiteral("Connect to..."));
    // The field starts empty because no host has been connected yet.
    QCOMPARE(initial_host, QString());
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    const BoxCall& box = fx->prompter.calls[0];
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.text, QStringLiteral("Failed to connect to PortMapper - Cancelled"));
    QCOMPARE(box.type, unsigned(MB_ICONERROR));
    // No owner: the box comes only after the dialog has closed.
    QVERIFY(box.owner == nullptr);
    QVERIFY(win->state().console_host.empty());
    QCOMPARE(win->tree()->topLevelItemCount(), 1);
    QCOMPARE(win->tree()->topLevelItem(0)->childCount(), 0);
    QCOMPARE(root_text(), QStringLiteral("%1 Service (disconnected)").arg(QString::fromLocal8Bit(BrandAbbrv)));
    QCOMPARE(win->status_text(), QStringLiteral("Starting up..."));
  }

  void connect_dialog_refuses_empty_host_then_connects() {
    fx->admin.reachable = {"nshost"};
    make_window();
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      // Nothing has been typed in the host field yet.
      click_control(d, IDC_OK);  // empty: refused, the dialog stays
      // A dialog that closed on the empty host makes the run return -99, so the later result check
      // fails.
      if (d->result() != 0) return -99;
      set_control_text(d, IDC_HOST, QStringLiteral("nshost"));
      click_control(d, IDC_OK);
      return d->result();
    });
    win->startup();
    // Result 1: the dialog was accepted with nshost.
    QCOMPARE(fx->dialogs.runs.at(0).result, 1);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Invalid Hostname"));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_OK));
    // This box has an owner, the dialog, because it shows while the dialog stays open.
    QVERIFY(fx->prompter.calls[0].owner != nullptr);
    QCOMPARE(win->state().console_host, std::string("nshost"));
    QCOMPARE(win->status_text(), QStringLiteral("Connected to nshost"));
    // Unlike the start-up path, where one reference remains, the reference taken by the dialog's
    // check has already been given back.
    QCOMPARE(fx->admin.ns_refs, 0);  // the check's reference went back at once
    QCOMPARE(win->tree()->topLevelItem(0)->childCount(), 2);
  }

  void connect_failure_reports_library_reason() {
    make_window();
    win->startup();
    QString shown;
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      shown = control_text(d, IDC_HOST);
      set_control_text(d, IDC_HOST, QStringLiteral("nowhere"));
      click_control(d, IDC_OK);
      return d->result();
    });
    win->findChild<QAction*>(command_name(IDM_CONNECT))->trigger();
    // The dialog opens filled with the host connected at start-up.
    QCOMPARE(shown, QStringLiteral("localhost"));
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Failed to connect to PortMapper - Connection refused"));
    QVERIFY(win->state().console_host.empty());
    QCOMPARE(win->status_text(), QStringLiteral("Disconnected"));
    QCOMPARE(win->tree()->topLevelItemCount(), 1);
  }

  void connect_cancel_from_menu_disconnects() {
    make_window();
    win->startup();
    // With no hook queued, the fake dialog run comes back cancelled.
    win->on_command(IDM_CONNECT);  // no hook: cancelled
    QVERIFY(win->state().console_host.empty());
    QCOMPARE(root_text(), QStringLiteral("%1 Service (disconnected)").arg(QString::fromLocal8Bit(BrandAbbrv)));
  }

  // A host the library cannot keep whole (longer than it holds, or ended
  // early by a NUL typed into it) would be another host: refused in words,
  // the dialog stays for another and the host refused is never asked.
  void host_names_the_library_cannot_keep_are_refused_data() {
    // Cut and never_asked are both made reachable, so a host silently shortened would connect
    // instead of being refused.
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("accepted");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("cut");          // what a cut would reach
    QTest::addColumn<QString>("never_asked");  // no connect starts with it
    // 255 characters is the longest host accepted; 256 is refused.
    const QString longest(255, QLatin1Char('h'));
    // A cut 256-character host would reach the 254-character prefix, which the slot also makes
    // reachable.
    QTest::newRow("too long") << longest + QLatin1Char('h') << longest
                              << QStringLiteral("Host name is too long (at most 255 characters)")
                              << longest.left(254) << longest + QLatin1Char('h');
    // A NUL after "h1" would end the host there, so "h1" is reachable, and no connect to it may
    // appear.
    QTest::newRow("with a NUL") << QStringLiteral("h1") + QChar(0) + QStringLiteral("x")
                                << QStringLiteral("h2")
                                << QStringLiteral("Host name contains a NUL character")
                                << QStringLiteral("h1") << QStringLiteral("h1");
  }
  void host_names_the_library_cannot_keep_are_refused() {
    QFETCH(QString, refused);
    QFETCH(QString, accepted);
    QFETCH(QString, refusal);
    QFETCH(QString, cut);
    QFETCH(QString, never_asked);
    // Both hosts are reachable, so only the refusal keeps the code from connecting.
    fx->admin.reachable.insert(accepted.toStdString());
    fx->admin.reachable.insert(cut.toStdString());
    make_window();
    win->startup();
    bool stayed = false;
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      set_control_text(d, IDC_HOST, refused);
      click_control(d, IDC_OK);
      // Zero means the first OK did not close the dialog.
      stayed = d->result() == 0;
      set_control_text(d, IDC_HOST, accepted);
      click_control(d, IDC_OK);
      return d->result();
    });
    win->on_command(IDM_CONNECT);
    QVERIFY(stayed);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].text, refusal);
    QCOMPARE(win->state().console_host, accepted.toStdString());
    // The fake admin logs each connect as "ns_connect <host>", and none may start with the refused
    // host's cut form.
    QCOMPARE(fx->admin.count("ns_connect " + never_asked.toStdString()), size_t(0));
  }

  void exit_asks_to_quit_with_code_0() {
    make_window();
    win->startup();
    QSignalSpy spy(win.get(), &ConsoleWindow::quitRequested);
    win->findChild<QAction*>(command_name(IDM_EXIT))->trigger();
    QCOMPARE(spy.count(), 1);
    // The first argument of the signal is the exit code.
    QCOMPARE(spy.at(0).at(0).toInt(), 0);
    QVERIFY(fx->prompter.calls.empty());
  }

  void refresh_rebuilds_tree_and_blanks_pane() {
    make_window();
    win->startup();
    QTreeWidgetItem* heading = win->tree()->topLevelItem(0)->child(0);
    win->tree()->setCurrentItem(heading);
    QVERIFY(win->pane() != nullptr);
    QTreeWidget* old_tree = win->tree();
    // Added after the tree was built, so only a fresh read can show it.
    fx->admin.listed.push_back(FakeAdmin::entry("fs3", FSM_STATE_ACTIVE));
    win->on_command(IDM_REFRESH);
    QVERIFY(win->pane() == nullptr);
    // Refresh replaces the tree widget rather than refilling it.
    QVERIFY(win->tree() != old_tree);
    QCOMPARE(win->tree()->topLevelItem(0)->child(0)->childCount(), 3);
  }

  // An id with no command behind it must leave the tree widget untouched.
  void unknown_command_is_ignored() {
    make_window();
    win->startup();
    QTreeWidget* tree = win->tree();
    win->on_command(12345);
    QCOMPARE(win->tree(), tree);
  }

  void layout_gives_tree_200_and_pane_the_rest() {
    make_window();
    win->startup();
    win->show();
    QVERIFY(QTest::qWaitForWindowExposed(win.get()));
    win->tree()->setCurrentItem(win->tree()->topLevelItem(0)->child(0));
    QVERIFY(win->pane());
    win->resize(900, 500);
    // Lets the resize reach the layout before the geometry is read.
    QCoreApplication::processEvents();
    QCOMPARE(win->tree()->geometry().x(), 0);
    QCOMPARE(win->tree()->width(), 200);
    QCOMPARE(win->pane()->x(), 200);
    // The pane stretches from x 200 to the central widget's right edge; at width 900 with no
    // margins it would be 700 wide.
    QCOMPARE(win->pane()->x() + win->pane()->width(), win->centralWidget()->width());
    QCOMPARE(win->pane()->height(), win->tree()->height());
  }

  void help_opens_page_under_root_and_reports_failure() {
    make_window();
    win->startup();
    win->on_command(IDM_HELP);
    QCOMPARE(fx->help.opened.size(), size_t(1));
    // The page path is joined with backslashes under the install root.
    QCOMPARE(QString::fromStdString(fx->help.opened[0]),
             QString::fromLocal8Bit(get_install_root()) + QStringLiteral("\\help\\xrntadmin.htm"));
    QVERIFY(fx->prompter.calls.empty());
    // From here the fake opener reports a missing file, so the next help command should raise a
    // box.
    fx->help.code = xrqt::HELP_FILE_NOT_FOUND;
    win->on_command(IDM_HELP);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Unable to launch help"));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
    // No owner on this box, unlike the invalid-host box raised over the dialog.
    QVERIFY(fx->prompter.calls[0].owner == nullptr);
  }

  // The installed page with no program on the desktop to show it (as under
  // the offscreen platform): the box says so and where the page is.
  void help_without_viewer_says_where_the_page_is() {
    // A real page is written with a forward slash, and the expected message quotes that same path.
    const std::string page = std::string(get_install_root()) + "/help/xrntadmin.htm";
    std::ofstream(page) << "<html></html>\n";
    DesktopHelpOpener desktop;
    ConsoleEnv env = fx->env();
    env.help = &desktop;
    win = std::make_unique<ConsoleWindow>(env);
    win->startup();
    win->on_command(IDM_HELP);
    // The window is dropped before the page is removed, and both happen before the checks so a
    // failed check leaves no file behind.
    win.reset();
    std::filesystem::remove(page);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text,
             QString::fromStdString("Unable to launch help\n\nNo program to show help pages was "
                                    "found.\nThe page is at " + page));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
  }

  // Help under a root whose name is not UTF-8, or holds blanks: the page is
  // handed to the desktop as its path's bytes, and no box comes.
  void help_under_any_root() {
    // Each pass builds a fresh window over a HelpRoot made from one odd root name and a page name.
    for (const std::string& name : help_test::odd_root_names()) {
      help_test::HelpRoot root(name, "xrntadmin.htm", install_root_reset_for_tests);
      help_test::RecordingHelpOpener desktop;
      ConsoleEnv env = fx->env();
      env.help = &desktop;
      win = std::make_unique<ConsoleWindow>(env);
      win->startup();
      // Boxes are counted after startup so that only boxes from the help command show as a
      // difference.
      const size_t boxes = fx->prompter.calls.size();
      win->on_command(IDM_HELP);
      win.reset();
      // The opener must get exactly one URL, byte for byte the root's page URL.
      QCOMPARE(desktop.urls, std::vector<QByteArray>{root.page_url()});
      QCOMPARE(fx->prompter.calls.size(), boxes);
    }
  }
};

// Hands out a fresh ShellTest as a plain QObject, so a caller can run it without knowing its
// class.
std::unique_ptr<QObject> make_shell_test() { return std::make_unique<ShellTest>(); }

#include "shell_test.moc"
