// The stand-in xrmkfs as the wizard starts it: its exit codes, its record of
// each call and its failure knob.
#include <QTest>

#include <cstdlib>

#include "wizard_fixture.h"

using wizard_test::Rig;

namespace {

// Runs "<root>/bin/xrmkfs" with the arguments; the exit code or -1.
int run_mkfs(const std::string& args) {
  unsigned code = 0;
  std::string line = "\"" + wizard_test::root() + "/bin/xrmkfs\"" + (args.empty() ? "" : " " + args);
  int rc = wizard_process_runner().run(line, &code);
  return rc == 0 ? static_cast<int>(code) : -1;
}

const std::string kBigCfg =
    "FsBlockSize 16K\nJournalSize 16M\n"
    "[DiskType dt]\nSectors 20000000\nSectorSize 512\n"
    "[Disk a]\nType dt\n[Disk b]\nType dt\n"
    "[StripeGroup g]\nMetadata Yes\nJournal Yes\nNode a 0\nNode b 1\n";

}  // namespace

class WizardMkfsTest : public QObject {
  Q_OBJECT

 private slots:
  void exitCodesAndRecord() {
    Rig rig;
    wizard_test::write_file(wizard_test::config_dir() + "/good.cfg", kBigCfg);
    wizard_test::write_file(wizard_test::config_dir() + "/toosmall.cfg",
                            "ThreadPoolSize 1\n" + kBigCfg);
    struct Case {
      std::string args;
      int code;
      std::string logged;  // expected in the log, empty: nothing new
    };
    const Case cases[] = {
        {"good", 0, "good 0 made bs=16384 groups=1 disks=a,b"},
        {"missing", 2, "missing 2 Failed to open"},
        {"..\\good", 3, "..\\x5Cgood 3 invalid file system name"},  // never verbatim
        {"toosmall", 3, "toosmall 3 Error parsing file"},
        {"", 1, ""},
        {"good extra", 1, ""},
    };
    for (const Case& c : cases) {
      size_t before = Rig::mkfs_log().size();
      QCOMPARE(run_mkfs(c.args), c.code);
      std::string added = Rig::mkfs_log().substr(before);
      if (c.logged.empty())
        QVERIFY(added.empty());
      else
        QVERIFY2(added.rfind(c.logged, 0) == 0, added.c_str());
    }
  }

  // The knob fails the run with its code, from the environment or the host
  // store; the call is still recorded.
  void failureKnob() {
    Rig rig;
    wizard_test::write_file(wizard_test::config_dir() + "/good.cfg", kBigCfg);
    winsim::host_setting_set("xrmkfs.exit", "1234567");
    QCOMPARE(run_mkfs("good"), 1234567);
    winsim::host_setting_set("xrmkfs.exit", "0");
    setenv("XRMKFS_EXIT", "42", 1);
    QCOMPARE(run_mkfs("good"), 42);
    unsetenv("XRMKFS_EXIT");
    QCOMPARE(run_mkfs("good"), 0);
    QVERIFY(Rig::mkfs_log().find("good 1234567 failing as asked\ngood 42 failing as asked\n") !=
            std::string::npos);
  }
};

LABEL_TEST_CLASS(WizardMkfsTest);
#include "wizard_mkfs_test.moc"
