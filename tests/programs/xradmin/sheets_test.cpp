// The property sheets: pages, their requests and boxes.
#include <QCheckBox>
#include <QGroupBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>

#include <cstring>
#include <memory>
#include <string>

#include "common/startup/root.h"
#include "console_pages.h"
#include "console_sheets.h"
#include "controls.h"
#include "fakes.h"
#include "property_sheet.h"
#include "resource.h"
#include "test_registry.h"
#include "winsim/msgbox.h"

class SheetsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeEnv> fx;
  ConsoleState state;

  void connect_fs1() {
    FsmEntry e = FakeAdmin::entry("fs1", FSM_STATE_ACTIVE);
    state.current_fsm = fx->admin.fsm_connect(0, &e, nullptr);
  }
  // Runs a sheet; the hook sees it as a PropertySheet.
  void on_sheet(std::function<void(PropertySheet*)> hook) {
    fx->dialogs.hooks.push_back([hook](QDialog* d) {
      hook(static_cast<PropertySheet*>(d));
      return 1;
    });
  }

 private slots:
  void init() {
    fx = std::make_unique<FakeEnv>();
    fx->admin.sample();
    state = ConsoleState{};
    state.console_host = "localhost";
    connect_fs1();
  }
  void cleanup() { fx.reset(); }

  void fs_page_shows_figures() {
    fx->admin.fsms["fs1"].brls = 1;
    QWidget* page = nullptr;
    QString page_title, tab_title;
    on_sheet([&](PropertySheet* s) {
      page = s->page(0);
      page_title = page->windowTitle();
      tab_title = s->page_title(0);
      QCOMPARE(s->windowTitle(), QStringLiteral("File System Properties"));
      QCOMPARE(control_text(page, IDC_FS_CLIENTS), QStringLiteral("3"));
      QCOMPARE(control_text(page, IDC_FS_BLOCKSIZE), QStringLiteral("4K"));
      QCOMPARE(control_text(page, IDC_FS_MSGBUF), QStringLiteral("64K"));
      QCOMPARE(control_text(page, IDC_FS_DISKS), QStringLiteral("4"));
      QCOMPARE(control_text(page, IDC_FS_SGS), QStringLiteral("2"));
      QVERIFY(find_control<QCheckBox>(page, IDC_FS_QUOTAS)->isChecked());
      QVERIFY(find_control<QCheckBox>(page, IDC_FS_QUOTAS)->isEnabled());
      QVERIFY(!find_control<QCheckBox>(page, IDC_FS_QOS)->isChecked());
      QVERIFY(find_control<QCheckBox>(page, IDC_FS_WINSEC)->isChecked());
      QVERIFY(!find_control<QCheckBox>(page, IDC_FS_WINSEC)->isEnabled());
      QVERIFY(!find_control<QCheckBox>(page, IDC_FS_SUPERUSER)->isChecked());
      QVERIFY(find_control<QCheckBox>(page, IDC_FS_BRLS)->isChecked());
      QCOMPARE(find_control<QProgressBar>(page, IDC_FS_USAGE)->value(), 75);
      QCOMPARE(control_text(page, IDC_FS_PERCENT), QStringLiteral("75%"));
      QCOMPARE(control_text(page, IDC_FS_BLOCKS), QStringLiteral("1000 (3.91 MB)"));
      QCOMPARE(control_text(page, IDC_FS_FREE), QStringLiteral("250 (1000.00 KB)"));
    });
    show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QCOMPARE(tab_title, QStringLiteral("fs1"));
    QCOMPARE(page_title, QStringLiteral("%1 File System \"10.0.0.7:fs1\"").arg(QString::fromLocal8Bit(BrandAbbrv)));
  }

  void fs_page_stays_blank_when_stat_fails() {
    state.current_fsm = -1;
    on_sheet([&](PropertySheet* s) {
      QCOMPARE(control_text(s->page(0), IDC_FS_CLIENTS), QString());
      QCOMPARE(s->page(0)->windowTitle(), QStringLiteral("File System Properties"));
    });
    show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QVERIFY(fx->prompter.calls.empty());
  }

  void quota_switch_shows_fsm_state_after_change() {
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.quotas_reported = 1;  // the FSM keeps quotas on whatever is asked
    on_sheet([&](PropertySheet* s) {
      auto* box = find_control<QCheckBox>(s->page(0), IDC_FS_QUOTAS);
      box->click();  // unchecks: asks for off
      QVERIFY(box->isChecked());
      f.quotas_reported = 0;
      box->click();  // asks for off again (it showed checked)
      QVERIFY(!box->isChecked());
    });
    show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QCOMPARE(fx->admin.count("set_quotas 0"), size_t(2));
    // The first change did not take: that is said.
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Set quotas state failed"));
  }

  void sg_page_shows_selected_group_and_sends_up_down() {
    state.selected_sg = 0;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      QCOMPARE(s->page_title(0), QStringLiteral("Properties"));
      QCOMPARE(control_text(p, IDC_SG_NAME), QStringLiteral("MetaData"));
      QVERIFY(find_control<QRadioButton>(p, IDC_SG_UP)->isChecked());
      QCOMPARE(control_text(p, IDC_SG_BREADTH), QStringLiteral("16"));
      QCOMPARE(control_text(p, IDC_SG_DEPTH), QStringLiteral("2"));
      QVERIFY(find_control<QCheckBox>(p, IDC_SG_METADATA)->isChecked());
      QVERIFY(find_control<QCheckBox>(p, IDC_SG_JOURNAL)->isChecked());
      QVERIFY(!find_control<QCheckBox>(p, IDC_SG_REALTIME)->isChecked());
      QVERIFY(!find_control<QCheckBox>(p, IDC_SG_EXCLUSIVE)->isEnabled());
      QCOMPARE(control_text(p, IDC_SG_MPMETHOD), QStringLiteral("Multi-Path Method: Sticky"));
      QCOMPARE(find_control<QProgressBar>(p, IDC_SG_USAGE)->value(), 50);
      QCOMPARE(control_text(p, IDC_SG_PERCENT), QStringLiteral("50%"));
      QCOMPARE(control_text(p, IDC_SG_TOTAL), QStringLiteral("600 (2.34 MB)"));
      QCOMPARE(control_text(p, IDC_SG_FREE), QStringLiteral("300 (1.17 MB)"));
      click_control(p, IDC_SG_UP);  // up already: sent again, nothing shown
      click_control(p, IDC_SG_DOWN);
    });
    show_sg_sheet(fx->env(), state, nullptr, 0);
    QCOMPARE(fx->dialogs.runs.at(0).title, QStringLiteral("Stripe Group Properties"));
    QCOMPARE(fx->admin.count("up 0"), size_t(1));
    QCOMPARE(fx->admin.count("down 0"), size_t(1));
    QVERIFY(fx->prompter.calls.empty());
  }

  // Counts past 2^31 (a stripe group's breadth and depth) are shown as the
  // unsigned numbers they are, never negative.
  void sg_page_shows_counts_whole() {
    fx->admin.fsms["fs1"].sgs[0].stripe_breadth = 0x80000000u;
    fx->admin.fsms["fs1"].sgs[0].stripe_depth = 0xFFFFFFFFu;
    state.selected_sg = 0;
    QString breadth, depth;
    on_sheet([&](PropertySheet* s) {
      breadth = control_text(s->page(0), IDC_SG_BREADTH);
      depth = control_text(s->page(0), IDC_SG_DEPTH);
    });
    show_sg_sheet(fx->env(), state, nullptr, 0);
    QCOMPARE(breadth, QStringLiteral("2147483648"));
    QCOMPARE(depth, QStringLiteral("4294967295"));
  }

  // Up and Down show the state the group reports afterwards; a request that
  // fails is said. When the group cannot be read before the request, it is
  // not known to be the group shown: nothing is sent, that is said, and the
  // buttons keep the state last read.
  void sg_page_shows_the_state_the_group_reports() {
    state.selected_sg = 0;
    struct Case {
      int result;        // what Down answers (0: done)
      bool read_fails;   // the group cannot be read when Down is clicked
      bool down_shown;   // Down checked afterwards
      const char* box;   // the message, or null
    } cases[] = {
        {1, false, false, "Down stripe group failed: Permission Denied"},
        {-1, false, false, "Down stripe group failed"},
        {0, true, false, "Down stripe group failed"},
        {0, false, true, nullptr},
    };
    for (const Case& c : cases) {
      fx->admin.fsms["fs1"].sgs[0].up = 1;
      fx->admin.fsms["fs1"].sg_change_result = c.result;
      fx->admin.sg_stat_fail_index = -1;
      fx->prompter.calls.clear();
      on_sheet([&](PropertySheet* s) {
        QWidget* p = s->page(0);
        QVERIFY(find_control<QRadioButton>(p, IDC_SG_UP)->isChecked());
        if (c.read_fails) fx->admin.sg_stat_fail_index = 0;
        click_control(p, IDC_SG_DOWN);
        QCOMPARE(find_control<QRadioButton>(p, IDC_SG_DOWN)->isChecked(), c.down_shown);
        QCOMPARE(find_control<QRadioButton>(p, IDC_SG_UP)->isChecked(), !c.down_shown);
      });
      show_sg_sheet(fx->env(), state, nullptr, 0);
      if (!c.box) {
        QVERIFY(fx->prompter.calls.empty());
        continue;
      }
      QCOMPARE(fx->prompter.calls.size(), size_t(1));
      QCOMPARE(fx->prompter.calls[0].text, QString::fromLatin1(c.box));
      QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    }
    QCOMPARE(fx->admin.count("down 0"), size_t(3));
  }

  // The sheet opened on a stripe group by its index; the FSM's groups then
  // change order (its configuration changed and it was restarted). Down
  // takes down the group the page shows, by its name, not the group now at
  // its index; a group that is no longer there is refused, saying so.
  void sg_page_acts_on_the_group_it_shows() {
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.sgs = {FakeAdmin::sg("MetaData", true, 600, 300), FakeAdmin::sg("data1", true, 400, 100),
             FakeAdmin::sg("data2", true, 400, 100)};
    f.stat.stripe_groups = 3;
    state.selected_sg = 1;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      QCOMPARE(control_text(p, IDC_SG_NAME), QStringLiteral("data1"));
      std::swap(f.sgs[1], f.sgs[2]);
      click_control(p, IDC_SG_DOWN);
      QVERIFY(find_control<QRadioButton>(p, IDC_SG_DOWN)->isChecked());
      f.sgs.pop_back();  // data1 goes
      f.stat.stripe_groups = 2;
      click_control(p, IDC_SG_UP);
      QVERIFY(find_control<QRadioButton>(p, IDC_SG_DOWN)->isChecked());
    });
    show_sg_sheet(fx->env(), state, nullptr, 1);
    QCOMPARE(fx->admin.count("down 2"), size_t(1));
    QCOMPARE(fx->admin.count("down 1"), size_t(0));
    QCOMPARE(fx->admin.count("up"), size_t(0));
    QCOMPARE(QString::fromLatin1(f.sgs[1].name), QStringLiteral("data2"));
    QVERIFY(f.sgs[1].up);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text,
             QStringLiteral("Up stripe group failed: stripe group 'data1' is no longer in the "
                            "file system"));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
  }

  // A group whose name fills its 256-byte field (no terminator) is shown
  // whole, and acted on by that whole name: after the groups changed order,
  // the group now at its index, named by the first 255 bytes alone, is
  // another group and is left as it is.
  void sg_page_shows_and_names_a_group_by_its_whole_name() {
    const std::string prefix(255, 'g');
    FakeFsm& f = fx->admin.fsms["fs1"];
    StripeGroupInfo full = FakeAdmin::sg("", true, 600, 300);
    memcpy(full.name, (prefix + "z").data(), sizeof full.name);
    f.sgs = {full, FakeAdmin::sg(prefix, true, 400, 100)};
    f.stat.stripe_groups = 2;
    state.selected_sg = 0;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      QCOMPARE(control_text(p, IDC_SG_NAME), QString::fromStdString(prefix + "z"));
      std::swap(f.sgs[0], f.sgs[1]);
      click_control(p, IDC_SG_DOWN);
    });
    show_sg_sheet(fx->env(), state, nullptr, 0);
    QCOMPARE(fx->admin.count("down 1"), size_t(1));
    QCOMPARE(fx->admin.count("down 0"), size_t(0));
    QVERIFY(f.sgs[0].up);
    QVERIFY(!f.sgs[1].up);
    QVERIFY(fx->prompter.calls.empty());
  }

  // A page that could not read its group shows neither button; a failed
  // request leaves it so.
  void sg_page_never_read_shows_neither_state() {
    state.selected_sg = 0;
    fx->admin.sg_stat_fail_index = 0;
    fx->admin.fsms["fs1"].sg_change_result = -1;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      click_control(p, IDC_SG_UP);
      QVERIFY(!find_control<QRadioButton>(p, IDC_SG_UP)->isChecked());
      QVERIFY(!find_control<QRadioButton>(p, IDC_SG_DOWN)->isChecked());
    });
    show_sg_sheet(fx->env(), state, nullptr, 0);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Up stripe group failed"));
  }

  // The quota switch when the state cannot be read back, or the change is
  // not made: the box keeps the state last read and the failure is said.
  void quota_switch_failures_keep_the_state_read() {
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.quotas_on = 1;
    on_sheet([&](PropertySheet* s) {
      auto* box = find_control<QCheckBox>(s->page(0), IDC_FS_QUOTAS);
      QVERIFY(box->isChecked());  // from the FSM's status
      f.quotas_reported = -1;
      box->click();
      QVERIFY(box->isChecked());
      f.quotas_reported = -2;
      const int fsm = state.current_fsm;
      state.current_fsm = -1;  // the connection is gone: the change fails
      box->click();
      QVERIFY(box->isChecked());
      state.current_fsm = fsm;
    });
    show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QCOMPARE(fx->prompter.calls.size(), size_t(2));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Get quotas state failed"));
    QCOMPARE(fx->prompter.calls[1].text, QStringLiteral("Set quotas state failed"));
    QCOMPARE(fx->prompter.calls[1].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[1].type, unsigned(MB_OK));
  }

  // A change of the quota switch that the FSM does not make: the library
  // answers a caller without privilege with 1 (which also reads as "on"),
  // an FSM may keep its state. Either way the box shows the state read back
  // and the failure is said; a change made says nothing.
  void quota_switch_change_not_made_is_said_data() {
    QTest::addColumn<int>("start");         // the FSM's state when the page opens
    QTest::addColumn<int>("set_result");    // forced answer of the change (0: made)
    QTest::addColumn<int>("reported");      // forced state read back (-2: the real one)
    QTest::addColumn<bool>("shown");        // the box afterwards
    QTest::addColumn<bool>("said");
    QTest::newRow("off, not privileged") << 0 << int(ADMIN_NOT_PRIVILEGED) << -2 << false << true;
    QTest::newRow("on, not privileged") << 1 << int(ADMIN_NOT_PRIVILEGED) << -2 << true << true;
    QTest::newRow("on, FSM keeps it on") << 1 << 0 << 1 << true << true;
    QTest::newRow("off, FSM keeps it off") << 0 << 0 << 0 << false << true;
    QTest::newRow("off, turned on") << 0 << 0 << -2 << true << false;
    QTest::newRow("on, turned off") << 1 << 0 << -2 << false << false;
  }
  void quota_switch_change_not_made_is_said() {
    QFETCH(int, start);
    QFETCH(int, set_result);
    QFETCH(int, reported);
    QFETCH(bool, shown);
    QFETCH(bool, said);
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.quotas_on = start;
    f.stat.quotas = static_cast<uint32_t>(start);
    f.set_quotas_result = set_result;
    f.quotas_reported = reported;
    bool before = !start, after = !shown;
    on_sheet([&](PropertySheet* s) {
      auto* box = find_control<QCheckBox>(s->page(0), IDC_FS_QUOTAS);
      before = box->isChecked();
      box->click();
      after = box->isChecked();
    });
    show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QCOMPARE(before, start != 0);
    QCOMPARE(after, shown);
    QCOMPARE(fx->admin.count(std::string("set_quotas ") + (start ? "0" : "1")), size_t(1));
    QCOMPARE(fx->prompter.calls.size(), size_t(said ? 1 : 0));
    if (said) {
      QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Set quotas state failed"));
      QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    }
  }

  // The quota switch against an FSM that refuses the change for lack of
  // privilege: the library answers 1 then, as for a change to "on" that
  // took. The box shows the state the FSM reports (which is the state
  // last read) and the failure is said; a change that takes says nothing.
  void quota_switch_refusal_is_said_data() {
    QTest::addColumn<bool>("on");       // the state before the click
    QTest::addColumn<bool>("refused");
    QTest::newRow("on refused") << false << true;
    QTest::newRow("off refused") << true << true;
    QTest::newRow("on taken") << false << false;
    QTest::newRow("off taken") << true << false;
  }
  void quota_switch_refusal_is_said() {
    QFETCH(bool, on);
    QFETCH(bool, refused);
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.stat.quotas = on ? 1 : 0;
    f.quotas_on = on ? 1 : 0;
    f.quotas_refused = refused;
    bool shown = !on;
    on_sheet([&](PropertySheet* s) {
      auto* box = find_control<QCheckBox>(s->page(0), IDC_FS_QUOTAS);
      QCOMPARE(box->isChecked(), on);
      box->click();
      shown = box->isChecked();
    });
    show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QCOMPARE(fx->admin.count(on ? "set_quotas 0" : "set_quotas 1"), size_t(1));
    QCOMPARE(f.quotas_on != 0, refused ? on : !on);
    QCOMPARE(shown, refused ? on : !on);
    if (!refused) {
      QVERIFY(fx->prompter.calls.empty());
      return;
    }
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Set quotas state failed"));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
  }

  // Requests of the pages that fail, one row per control: the control shows
  // the state last read (or what the page showed before), and the failure
  // is said where the page has a message for it.
  void failed_requests_show_the_state_last_read_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("debug set refused") << "debug set refused";
    QTest::newRow("debug set answered with another mask") << "debug set answered with another mask";
    QTest::newRow("debug never read") << "debug never read";
    QTest::newRow("locking never read") << "locking never read";
    QTest::newRow("locking read back fails") << "locking read back fails";
  }
  void failed_requests_show_the_state_last_read() {
    QFETCH(QString, what);
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.debug = 0x00000005;
    const int fsm = state.current_fsm;
    if (what == QLatin1String("debug set refused")) {
      f.set_debug_result = -1;
      on_sheet([&](PropertySheet* s) {
        QWidget* p = s->page(0);
        click_control(p, 1053);  // bit 1 on: refused
        QVERIFY(!find_control<QCheckBox>(p, 1053)->isChecked());
        QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x00000005"));
        state.current_fsm = -1;  // the connection is gone
        click_control(p, 1052);  // bit 0 off: the mask cannot be read, nothing is sent
        QVERIFY(find_control<QCheckBox>(p, 1052)->isChecked());
        QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x00000005"));
      });
      show_debug_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
      QCOMPARE(fx->prompter.calls.size(), size_t(2));
      QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Set debug failed"));
      QCOMPARE(fx->prompter.calls[1].text, QStringLiteral("Cannot get debug flags"));
      for (const BoxCall& c : fx->prompter.calls) QCOMPARE(c.caption, QStringLiteral("ERROR"));
      QCOMPARE(fx->admin.count("set_debug"), size_t(1));
    } else if (what == QLatin1String("debug set answered with another mask")) {
      // The FSM did not take the mask sent and now has another one: the
      // page shows the one it has, and the next click starts from it.
      f.debug_echo = 0x00000004;
      on_sheet([&](PropertySheet* s) {
        QWidget* p = s->page(0);
        click_control(p, 1053);  // bit 1 on: 0x7 sent, the FSM answers 0x4
        QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x00000004"));
        QVERIFY(!find_control<QCheckBox>(p, 1052)->isChecked());
        QVERIFY(!find_control<QCheckBox>(p, 1053)->isChecked());
        QVERIFY(find_control<QCheckBox>(p, 1054)->isChecked());
        f.debug_echo = -1;
        click_control(p, 1055);  // bit 3 on, from the mask the FSM has
        QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x0000000C"));
      });
      show_debug_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
      QCOMPARE(fx->admin.count("set_debug 7"), size_t(1));
      QCOMPARE(fx->admin.count("set_debug 12"), size_t(1));
      QCOMPARE(f.debug, 0x0000000Cu);
      QCOMPARE(fx->prompter.calls.size(), size_t(1));
      QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Set debug failed"));
    } else if (what == QLatin1String("debug never read")) {
      state.current_fsm = -1;  // the page cannot read the mask
      on_sheet([&](PropertySheet* s) {
        QWidget* p = s->page(0);
        QCOMPARE(control_text(p, IDC_DBG_CURRENT), QString());
        click_control(p, 1060);
        QVERIFY(!find_control<QCheckBox>(p, 1060)->isChecked());
        QCOMPARE(control_text(p, IDC_DBG_CURRENT), QString());
      });
      show_debug_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
      QCOMPARE(fx->prompter.calls.size(), size_t(1));
      QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Cannot get debug flags"));
      QCOMPARE(fx->admin.count("set_debug"), size_t(0));
    } else if (what == QLatin1String("locking never read")) {
      f.brls = -1;  // the read fails
      on_sheet([&](PropertySheet* s) {
        QVERIFY(!find_control<QCheckBox>(s->page(0), IDC_FS_BRLS)->isChecked());
      });
      show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    } else {
      f.brls = 1;
      on_sheet([&](PropertySheet* s) {
        auto* box = find_control<QCheckBox>(s->page(0), IDC_FS_BRLS);
        QVERIFY(box->isChecked());
        f.brls = -1;
        box->setEnabled(true);  // disabled on the page; its command re-reads
        box->click();
        QVERIFY(box->isChecked());
        f.brls = 0;
        box->click();
        QVERIFY(!box->isChecked());
        f.brls = -1;
        box->click();
        QVERIFY(!box->isChecked());
      });
      show_fs_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    }
    state.current_fsm = fsm;
  }

  void quota_sheet_pages_and_ranges() {
    on_sheet([&](PropertySheet* s) {
      QCOMPARE(s->windowTitle(), QStringLiteral("Quota Properties"));
      QCOMPARE(s->page_count(), 2);
      QCOMPARE(s->page_title(0), QStringLiteral("User Quotas"));
      QCOMPARE(s->page_title(1), QStringLiteral("Group Quotas"));
      QCOMPARE(s->current_index(), 0);
      QCOMPARE(find_control<QGroupBox>(s->page(0), IDC_Q_NAMEGROUP)->title(), QStringLiteral("User Name"));
      auto* hard = s->page(0)->findChild<UpDown*>(control_name(IDC_Q_HARDSPIN));
      QCOMPARE(hard->high(), 5);
      QCOMPARE(s->page(0)->findChild<UpDown*>(control_name(IDC_Q_DAYSSPIN))->high(), 9999);
      QCOMPARE(s->page(0)->findChild<UpDown*>(control_name(IDC_Q_HOURSSPIN))->high(), 23);
      QCOMPARE(s->page(0)->findChild<UpDown*>(control_name(IDC_Q_MINUTESSPIN))->high(), 59);
      hard->step(1);
      hard->step(1);
      QCOMPARE(control_text(s->page(0), IDC_Q_HARDUNIT), QStringLiteral("MB"));
      auto* minutes = s->page(0)->findChild<UpDown*>(control_name(IDC_Q_MINUTESSPIN));
      minutes->step(1);
      QCOMPARE(control_text(s->page(0), IDC_Q_MINUTES), QStringLiteral("1"));
      // Leaving a page with bad input is allowed (the pages never refuse).
      set_control_text(s->page(0), IDC_Q_HARD, QStringLiteral("junk"));
      QVERIFY(s->set_current(1));
      QCOMPARE(find_control<QGroupBox>(s->page(1), IDC_Q_NAMEGROUP)->title(), QStringLiteral("Group Name"));
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 2);
  }

  void get_quota_outcomes_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("forced");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");
    QTest::addColumn<unsigned>("type");
    QTest::newRow("user empty") << 0 << "" << 0 << "ERROR" << "No user name specified" << unsigned(MB_ICONERROR);
    QTest::newRow("group empty") << 1 << "" << 0 << "ERROR" << "No group name specified" << unsigned(MB_ICONERROR);
    QTest::newRow("user missing") << 0 << "nobody" << 0 << "Not Found" << "No quota record for user: nobody" << unsigned(MB_OK);
    QTest::newRow("group missing") << 1 << "staff" << 0 << "Not Found" << "No quota record for group: staff" << unsigned(MB_OK);
    QTest::newRow("user fails") << 0 << "bob" << -1 << "ERROR" << "Get user quota failed" << unsigned(MB_OK);
    QTest::newRow("group fails") << 1 << "bob" << 13 << "ERROR" << "Get group quota failed" << unsigned(MB_OK);
    // Not asked for under a name cut to fit the request.
    QTest::newRow("user name too long") << 0 << QString(256, QLatin1Char('n')) << 0 << "ERROR"
                                        << "Get user quota failed: User name is too long (at most 255 characters)"
                                        << unsigned(MB_OK);
    QTest::newRow("group name too long") << 1 << QString(256, QLatin1Char('n')) << 0 << "ERROR"
                                         << "Get group quota failed: Group name is too long (at most 255 characters)"
                                         << unsigned(MB_OK);
    // Nor under the part before a NUL typed into it, which is another name.
    QTest::newRow("user name with a NUL") << 0 << QStringLiteral("bob") + QChar(0) + QStringLiteral("x") << 0
                                          << "ERROR" << "Get user quota failed: User name contains a NUL character"
                                          << unsigned(MB_OK);
    QTest::newRow("group name with a NUL") << 1 << QStringLiteral("staff") + QChar(0) << 0 << "ERROR"
                                           << "Get group quota failed: Group name contains a NUL character"
                                           << unsigned(MB_OK);
  }
  void get_quota_outcomes() {
    QFETCH(int, page);
    QFETCH(QString, name);
    QFETCH(int, forced);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    QFETCH(unsigned, type);
    fx->admin.fsms["fs1"].quota_result = forced;
    on_sheet([&](PropertySheet* s) {
      s->set_current(page);
      QWidget* p = s->page(page);
      set_control_text(p, IDC_Q_NAME, name);
      set_control_text(p, IDC_Q_HARD, QStringLiteral("7"));
      set_control_text(p, IDC_Q_HARDUNIT, QStringLiteral("GB"));
      click_control(p, IDC_Q_GET);
      if (name.isEmpty()) return;
      if (caption == QLatin1String("Not Found")) {
        // No record: no limits, shown as zeros.
        QCOMPARE(control_text(p, IDC_Q_HARD), QStringLiteral("0"));
        QCOMPARE(control_text(p, IDC_Q_HARDUNIT), QStringLiteral("B"));
        QCOMPARE(control_text(p, IDC_Q_PERCENT), QStringLiteral("0%"));
      } else {
        // Nothing read: the fields keep what they showed.
        QCOMPARE(control_text(p, IDC_Q_HARD), QStringLiteral("7"));
        QCOMPARE(control_text(p, IDC_Q_HARDUNIT), QStringLiteral("GB"));
        QCOMPARE(control_text(p, IDC_Q_PERCENT), QString());
      }
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 1);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].caption, caption);
    QCOMPARE(fx->prompter.calls[0].text, text);
    QCOMPARE(fx->prompter.calls[0].type, type);
    if (name.size() > 255 || name.contains(QChar(0))) {
      QCOMPARE(fx->admin.count("get_user_quota"), size_t(0));
      QCOMPARE(fx->admin.count("get_group_quota"), size_t(0));
    }
  }

  void get_quota_fills_fields() {
    QuotaInfo q{};
    q.kind = 1;
    q.in_use = 3ull << 29;     // 1.5 GB
    q.hard_limit = 3ull << 30;
    q.soft_limit = 3ull << 29;  // 1536 MB
    q.time_limit = 1500;
    fx->admin.fsms["fs1"].user_quotas["bob"] = q;
    q.in_use = 200;
    q.soft_limit = 100;
    q.hard_limit = 1000;
    fx->admin.fsms["fs1"].group_quotas["over"] = q;
    // In use x 100 needs more than 64 bits.
    q.in_use = 1ull << 62;
    q.soft_limit = 1ull << 62;
    fx->admin.fsms["fs1"].group_quotas["full"] = q;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("bob"));
      click_control(p, IDC_Q_GET);
      QCOMPARE(control_text(p, IDC_Q_INUSE), QStringLiteral("1.50 GB"));
      QCOMPARE(control_text(p, IDC_Q_PERCENT), QStringLiteral("100%"));
      QCOMPARE(control_text(p, IDC_Q_HARD), QStringLiteral("3"));
      QCOMPARE(control_text(p, IDC_Q_HARDUNIT), QStringLiteral("GB"));
      QCOMPARE(control_text(p, IDC_Q_SOFT), QStringLiteral("1536"));
      QCOMPARE(control_text(p, IDC_Q_SOFTUNIT), QStringLiteral("MB"));
      QCOMPARE(control_text(p, IDC_Q_DAYS), QStringLiteral("1"));
      QCOMPARE(control_text(p, IDC_Q_HOURS), QStringLiteral("1"));
      QCOMPARE(control_text(p, IDC_Q_MINUTES), QStringLiteral("0"));
      s->set_current(1);
      QWidget* g = s->page(1);
      set_control_text(g, IDC_Q_NAME, QStringLiteral("over"));
      click_control(g, IDC_Q_GET);
      QCOMPARE(control_text(g, IDC_Q_PERCENT), QStringLiteral("Over 100%"));
      QCOMPARE(find_control<QProgressBar>(g, IDC_Q_USAGE)->value(), 100);
      QCOMPARE(control_text(g, IDC_Q_HARD), QStringLiteral("1000"));
      QCOMPARE(control_text(g, IDC_Q_HARDUNIT), QStringLiteral("B"));
      set_control_text(g, IDC_Q_NAME, QStringLiteral("full"));
      click_control(g, IDC_Q_GET);
      QCOMPARE(control_text(g, IDC_Q_PERCENT), QStringLiteral("100%"));
      QCOMPARE(find_control<QProgressBar>(g, IDC_Q_USAGE)->value(), 100);
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 1);
    QVERIFY(fx->prompter.calls.empty());
  }

  // A quota read is shown as the FSM holds it, also past the up-downs'
  // ranges, so a Set Quota that follows writes back what was read, not a
  // time limit cut to 9999 days.
  void quota_read_is_shown_and_written_back_whole() {
    QuotaInfo q{};
    q.kind = 1;
    q.hard_limit = 5ull << 30;
    q.soft_limit = 4ull << 30;
    q.time_limit = 20000u * 1440u + 5u * 60u + 7u;  // 20000 days, 5 hours, 7 minutes
    fx->admin.fsms["fs1"].user_quotas["bob"] = q;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("bob"));
      click_control(p, IDC_Q_GET);
      QCOMPARE(control_text(p, IDC_Q_DAYS), QStringLiteral("20000"));
      QCOMPARE(control_text(p, IDC_Q_HOURS), QStringLiteral("5"));
      QCOMPARE(control_text(p, IDC_Q_MINUTES), QStringLiteral("7"));
      click_control(p, IDC_Q_SET);
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 1);
    QVERIFY(fx->prompter.calls.empty());
    QCOMPARE(fx->admin.count("set_user_quota bob " + std::to_string(5ull << 30) + " " +
                             std::to_string(4ull << 30) + " " + std::to_string(q.time_limit)),
             size_t(1));
  }

  // Get showed 10 GB / 8 GB; another administrator then set 20 GB / 16 GB.
  // A Set that changed only the days sends the limits the FSM holds now,
  // without a question. A Set that changed a limit another administrator
  // changed too asks: Yes shows the FSM's quota and sends nothing, No sends
  // the change (and, for what was not changed, the FSM's values).
  void set_quota_keeps_what_another_administrator_changed() {
    FakeFsm& f = fx->admin.fsms["fs1"];
    QuotaInfo q{};
    q.hard_limit = 10ull << 30;
    q.soft_limit = 8ull << 30;
    q.time_limit = 1440;
    f.user_quotas["bob"] = q;
    const QString changed = QStringLiteral(
        "The quota of user 'bob' has been changed by another\n"
        "administrator.  Answer 'Yes' to discard your changes and reload\n"
        "the quota, or 'No' to save your current changes and\n"
        "overwrite the quota\n\n"
        "Discard your changes and reload the quota?");
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("bob"));
      click_control(p, IDC_Q_GET);
      QCOMPARE(control_text(p, IDC_Q_HARD), QStringLiteral("10"));
      f.user_quotas["bob"].hard_limit = 20ull << 30;
      f.user_quotas["bob"].soft_limit = 16ull << 30;
      set_control_text(p, IDC_Q_DAYS, QStringLiteral("2"));
      click_control(p, IDC_Q_SET);
      QVERIFY(fx->prompter.calls.empty());
      QCOMPARE(control_text(p, IDC_Q_HARD), QStringLiteral("20"));
      QCOMPARE(control_text(p, IDC_Q_SOFT), QStringLiteral("16"));
      QCOMPARE(control_text(p, IDC_Q_DAYS), QStringLiteral("2"));

      // Both change the hard limit: Yes shows the FSM's.
      f.user_quotas["bob"].hard_limit = 25ull << 30;
      set_control_text(p, IDC_Q_HARD, QStringLiteral("30"));
      fx->prompter.answers.push_back(IDYES);
      click_control(p, IDC_Q_SET);
      QCOMPARE(fx->prompter.calls.size(), size_t(1));
      QCOMPARE(control_text(p, IDC_Q_HARD), QStringLiteral("25"));
      // Again, and No: the change goes over the FSM's.
      f.user_quotas["bob"].hard_limit = 26ull << 30;
      f.user_quotas["bob"].time_limit = 60;
      set_control_text(p, IDC_Q_HARD, QStringLiteral("30"));
      fx->prompter.answers.push_back(IDNO);
      click_control(p, IDC_Q_SET);
      QCOMPARE(fx->prompter.calls.size(), size_t(2));
      QCOMPARE(control_text(p, IDC_Q_MINUTES), QStringLiteral("0"));
      QCOMPARE(control_text(p, IDC_Q_HOURS), QStringLiteral("1"));
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 1);
    for (const BoxCall& c : fx->prompter.calls) {
      QCOMPARE(c.caption, QStringLiteral("Warning User Quota Changed"));
      QCOMPARE(c.text, changed);
      QCOMPARE(c.type, unsigned(MB_YESNO | MB_ICONWARNING));
    }
    QCOMPARE(fx->admin.count("set_user_quota bob " + std::to_string(20ull << 30) + " " +
                             std::to_string(16ull << 30) + " 2880"),
             size_t(1));
    QCOMPARE(fx->admin.count("set_user_quota bob " + std::to_string(30ull << 30) + " " +
                             std::to_string(16ull << 30) + " 60"),
             size_t(1));
    QCOMPARE(fx->admin.count("set_user_quota"), size_t(2));
    QCOMPARE(f.user_quotas["bob"].hard_limit, 30ull << 30);
  }

  void set_quota_sends_limits() {
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("bob"));
      set_control_text(p, IDC_Q_HARD, QStringLiteral("2"));
      set_control_text(p, IDC_Q_HARDUNIT, QStringLiteral("kb"));
      set_control_text(p, IDC_Q_SOFT, QStringLiteral("0"));
      set_control_text(p, IDC_Q_SOFTUNIT, QStringLiteral("K"));
      set_control_text(p, IDC_Q_DAYS, QStringLiteral("1"));
      set_control_text(p, IDC_Q_HOURS, QStringLiteral("2"));
      set_control_text(p, IDC_Q_MINUTES, QStringLiteral("3"));
      click_control(p, IDC_Q_SET);
      s->set_current(1);
      QWidget* g = s->page(1);
      set_control_text(g, IDC_Q_NAME, QStringLiteral("staff"));
      for (int id : {IDC_Q_HARD, IDC_Q_SOFT, IDC_Q_DAYS, IDC_Q_HOURS, IDC_Q_MINUTES})
        set_control_text(g, id, QStringLiteral("1"));
      set_control_text(g, IDC_Q_HARDUNIT, QStringLiteral("MB"));
      set_control_text(g, IDC_Q_SOFTUNIT, QStringLiteral("B"));
      click_control(g, IDC_Q_SET);
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 1);
    QVERIFY(fx->prompter.calls.empty());
    QCOMPARE(fx->admin.count("set_user_quota bob 2048 0 1563"), size_t(1));
    QCOMPARE(fx->admin.count("set_user_quota"), size_t(1));
    QCOMPARE(fx->admin.count("set_group_quota staff 1048576 1 1501"), size_t(1));
  }

  // The FSM keeps quota limits in whole blocks and the request answers with
  // what it now holds: a limit that was not a whole number of blocks shows
  // as held (a limit below one block is none at all) and a box says so; a
  // limit of whole blocks is kept as typed and nothing is said.
  void set_quota_shows_the_limits_held_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("hard");
    QTest::addColumn<QString>("hard_unit");
    QTest::addColumn<QString>("soft");
    QTest::addColumn<QString>("soft_unit");
    QTest::addColumn<QString>("hard_shown");   // number and unit after Set
    QTest::addColumn<QString>("soft_shown");
    QTest::addColumn<uint64_t>("hard_held");
    QTest::addColumn<uint64_t>("soft_held");
    QTest::addColumn<bool>("said");
    QTest::newRow("below a block") << 1 << "1000" << "B" << "1" << "MB" << "0 B" << "1 MB"
                                   << uint64_t(0) << (uint64_t(1) << 20) << true;
    QTest::newRow("between blocks") << 1 << "5000" << "B" << "9" << "KB" << "4 KB" << "8 KB"
                                    << uint64_t(4096) << uint64_t(8192) << true;
    QTest::newRow("whole blocks") << 1 << "8" << "KB" << "3" << "GB" << "8 KB" << "3 GB"
                                  << uint64_t(8192) << (uint64_t(3) << 30) << false;
    QTest::newRow("group, soft below a block") << 2 << "1" << "GB" << "2" << "KB" << "1 GB" << "0 B"
                                               << (uint64_t(1) << 30) << uint64_t(0) << true;
  }
  void set_quota_shows_the_limits_held() {
    QFETCH(int, kind);
    QFETCH(QString, hard);
    QFETCH(QString, hard_unit);
    QFETCH(QString, soft);
    QFETCH(QString, soft_unit);
    QFETCH(QString, hard_shown);
    QFETCH(QString, soft_shown);
    QFETCH(uint64_t, hard_held);
    QFETCH(uint64_t, soft_held);
    QFETCH(bool, said);
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.quota_block = 4096;
    QString shown_hard, shown_soft, shown_minutes;
    on_sheet([&](PropertySheet* s) {
      if (kind == 2) s->set_current(1);
      QWidget* p = s->page(kind == 2 ? 1 : 0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("carol"));
      set_control_text(p, IDC_Q_HARD, hard);
      set_control_text(p, IDC_Q_HARDUNIT, hard_unit);
      set_control_text(p, IDC_Q_SOFT, soft);
      set_control_text(p, IDC_Q_SOFTUNIT, soft_unit);
      set_control_text(p, IDC_Q_DAYS, QStringLiteral("0"));
      set_control_text(p, IDC_Q_HOURS, QStringLiteral("1"));
      set_control_text(p, IDC_Q_MINUTES, QStringLiteral("5"));
      click_control(p, IDC_Q_SET);
      shown_hard = control_text(p, IDC_Q_HARD) + QLatin1Char(' ') + control_text(p, IDC_Q_HARDUNIT);
      shown_soft = control_text(p, IDC_Q_SOFT) + QLatin1Char(' ') + control_text(p, IDC_Q_SOFTUNIT);
      shown_minutes = control_text(p, IDC_Q_MINUTES);
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 1);
    const QuotaInfo& held = (kind == 2 ? f.group_quotas : f.user_quotas).at("carol");
    QCOMPARE(held.hard_limit, hard_held);
    QCOMPARE(held.soft_limit, soft_held);
    QCOMPARE(held.time_limit, 65u);
    QCOMPARE(shown_hard, hard_shown);
    QCOMPARE(shown_soft, soft_shown);
    QCOMPARE(shown_minutes, QStringLiteral("5"));
    QCOMPARE(fx->prompter.calls.size(), size_t(said ? 1 : 0));
    if (said) {
      QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("WARNING"));
      QVERIFY2(fx->prompter.calls[0].text.startsWith(kind == 2 ? QStringLiteral("Group quota set")
                                                               : QStringLiteral("User quota set")),
               qPrintable(fx->prompter.calls[0].text));
    }
  }

  void set_quota_failures_data() {
    QTest::addColumn<QString>("field");     // the field spoiled, by id
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("forced");
    QTest::addColumn<QString>("text");
    QTest::addColumn<unsigned>("type");
    QTest::newRow("empty name") << "1100" << "" << 0 << "No user name specified" << unsigned(MB_ICONERROR);
    QTest::newRow("empty hard") << "1072" << "" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    QTest::newRow("letters") << "1073" << "abc" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    QTest::newRow("negative") << "1072" << "-5" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    QTest::newRow("empty unit") << "1107" << "" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    QTest::newRow("overflow") << "1072" << "99999999999999999999" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    QTest::newRow("bytes overflow") << "1072" << "17179869184" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    QTest::newRow("empty minutes") << "1070" << "" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    QTest::newRow("huge days") << "1071" << "4294967295" << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    // A field holds its number or its unit alone: nothing typed is dropped
    // or taken as something else, and a unit that is not one is no limit of 0.
    const char* const bad_fields[][2] = {
        {"1072", "12abc"}, {"1072", "5 GB"},  {"1073", " 5"},   {"1073", "5 "},     {"1072", "1,000"},
        {"1072", "+5"},    {"1072", "1.5"},   {"1072", "0x10"}, {"1105", "x"},      {"1107", "Kilo"},
        {"1105", "GB "},   {"1105", " MB"},   {"1107", "BB"},   {"1105", "KBB"},    {"1105", "1"},
        {"1070", "5m"},    {"1074", " 2"},    {"1071", "-1"},   {"1070", "3 4"}};
    for (const auto& b : bad_fields)
      QTest::newRow(qPrintable(QStringLiteral("field %1 '%2'").arg(b[0], b[1])))
          << b[0] << b[1] << 0 << "Set user quota failed: Input Error" << unsigned(MB_OK);
    // A name that does not fit the request is not cut to another name.
    QTest::newRow("name too long") << "1100" << QString(256, QLatin1Char('n')) << 0
                                   << "Set user quota failed: User name is too long (at most 255 characters)"
                                   << unsigned(MB_OK);
    QTest::newRow("name with a NUL") << "1100" << QStringLiteral("bob") + QChar(0) + QStringLiteral("x") << 0
                                     << "Set user quota failed: User name contains a NUL character"
                                     << unsigned(MB_OK);
    QTest::newRow("no privilege") << "" << "" << 1 << "Set user quota failed: Permission Denied" << unsigned(MB_OK);
    QTest::newRow("no record") << "" << "" << 2 << "Set user quota failed" << unsigned(MB_OK);
    QTest::newRow("failed") << "" << "" << -1 << "Set user quota failed" << unsigned(MB_OK);
  }
  void set_quota_failures() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(int, forced);
    QFETCH(QString, text);
    QFETCH(unsigned, type);
    fx->admin.fsms["fs1"].quota_result = forced;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      set_control_text(p, IDC_Q_NAME, QStringLiteral("bob"));
      for (int id : {IDC_Q_HARD, IDC_Q_SOFT, IDC_Q_DAYS, IDC_Q_HOURS, IDC_Q_MINUTES})
        set_control_text(p, id, QStringLiteral("1"));
      set_control_text(p, IDC_Q_HARDUNIT, QStringLiteral("GB"));
      set_control_text(p, IDC_Q_SOFTUNIT, QStringLiteral("GB"));
      if (!field.isEmpty()) set_control_text(p, field.toInt(), value);
      click_control(p, IDC_Q_SET);
    });
    show_quota_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"), 1);
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].caption, QStringLiteral("ERROR"));
    QCOMPARE(fx->prompter.calls[0].text, text);
    QCOMPARE(fx->prompter.calls[0].type, type);
    if (forced == 0) QCOMPARE(fx->admin.count("set_user_quota"), size_t(0));
  }

  void debug_page_shows_and_changes_mask() {
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.debug = 0x80010003;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      QCOMPARE(s->windowTitle(), QStringLiteral("Debug Settings"));
      // The 32 boxes fit an 800 x 600 screen, title bar and task bar left.
      QVERIFY2(s->sizeHint().height() <= 560, qPrintable(QString::number(s->sizeHint().height())));
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x80010003"));
      for (int bit = 0; bit < 32; ++bit) {
        auto* box = find_control<QCheckBox>(p, debug_flag_ids[bit]);
        QVERIFY2(box, qPrintable(QString::number(bit)));
        QCOMPARE(box->text(), QString::fromLatin1(debug_flag_texts[bit]));
        QCOMPARE(box->isChecked(), ((0x80010003u >> bit) & 1u) != 0);
        QCOMPARE(box->parentWidget()->objectName(), QString::fromLatin1(bit < 16 ? "Basic" : "Advanced"));
      }
      click_control(p, 1081);  // bit 24 on
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x81010003"));
      click_control(p, 1052);  // bit 0 off
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x81010002"));
      // A failed set leaves the FSM's mask, and the page shows it: the box
      // and the text go back, and the next click starts from that mask.
      f.set_debug_result = -1;
      click_control(p, 1083);  // bit 31 off
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x81010002"));
      QVERIFY(find_control<QCheckBox>(p, 1083)->isChecked());
      f.set_debug_result = 0;
      click_control(p, 1068);  // bit 16 off
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x81000002"));
      // The text shown is no input: a click changes the FSM's mask.
      set_control_text(p, IDC_DBG_CURRENT, QStringLiteral("garbage"));
      click_control(p, 1053);  // bit 1 off
      QVERIFY(!find_control<QCheckBox>(p, 1053)->isChecked());
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x81000000"));
    });
    show_debug_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QCOMPARE(f.debug, 0x81000000u);
    QCOMPARE(fx->admin.count("set_debug"), size_t(5));
    QCOMPARE(fx->prompter.calls.size(), size_t(1));
    QCOMPARE(fx->prompter.calls[0].text, QStringLiteral("Set debug failed"));
    QCOMPARE(fx->prompter.calls[0].type, unsigned(MB_OK));
  }

  // Another administrator changes the FSM's mask while the page shows it:
  // a click changes only its own bit of the mask the FSM has, and the page
  // then shows that mask.
  void debug_click_keeps_bits_set_elsewhere() {
    FakeFsm& f = fx->admin.fsms["fs1"];
    f.debug = 0x1;
    on_sheet([&](PropertySheet* s) {
      QWidget* p = s->page(0);
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x00000001"));
      f.debug = 0x21;
      click_control(p, 1053);  // bit 1 on
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x00000023"));
      QVERIFY(find_control<QCheckBox>(p, 1057)->isChecked());
      f.debug = 0x3;  // bit 5 cleared elsewhere
      click_control(p, 1052);  // bit 0 off
      QCOMPARE(control_text(p, IDC_DBG_CURRENT), QStringLiteral("0x00000002"));
      QVERIFY(!find_control<QCheckBox>(p, 1057)->isChecked());
    });
    show_debug_sheet(fx->env(), state, nullptr, QStringLiteral("fs1"));
    QCOMPARE(fx->admin.count("set_debug 35"), size_t(1));
    QCOMPARE(fx->admin.count("set_debug 2"), size_t(1));
    QCOMPARE(f.debug, 0x2u);
    QVERIFY(fx->prompter.calls.empty());
  }
};

std::unique_ptr<QObject> make_sheets_test() { return std::make_unique<SheetsTest>(); }

#include "sheets_test.moc"
