// The labeler's shell: start-up checks and modes, the scan over emulated
// disks (device table, drive letters, system disk, progress, cancel), the
// device list rows, and the exit-time disk-list request to the name server.
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <memory>

#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "device_list.h"
#include "disk_refresh.h"
#include "disks/drivelist.h"
#include "label_fixture.h"
#include "labeler_shell.h"
#include "standins/cluster/journal.h"
#include "standins/cluster/peer.h"
#include "support/peer/local_peer.h"
#include "winsim/registry.h"

using namespace label_test;

class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { lib_settings.privileged = 0; }

  void startRefusalsEndWithOne() {
    {
      ShellRun run;
      QVERIFY(!run.start("", nullptr, /*privileged=*/0));
      QCOMPARE(run.exit_code, 1);
      QCOMPARE(run.fakes.prompter.texts(),
               std::vector<QString>{QStringLiteral(
                   "You have insufficient administrative privileges to run this program!")});
      QCOMPARE(run.fakes.prompter.calls[0].caption, QStringLiteral("Halcyra Disk Labeler"));
      QVERIFY(run.fakes.prompter.calls[0].owner == nullptr);
    }
    {
      ShellRun run;
      int calls = 0;
      LabelerStartHooks hooks = Env::hooks();
      hooks.alloc_label_buffers = [&calls]() -> label_buffers* {
        return ++calls == 2 ? nullptr : label_buffers_alloc();
      };
      LabelerShell shell(run.fakes.env(), hooks);
      int code = 0;
      QVERIFY(!shell.start("", &code));
      QCOMPARE(code, 1);
      QCOMPARE(run.fakes.prompter.count(QStringLiteral("Insufficient memory for label buffers")), 1);
    }
  }

  // Only the exact "_simpcfg_" selects the wizard; with no disk at all both
  // modes say so and end, and only the labeler asks the name server.
  void modesAndNoDevices_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("wizard");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("exact") << QStringLiteral("_simpcfg_") << true;
    QTest::newRow("trailing blank") << QStringLiteral("_simpcfg_ ") << false;
    QTest::newRow("dash") << QStringLiteral("-simpcfg") << false;
  }
  void modesAndNoDevices() {
    QFETCH(QString, line);
    QFETCH(bool, wizard);
    EmptyDisks none;
    ShellRun run;
    QVERIFY(run.start(line.toStdString(), &none));
    QCOMPARE(run.shell->mode(), wizard ? LabelerMode::Wizard : LabelerMode::Labeler);
    const QString caption = wizard ? QStringLiteral("Halcyra Simple Configuration Setup")
                                   : QStringLiteral("Halcyra Disk Labeler");
    QCOMPARE(run.shell->caption(), caption);
    QCOMPARE(run.shell->class_name(), std::string(wizard ? "xrntsimpcfg" : "xrntlabel"));
    QCOMPARE(run.shell->scan_dialog()->windowTitle(), caption);
    QCOMPARE(none.scans, 1);
    QCOMPARE(run.fakes.prompter.texts(),
             std::vector<QString>{QStringLiteral("There are no physical devices to scan!")});
    QVERIFY(run.fakes.prompter.calls[0].type & MB_TOPMOST);
    QCOMPARE(run.fakes.prompter.calls[0].type & MB_ICONMASK, unsigned(MB_ICONERROR));
    QVERIFY(run.fakes.prompter.calls[0].owner == nullptr);
    QVERIFY(run.shell->ended());
    QVERIFY(!run.shell->main_dialog());
    QCOMPARE(run.shell->finish(0), 0);
    QCOMPARE(run.fakes.name_server.requests, wizard ? 0 : 1);
  }

  // The scan keeps every path whose label reads, marks the disk holding the
  // system directory, lists drive letters per disk (through the volume's
  // device number where the letter names a volume), shows the progress of
  // the last device, and the labeler dialog lists one row per device.
  void scanBuildsTableAndDriveLetters() {
    LunFarm farm;
    farm.add_lun("a");
    farm.add_lun("b");
    farm.add_lun("c", 1u << 21);
    farm.add_path(0, "a");
    farm.add_path(1, "b");
    farm.add_path(2, "c");
    QCOMPARE(LunFarm::write_label(2, "data7", 1000000), 0);

    ShellRun run;
    FakeDrives& d = run.fakes.drives;
    d.system_dir = "C:\\WINDOWS\\system32";
    d.targets["C:"] = "\\Device\\HarddiskVolume1";
    d.volume_numbers["C:"] = 0;
    d.targets["E:"] = "\\Device\\Harddisk1\\Partition1";
    d.targets["F:"] = "\\Device\\Harddisk1\\Partition2";
    d.targets["G:"] = "\\Device\\HarddiskVolume3";
    d.volume_numbers["G:"] = 2;
    d.targets["Z:"] = "\\Device\\LanmanRedirector\\;Z:0000\\server\\share";
    QVERIFY(run.start());

    QCOMPARE(run.shell->drive_map().size(), size_t{4});  // not the network drive
    QCOMPARE(d.volume_queries, (std::vector<std::string>{"C:", "G:"}));
    QCOMPARE(run.shell->device_count(), 3);
    QVERIFY(run.shell->main_dialog());
    QCOMPARE(run.shell->main_dialog()->windowTitle(), QStringLiteral("Halcyra Disk Labeler"));
    DeviceList* list = run.list();
    QVERIFY(list);
    QCOMPARE(list->count(), 3);
    QCOMPARE(ShellRun::column(list, 0, 3), QString::fromLatin1(LABELER_SYSTEM_DISK));
    QCOMPARE(ShellRun::column(list, 0, 2), QStringLiteral("C:"));
    QCOMPARE(ShellRun::column(list, 1, 2), QStringLiteral("E:,F:"));
    QCOMPARE(ShellRun::column(list, 2, 2), QStringLiteral("G:"));

    // Row format of a labelled device.
    const dvhinfo& l = run.shell->devices()[2];
    QCOMPARE(l.voltype, 8);
    const QString expected = QString::asprintf("PhysicalDrive2\tHYFS-EFI\tG:\tdata7\t%5d\t%10llu\t%10llu",
                                               l.sector_size,
                                               static_cast<unsigned long long>(l.max_size),
                                               1000000ULL);
    QCOMPARE(list->row_text(2), expected);
    // An unlabelled one: its type name and an empty configured column.
    QCOMPARE(ShellRun::column(list, 1, 1), QStringLiteral("unknown"));
    QCOMPARE(ShellRun::column(list, 1, 6), QString());
    // One labelled device seen by the list fill.
    QCOMPARE(run.shell->label_number(), 1);
    // A labelled device whose LUN wraps its block numbers reads "TooLarge";
    // the flag does not change an unlabelled device's type name.
    run.shell->devices()[2].flags |= DVH_TOO_LARGE;
    QCOMPARE(run.shell->device_row(2).split(QLatin1Char('\t')).value(1), QStringLiteral("TooLarge"));
    run.shell->devices()[1].flags |= DVH_TOO_LARGE;
    QCOMPARE(run.shell->device_row(1).split(QLatin1Char('\t')).value(1), QStringLiteral("unknown"));

    // The progress shown last is that of the last device: (3 - 1) x 100 / 3.
    auto* percent = run.shell->scan_dialog()->findChild<QLabel*>(QStringLiteral("c1015"));
    QCOMPARE(percent->text(), QStringLiteral(" 66%"));
    auto* device = run.shell->scan_dialog()->findChild<QLabel*>(QStringLiteral("c1014"));
    QCOMPARE(device->text(), QStringLiteral("Scanning PhysicalDrive2"));
    QVERIFY(run.fakes.prompter.calls.empty());
  }

  // A scan without a device-path file empties the filter driver's drive
  // list: the key is deleted and made again, without the old entries.
  void implicitScanRecreatesFilterDriveList() {
    LunFarm farm;
    farm.add_lun("a");
    farm.add_path(0, "a");
    HKEY drives;
    QCOMPARE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &drives, nullptr),
             ERROR_SUCCESS);
    QCOMPARE(RegSetValueExA(drives, "PhysicalDrive9", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
    RegCloseKey(drives);

    ShellRun run;
    QVERIFY(run.start());
    QCOMPARE(run.shell->device_count(), 1);
    QCOMPARE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_KEY, 0, KEY_READ, &drives),
             ERROR_SUCCESS);
    DWORD values = 99;
    QCOMPARE(RegQueryInfoKeyA(drives, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr),
             ERROR_SUCCESS);
    QCOMPARE(values, DWORD{0});
    RegCloseKey(drives);
  }

  // A path whose label cannot be read is dropped from the table.
  void unreadablePathIsDropped() {
    LunFarm farm;
    farm.add_lun("a");
    farm.add_lun("b");
    farm.add_path(0, "a");
    farm.add_path(1, "b");
    winsim::Fault f;
    f.op = winsim::DevOp::Read;
    f.action = winsim::Fault::Fail;
    f.error = 23;
    f.times = -1;
    winsim::devmap_add_fault("PhysicalDrive0", f);
    ShellRun run;
    QVERIFY(run.start());
    QCOMPARE(run.shell->device_count(), 1);
    QCOMPARE(QString::fromLatin1(run.shell->devices()[0].devname), QStringLiteral("PhysicalDrive1"));
    QCOMPARE(run.list()->count(), 1);
  }

  // Cancelling the scanning dialog before the scan thread is done ends the
  // program; the scan's completion then creates no main dialog.
  void cancelDuringScanEndsProgram() {
    LunFarm farm;
    farm.add_lun("a");
    farm.add_path(0, "a");
    ShellRun run;
    run.shell = std::make_unique<LabelerShell>(run.fakes.env(), Env::hooks());
    bool quit = false;
    QObject::connect(run.shell.get(), &LabelerShell::quit_requested, [&quit](int) { quit = true; });
    QVERIFY(run.shell->start("", &run.exit_code));
    auto* cancel = run.shell->scan_dialog()->findChild<QPushButton*>(QStringLiteral("c1012"));
    QVERIFY(cancel);
    cancel->click();
    QVERIFY(run.shell->ended());
    QVERIFY(quit);
    QTest::qWait(50);
    QVERIFY(!run.shell->main_dialog());
    QVERIFY(!run.shell->scan_dialog()->isVisible());
  }

  // Without a main dialog for the mode the shell says so and stays up.
  void missingMainDialogIsReported() {
    LunFarm farm;
    farm.add_lun("a");
    farm.add_path(0, "a");
    LabelerDialogFactory saved = labeler_main_dialog_factory(LabelerMode::Labeler);
    labeler_register_main_dialog(LabelerMode::Labeler, nullptr);
    ShellRun run;
    bool ok = run.start();
    labeler_register_main_dialog(LabelerMode::Labeler, saved);
    QVERIFY(ok);
    QCOMPARE(run.fakes.prompter.size(), size_t{1});
    QVERIFY(run.fakes.prompter.calls[0].text.startsWith(QStringLiteral("Cannot start Label dialog - ")));
    QCOMPARE(run.shell->start_errors(), 1);
    QVERIFY(!run.shell->ended());
  }

  void selectionReadsAtMost512Rows() {
    DeviceList list({}, {});
    for (int i = 0; i < 513; ++i) list.add_row(QString::number(i));
    std::vector<int> rows;
    QCOMPARE(LabelerShell::read_selection(&list, &rows), SelectionRead::None);
    LabelerShell::select_all(&list);
    QCOMPARE(LabelerShell::read_selection(&list, &rows), SelectionRead::TooMany);
    list.set_selected(512, false);
    QCOMPARE(LabelerShell::read_selection(&list, &rows), SelectionRead::Ok);
    QCOMPARE(rows.size(), size_t{512});
    QCOMPARE(rows.back(), 511);
    LabelerShell::clear_selection(&list);
    QVERIFY(list.selectedItems().isEmpty());
  }

  // The exit-time request reaches the name server named by FsmPortMapperIp
  // with the refresh flag and no records wanted; an unreachable host is
  // passed over in silence.
  void diskRefreshReachesNameServer() {
    const std::string root = get_install_root();
    std::string err;
    auto peer = xrfs_test::start_local_peer(root + "/../peer-host", root, &err);
    QVERIFY2(peer, err.c_str());
    HKEY key;
    QCOMPARE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr),
             ERROR_SUCCESS);
    const char host[] = "127.0.0.1";
    RegSetValueExA(key, "FsmPortMapperIp", 0, REG_SZ, reinterpret_cast<const BYTE*>(host),
                   sizeof host);

    notify_disk_refresh();
    auto disks = peer->journal().find(xrpeer::Channel::NameServer);
    bool refreshed = false;
    for (auto& e : disks) refreshed |= e.key == "disks index=0 refresh=1 max=0";
    QVERIFY2(refreshed, disks.empty() ? "no request" : disks.back().key.c_str());

    peer->stop();
    QElapsedTimer t;
    t.start();
    notify_disk_refresh();  // nothing listens: no report, no hang
    QVERIFY(t.elapsed() < 5000);

    RegDeleteValueA(key, "FsmPortMapperIp");
    RegCloseKey(key);
    std::filesystem::remove(root + "/config/fsports");
    fsm_pmap_port_reset_for_tests();
  }
};

LABEL_TEST_CLASS(ShellTest);

#include "shell_test.moc"
