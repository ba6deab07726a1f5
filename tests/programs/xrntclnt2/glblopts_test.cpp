// The global options dialog: defaults, the level table, the restart
// question, what reaches the registry, and the service restart's failures.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>

#include <sqlite3.h>

#include "clntcfg_fixture.h"
#include "clntcfg_ids.h"
#include "common/startup/root.h"
#include "glblopts.h"
#include "mountcfg/regval.h"
#include "winsim/hoststore.h"
#include "winsim/msgbox.h"

namespace {

DWORD stored(const char* value, DWORD missing = 0xFFFFFFFF) {
  DWORD v = 0;
  return RegReadDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, value, &v) == 0 ? v : missing;
}

}  // namespace

class GlblOptsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<ClntFixture> fx;

 private slots:
  void init() { fx = std::make_unique<ClntFixture>(); }
  void cleanup() { fx.reset(); }

  void levelTable() {
    struct Case {
      int level;
      int radio;
    };
    const Case cases[] = {{0, IDC_GO_CRITICAL}, {2, IDC_GO_CRITICAL}, {3, IDC_GO_ERROR},
                          {4, IDC_GO_WARNING},  {5, IDC_GO_INFO},     {6, IDC_GO_INFO},
                          {7, IDC_GO_DEBUG},    {8, IDC_GO_ERROR},    {1000, IDC_GO_ERROR}};
    for (const Case& c : cases) QCOMPARE(glblopts_radio_of_level(c.level), c.radio);
    QCOMPARE(glblopts_level_of_radio(IDC_GO_CRITICAL), 2);
    QCOMPARE(glblopts_level_of_radio(IDC_GO_INFO), 5);
    QCOMPARE(glblopts_level_of_radio(IDC_GO_DEBUG), 7);
    QCOMPARE(glblopts_level_of_radio(0), 4);
  }

  void defaultsWithoutValues() {
    CGlblOptsDlg dlg(fx->env());
    QVERIFY(dlg.radio(IDC_GO_INFO)->isChecked());
    QVERIFY(dlg.notify()->isChecked());
    QVERIFY(dlg.restarting()->isHidden());
    QVERIFY(fx->prompter.calls_copy().empty());
  }

  void unchangedOptionsEndWithoutQuestion() {
    RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 3);
    RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "NotifyDeskTop", 1);
    CGlblOptsDlg dlg(fx->env());
    QVERIFY(dlg.radio(IDC_GO_ERROR)->isChecked());
    dlg.OnGlobalOptionsOK();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(fx->prompter.calls_copy().empty());
    QVERIFY(fx->system.calls_copy().empty());
  }

  // A radio stands for several levels. Left as the stored level checked
  // it, it changes nothing: no question, no write, no restart; and when
  // only the desktop option changes, the level stays as stored.
  void unchangedRadioKeepsTheStoredLevel() {
    struct Case {
      DWORD level;  // 0xFFFFFFFF: no value
      bool toggle_notify;
    } const cases[] = {{0xFFFFFFFF, false}, {6, false}, {0, false}, {1, false},
                       {9, false},          {6, true},  {0xFFFFFFFF, true}};
    for (const Case& c : cases) {
      fx.reset();
      fx = std::make_unique<ClntFixture>();
      if (c.level != 0xFFFFFFFF) RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", c.level);
      RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "NotifyDeskTop", 1);
      CGlblOptsDlg dlg(fx->env());
      if (c.toggle_notify) dlg.notify()->setChecked(false);
      fx->prompter.answer(IDYES);
      dlg.OnGlobalOptionsOK();
      QCOMPARE(dlg.result(), int(QDialog::Accepted));
      QCOMPARE(stored("SysLogLevel"), c.level);
      QCOMPARE(stored("NotifyDeskTop"), DWORD(c.toggle_notify ? 0 : 1));
      QCOMPARE(fx->prompter.calls_copy().size(), size_t(c.toggle_notify ? 1 : 0));
      QCOMPARE(fx->system.calls_copy(),
               c.toggle_notify ? (std::vector<std::string>{"stop 9", "start"})
                               : std::vector<std::string>{});
    }
  }

  void declinedRestartWritesNothing() {
    CGlblOptsDlg dlg(fx->env());
    dlg.radio(IDC_GO_DEBUG)->setChecked(true);
    fx->prompter.answer(IDNO);
    dlg.OnGlobalOptionsOK();
    QCOMPARE(fx->prompter.count(QStringLiteral("No changes were made.\n")), 1);
    QCOMPARE(stored("SysLogLevel"), DWORD(0xFFFFFFFF));
    QVERIFY(dlg.isVisible() || dlg.result() == 0);
    QVERIFY(fx->system.calls_copy().empty());
    // Cancel never writes either.
    dlg.cancel_button()->click();
    QCOMPARE(stored("SysLogLevel"), DWORD(0xFFFFFFFF));
  }

  void serviceFailuresAreReported() {
    struct Case {
      int stop_rc, start_rc;
      const char* prefix;
      std::vector<std::string> calls;
    };
    const Case cases[] = {
        {5, 0, "Error stopping services\n\nstop text\n\nGlobal options have been saved, but will not",
         {"stop 9"}},
        {0, 5, "Error starting services\n\nstart text\n\nGlobal options have been saved.\n",
         {"stop 9", "start"}},
    };
    for (const Case& c : cases) {
      // One fixture at a time: each puts back the box sink it found.
      fx.reset();
      fx = std::make_unique<ClntFixture>();
      fx->system.on_services_stop = [&](int, char* text, int size) {
        snprintf(text, size_t(size), "stop text");
        return c.stop_rc;
      };
      fx->system.on_services_start = [&](char* text, int size) {
        snprintf(text, size_t(size), "start text");
        return c.start_rc;
      };
      CGlblOptsDlg dlg(fx->env());
      dlg.notify()->setChecked(false);
      fx->prompter.answer(IDYES);
      dlg.OnGlobalOptionsOK();
      QCOMPARE(fx->system.calls_copy(), c.calls);
      QCOMPARE(fx->prompter.count_prefix(QString::fromLatin1(c.prefix)), 1);
      QCOMPARE(fx->prompter.calls_copy().back().caption, QStringLiteral("Halcyra"));
      // The options were saved either way.
      QCOMPARE(stored("NotifyDeskTop"), DWORD(0));
      QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
  }

  // The registry cannot be written (another writer holds it): the failure
  // is said, the dialog stays open with nothing restarted, and the dialog
  // compares against what the registry really holds.
  void unwritableRegistryIsSaidAndNothingRestarts() {
    CGlblOptsDlg dlg(fx->env());
    dlg.notify()->setChecked(false);
    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open(winsim::host_db_path().c_str(), &other), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    winsim::host_set_busy_timeout_for_tests(20);
    fx->prompter.answer(IDYES);
    dlg.OnGlobalOptionsOK();
    winsim::host_set_busy_timeout_for_tests(5000);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Error writing 'Notify Desktop' value")), 1);
    QVERIFY(fx->system.calls_copy().empty());
    QVERIFY(dlg.result() != int(QDialog::Accepted));
    QVERIFY(!dlg.restarting()->isVisible());
    QCOMPARE(stored("NotifyDeskTop"), DWORD(0xFFFFFFFF));
    // Once the registry takes it, OK saves and restarts.
    fx->prompter.answer(IDYES);
    dlg.OnGlobalOptionsOK();
    QCOMPARE(stored("NotifyDeskTop"), DWORD(0));
    QCOMPARE(fx->system.calls_copy(), (std::vector<std::string>{"stop 9", "start"}));
  }

  // Another program sets a value while the dialog is open. A change of the
  // other value alone writes that one: the other program's value stays. A
  // change of the same value is not written over unasked: Yes discards the
  // edits and shows the options as they are now (the dialog stays open,
  // nothing restarts); No writes the edit over it and restarts.
  void valueChangedByAnotherProgram() {
    struct Case {
      bool same_value;
      int discard;
      DWORD level_after;
      bool restarted;
    } const cases[] = {{false, 0, 7, true}, {true, IDYES, 2, false}, {true, IDNO, 7, true}};
    for (const Case& c : cases) {
      fx.reset();
      fx = std::make_unique<ClntFixture>();
      RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 3);
      RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "NotifyDeskTop", 1);
      CGlblOptsDlg dlg(fx->env());
      if (c.same_value) {
        dlg.radio(IDC_GO_DEBUG)->setChecked(true);
        QVERIFY(clntcfg_other({"setopt", "SysLogLevel", "2"}));
      } else {
        dlg.notify()->setChecked(false);
        QVERIFY(clntcfg_other({"setopt", "SysLogLevel", "7"}));
      }
      fx->prompter.answer(IDYES);  // restart the services
      if (c.same_value) fx->prompter.answer(c.discard);
      dlg.OnGlobalOptionsOK();
      QCOMPARE(fx->prompter.count_prefix(QStringLiteral("The global options have been changed")),
               c.same_value ? 1 : 0);
      if (c.same_value)
        QCOMPARE(fx->prompter.calls_copy().back().caption,
                 QStringLiteral("Warning Global Options Changed"));
      QCOMPARE(stored("SysLogLevel"), c.level_after);
      QCOMPARE(stored("NotifyDeskTop"), DWORD(c.same_value ? 1 : 0));
      QCOMPARE(fx->system.calls_copy().empty(), !c.restarted);
      QCOMPARE(dlg.result() == int(QDialog::Accepted), c.restarted);
      if (c.discard == IDYES) {
        // The options as they are now, and nothing left to save.
        QVERIFY(dlg.radio(IDC_GO_CRITICAL)->isChecked());
        QVERIFY(dlg.notify()->isChecked());
        dlg.OnGlobalOptionsOK();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(stored("SysLogLevel"), DWORD(2));
        QVERIFY(fx->system.calls_copy().empty());
      }
    }
  }

  void unreadableValueFallsBackAfterReport() {
    // A string where a number belongs cannot be read as one.
    RegWriteString(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", "verbose please");
    CGlobalOpts opts;
    QCOMPARE(opts.ReadGlobalOpts(), 0);
    QCOMPARE(opts.SysLogLevel, 6);
    QCOMPARE(opts.NotifyDeskTop, 1);
    QCOMPARE(fx->prompter.count_prefix(QStringLiteral("Error reading 'Syslog Level' value")), 1);
  }
};

CLNTCFG_TEST(GlblOptsTest);

#include "glblopts_test.moc"
