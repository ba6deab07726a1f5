// The wizard's Configure road end to end: dialog 108 over emulated LUNs, the
// stand-in xrmkfs, the FSM list file and the stand-in cluster peer.
#include <QTest>

#include <functional>

#include "fsmlist/fsmlist.h"
#include "libhyadmin/hyadmin.h"
#include "wizard_fixture.h"

using wizard_test::crlf;
using wizard_test::FakeMounts;
using wizard_test::read_file;
using wizard_test::Rig;

namespace {

// The creation program, and then what a test makes happen right after it
// (another program's change, a peer that goes).
struct AfterRun : WizardRunner {
  std::function<void()> then;
  int run(const std::string& command, unsigned* exit_code) override {
    int rc = wizard_process_runner().run(command, exit_code);
    if (then) then();
    return rc;
  }
};

const char kFs1Cfg[] =
    "#\n# File System 'fs1'\n#\n# Created by the simple configuration tool.\n#\n\n"
    "BufferCacheSize\t\t32M\n"
    "ForceStripeAlignment\tYes\n"
    "FsBlockSize\t\t16K\n"
    "GlobalSuperUser\t\tYes\n"
    "InodeCacheSize\t\t32K\n"
    "JournalSize\t\t16M\n"
    "MaxConnections\t\t32\n"
    "MaxLogs\t\t\t4\n"
    "MaxLogSize\t\t4M\n"
    "OpHangLimitSecs\t\t180\n"
    "ThreadPoolSize\t\t16\n"
    "WindowsSecurity\t\tYes\n"
    "\n[DiskType Disk_Generic]\nSectors 20000000\nSectorSize 512\n"
    "\n[Disk disk0]\nStatus UP\nType Disk_Generic\n"
    "\n[Disk disk1]\nStatus UP\nType Disk_Generic\n"
    "\n[StripeGroup Generic]\nStatus UP\nType Regular\nMetaData Yes\nJournal Yes\n"
    "Read Enabled\nWrite Enabled\nStripeBreadth 16\n"
    "Node disk0 0\nNode disk1 1\n";

const QString kDone = QStringLiteral("File system 'fs1' configuration complete.");

bool listed(const char* name) {
  FsmList* list = nullptr;
  if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return false;
  FsmListItem item;
  bool found = FsmListFind(list, name, &item) == 0 && item.priority == 0;
  FsmListClose(&list, 0);
  return found;
}

// The peer knows fs1 and runs its FSM from the start; change adjusts the
// file system first.
void peer_runs_fs1(const std::function<void(xrpeer::NsFileSystem&)>& change = nullptr) {
  xrpeer::Scenario s;
  auto fs = wizard_test::peer_fs("fs1");
  fs.run_at_start = true;
  if (change) change(fs);
  s.ns.file_systems = {fs};
  wizard_test::peer().set_scenario(s);
}

// The FSM of that name is listed active by the peer's name server, asked
// through the administration library (asking also starts the FSMs the
// scenario runs from the start).
bool listed_active(const char* name) {
  HYAdmin_Init();
  char reason[ADMIN_CONNECT_TEXT_SIZE] = "";
  const int h = HYAdmin_NSConnect("localhost", reason);
  if (h < 0) return false;
  FsmEntry e{};
  const int rc = HYAdmin_NSFsmLocate(h, name, -1, &e);
  HYAdmin_NSDisconnect(h);
  return rc == 0 && e.state == FSM_STATE_ACTIVE;
}

bool running_active(const char* name) {
  auto s = wizard_test::peer().scenario();
  auto it = s.ns.running.find(name);
  return it != s.ns.running.end() && it->second.active;
}

}  // namespace

class WizardRoadTest : public QObject {
  Q_OBJECT

 private slots:
  // A typed mixed-case name runs the whole road: fs1.cfg as fixed, the
  // creation program, the FSM list, start and activation at the peer.
  void wholeRoadCreatesListsAndStarts() {
    Rig rig;
    QVERIFY(rig.start());
    QCOMPARE(rig.list()->count(), 2);
    rig.select({0, 1});
    rig.set_name(QStringLiteral("Fs1"));
    rig.click_configure();

    QCOMPARE(rig.last_text(), kDone);
    const auto& done = rig.env.prompter.calls.back();
    QCOMPARE(done.owner, static_cast<QWidget*>(rig.dialog));
    QCOMPARE(done.type, unsigned(MB_OK | MB_ICONINFORMATION | MB_TOPMOST));
    QCOMPARE(rig.env.prompter.size(), size_t(1));
    QCOMPARE(read_file(wizard_test::config_dir() + "/fs1.cfg"), crlf(kFs1Cfg));
    QVERIFY(Rig::mkfs_log().find("fs1 0 made bs=16384 groups=1 disks=disk0,disk1") !=
            std::string::npos);
    QVERIFY(listed("fs1"));
    QCOMPARE(read_file(wizard_test::config_dir() + "/fsmlist"), std::string("fs1\r\n"));
    QCOMPARE(wizard_test::ns_count(2052), size_t(1));
    QVERIFY(running_active("fs1"));
    QVERIFY(rig.list()->selectedItems().isEmpty());
    // The stop and the start step each count one library initialisation.
    QCOMPARE(wizard_admin_init_count_for_tests(), 2);
    // Not mounted here: neither unmounted nor mounted; the status record freed.
    QCOMPARE(rig.mounts.log, std::vector<std::string>{"status fs1"});
    QCOMPARE(rig.mounts.live, 0);
    // A second run over the same name asks before it overwrites.
    rig.env.prompter.answers.push_back(IDNO);
    rig.select({0});
    rig.click_configure();
    QVERIFY(rig.last_text().startsWith(
        QStringLiteral("** WARNING ** The 'fs1' file system already exists!")));
    QCOMPARE(rig.env.prompter.calls.back().type, unsigned(MB_YESNO | MB_ICONERROR | MB_TOPMOST));
  }

  // No to the overwrite question leaves the file, the peer and the mounts alone.
  void answeringNoLeavesEverything() {
    Rig rig;
    QVERIFY(rig.start());
    wizard_test::write_file(wizard_test::config_dir() + "/fs1.cfg", "old text\n");
    rig.env.prompter.answers.push_back(IDNO);
    rig.select({1});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.env.prompter.size(), size_t(1));
    QCOMPARE(read_file(wizard_test::config_dir() + "/fs1.cfg"), std::string("old text\n"));
    QVERIFY(rig.mounts.log.empty());
    QCOMPARE(wizard_test::ns_count(2053) + wizard_test::ns_count(2052), size_t(0));
    QVERIFY(Rig::mkfs_log().empty());
  }

  // Mounted here: unmounted before the file is written, mounted at the end.
  void mountedFileSystemIsRemounted() {
    Rig rig;
    rig.mounts.configured = true;
    rig.mounts.mounted = true;
    rig.mounts.mount_results = {170, 0};
    QVERIFY(rig.start());
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.last_text(), kDone);
    QCOMPARE(rig.mounts.log,
             (std::vector<std::string>{"status fs1", "unmount fs1", "mount fs1", "mount fs1"}));
    QVERIFY(!rig.mounts.cfg_at_unmount);
    QCOMPARE(rig.env.clock.count(), 1);
    QCOMPARE(rig.mounts.live, 0);
  }

  // Configured but not mounted (no volume): nothing is unmounted.
  void configuredButNotMountedIsLeftAlone() {
    Rig rig;
    rig.mounts.configured = true;
    QVERIFY(rig.start());
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.last_text(), kDone);
    QCOMPARE(rig.mounts.count("unmount"), 0);
    QCOMPARE(rig.mounts.count("mount"), 0);
  }

  // Fifteen failed mounts 2000 ms apart: the message, no completion, the
  // selection kept.
  void remountThatKeepsFailingEndsWithoutCompletion() {
    Rig rig;
    rig.mounts.configured = true;
    rig.mounts.mounted = true;
    rig.mounts.mount_results = std::deque<int>(15, 170);
    QVERIFY(rig.start());
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.mounts.count("mount"), 15);
    QCOMPARE(rig.env.clock.count(), 14);
    QCOMPARE(rig.env.clock.total_ms, uint64_t(14 * 2000));
    QCOMPARE(rig.last_text(),
             QStringLiteral("File system was locally mounted and cannot\nbe re-mounted "
                            "(error 170/0xAA).\n\nMessage: volume busy"));
    QCOMPARE(rig.env.prompter.count(kDone), 0);
    QCOMPARE(rig.list()->selectedItems().size(), 1);
  }

  // Each early step that fails shows its one message and ends the road
  // before what follows it.
  void failingStepsEndTheRoad() {
    {
      Rig rig;
      rig.mounts.status_rc = 12;
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QCOMPARE(rig.last_text(),
               QStringLiteral("Failed to get current status of fs1.\nError code = 12/0xC)."));
      QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
    }
    {
      Rig rig;
      rig.mounts.configured = rig.mounts.mounted = true;
      rig.mounts.unmount_rc = 170;
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QVERIFY(rig.last_text().startsWith(QStringLiteral("File system is locally mounted and cannot\n")));
      QVERIFY(rig.last_text().endsWith(QStringLiteral("'fs1' and try again.\n\nError code = 170/0xAA).")));
      QCOMPARE(wizard_test::ns_count(2053), size_t(0));
      QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
    }
    {
      // The creation program fails: no FSM list entry, no start, and the
      // file this run made is gone again, so the next run is not refused.
      Rig rig;
      winsim::host_setting_set("xrmkfs.exit", "7");
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QCOMPARE(rig.last_text(), QStringLiteral("Error (7) building file system (xrmkfs.exe failed)"
                                               "\n\nThe new configuration file was removed."));
      QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
      QVERIFY(!listed("fs1"));
      QCOMPARE(wizard_test::ns_count(2052), size_t(0));
      winsim::host_setting_set("xrmkfs.exit", "0");
      rig.select({0});
      rig.click_configure();
      QCOMPARE(rig.last_text(), kDone);
    }
  }

  // Another program writes or removes the configuration file while the
  // creation program runs, which then fails: what the other program left is
  // not this run's to remove or replace, and the box says so.
  // The file is installed only over what the road judged at its question:
  // one another program made, replaced or removed since is left as it is,
  // and nothing of the file system is run for a text that was not installed.
  void installGoesOnlyOverWhatWasJudged() {
    const std::string path = wizard_test::config_dir() + "/fs1.cfg";
    const std::string theirs = wizard_test::loadable_cfg() + "# theirs\n";
    const QString made = QStringLiteral(
        "The configuration file was created by another program meanwhile; it was left as it is.");
    const QString changed = QStringLiteral(
        "The configuration file was changed by another program meanwhile; it was left as it is.");
    const QString removed = QStringLiteral(
        "The configuration file was removed by another program meanwhile; nothing was written.");
    auto replace = [&] {
      wizard_test::write_file(path + ".other", theirs);
      std::filesystem::rename(path + ".other", path);
    };
    auto edit = [&] { wizard_test::write_file(path, theirs); };
    auto remove = [&] { std::filesystem::remove(path); };
    const struct {
      const char* what;
      bool existed;
      bool at_unmount;  // else at the status query, before the text is prepared
      std::function<void()> other;
      QString said;
      bool left;  // the file the other program left is there
    } cases[] = {
        {"made before the text", false, false, replace, made, true},
        {"made after the text", false, true, replace, made, true},
        {"replaced", true, false, replace, changed, true},
        {"edited in place", true, true, edit, changed, true},
        {"removed", true, true, remove, removed, false},
    };
    for (const auto& c : cases) {
      Rig rig;
      std::filesystem::remove(path);
      if (c.existed) wizard_test::write_file(path, wizard_test::loadable_cfg());
      rig.mounts.configured = rig.mounts.mounted = c.at_unmount;
      (c.at_unmount ? rig.mounts.on_unmount : rig.mounts.on_status) = c.other;
      QVERIFY(rig.start());
      if (c.existed) rig.env.prompter.answers.push_back(IDYES);
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QVERIFY2(rig.last_text().startsWith(c.said), qPrintable(rig.last_text()));
      if (c.left)
        QCOMPARE(wizard_test::read_file(path), theirs);
      else
        QVERIFY(!std::filesystem::exists(path));
      QCOMPARE(rig.mkfs_log(), std::string());
      // Nothing is left beside it.
      for (const auto& e : std::filesystem::directory_iterator(wizard_test::config_dir()))
        QVERIFY2(e.path().filename().string().find(".tmp") == std::string::npos,
                 e.path().filename().c_str());
    }
  }

  void failedCreationLeavesAnotherProgramsFile() {
    const std::string path = wizard_test::config_dir() + "/fs1.cfg";
    const std::string theirs = wizard_test::loadable_cfg() + "# theirs\n";
    const struct {
      const char* what;
      bool existed;  // fs1.cfg was there before the run
      bool removes;  // the other program removes it, else writes its own
      const char* said;
    } cases[] = {
        {"written over a new file", false, false,
         "The configuration file was replaced by another program meanwhile; it was left as it is."},
        {"written over a replaced file", true, false,
         "The configuration file was replaced by another program meanwhile; it was left as it is."},
        {"removed", true, true,
         "The configuration file was removed by another program meanwhile; it was left so."},
    };
    for (const auto& c : cases) {
      Rig rig;
      std::filesystem::remove(path);
      if (c.existed) wizard_test::write_file(path, wizard_test::loadable_cfg());
      winsim::host_setting_set("xrmkfs.exit", "7");
      AfterRun other;
      other.then = [&] {
        if (c.removes) {
          std::filesystem::remove(path);
        } else {
          // As a writer that replaces the file does: a new file renamed over it.
          wizard_test::write_file(path + ".other", theirs);
          std::filesystem::rename(path + ".other", path);
        }
      };
      rig.wenv.runner = &other;
      QVERIFY(rig.start());
      if (c.existed) rig.env.prompter.answers.push_back(IDYES);
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QCOMPARE(rig.last_text(), QStringLiteral("Error (7) building file system (xrmkfs.exe failed)"
                                               "\n\n") + QString::fromLatin1(c.said));
      if (c.removes)
        QVERIFY2(!std::filesystem::exists(path), c.what);
      else
        QCOMPARE(read_file(path), theirs);
    }
    winsim::host_setting_set("xrmkfs.exit", "0");
  }

  // A failed creation over an existing configuration puts that file back as
  // it was, bytes and permission bits; the next run goes through.
  void failedCreationPutsThePreviousFileBack() {
    Rig rig;
    const std::string path = wizard_test::config_dir() + "/fs1.cfg";
    const std::string old = wizard_test::loadable_cfg();
    wizard_test::write_file(path, old);
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    winsim::host_setting_set("xrmkfs.exit", "7");
    QVERIFY(rig.start());
    rig.env.prompter.answers.push_back(IDYES);
    rig.select({0, 1});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.last_text(), QStringLiteral("Error (7) building file system (xrmkfs.exe failed)"
                                             "\n\nThe previous configuration file was put back."));
    QCOMPARE(read_file(path), old);
    QCOMPARE(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
    QVERIFY(!listed("fs1"));
    // No temporary file is left in the folder.
    for (const auto& e : std::filesystem::directory_iterator(wizard_test::config_dir()))
      QVERIFY2(e.path().filename().string()[0] != '.', e.path().filename().c_str());

    winsim::host_setting_set("xrmkfs.exit", "0");
    rig.env.prompter.answers.push_back(IDYES);
    rig.select({0, 1});
    rig.click_configure();
    QCOMPARE(rig.last_text(), kDone);
    QCOMPARE(read_file(path), crlf(kFs1Cfg));
  }

  // A new text the configuration library refuses (here: reserved space on a
  // file system under 5G) is never installed: the box names the reason,
  // the old file and everything after the write stay untouched, and a run
  // with a fitting selection goes through.
  void newFileThatDoesNotValidateIsNotInstalled() {
    Rig rig({2000000, 30000000});
    const std::string path = wizard_test::config_dir() + "/fs1.cfg";
    const std::string old = wizard_test::loadable_cfg();
    wizard_test::write_file(path, old);
    QVERIFY(rig.start());
    rig.env.prompter.answers.push_back(IDYES);
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.last_text(),
             QStringLiteral("The 'fs1' file system configuration is not valid:\n\n"
                            "Total data space is less than 5G and Reserved Space is enabled.  If "
                            "file system is meant to be less than 5G, turn off Reserved Space "
                            "and try again.\n\nNothing was changed in the configuration folder."));
    QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(nullptr));
    QCOMPARE(read_file(path), old);
    QVERIFY(Rig::mkfs_log().empty());
    QVERIFY(!listed("fs1"));

    rig.env.prompter.answers.push_back(IDYES);
    rig.select({1});
    rig.click_configure();
    QCOMPARE(rig.last_text(), kDone);
  }

  // Devices whose labels cannot go into the file are refused before
  // anything is asked or changed: one without a label of this file system,
  // and labels that are not disk names (a "]" or a line end would end the
  // section header or the line).
  void unusableDevicesAreRefusedFirst() {
    struct Case {
      const char* label;  // null: the device is left unlabelled
      QString text;
    };
    const Case cases[] = {
        {nullptr, QStringLiteral("The device \"PhysicalDrive2\" has no file system label (volume "
                                 "type \"unknown\").\n\nLabel it with the disk labeler before "
                                 "using it in a file system.")},
        {"d]x", QStringLiteral("The label \"d]x\" of the device \"PhysicalDrive2\" cannot name a "
                               "disk of the file system:\n\nName must be alpha-numeric\nexcept "
                               "for '-' (dash)\nand '_' (underbar)")},
        {"d\nNode x", QStringLiteral("The label \"d\nNode x\" of the device \"PhysicalDrive2\" "
                                    "cannot name a disk of the file system:\n\nName must be "
                                    "alpha-numeric\nexcept for '-' (dash)\nand '_' (underbar)")},
        // A clone of disk0's LUN: the file could name either.
        {"disk0", QStringLiteral("The label \"disk0\" of the device \"PhysicalDrive0\" is also "
                                 "the label of the device \"PhysicalDrive2\", another disk: the "
                                 "file system could not tell them apart.\n\nRelabel one of them "
                                 "with the disk labeler.")},
    };
    for (const Case& c : cases) {
      Rig rig;
      rig.farm.add_lun("L2", 1ull << 26);
      rig.farm.add_path(2, "L2");
      if (c.label) QCOMPARE(label_test::LunFarm::write_label(2, c.label, 30000000), 0);
      wizard_test::write_file(wizard_test::config_dir() + "/fs1.cfg", "old text\n");
      QVERIFY(rig.start());
      QCOMPARE(rig.list()->count(), 3);
      rig.select({0, 2});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QCOMPARE(rig.env.prompter.size(), size_t(1));  // not even the overwrite question
      QCOMPARE(rig.last_text(), c.text);
      QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(rig.dialog));
      QCOMPARE(read_file(wizard_test::config_dir() + "/fs1.cfg"), std::string("old text\n"));
      QVERIFY(rig.mounts.log.empty());
      QCOMPARE(wizard_test::ns_count(2053) + wizard_test::ns_count(2052), size_t(0));
      QVERIFY(Rig::mkfs_log().empty());
      QCOMPARE(rig.list()->selectedItems().size(), 2);
    }
  }

  // A running file system, mounted here, reconfigured with an input that is
  // refused: the refusal comes before the unmount and the stop, so the file
  // system stays mounted and its FSM running, and the old file stays.
  void refusedInputLeavesTheRunningFileSystemAlone() {
    const QString kDigits = QStringLiteral("Type digits, optionally followed by K, M, G or T");
    struct Case {
      const char* what;
      const char* block, *stripe, *connections;
      const char* other_cfg;  // another configuration file in the folder, or null
      QString text;           // the box (its start)
    } cases[] = {
        {"block size refused by validation", "1K", "16", "32", nullptr,
         QStringLiteral("The 'fs1' file system configuration is not valid:\n\n")},
        {"block size not a number", "abc", "16", "32", nullptr,
         QStringLiteral("Invalid File System Block Size 'abc'\n") + kDigits},
        {"stripe breadth with statements", "16K", "16 Read Disabled", "32", nullptr,
         QStringLiteral("Invalid Stripe Size in Blocks '16 Read Disabled'\n") + kDigits},
        {"empty connection field", "16K", "16", "", nullptr,
         QStringLiteral("Invalid Maximum Connections ''\nA number is required")},
        {"broken configuration in the folder", "16K", "16", "32", "NoSuchKeyword 1\n",
         QStringLiteral("There are one or more broken file system\n")},
        {"HA and non-HA mixed", "16K", "16", "32", "HaFsType HaUnmanaged\n",
         QStringLiteral("Some file systems are configured with the\n")},
    };
    for (const Case& c : cases) {
      Rig rig;
      peer_runs_fs1();
      rig.mounts.configured = rig.mounts.mounted = true;
      const std::string path = wizard_test::config_dir() + "/fs1.cfg";
      const std::string old = wizard_test::loadable_cfg();
      wizard_test::write_file(path, old);
      if (c.other_cfg)
        wizard_test::write_file(wizard_test::config_dir() + "/other.cfg",
                                std::string(c.other_cfg) == "HaFsType HaUnmanaged\n"
                                    ? wizard_test::loadable_cfg(c.other_cfg)
                                    : c.other_cfg);
      QVERIFY(rig.start());
      QVERIFY(listed_active("fs1"));
      rig.env.prompter.answers.push_back(IDYES);
      rig.select({0, 1});
      rig.set_name(QStringLiteral("fs1"));
      rig.set_block_size(QString::fromLatin1(c.block));
      rig.control<QComboBox>(IDC_WIZ_STRIPE)->setEditText(QString::fromLatin1(c.stripe));
      rig.control<QLineEdit>(IDC_WIZ_CONN)->setText(QString::fromLatin1(c.connections));
      rig.click_configure();
      QVERIFY2(rig.last_text().startsWith(c.text), qPrintable(QString::fromLatin1(c.what) +
                                                                QStringLiteral(": ") + rig.last_text()));
      QVERIFY2(rig.mounts.count("unmount") == 0, c.what);
      QVERIFY2(wizard_test::ns_count(2053) == 0, c.what);  // no stop sent
      QVERIFY2(listed_active("fs1"), c.what);
      QCOMPARE(read_file(path), old);
      QVERIFY(Rig::mkfs_log().empty());
      QCOMPARE(rig.env.prompter.count(kDone), 0);
      for (const auto& e : std::filesystem::directory_iterator(wizard_test::config_dir()))
        QVERIFY2(e.path().filename().string()[0] != '.', e.path().filename().c_str());
    }
  }

  // An FSM list that cannot take the new file system (one another program
  // left unreadable, or a folder in its place) is found before the running
  // file system is unmounted or its FSM stopped and before the creation
  // program wipes its disks, not after.
  void unusableFsmListIsRefusedBeforeAnythingChanges() {
    std::string wide = "fs9";
    for (int i = 0; i < 65; ++i) wide += " f";
    const struct {
      const char* what;
      bool folder;  // a folder where the file should be; else a file that does not read
    } cases[] = {{"folder in place of the list", true}, {"list that does not read", false}};
    for (const auto& c : cases) {
      Rig rig;
      peer_runs_fs1();
      rig.mounts.configured = rig.mounts.mounted = true;
      const std::string path = wizard_test::config_dir() + "/fs1.cfg";
      const std::string old = wizard_test::loadable_cfg();
      wizard_test::write_file(path, old);
      const std::string list = wizard_test::config_dir() + "/fsmlist";
      if (c.folder)
        std::filesystem::create_directories(list + "/x");
      else
        wizard_test::write_file(list, wide + "\n");
      QVERIFY(rig.start());
      QVERIFY(listed_active("fs1"));
      rig.env.prompter.answers.push_back(IDYES);
      rig.select({0, 1});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QVERIFY2(rig.last_text().startsWith(
                   QStringLiteral("The 'fs1' file system autostart (fsmlist)\nentry cannot be "
                                  "written.\n\nError: ")),
               qPrintable(QString::fromLatin1(c.what) + QStringLiteral(": ") + rig.last_text()));
      QVERIFY2(!rig.last_text().contains(QStringLiteral("has not been")), c.what);
      QVERIFY2(rig.mounts.count("unmount") == 0, c.what);
      QVERIFY2(wizard_test::ns_count(2053) == 0, c.what);  // no stop sent
      QVERIFY2(listed_active("fs1"), c.what);
      QCOMPARE(read_file(path), old);
      QVERIFY(Rig::mkfs_log().empty());
      if (!c.folder) QCOMPARE(read_file(list), wide + "\n");
      std::filesystem::remove_all(list);
    }
  }

  // Every number field refuses a text that is not one number as the
  // configuration language writes it, naming the field, before anything is
  // written, unmounted or stopped; the texts a file would read as further
  // statements included.
  void everyNumberFieldRefusesExtraWords() {
    const char* const bad[] = {"16 Read Disabled", "16 Write Disabled", "16 Rtios 100",
                               "16\nRead Disabled", "16K Read", "16 # x", "+16", "0x10",
                               "016", "16P", " 16", "16 ", ""};
    Rig rig;
    peer_runs_fs1();
    rig.mounts.configured = rig.mounts.mounted = true;
    QVERIFY(rig.start());
    QVERIFY(listed_active("fs1"));
    rig.set_name(QStringLiteral("fs1"));
    const struct {
      const char* heading;
      std::function<void(const QString&)> set;
    } fields[] = {
        {"File System Block Size", [&](const QString& t) { rig.set_block_size(t); }},
        {"Stripe Size in Blocks",
         [&](const QString& t) { rig.control<QComboBox>(IDC_WIZ_STRIPE)->setEditText(t); }},
        {"Maximum Connections",
         [&](const QString& t) { rig.control<QLineEdit>(IDC_WIZ_CONN)->setText(t); }},
    };
    for (const auto& f : fields) {
      for (const char* text : bad) {
        rig.set_block_size(QStringLiteral("16K"));
        rig.control<QComboBox>(IDC_WIZ_STRIPE)->setEditText(QStringLiteral("16"));
        rig.control<QLineEdit>(IDC_WIZ_CONN)->setText(QStringLiteral("32"));
        f.set(QString::fromLatin1(text));
        rig.select({0});
        const size_t boxes = rig.env.prompter.size();
        rig.click_configure();
        const QString shown = rig.last_text();
        QVERIFY2(rig.env.prompter.size() == boxes + 1, qPrintable(shown));
        QVERIFY2(shown.startsWith(QStringLiteral("Invalid %1 '%2'\n")
                                      .arg(QString::fromLatin1(f.heading), QString::fromLatin1(text))),
                 qPrintable(shown));
        QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(rig.dialog));
        QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
        QCOMPARE(rig.list()->selectedItems().size(), 1);
      }
    }
    QVERIFY(rig.mounts.log.empty());
    QCOMPARE(wizard_test::ns_count(2053) + wizard_test::ns_count(2052), size_t(0));
    QVERIFY(listed_active("fs1"));
    // The same fields with numbers go through, suffixes as the language has them.
    rig.set_block_size(QStringLiteral("16k"));
    rig.control<QComboBox>(IDC_WIZ_STRIPE)->setEditText(QStringLiteral("32"));
    rig.control<QLineEdit>(IDC_WIZ_CONN)->setText(QStringLiteral("64"));
    rig.select({0, 1});
    rig.click_configure();
    QCOMPARE(rig.last_text(), kDone);
    const std::string text = read_file(wizard_test::config_dir() + "/fs1.cfg");
    QVERIFY(text.find(crlf("FsBlockSize\t\t16k\n")) != std::string::npos);
    QVERIFY(text.find(crlf("MaxConnections\t\t64\n")) != std::string::npos);
    QVERIFY(text.find(crlf("StripeBreadth 32\nNode disk0 0\nNode disk1 1\n")) != std::string::npos);
  }

  // A step after the unmount or the stop that fails says, after its own
  // message, what was unmounted or stopped and has not been brought back.
  void failureAfterTheStopSaysWhatWasNotBroughtBack() {
    const QString kStopped =
        QStringLiteral("The active FSM of 'fs1' on 127.0.0.1 was stopped and has not been "
                       "started again.");
    const QString kUnmounted =
        QStringLiteral("The file system 'fs1' was unmounted here and has not been mounted again.");
    struct Case {
      const char* what;
      bool mounted;
      int stop_status;   // >= 0: the stop answers this
      int start_status;  // >= 0: the start answers this
      int mkfs_exit;
      bool fsmlist_unwritable;
      bool peer_gone;    // the name server ends while the creation program runs
      QString first;     // the step's own message (its start)
      QString changes;   // what the box ends with
    } cases[] = {
        {"stop refused after the unmount", true, 4, -1, 0, false, false,
         QStringLiteral("Failed to stop active FSM for 'fs1':\n\nObject is not local"), kUnmounted},
        {"creation fails", true, -1, -1, 7, false, false,
         QStringLiteral("Error (7) building file system (xrmkfs.exe failed)\n\n"
                        "The new configuration file was removed."),
         kStopped + QStringLiteral("\n") + kUnmounted},
        {"creation fails, not mounted", false, -1, -1, 7, false, false,
         QStringLiteral("Error (7) building file system (xrmkfs.exe failed)"), kStopped},
        {"FSM list made unwritable while the creation program runs", true, -1, -1, 0, true, false,
         QStringLiteral("The 'fs1' file system autostart (fsmlist)\nentry cannot be written."),
         kStopped + QStringLiteral("\n") + kUnmounted},
        {"start refused", true, -1, 3, 0, false, false,
         QStringLiteral("Failed to start FSM for 'fs1':\n\nNo configuration file found"),
         kStopped + QStringLiteral("\n") + kUnmounted},
        {"name server gone before the start", true, -1, -1, 0, false, true,
         QStringLiteral("Failed to connect to local FSMPM:\n"), kStopped + QStringLiteral("\n") + kUnmounted},
    };
    for (const Case& c : cases) {
      Rig rig;
      peer_runs_fs1([&](xrpeer::NsFileSystem& fs) { fs.stop_status = c.stop_status; });
      rig.mounts.configured = rig.mounts.mounted = c.mounted;
      winsim::host_setting_set("xrmkfs.exit", std::to_string(c.mkfs_exit));
      // The creation program, after which the name server is gone, or the
      // FSM list has a folder where the file should be.
      AfterRun after_run;
      if (c.peer_gone) {
        after_run.then = [] {
          wizard_test::peer().update_scenario([](xrpeer::Scenario& now) { now.pmap.listening = false; });
        };
        rig.wenv.runner = &after_run;
      } else if (c.fsmlist_unwritable) {
        after_run.then = [] {
          std::filesystem::remove(wizard_test::config_dir() + "/fsmlist");
          std::filesystem::create_directories(wizard_test::config_dir() + "/fsmlist/x");
        };
        rig.wenv.runner = &after_run;
      }
      QVERIFY(rig.start());
      QVERIFY(listed_active("fs1"));
      // Once running, a start of it is refused.
      wizard_test::peer().update_scenario(
          [&](xrpeer::Scenario& now) { now.ns.file_systems[0].start_status = c.start_status; });
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      const QString shown = rig.last_text();
      QVERIFY2(shown.startsWith(c.first), qPrintable(QString::fromLatin1(c.what) +
                                                     QStringLiteral(": ") + shown));
      QVERIFY2(shown.endsWith(QStringLiteral("\n\n") + c.changes),
               qPrintable(QString::fromLatin1(c.what) + QStringLiteral(": ") + shown));
      QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(rig.dialog));
      QCOMPARE(rig.mounts.count("mount "), 0);
      if (c.fsmlist_unwritable) std::filesystem::remove_all(wizard_test::config_dir() + "/fsmlist");
      if (c.peer_gone)
        wizard_test::peer().update_scenario([](xrpeer::Scenario& now) { now.pmap.listening = true; });
    }
  }

  // Start failures carry the library's result text; the FSM list entry stays.
  void startFailureShowsStatusText() {
    struct Case {
      bool configured;
      bool known;
      QString status;
    };
    const Case cases[] = {
        {false, true, QStringLiteral("No configuration file found")},
        {true, false, QStringLiteral("Not found")},
    };
    for (const Case& c : cases) {
      Rig rig;
      xrpeer::Scenario s;
      if (c.known) {
        auto fs = wizard_test::peer_fs("fs1");
        fs.configured = c.configured;
        s.ns.file_systems = {fs};
      }
      wizard_test::peer().set_scenario(s);
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      QVERIFY2(rig.last_text().startsWith(QStringLiteral("Failed to start FSM for 'fs1':\n\n") +
                                          c.status + QStringLiteral("\n\n")),
               qPrintable(rig.last_text()));
      QVERIFY(listed("fs1"));
      QCOMPARE(rig.env.prompter.count(kDone), 0);
    }
  }

  // An FSM the name server stops listing once it is started: five
  // activations 2000 ms apart, then the message.
  void activationThatNeverShowsGivesUpAfterFive() {
    Rig rig;
    QVERIFY(rig.start());
    // The start's wait is the first sleep of the administration library;
    // from then on the service list cannot be read.
    wizard_test::on_admin_sleep([] {
      wizard_test::peer().update_scenario([](xrpeer::Scenario& s) {
        for (int cmd : {36, 131, 3}) s.commands[cmd].error_code = 5;
      });
    });
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    wizard_test::on_admin_sleep(nullptr);
    QCOMPARE(rig.last_text(), QStringLiteral("FSM for 'fs1' did not activate:\n\nUnknown failure"));
    QCOMPARE(wizard_test::ns_count(2058) + wizard_test::ns_count(10), size_t(5));
    QCOMPARE(rig.env.clock.count(), 4);
    QCOMPARE(rig.env.clock.total_ms, uint64_t(4 * 2000));
  }

  // A standby FSM of the name on another host (priority 3) is stopped
  // through that host; one at priority 12 is not.
  void stopsFsmsRegisteredElsewhere() {
    Rig rig;
    xrpeer::Scenario s;
    auto fs = wizard_test::peer_fs("fs1");
    fs.run_at_start = true;
    s.ns.file_systems = {fs};
    xrpeer::NsService other;
    other.type = 1;
    other.name = "fs1";
    other.port = 1;
    other.index_word = 3;
    other.address = xrpeer::ns_loopback_v6();
    xrpeer::NsService high = other;
    high.index_word = 12;
    s.ns.services = {other, high};
    wizard_test::peer().set_scenario(s);
    QVERIFY(rig.start());
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    rig.click_configure();
    QCOMPARE(rig.last_text(), kDone);
    QCOMPARE(wizard_test::ns_count(2053), size_t(1));
    QVERIFY(running_active("fs1"));
  }

  // With no active FSM, a standby one at priority 0 is still stopped
  // through its host before the new start; the new FSM, which never
  // activates itself here, runs the start's wait out.
  void stopsStandbyWithoutActive() {
    Rig rig;
    xrpeer::Scenario s;
    auto fs = wizard_test::peer_fs("fs1");
    fs.run_at_start = true;
    fs.auto_activate = false;
    s.ns.file_systems = {fs};
    wizard_test::peer().set_scenario(s);
    QVERIFY(rig.start());
    rig.select({0});
    rig.set_name(QStringLiteral("fs1"));
    int waits = 0;
    wizard_test::on_admin_sleep([&waits] { ++waits; });
    rig.click_configure();
    wizard_test::on_admin_sleep(nullptr);
    QVERIFY2(rig.last_text().startsWith(
                 QStringLiteral("Failed to start FSM for 'fs1':\n\nOperation timed out\n\n")),
             qPrintable(rig.last_text()));
    QCOMPARE(wizard_test::ns_count(2053), size_t(1));
    QCOMPARE(wizard_test::ns_count(2052), size_t(1));
    // The start waits 15 s for the FSM, one ask a second.
    QCOMPARE(waits, 15);
    QCOMPARE(rig.env.clock.count(), 0);
  }

  // Failures of the stop step carry their own texts and end the road before
  // the configuration file is written.
  void stopFailuresEndTheRoad() {
    struct Case {
      const char* what;
      bool standby_elsewhere;
      bool list_fails;
      QString text;
    };
    const Case cases[] = {
        {"active not stoppable", false, false,
         QStringLiteral("Failed to stop active FSM for 'fs1':\n\nObject is not local\n\n")},
        {"standby not stoppable", true, false,
         QStringLiteral("Failed to stop FSM for 'fs1' on ::1:\n\nObject is not local\n\n")},
        {"list unreadable", false, true,
         QStringLiteral("Failed to locate active FSM for 'fs1':\n\nUnknown failure")},
    };
    for (const Case& c : cases) {
      Rig rig;
      xrpeer::Scenario s;
      auto fs = wizard_test::peer_fs("fs1");
      fs.run_at_start = true;
      fs.stop_status = 4;  // "FSM not local"
      s.ns.file_systems = {fs};
      if (c.standby_elsewhere) {
        xrpeer::NsService other;
        other.type = 1;
        other.name = "fs1";
        other.port = 1;
        other.index_word = 3;
        other.address = xrpeer::ns_loopback_v6();
        s.ns.services = {other};
      }
      if (c.list_fails)
        for (int cmd : {36, 131, 3}) s.commands[cmd].error_code = 5;
      wizard_test::peer().set_scenario(s);
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      if (c.list_fails)
        QVERIFY2(rig.last_text() == c.text, c.what);
      else
        QVERIFY2(rig.last_text().startsWith(c.text), qPrintable(rig.last_text()));
      QCOMPARE(rig.env.prompter.calls.back().owner, static_cast<QWidget*>(rig.dialog));
      QCOMPARE(rig.env.prompter.calls.back().type, unsigned(MB_OK | MB_ICONERROR | MB_TOPMOST));
      QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
      QCOMPARE(wizard_test::ns_count(2052), size_t(0));
    }
  }

  // The library is initialised only by the step that finds the count at 0:
  // once counted, a library that was torn down under the wizard stays down.
  void libraryInitialisedOnlyOnce() {
    Rig rig;
    QVERIFY(rig.start());
    std::string text;
    QCOMPARE(rig.road().stop_fsm("fs1", &text), 0);
    QCOMPARE(wizard_admin_init_count_for_tests(), 1);
    admin_reset_for_tests();
    QVERIFY(rig.road().stop_fsm("fs1", &text) < 0);
    QVERIFY2(text.rfind("Failed to connect to local FSMPM:\n", 0) == 0, text.c_str());
    QCOMPARE(wizard_admin_init_count_for_tests(), 2);
  }

  // Without the local port mapper the stop step cannot connect. That is
  // found before the unmount: a file system mounted here stays mounted, and
  // the box says the connect failure alone.
  void unreachablePortMapperEndsBeforeTheFile() {
    for (bool mounted : {false, true}) {
      Rig rig;
      rig.mounts.configured = rig.mounts.mounted = mounted;
      wizard_test::peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = false; });
      QVERIFY(rig.start());
      rig.select({0});
      rig.set_name(QStringLiteral("fs1"));
      rig.click_configure();
      wizard_test::peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = true; });
      QVERIFY2(rig.last_text().startsWith(QStringLiteral("Failed to connect to local FSMPM:\n")),
               qPrintable(rig.last_text()));
      QVERIFY2(!rig.last_text().contains(QStringLiteral("unmounted")), qPrintable(rig.last_text()));
      QCOMPARE(rig.env.prompter.size(), size_t(1));
      QCOMPARE(rig.mounts.log, std::vector<std::string>{"status fs1"});
      QCOMPARE(rig.mounts.live, 0);
      QVERIFY(!std::filesystem::exists(wizard_test::config_dir() + "/fs1.cfg"));
      QVERIFY(Rig::mkfs_log().empty());
    }
  }
};

LABEL_TEST_CLASS(WizardRoadTest);
#include "wizard_road_test.moc"
