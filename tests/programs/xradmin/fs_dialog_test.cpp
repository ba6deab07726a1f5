// The start, activate and stop dialog: every request result, the start and
// activation polls on the fake clock, and the current FSM afterwards.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "console_dialogs.h"
#include "console_window.h"
#include "controls.h"
#include "fakes.h"
#include "resource.h"
#include "test_registry.h"
#include "winsim/msgbox.h"

class FsDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeEnv> fx;
  std::unique_ptr<ConsoleWindow> win;

  void start() {
    win = std::make_unique<ConsoleWindow>(fx->env());
    win->startup();
  }
  // Runs a menu command whose dialog gets name and host and OK.
  void run(int command, const QString& name, const QString& host = QStringLiteral("localhost")) {
    fx->dialogs.hooks.push_back([=](QDialog* d) {
      set_control_text(d, IDC_FSNAME, name);
      set_control_text(d, IDC_HOST, host);
      click_control(d, IDC_OK);
      return d->result();
    });
    win->on_command(command);
  }
  // Selects fs1 so the console has a current FSM.
  void make_current() {
    win->tree()->setCurrentItem(win->tree()->topLevelItem(0)->child(0)->child(0));
    QVERIFY(win->state().current_fsm >= 0);
  }

 private slots:
  void init() {
    fx = std::make_unique<FakeEnv>();
    fx->admin.sample();
  }
  void cleanup() {
    win.reset();
    fx.reset();
  }

  void dialog_opens_with_verb_current_name_and_host() {
    start();
    make_current();
    QString ok_text, name, host;
    bool selected = false;
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      ok_text = control_text(d, IDC_OK);
      name = control_text(d, IDC_FSNAME);
      host = control_text(d, IDC_HOST);
      selected = find_control<QLineEdit>(d, IDC_FSNAME)->selectedText() == name;
      click_control(d, IDC_CANCEL);
      return d->result();
    });
    int before = win->state().current_fsm;
    win->on_command(IDM_ACTIVATE_FS);
    QCOMPARE(fx->dialogs.runs.at(0).object_name, dialog_name(IDD_FSNAME));
    QCOMPARE(fx->dialogs.runs.at(0).title, QStringLiteral("File System Name"));
    QCOMPARE(fx->dialogs.runs.at(0).result, 2);
    QCOMPARE(ok_text, QStringLiteral("Activate"));
    QCOMPARE(name, QStringLiteral("fs1"));
    QVERIFY(selected);
    QCOMPARE(host, QStringLiteral("localhost"));
    // Cancel changes nothing.
    QCOMPARE(win->state().current_fsm, before);
    QCOMPARE(fx->admin.count("start"), size_t(0));
    QCOMPARE(fx->admin.count("activate"), size_t(0));
    QVERIFY(win->pane() == nullptr);
  }

  void dialog_without_current_fsm_opens_with_empty_name() {
    start();
    QString name = QStringLiteral("x"), ok_text;
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      name = control_text(d, IDC_FSNAME);
      ok_text = control_text(d, IDC_OK);
      return 2;
    });
    win->on_command(IDM_STOP_FS);
    QCOMPARE(name, QString());
    QCOMPARE(ok_text, QStringLiteral("Stop"));
  }

  void refused_requests_leave_no_current_fsm_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("box");
    const struct {
      int command;
      const char* verb;
    } modes[] = {{IDM_START_FS, "Start"}, {IDM_ACTIVATE_FS, "Activate"}, {IDM_STOP_FS, "Stop"}};
    for (const auto& m : modes) {
      QTest::addRow("%s 1", m.verb) << m.command << 1
                                    << QStringLiteral("%1 file system failed: Insufficient Privileges").arg(m.verb);
      // A request refused or failed below is said at once, with the
      // library's reason, never closed as if done.
      for (int r : {2, 3, 4, 5, 10, 11, -1})
        QTest::addRow("%s %d", m.verb, r)
            << m.command << r << QStringLiteral("%1 file system failed: Cannot open socket").arg(m.verb);
    }
  }
  void refused_requests_leave_no_current_fsm() {
    QFETCH(int, command);
    QFETCH(int, result);
    QFETCH(QString, box);
    fx->admin.start_result = fx->admin.activate_result = fx->admin.stop_result = result;
    fx->admin.request_text = "Cannot open socket";
    start();
    make_current();
    run(command, QStringLiteral("fs1"));
    QCOMPARE(fx->dialogs.runs.at(0).result, 1);
    if (box.isEmpty()) {
      QVERIFY(fx->prompter.calls.empty());
    } else {
      QCOMPARE(fx->prompter.calls.size(), size_t(1));
      QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
      QCOMPARE(fx->prompter.calls[0].text, box);
      QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
      QVERIFY(fx->prompter.calls[0].owner != nullptr);  // the dialog
    }
    QCOMPARE(win->state().current_fsm, -1);
    QCOMPARE(fx->admin.fsm_refs, 0);
    QCOMPARE(fx->admin.locate_calls, 1);  // only make_current's
    QVERIFY(fx->clock.sleeps.empty());
    QCOMPARE(fx->admin.ns_refs, 1);
  }

  void start_polls_until_listed_then_connects() {
    fx->admin.listed = {};
    start();
    int asks = 0;
    fx->admin.locate_hook = [&](const std::string& name, int which, FsmEntry* out) {
      if (which != ADMIN_LOCATE_ANY || name != "newfs") return -9;
      if (++asks < 4) return 2;
      *out = FakeAdmin::entry("newfs", FSM_STATE_ACTIVE);
      return 0;
    };
    run(IDM_START_FS, QStringLiteral("newfs"), QStringLiteral("serverB"));
    QCOMPARE(fx->admin.count("start newfs serverB"), size_t(1));
    QCOMPARE(asks, 4);
    // Every ask is for the FSM on the host the start went to.
    QCOMPARE(fx->admin.locate_hosts, std::vector<std::string>(4, "serverB"));
    QCOMPARE(fx->clock.sleeps, (std::vector<unsigned>{250, 250, 250}));
    QVERIFY(win->state().current_fsm >= 0);
    QCOMPARE(fx->admin.open_fsms[win->state().current_fsm], std::string("newfs"));
    QVERIFY(fx->prompter.calls.empty());
    QCOMPARE(fx->admin.ns_refs, 1);
    // The tree is rebuilt and the pane blank after the dialog.
    QVERIFY(win->pane() == nullptr);
  }

  void start_replaces_previous_current_fsm() {
    start();
    make_current();
    int old = win->state().current_fsm;
    run(IDM_START_FS, QStringLiteral("fs1"));  // fs1 is listed with priority 0
    QVERIFY(win->state().current_fsm >= 0);
    QVERIFY(win->state().current_fsm != old);
    QCOMPARE(fx->admin.fsm_refs, 1);
    QVERIFY(fx->clock.sleeps.empty());
  }

  void start_times_out_after_more_than_10_seconds() {
    start();
    fx->admin.locate_hook = [](const std::string&, int, FsmEntry*) { return 2; };
    run(IDM_START_FS, QStringLiteral("late"));
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Start FSM Timeout"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
    QVERIFY(fx->prompter.calls[0].owner == nullptr);
    // 41 steps of 250 ms: the first check past 10 000 ms gives up.
    QCOMPARE(fx->clock.sleeps.size(), size_t(41));
    QCOMPARE(win->state().current_fsm, -1);
  }

  void start_listed_just_before_limit_is_found() {
    start();
    uint64_t t0 = fx->clock.now;
    fx->admin.locate_hook = [&](const std::string&, int, FsmEntry* out) {
      if (fx->clock.now - t0 < 10000) return 2;
      *out = FakeAdmin::entry("edge", FSM_STATE_ACTIVE);
      return 0;
    };
    run(IDM_START_FS, QStringLiteral("edge"));
    QVERIFY(fx->prompter.calls.empty());
    QVERIFY(win->state().current_fsm >= 0);
  }

  // A poll whose name server cannot be asked (after the connection is made
  // again once) ends in a box: the request went out, and whether it was
  // carried out is unknown; the box names the file system and the host.
  void start_poll_failure_says_the_outcome_is_unknown() {
    start();
    make_current();
    int asks = 0;
    fx->admin.locate_hook = [&](const std::string&, int, FsmEntry*) { return ++asks < 2 ? 2 : -1; };
    const int refs = fx->admin.ns_refs;
    run(IDM_START_FS, QStringLiteral("fs1"), QStringLiteral("hostC"));
    QCOMPARE(asks, 3);  // the third on the connection made again
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].text,
             QStringLiteral("Start file system \"fs1\" on host hostC: the request was sent, but its "
                            "outcome is unknown (the name server could not be asked: name server "
                            "gone)"));
    QCOMPARE(win->state().current_fsm, -1);
    QCOMPARE(fx->admin.fsm_refs, 0);
    QCOMPARE(fx->admin.ns_refs, refs);
  }

  void activate_waits_for_active_state() {
    start();
    int asks = 0;
    fx->admin.locate_hook = [&](const std::string& name, int which, FsmEntry* out) {
      if (which != -1) return -9;
      ++asks;
      *out = FakeAdmin::entry(name, asks < 3 ? FSM_STATE_INACTIVE : FSM_STATE_ACTIVE);
      return asks == 1 ? -4 : 0;  // a failed ask is asked again at once, reconnected
    };
    run(IDM_ACTIVATE_FS, QStringLiteral("fs1"), QStringLiteral("hostA"));
    QCOMPARE(fx->admin.count("activate fs1 hostA"), size_t(1));
    QCOMPARE(asks, 3);
    QCOMPARE(fx->clock.sleeps.size(), size_t(1));
    QVERIFY(win->state().current_fsm >= 0);
  }

  void activate_times_out_after_20_seconds() {
    start();
    fx->admin.locate_hook = [](const std::string& name, int, FsmEntry* out) {
      *out = FakeAdmin::entry(name, FSM_STATE_INACTIVE);
      return 0;
    };
    run(IDM_ACTIVATE_FS, QStringLiteral("fs2"));
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Activate FSM Timeout"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
    QCOMPARE(fx->clock.sleeps.size(), size_t(81));
    QCOMPARE(win->state().current_fsm, -1);
  }

  // A request whose answer was lost (it went out; the name server may have
  // carried it out) is never said to have failed: the poll looks on the host
  // it went to (a stop's, the host of the FSM it stopped) and, when the
  // outcome does not show within the limit, a box says the outcome is
  // unknown and why. An outcome that shows closes the dialog as a done one.
  void a_request_whose_answer_was_lost_is_watched_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("shows");
    QTest::addColumn<QString>("box");
    const QString unknown =
        QStringLiteral("file system \"fs1\" on host %1: the request was sent, but its outcome is "
                       "unknown (its answer was lost: connection reset)");
    QTest::newRow("start, listed") << IDM_START_FS << true << QString();
    QTest::newRow("start, never listed")
        << IDM_START_FS << false << QStringLiteral("Start ") + unknown.arg("localhost");
    QTest::newRow("stop, gone") << IDM_STOP_FS << true << QString();
    QTest::newRow("stop, still active")
        << IDM_STOP_FS << false << QStringLiteral("Stop ") + unknown.arg("10.0.0.7");
  }
  void a_request_whose_answer_was_lost_is_watched() {
    QFETCH(int, command);
    QFETCH(bool, shows);
    QFETCH(QString, box);
    start();
    fx->admin.start_result = fx->admin.stop_result = ADMIN_OUTCOME_UNKNOWN;
    fx->admin.request_text = "connection reset";
    std::vector<int> whiches;
    fx->admin.locate_hook = [&](const std::string&, int which, FsmEntry* out) {
      whiches.push_back(which);
      if (command == IDM_START_FS) {
        if (!shows) return 2;
        *out = FakeAdmin::entry("fs1", FSM_STATE_ACTIVE);
        return 0;
      }
      if (shows) return 2;
      *out = FakeAdmin::entry("fs1", FSM_STATE_ACTIVE);
      return 0;
    };
    run(command, QStringLiteral("fs1"));
    QVERIFY(!whiches.empty());
    if (command == IDM_STOP_FS) {
      // The stopped FSM's host, for its active entry.
      QCOMPARE(fx->admin.locate_hosts.back(), std::string("10.0.0.7"));
      QCOMPARE(whiches.back(), int(ADMIN_LOCATE_ACTIVE));
    }
    if (box.isEmpty()) {
      QVERIFY(fx->prompter.calls.empty());
    } else {
      QCOMPARE(fx->prompter.calls.size(), size_t(1));
      QCOMPARE(fx->prompter.calls[0].text, box);
    }
    QCOMPARE(win->state().current_fsm >= 0, command == IDM_START_FS && shows);
  }

  void stop_sends_name_only_and_drops_current() {
    start();
    make_current();
    run(IDM_STOP_FS, QStringLiteral("fs1"), QStringLiteral("ignored-host"));
    QCOMPARE(fx->admin.count("stop fs1 0"), size_t(1));
    QCOMPARE(win->state().current_fsm, -1);
    QCOMPARE(fx->admin.fsm_refs, 0);
    QVERIFY(fx->clock.sleeps.empty());
    QVERIFY(fx->prompter.calls.empty());
  }

  // The name and the host reach the request whole up to the longest the
  // request carries; one more is refused in words at once, nothing is sent
  // (no poll, no sleep) and the dialog stays open for another name.
  void names_at_the_request_limit_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("name_chars");
    QTest::addColumn<int>("host_chars");
    QTest::addColumn<QString>("refusal");
    const QString name_refused = QStringLiteral("File system name is too long (at most 255 characters)");
    const QString host_refused = QStringLiteral("Host name is too long (at most 255 characters)");
    const struct {
      int command;
      const char* verb;
    } modes[] = {{IDM_START_FS, "Start"}, {IDM_ACTIVATE_FS, "Activate"}, {IDM_STOP_FS, "Stop"}};
    for (const auto& m : modes) {
      QTest::addRow("%s 255", m.verb) << m.command << 255 << 255 << QString();
      QTest::addRow("%s name 256", m.verb) << m.command << 256 << 9 << name_refused;
      QTest::addRow("%s name 300", m.verb) << m.command << 300 << 9 << name_refused;
    }
    // A stop does not use the host.
    QTest::addRow("Start host 256") << int(IDM_START_FS) << 3 << 256 << host_refused;
    QTest::addRow("Activate host 256") << int(IDM_ACTIVATE_FS) << 3 << 256 << host_refused;
    QTest::addRow("Stop host 256") << int(IDM_STOP_FS) << 3 << 256 << QString();
  }
  void names_at_the_request_limit() {
    QFETCH(int, command);
    QFETCH(int, name_chars);
    QFETCH(int, host_chars);
    QFETCH(QString, refusal);
    const std::string name(size_t(name_chars), 'f');
    const std::string host(size_t(host_chars), 'h');
    fx->admin.locate_hook = [&](const std::string& n, int, FsmEntry* out) {
      *out = FakeAdmin::entry(n, FSM_STATE_ACTIVE);
      return 0;
    };
    start();
    int result = -9;
    bool open_after_ok = false;
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      set_control_text(d, IDC_FSNAME, QString::fromStdString(name));
      set_control_text(d, IDC_HOST, QString::fromStdString(host));
      click_control(d, IDC_OK);
      open_after_ok = d->result() == 0;
      if (open_after_ok) click_control(d, IDC_CANCEL);
      result = d->result();
      return result;
    });
    win->on_command(command);
    const size_t sent = fx->admin.count("start ") + fx->admin.count("activate ") + fx->admin.count("stop ");
    if (refusal.isEmpty()) {
      QVERIFY(!open_after_ok);
      QCOMPARE(result, 1);
      QVERIFY(fx->prompter.calls.empty());
      QCOMPARE(sent, size_t(1));
      const std::string logged = command == IDM_STOP_FS ? "stop " + name + " 0"
                                 : command == IDM_START_FS ? "start " + name + " " + host
                                                           : "activate " + name + " " + host;
      QCOMPARE(fx->admin.count(logged), size_t(1));
      QVERIFY(win->state().current_fsm >= 0 || command == IDM_STOP_FS);
    } else {
      QVERIFY(open_after_ok);
      QCOMPARE(result, 2);
      QCOMPARE(fx->prompter.calls.size(), size_t(1));
      QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
      QCOMPARE(fx->prompter.calls[0].text, refusal);
      QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
      QCOMPARE(sent, size_t(0));
      QVERIFY(fx->clock.sleeps.empty());
      QCOMPARE(fx->admin.locate_calls, 0);
    }
  }

  // A NUL character typed into a field would end the name or host there in
  // every layer below, so the request would name another file system or
  // host: refused in words at once, nothing sent, the dialog stays open.
  void names_holding_a_nul_are_refused_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("refusal");
    const QString name_refused = QStringLiteral("File system name contains a NUL character");
    const QString host_refused = QStringLiteral("Host name contains a NUL character");
    QTest::addRow("Start name") << int(IDM_START_FS) << int(IDC_FSNAME) << name_refused;
    QTest::addRow("Activate name") << int(IDM_ACTIVATE_FS) << int(IDC_FSNAME) << name_refused;
    QTest::addRow("Stop name") << int(IDM_STOP_FS) << int(IDC_FSNAME) << name_refused;
    QTest::addRow("Start host") << int(IDM_START_FS) << int(IDC_HOST) << host_refused;
    QTest::addRow("Activate host") << int(IDM_ACTIVATE_FS) << int(IDC_HOST) << host_refused;
  }
  void names_holding_a_nul_are_refused() {
    QFETCH(int, command);
    QFETCH(int, field);
    QFETCH(QString, refusal);
    fx->admin.locate_hook = [&](const std::string& n, int, FsmEntry* out) {
      *out = FakeAdmin::entry(n, FSM_STATE_ACTIVE);
      return 0;
    };
    start();
    bool open_after_ok = false;
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      set_control_text(d, IDC_FSNAME, QStringLiteral("fs1"));
      set_control_text(d, IDC_HOST, QStringLiteral("host1"));
      auto* edit = find_control<QLineEdit>(d, field);
      edit->setText(edit->text() + QChar(0) + QStringLiteral("x"));
      click_control(d, IDC_OK);
      open_after_ok = d->result() == 0;
      if (open_after_ok) click_control(d, IDC_CANCEL);
      return d->result();
    });
    win->on_command(command);
    QVERIFY(open_after_ok);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].text, refusal);
    QCOMPARE(fx->admin.count("start ") + fx->admin.count("activate ") + fx->admin.count("stop "),
             size_t(0));
    QCOMPARE(fx->admin.locate_calls, 0);
  }

  // A current FSM whose name is not UTF-8 opens the dialog showing its
  // display text; OK sends the name's own bytes, not the display text's.
  void current_name_is_sent_as_its_bytes() {
    const std::string name = "r\xe9seau";
    fx->admin.listed = {FakeAdmin::entry(name, FSM_STATE_ACTIVE)};
    fx->admin.fsms[name] = fx->admin.fsms["fs1"];
    start();
    make_current();
    if (QTest::currentTestFailed()) return;
    QCOMPARE(fx->admin.open_fsms[win->state().current_fsm], name);
    QString shown;
    fx->dialogs.hooks.push_back([&](QDialog* d) {
      shown = control_text(d, IDC_FSNAME);
      click_control(d, IDC_OK);
      return d->result();
    });
    win->on_command(IDM_STOP_FS);
    QVERIFY(shown.contains(QChar(0xFFFD)));
    QCOMPARE(fx->admin.count("stop " + name + " 0"), size_t(1));
    QVERIFY(fx->prompter.calls.empty());
  }

  // The name server gone while the dialog is open: OK sends nothing, says
  // why in the connect failure's words and leaves the dialog open; Cancel
  // leaves it, and OK once the name server is back sends the request.
  void without_name_server_ok_says_so_and_stays() {
    const struct {
      int command;
      const char* verb;
      const char* logged;  // the request OK sends once the name server is back
    } modes[] = {{IDM_START_FS, "Start", "start fs1"},
                 {IDM_ACTIVATE_FS, "Activate", "activate fs1"},
                 {IDM_STOP_FS, "Stop", "stop fs1"}};
    for (const auto& m : modes) {
      for (bool back : {false, true}) {
        init();
        start();
        make_current();
        fx->admin.reachable.clear();
        int ok_result = -1;
        QString verb;
        QDialog* dialog = nullptr;
        fx->dialogs.hooks.push_back([&](QDialog* d) {
          dialog = d;
          verb = control_text(d, IDC_OK);
          set_control_text(d, IDC_FSNAME, QStringLiteral("fs1"));
          click_control(d, IDC_OK);
          ok_result = d->result();
          if (back) {
            fx->admin.reachable.insert("localhost");
            click_control(d, IDC_OK);
          } else {
            click_control(d, IDC_CANCEL);
          }
          return d->result();
        });
        win->on_command(m.command);
        QCOMPARE(verb, QString::fromLatin1(m.verb));
        QCOMPARE(ok_result, 0);
        QVERIFY(fx->prompter.calls.size() >= 1);
        QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
        QCOMPARE(fx->prompter.calls[0].text,
                 QStringLiteral("Failed to connect to PortMapper - Connection refused"));
        QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_ICONERROR));
        QCOMPARE(fx->prompter.calls[0].owner, static_cast<QWidget*>(dialog));
        QCOMPARE(fx->dialogs.runs.at(0).result, back ? 1 : 2);
        QCOMPARE(fx->admin.count(m.logged), size_t(back ? 1 : 0));
        if (!back) QVERIFY(win->state().current_fsm >= 0);  // Cancel changes nothing
        cleanup();
      }
    }
  }
};

std::unique_ptr<QObject> make_fs_dialog_test() { return std::make_unique<FsDialogTest>(); }

#include "fs_dialog_test.moc"
