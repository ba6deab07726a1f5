// The wizard's configuration install and its archive move, with each of
// their file calls failing in turn (common/sysutil/durable_write.h): every
// failed flush, rename, link and write is reported, the configuration file
// is the old one whole after any failure (an install whose folder flush
// failed after the rename is undone), and the next install succeeds with no
// temporary left.
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfglib/cfgfiles.h"
#include "common/sysutil/durable_write.h"
#include "wizard_fixture.h"

using wizard_test::config_dir;
using wizard_test::read_file;
using wizard_test::Rig;
using wizard_test::write_file;

namespace {

// Files of the config folder other than the peer's port file.
std::vector<std::string> config_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(config_dir()))
    if (e.path().filename() != "fsports") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string fault_name(int kind, int nth, int err) {
  static const char* const kinds[] = {"open",   "write", "fsync", "close",    "rename",
                                      "unlink", "link",  "mkdir", "ftruncate"};
  return std::string(kinds[kind]) + " " + std::to_string(nth) + " failing with " +
         (err != 0 ? strerror(err) : "a short write");
}

// Ends the process, saying what did not end, unless it is destroyed within
// the time given.
class Watchdog {
 public:
  Watchdog(const char* what, int seconds)
      : thread_([this, what, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; }))
            return;
          fprintf(stderr, "FAIL: %s did not end within %d s\n", what, seconds);
          fflush(stderr);
          _exit(3);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

class WizardWriteFaultTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { durable_reset_for_tests(); }

  void everyFailedCallOfTheInstallIsReportedAndUndone() {
    Rig rig;
    QVERIFY(rig.start());
    const std::string file = config_dir() + "/fs1.cfg";
    const std::string old_text = wizard_test::loadable_cfg();
    auto install = [&] {
      SimpCfgRoad road(*rig.shell, rig.dialog, rig.list());
      int rc = road.prepare_cfg({"fs1", "16K", "16", "32"}, {0});
      std::string text;
      return rc != 0 ? rc : road.install_cfg(&text);
    };
    write_file(file, old_text);
    durable_reset_for_tests();
    QCOMPARE(install(), 0);
    int calls[DURABLE_CALL_KINDS];
    for (int k = 0; k < DURABLE_CALL_KINDS; ++k) calls[k] = durable_calls_for_tests(DurableCall(k));
    const std::string new_text = read_file(file);
    QVERIFY(new_text != old_text);
    QVERIFY(calls[DURABLE_FSYNC] > 0 && calls[DURABLE_RENAME] > 0);

    for (int kind = 0; kind < DURABLE_CALL_KINDS; ++kind) {
      for (int nth = 1; nth <= calls[kind]; ++nth) {
        for (int err : {ENOSPC, EIO, 0}) {
          if (err == 0 && kind != DURABLE_WRITE) continue;
          const QByteArray what = QByteArray::fromStdString(fault_name(kind, nth, err));
          write_file(file, old_text);
          durable_reset_for_tests();
          durable_fail_for_tests(DurableCall(kind), nth, err);
          const int rc = install();
          durable_reset_for_tests();
          const bool must_fail = kind == DURABLE_FSYNC || kind == DURABLE_RENAME ||
                                 kind == DURABLE_LINK || (kind == DURABLE_WRITE && err != 0);
          if (must_fail) QVERIFY2(rc != 0, what.constData());
          QVERIFY2(read_file(file) == (rc == 0 ? new_text : old_text), what.constData());
          QVERIFY2(install() == 0, what.constData());
          QVERIFY2(read_file(file) == new_text, what.constData());
          QVERIFY2(config_files() == std::vector<std::string>{"fs1.cfg"}, what.constData());
        }
      }
    }
  }

  // The Configure road with each of its flushes failing in turn: every run
  // ends with its box and no wait for a lock of its own, and an installed
  // file whose folder flush failed is removed again (the road's undo runs
  // under the folder lock the road already holds). A watchdog ends the
  // process when a run does not end, so a wait without end fails the test
  // instead of hanging the suite.
  void everyFailedFlushOfTheRoadEndsTheRoad() {
    Rig rig;
    QVERIFY(rig.start());
    // The peer's name server knows every name configured below.
    xrpeer::Scenario s;
    s.ns.file_systems = {wizard_test::peer_fs("fsa")};
    for (int nth = 1; nth <= 40; ++nth)
      s.ns.file_systems.push_back(wizard_test::peer_fs("fsb" + std::to_string(nth)));
    wizard_test::peer().set_scenario(s);
    static int waits = 0;
    waits = 0;
    config_set_lock_wait_hook_for_tests([](const char*) { ++waits; });
    auto run = [&](const std::string& name, int nth) {
      // Each run configures the same disk afresh: no earlier file names it.
      for (const std::string& file : config_files())
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".cfg") == 0)
          std::filesystem::remove(config_dir() + "/" + file);
      rig.select({0});
      rig.set_name(QString::fromStdString(name));
      durable_reset_for_tests();
      if (nth > 0) durable_fail_for_tests(DURABLE_FSYNC, nth, EIO);
      Watchdog watchdog("the Configure road", 60);
      rig.click_configure();
      const int flushes = durable_calls_for_tests(DURABLE_FSYNC);
      durable_reset_for_tests();
      return flushes;
    };
    const int flushes = run("fsa", 0);
    QCOMPARE(rig.last_text(), QStringLiteral("File system 'fsa' configuration complete."));
    QVERIFY(flushes > 0 && flushes <= 40);
    bool install_flush_failed = false;
    for (int nth = 1; nth <= flushes; ++nth) {
      const std::string name = "fsb" + std::to_string(nth);
      run(name, nth);
      const QString text = rig.last_text();
      const QByteArray what = QByteArray::number(nth) + ": " + text.toUtf8();
      QVERIFY2(!text.isEmpty(), what.constData());
      if (!text.contains(QStringLiteral("configuration was written but could not be flushed")))
        continue;
      install_flush_failed = true;
      QVERIFY2(text.contains(QStringLiteral("The new configuration file was removed.")),
               what.constData());
      QVERIFY2(!std::filesystem::exists(config_dir() + "/" + name + ".cfg"), what.constData());
    }
    config_set_lock_wait_hook_for_tests(nullptr);
    QVERIFY(install_flush_failed);
    QCOMPARE(waits, 0);
  }

  // A move that could not be flushed is reported; one that did not happen
  // leaves the file where it was.
  void archiveReportsEveryFailedStep() {
    Rig rig;
    QVERIFY(rig.start());
    const std::string path = config_dir() + "/fs1.cfg";
    for (int kind : {DURABLE_RENAME, DURABLE_FSYNC, DURABLE_OPEN}) {
      std::error_code ec;
      std::filesystem::remove(path + ".000", ec);
      write_file(path, "current");
      durable_reset_for_tests();
      durable_fail_for_tests(DurableCall(kind), 1, EIO);
      const std::string moved = archive_file(*rig.shell, path);
      durable_reset_for_tests();
      const QByteArray what = QByteArray::fromStdString(fault_name(kind, 1, EIO));
      QVERIFY2(moved.empty(), what.constData());
      QVERIFY2(rig.last_text().startsWith(QStringLiteral("Cannot move file '")), what.constData());
      const bool renamed = kind != DURABLE_RENAME;
      QVERIFY2(std::filesystem::exists(path) != renamed, what.constData());
      QVERIFY2(read_file(renamed ? path + ".000" : path) == "current", what.constData());
    }
  }
};

LABEL_TEST_CLASS(WizardWriteFaultTest);
#include "wizard_write_fault_test.moc"
