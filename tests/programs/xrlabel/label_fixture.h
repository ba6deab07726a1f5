// Fixtures of the labeler's and the wizard's dialog tests: fakes of the
// program's environment (scripted prompter, child dialogs, help, drive
// queries, name server, clock), a farm of emulated LUNs in the device map
// with labels written through the disk library, and the registry of test
// classes that the test main runs.
//
// Everything here is used from the test's (GUI) thread, except FakeClock and
// ScriptedPrompter, which guard their records with a mutex.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QString>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/startup/root.h"
#include "common/base/settings.h"
#include "device_list.h"
#include "disks/lock_probe.h"
#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "labeler_env.h"
#include "labeler_shell.h"
#include "qt_env.h"
#include "winsim/devmap.h"
#include "winsim/msgbox.h"

extern char** environ;

namespace label_test {

// ---- test registry ----
using TestFactory = std::function<std::unique_ptr<QObject>()>;
inline std::vector<TestFactory>& registry() {
  static std::vector<TestFactory> r;
  return r;
}
struct Registrar {
  explicit Registrar(TestFactory f) { registry().push_back(std::move(f)); }
};
// Registers a QObject test class with the test main.
#define LABEL_TEST_CLASS(Class)                                                  \
  static ::label_test::Registrar label_test_registrar_##Class(                   \
      [] { return std::unique_ptr<QObject>(new Class); })

// ---- fakes ----

// Records every box and answers from a script (the default button when the
// script is empty).
class ScriptedPrompter : public LabelPrompter {
 public:
  struct Call {
    QWidget* owner;
    QString caption;
    QString text;
    unsigned type;
  };
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override {
    std::function<void()> hook;
    int answer;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back({owner, caption, text, type});
      hook = during_show;
      if (answers.empty()) {
        answer = winsim::message_box_default_answer(type);
      } else {
        answer = answers.front();
        answers.pop_front();
      }
    }
    if (hook) hook();
    return answer;
  }
  std::vector<QString> texts() const {
    std::lock_guard<std::mutex> g(mu);
    std::vector<QString> t;
    for (const Call& c : calls) t.push_back(c.text);
    return t;
  }
  int count(const QString& text) const {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const Call& c : calls) n += c.text == text ? 1 : 0;
    return n;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
    answers.clear();
  }
  mutable std::mutex mu;
  std::vector<Call> calls;
  std::deque<int> answers;
  std::function<void()> during_show;
};

// Runs modal dialogs by script. Without a script a dialog is answered with
// its default button (the button "c<default_button>" is clicked).
class FakeChildDialogs : public LabelChildDialogs {
 public:
  int run(QDialog* dialog) override {
    titles.push_back(dialog->windowTitle());
    if (!scripts.empty()) {
      auto s = std::move(scripts.front());
      scripts.pop_front();
      return s(dialog);
    }
    if (auto* b = dialog->findChild<QPushButton*>(QStringLiteral("c%1").arg(default_button)))
      b->click();
    return dialog->result();
  }
  // Sets an edit field of a dialog by control id.
  static void set_text(QDialog* d, int id, const QString& text) {
    if (auto* e = d->findChild<QLineEdit*>(QStringLiteral("c%1").arg(id))) e->setText(text);
  }
  static void click(QDialog* d, int id) {
    if (auto* b = d->findChild<QPushButton*>(QStringLiteral("c%1").arg(id))) b->click();
  }
  int default_button = 1028;
  std::deque<std::function<int(QDialog*)>> scripts;
  std::vector<QString> titles;
};

class FakeHelp : public LabelHelpOpener {
 public:
  int open(const std::string& path) override {
    paths.push_back(path);
    return code;
  }
  int code = xrqt::HELP_OPENED;  // the shell's code to answer
  std::vector<std::string> paths;
};

// Drive letters: root -> DOS device name, and volume disk numbers.
class FakeDrives : public LabelDriveSource {
 public:
  std::string system_directory() override { return system_dir; }
  std::string logical_drive_strings() override {
    std::string s;
    for (auto& [drive, target] : targets) s += drive + "\\" + std::string(1, '\0');
    return s;
  }
  bool query_dos_device(const std::string& drive, std::string* target) override {
    auto it = targets.find(drive);
    if (it == targets.end()) return false;
    *target = it->second;
    return true;
  }
  bool volume_disk_number(const std::string& drive, int* number) override {
    volume_queries.push_back(drive);
    auto it = volume_numbers.find(drive);
    if (it == volume_numbers.end()) return false;
    *number = it->second;
    return true;
  }
  std::string system_dir = "C:\\WINDOWS\\system32";
  std::map<std::string, std::string> targets;  // "E:" -> "\Device\Harddisk1\Partition1"
  std::map<std::string, int> volume_numbers;   // "E:" -> disk number
  std::vector<std::string> volume_queries;
};

class FakeNameServer : public LabelNameServer {
 public:
  void request_disk_refresh() override { ++requests; }
  int requests = 0;
};

// Counts sleeps and returns at once; on_sleep runs in the sleeping thread.
class FakeClock : public LabelClock {
 public:
  void sleep_ms(unsigned ms) override {
    std::function<void(int)> hook;
    int n;
    {
      std::lock_guard<std::mutex> g(mu);
      n = ++sleeps;
      total_ms += ms;
      hook = on_sleep;
    }
    if (hook) hook(n);
  }
  int count() const {
    std::lock_guard<std::mutex> g(mu);
    return sleeps;
  }
  mutable std::mutex mu;
  int sleeps = 0;
  uint64_t total_ms = 0;
  std::function<void(int)> on_sleep;
};

// A scan source that hands out no device.
class EmptyDisks : public LabelDiskSource {
 public:
  void scan(dvhinfo**, int*) override { ++scans; }
  int scans = 0;
};

// ---- emulated disks ----

// LUNs and paths in the device map, emptied when made and when gone.
class LunFarm {
 public:
  LunFarm() {
    winsim::devmap_clear();
    disk_lib_reset_for_tests();
  }
  ~LunFarm() {
    winsim::devmap_clear();
    disk_lib_reset_for_tests();
  }
  LunFarm(const LunFarm&) = delete;
  LunFarm& operator=(const LunFarm&) = delete;

  // A memory LUN with its own serial and designator; without identity, a
  // LUN with neither, whose page 0x83 carries a T10 identifier of its vendor
  // and product alone (as every LUN of its model does).
  void add_lun(const std::string& name, uint64_t blocks = 1u << 20, uint32_t bs = 512,
               bool identity = true) {
    winsim::LunConfig c;
    c.name = name;
    c.blocks = blocks;
    c.bs = bs;
    char naa[20];
    std::snprintf(naa, sizeof naa, "600A0B80001200%02X", ++luns_);
    if (identity) {
      c.serial80 = "SN0" + name;
      c.naa = naa;
    }
    std::string err;
    int rc = winsim::devmap_add_lun(c, &err);
    if (rc != 0) qWarning("devmap_add_lun: %s", err.c_str());
  }
  // A path "PhysicalDrive<n>" onto a LUN.
  void add_path(int n, const std::string& lun, int port = 2) {
    winsim::PathConfig p;
    p.port = port;
    p.lunno = n;
    p.tgt_designator = port == 2 ? "5005076801000001" : "5005076801000002";
    std::string err;
    int rc = winsim::devmap_add_path("PhysicalDrive" + std::to_string(n), lun, p, &err);
    if (rc != 0) qWarning("devmap_add_path: %s", err.c_str());
  }
  // Writes a label of this file system (EFI form unless type 7) with the
  // library, as the labeler does. 0 on success.
  static int write_label(int n, const char* name, int64_t sectors = 0, int type = 8) {
    dvhinfo d;
    std::memset(&d, 0, sizeof d);
    d.flags = DVH_ACTIVE;
    std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive%d", n);
    std::snprintf(d.cfgname, sizeof d.cfgname, "PhysicalDrive%d", n);
    if (XrOpen_Device(&d, 0, nullptr) != 0) return -1;
    label_buffers* b = label_buffers_alloc();
    int rc = -2;
    if (XrReadLabel(&d, b, 0, nullptr) == 0) {
      d.voltype = XrAnalyzeLabel(&d, b, 0);
      rc = -3;
      if (XrBuildLabel(b, &d, 16, 0, type, name, sectors, 1) == 0) {
        int64_t limit = 0;
        rc = XrWriteLabel(&d, b, 0, &limit);
      }
    }
    label_buffers_free(b);
    XrClose_Device(&d);
    return rc;
  }

  // The name of the label a path reads, as the scan reads it; empty when it
  // holds none of this system.
  static std::string label_name(int n) {
    dvhinfo d;
    std::memset(&d, 0, sizeof d);
    d.flags = DVH_ACTIVE;
    std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive%d", n);
    std::snprintf(d.cfgname, sizeof d.cfgname, "PhysicalDrive%d", n);
    if (XrOpen_Device(&d, 0, nullptr) != 0) return "<open failed>";
    label_buffers* b = label_buffers_alloc();
    std::string name;
    if (XrReadLabel(&d, b, 0, nullptr) == 0) {
      const int type = XrAnalyzeLabel(&d, b, 0);
      if (type == 7 || type == 8) name = d.label;
    }
    label_buffers_free(b);
    XrClose_Device(&d);
    return name;
  }

 private:
  int luns_ = 0;
};

// LUNs in image files, described by a device-map text that this process
// loads and that a second program, the disk peer (another labeler on the
// same host, disk_peer/), reads too: what one process writes the other
// reads. Paths may be given anew while the LUNs stay (the host numbering its
// paths anew). Emptied when made and when gone.
class SharedDisks {
 public:
  SharedDisks() : dir_(get_install_root() + std::string("/../shared-disks")) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    winsim::devmap_clear();
    disk_lib_reset_for_tests();
  }
  ~SharedDisks() {
    winsim::devmap_clear();
    disk_lib_reset_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SharedDisks(const SharedDisks&) = delete;
  SharedDisks& operator=(const SharedDisks&) = delete;

  // How a LUN says who it is: a serial number and a designator of its own;
  // none (no serial number, an empty page 0x83); or only its model's words
  // (no serial number, a page 0x83 T10 identifier of vendor and product,
  // the same for every LUN of the model). Paths of the last two read
  // "unknown".
  enum class Identity { Serial, None, ModelOnly };
  // A LUN in an image file.
  void lun(const std::string& name, uint64_t blocks = 1u << 20, Identity id = Identity::Serial) {
    char naa[20];
    std::snprintf(naa, sizeof naa, "600A0B80001201%02X", ++luns_);
    luns_text_ += "lun " + name + " create store=" + winsim::devmap_quote(dir_ + "/" + name + ".img") +
                  " blocks=" + std::to_string(blocks) + " bs=512";
    if (id == Identity::Serial) luns_text_ += " serial80=SN1" + name + " naa=" + naa;
    if (id == Identity::None) luns_text_ += " vpd=83:00830000";
    luns_text_ += "\n";
  }
  // A LUN in an image file that says who it is with the given page 0x80
  // serial (no page 0x80 when empty) and page 0x83 (hexadecimal bytes).
  void lun(const std::string& name, const std::string& serial, const std::string& page83_hex) {
    luns_text_ += "lun " + name + " create store=" + winsim::devmap_quote(dir_ + "/" + name + ".img") +
                  " blocks=1048576 bs=512" + (serial.empty() ? "" : " serial80=" + serial) +
                  " vpd=83:" + page83_hex + "\n";
  }
  // "PhysicalDrive<n>" onto a LUN; extra: further words of the path's line
  // (its own pages).
  void path(int n, const std::string& lun, int port = 2, const std::string& extra = "") {
    paths_text_ += "path PhysicalDrive" + std::to_string(n) + " lun=" + lun +
                   " port=" + std::to_string(port) + " lunno=" + std::to_string(n) +
                   (port == 2 ? " tgtid=5005076801000001" : " tgtid=5005076801000002") +
                   (extra.empty() ? "" : " " + extra) + "\n";
  }
  // Forgets the paths given so far (the LUNs stay).
  void clear_paths() { paths_text_.clear(); }
  // Puts the map in force in this process and writes it for the peer.
  bool load() {
    const std::string text = luns_text_ + paths_text_;
    std::ofstream(map_file(), std::ios::trunc) << text;
    winsim::devmap_clear();
    std::string err;
    const int rc = winsim::devmap_load_text(text, &err);
    if (rc != 0) qWarning("device map: %s", err.c_str());
    return rc == 0;
  }
  // Runs the disk peer with the map: "label DEVICE NAME SECTORS" or
  // "unlabel DEVICE". Its exit status (0: written), -1 when it did not run.
  int peer(const std::vector<std::string>& args) const { return peer_status(start_peer(args)); }
  // Starts the disk peer and returns at once: its process id, or -1.
  pid_t start_peer(const std::vector<std::string>& args) const {
#ifdef XRLABEL_DISK_PEER
    std::vector<std::string> argv = {XRLABEL_DISK_PEER, map_file()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, ptrs[0], nullptr, nullptr, ptrs.data(), environ) != 0) return -1;
    return pid;
#else
    (void)args;
    return -1;
#endif
  }
  // Waits for a started peer: its exit status, or -1.
  static int peer_status(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::string dir() const { return dir_; }

 private:
  std::string map_file() const { return dir_ + "/devices.map"; }
  std::string dir_;
  std::string luns_text_, paths_text_;
  int luns_ = 0;
};

// Waits until some process waits for the advisory lock of the file at path
// (a blocked request in /proc/locks), at most about `seconds` of real time:
// true when one does. A second process that must wait for a lock is seen
// waiting so, without a sleep.
inline bool lock_waited_for(const std::string& path, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (lock_probe::waited_for(path)) return true;
    std::this_thread::yield();
  }
  return false;
}

using lock_probe::free_for_another_process;

// ---- the environment of one test ----
struct Env {
  ScriptedPrompter prompter;
  FakeChildDialogs dialogs;
  FakeHelp help;
  FakeDrives drives;
  FakeNameServer name_server;
  FakeClock clock;
  DiskLibrarySource disks;  // the real scan over the device map

  LabelerEnv env(LabelDiskSource* source = nullptr) {
    LabelerEnv e;
    e.prompter = &prompter;
    e.dialogs = &dialogs;
    e.help = &help;
    e.disks = source ? source : &disks;
    e.drives = &drives;
    e.name_server = &name_server;
    e.clock = &clock;
    return e;
  }
  // A start without the syslog library that finds the process privileged.
  static LabelerStartHooks hooks(int privileged = 1) {
    LabelerStartHooks h;
    h.library_start = [privileged](const char*) {
      lib_settings.privileged = privileged;
      return 0;
    };
    h.alloc_label_buffers = [] { return label_buffers_alloc(); };
    return h;
  }
};

// Runs the event loop until cond holds or ms pass; true when it held.
inline bool wait_for(const std::function<bool()>& cond, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

// A shell started in a test: the fakes, the shell and its start result.
struct ShellRun {
  Env fakes;
  std::unique_ptr<LabelerShell> shell;
  int exit_code = -1;
  bool started = false;
  LabelHelpOpener* help = nullptr;  // in place of the fake, when set

  // Starts the shell (the scanning dialog comes up and scans) and waits
  // until the scanning dialog has ended. source null: the real scan over
  // the device map.
  bool start(const std::string& command_line = "", LabelDiskSource* source = nullptr,
             int privileged = 1) {
    LabelerEnv e = fakes.env(source);
    if (help) e.help = help;
    shell = std::make_unique<LabelerShell>(e, Env::hooks(privileged));
    started = shell->start(command_line, &exit_code);
    if (!started) return false;
    return wait_for([this] { return !shell->scan_dialog() || !shell->scan_dialog()->isVisible(); });
  }
  // The main dialog's control "c<id>" of type T.
  template <typename T>
  T* control(int id) const {
    QDialog* d = shell ? shell->main_dialog() : nullptr;
    return d ? d->findChild<T*>(QStringLiteral("c%1").arg(id)) : nullptr;
  }
  DeviceList* list(int id = 1000) const { return control<DeviceList>(id); }
  // Selects exactly the given rows of a list.
  static void select(DeviceList* list, const std::vector<int>& rows) {
    LabelerShell::clear_selection(list);
    for (int r : rows) list->set_selected(r, true);
  }
  // A row's tab-separated column.
  static QString column(DeviceList* list, int row, int col) {
    return list->row_text(row).split(QLatin1Char('\t')).value(col);
  }
};

}  // namespace label_test
