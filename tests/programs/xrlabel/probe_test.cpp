// The labeler's probe: the read bursts over the selected devices until Stop,
// the shared offset, the Abort/Retry/Ignore question on a read error, and
// the read of a device smaller than one probe read.
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <map>

#include "label_fixture.h"
#include "labeler_dlg.h"
#include "labeler_shell.h"
#include "probe_dlg.h"
#include "probe_io.h"

using namespace label_test;

namespace {

std::vector<winsim::IoLogEntry> reads() {
  std::vector<winsim::IoLogEntry> r;
  for (auto& e : winsim::devmap_io_log())
    if (e.op == winsim::DevOp::Read) r.push_back(e);
  return r;
}

winsim::Fault read_fault(int times) {
  winsim::Fault f;
  f.op = winsim::DevOp::Read;
  f.action = winsim::Fault::Fail;
  f.error = 23;
  f.times = times;
  return f;
}

}  // namespace

class ProbeTest : public QObject {
  Q_OBJECT

  std::unique_ptr<LunFarm> farm;
  std::unique_ptr<ShellRun> run;

  ProbeDlg* probe() { return static_cast<ProbeDlg*>(run->shell->probe_dialog()); }

  // Starts a probe over rows and waits until it has ended.
  bool probe_rows(const std::vector<int>& rows) {
    ShellRun::select(run->list(), rows);
    winsim::devmap_clear_io_log();
    run->control<QPushButton>(1055)->click();
    return wait_for([this] { return probe() && !probe()->isVisible(); });
  }

 private slots:
  void init() {
    farm = std::make_unique<LunFarm>();
    farm->add_lun("a");
    farm->add_lun("b");
    farm->add_path(0, "a");
    farm->add_path(1, "b");
    run = std::make_unique<ShellRun>();
    QVERIFY(run->start());
    QCOMPARE(run->shell->device_count(), 2);
  }
  void cleanup() {
    run.reset();
    farm.reset();
  }

  // 100 ticks read every selected device once each, then 100 ticks idle;
  // Stop ends the run. The offset is shared by all reads.
  void burstsUntilStop() {
    run->fakes.clock.on_sleep = [this](int n) {
      if (n == 150) probe()->stop();
    };
    QVERIFY(probe_rows({0, 1}));
    QCOMPARE(run->fakes.clock.count(), 150);
    QCOMPARE(run->fakes.clock.total_ms, uint64_t{1500});
    auto r = reads();
    std::map<std::string, int> per_path;
    for (auto& e : r) ++per_path[e.path];
    QCOMPARE(per_path["PhysicalDrive0"], 100);
    QCOMPARE(per_path["PhysicalDrive1"], 100);
    QCOMPARE(r[0].offset, uint64_t{1048576});
    QCOMPARE(r[1].offset, uint64_t{2097152});
    QCOMPARE(r[0].length, PROBE_READ_SIZE);
    // The idle stretch cleared the activity bar.
    QCOMPARE(probe()->findChild<QProgressBar*>(QStringLiteral("c1057"))->value(), 0);
    QVERIFY(run->fakes.prompter.calls.empty());
  }

  // Retry and Ignore go on with the next device; Abort ends the probe.
  void readErrorQuestion() {
    winsim::devmap_add_fault("PhysicalDrive0", read_fault(1));
    run->fakes.prompter.answers = {IDRETRY};
    run->fakes.clock.on_sleep = [this](int n) {
      if (n == 1) probe()->stop();
    };
    QVERIFY(probe_rows({0, 1}));
    QCOMPARE(run->fakes.prompter.texts(),
             std::vector<QString>{
                 QStringLiteral("Probe of 'PhysicalDrive0' failed (disk read returned error 23)")});
    QCOMPARE(run->fakes.prompter.calls[0].type & MB_TYPEMASK, unsigned(MB_ABORTRETRYIGNORE));
    auto r = reads();
    QCOMPARE(r.size(), size_t{2});
    QCOMPARE(r[0].path, std::string("PhysicalDrive0"));
    QCOMPARE(r[1].path, std::string("PhysicalDrive1"));

    run->fakes.prompter.clear();
    winsim::devmap_add_fault("PhysicalDrive0", read_fault(-1));
    run->fakes.prompter.answers = {IDABORT};
    const int sleeps = run->fakes.clock.count();
    QVERIFY(probe_rows({0, 1}));
    QCOMPARE(run->fakes.prompter.size(), size_t{1});
    QCOMPARE(reads().size(), size_t{1});
    // Abort ends the probe inside the tick, before its sleep.
    QCOMPARE(run->fakes.clock.count(), sleeps);
  }

  void emptySelectionIsRefused() {
    QVERIFY(probe_rows({}));
    QCOMPARE(run->fakes.prompter.texts(),
             std::vector<QString>{QStringLiteral("No disk devices selected.")});
    QCOMPARE(run->fakes.clock.count(), 0);
  }

  // A device no larger than one read is read from its start, as far as it
  // goes; one of unknown size likewise from offset 0.
  void smallDeviceReadsFromStart() {
    winsim::LunConfig c;
    c.name = "tiny";
    c.blocks = 1024;
    c.serial80 = "SN0tiny";
    QCOMPARE(winsim::devmap_add_lun(c), 0);
    winsim::PathConfig p;
    QCOMPARE(winsim::devmap_add_path("PhysicalDrive7", "tiny", p), 0);
    dvhinfo d;
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive7");
    d.raw_capacity = 1024;
    d.sector_size = 512;
    std::vector<char> buf(PROBE_READ_SIZE);
    uint64_t offset = 12345;
    winsim::devmap_clear_io_log();
    QCOMPARE(probe_read(d, &offset, buf.data(), PROBE_READ_SIZE, nullptr, 0), 0);
    QCOMPARE(offset, uint64_t{0});
    d.raw_capacity = 0;
    QCOMPARE(probe_read(d, &offset, buf.data(), PROBE_READ_SIZE, nullptr, 0), 0);
    auto r = reads();
    QCOMPARE(r.size(), size_t{2});
    QCOMPARE(r[0].offset, uint64_t{0});
    QCOMPARE(r[0].length, uint32_t{524288});

    char text[256];
    std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive99");
    QCOMPARE(probe_read(d, &offset, buf.data(), PROBE_READ_SIZE, text, sizeof text), 2);
    QCOMPARE(QString::fromLatin1(text),
             QStringLiteral("Probe of 'PhysicalDrive99' failed (open returned error 2)"));
  }
};

LABEL_TEST_CLASS(ProbeTest);

#include "probe_test.moc"
