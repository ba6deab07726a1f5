// The simple-configuration wizard's test rig: the wizard started through the
// real shell over emulated LUNs, the stand-in cluster peer (one per test
// process, found through config/fsports of the test's installation root),
// the stand-in xrmkfs installed into <root>/bin, and a fake of the mount
// library that scripts the file system's status, unmount and mount results.
//
// Used from the test's (GUI) thread. The peer answers in its own threads;
// the administration library's waits sleep through a counting stand-in, the
// wizard's own through the fixture's FakeClock, so nothing waits for real.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/startup/root.h"
#include "device_list.h"
#include "label_fixture.h"
#include "labeler_shell.h"
#include "libhyadmin/hy_state.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mntargs.h"
#include "standins/cluster/peer.h"
#include "support/peer/local_peer.h"
#include "winsim/hoststore.h"
#include "winsim/msgbox.h"
#include "wizard_dialog.h"
#include "wizard_env.h"
#include "wizard_road.h"

namespace wizard_test {

inline std::string root() { return get_install_root(); }
inline std::string config_dir() { return root() + "/config"; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// Text with every "\n" written as CR LF.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A configuration of one disk that loads, with an optional HaFsType line.
inline std::string loadable_cfg(const std::string& ha_line = "") {
  return ha_line +
         "FsBlockSize 16K\nJournalSize 16M\n"
         "[DiskType dt]\nSectors 20000000\nSectorSize 512\n"
         "[Disk d9]\nType dt\n"
         "[StripeGroup g]\nMetadata Yes\nJournal Yes\nNode d9 0\n";
}

// The stand-in peer of this test process.
inline xrpeer::ClusterPeer& peer() {
  static std::unique_ptr<xrpeer::ClusterPeer> p = [] {
    std::string err;
    auto made = xrfs_test::start_local_peer(root() + "/../wizard-peer", root(), &err);
    if (!made) qFatal("stand-in peer: %s", err.c_str());
    return made;
  }();
  return *p;
}

inline size_t ns_count(int command) {
  return peer().journal().count(xrpeer::Channel::NameServer, command) +
         peer().journal().count(xrpeer::Channel::NameServerBare, command);
}

// What the peer's name server may start.
inline xrpeer::NsFileSystem peer_fs(const std::string& name) {
  xrpeer::NsFileSystem fs;
  fs.name = name;
  return fs;
}

// The mount library by script.
class FakeMounts : public WizardMounts {
 public:
  int status_query(const char* name, FsStatus** out) override {
    log.push_back(std::string("status ") + name);
    if (on_status) on_status();
    *out = nullptr;
    if (status_rc != 0) return status_rc;
    FsStatusNew(out);
    if (configured) (*out)->mntargs = MntArgsNew();
    if (mounted) std::snprintf((*out)->volume, sizeof (*out)->volume, "%s",
                               "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\");
    ++live;
    return 0;
  }
  void status_free(FsStatus** status) override {
    if (*status) --live;
    FsStatusFree(status);
  }
  int unmount(const char* name) override {
    log.push_back(std::string("unmount ") + name);
    // What the road wrote by now tells the order of its steps.
    cfg_at_unmount = std::filesystem::exists(config_dir() + "/" + name + ".cfg");
    if (on_unmount) on_unmount();
    return unmount_rc;
  }
  int mount_by_name(const char* name, char* text, int size) override {
    log.push_back(std::string("mount ") + name);
    int rc = mount_results.empty() ? 0 : mount_results.front();
    if (!mount_results.empty()) mount_results.pop_front();
    if (rc != 0) std::snprintf(text, static_cast<size_t>(size), "volume busy");
    return rc;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : log) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  int status_rc = 0;
  bool configured = false;
  bool mounted = false;
  int unmount_rc = 0;
  std::deque<int> mount_results;
  bool cfg_at_unmount = false;
  int live = 0;  // status records not freed
  std::vector<std::string> log;
  // What another program does at the status query (after the road's first
  // look at the file) and at the unmount (after its text is prepared).
  std::function<void()> on_status, on_unmount;
};

// A hook run at every sleep of the administration library's waits.
inline std::function<void()>& admin_sleep_hook() {
  static std::function<void()> hook;
  return hook;
}
inline void on_admin_sleep(std::function<void()> hook) { admin_sleep_hook() = std::move(hook); }
inline void admin_sleep(int) {
  if (admin_sleep_hook()) admin_sleep_hook()();
}

// One wizard over emulated LUNs "disk0".."disk<n-1>" (PhysicalDrive0..),
// each labelled with the configured size given; in image files a second
// program (the disk peer) writes too when shared_disks is set.
class Rig {
 public:
  explicit Rig(const std::vector<int64_t>& sizes = {20000000, 30000000},
               bool shared_disks = false) {
    setenv("TIMEDWAIT_VALUE", "1", 1);
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(root() + "/bin");
    std::filesystem::create_directories(root() + "/debug");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_dir(), ec))
      if (e.path().filename() != "fsports") std::filesystem::remove_all(e.path(), ec);
    std::filesystem::remove(root() + "/debug/xrmkfs.log", ec);
    install_xrmkfs();
    winsim::host_setting_set("xrmkfs.exit", "0");
    unsetenv("XRMKFS_EXIT");

    xrfs_test::point_client_at(peer(), root());
    xrpeer::Scenario s;
    s.ns.file_systems = {peer_fs("fs1")};
    peer().set_scenario(s);
    peer().journal().clear();
    admin_reset_for_tests();
    admin_sleep_set_for_tests(&admin_sleep);
    wizard_reset_for_tests();

    if (shared_disks) {
      shared = std::make_unique<label_test::SharedDisks>();
      for (size_t i = 0; i < sizes.size(); ++i) shared->lun("L" + std::to_string(i), 1ull << 26);
      for (size_t i = 0; i < sizes.size(); ++i)
        shared->path(static_cast<int>(i), "L" + std::to_string(i));
      shared->load();
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string lun = "L" + std::to_string(i);
      if (!shared) {
        farm.add_lun(lun, 1ull << 26);
        farm.add_path(static_cast<int>(i), lun);
      }
      std::string label = "disk" + std::to_string(i);
      if (label_test::LunFarm::write_label(static_cast<int>(i), label.c_str(), sizes[i]) != 0)
        qWarning("label of %s not written", label.c_str());
    }
    wenv.mounts = &mounts;
  }
  ~Rig() {
    shell.reset();
    shared.reset();
    admin_reset_for_tests();
    admin_sleep_set_for_tests(nullptr);
    on_admin_sleep(nullptr);
    wizard_reset_for_tests();
    winsim::host_setting_set("xrmkfs.exit", "0");
  }

  // Starts the wizard and waits for dialog 108; false when it did not come.
  bool start() {
    LabelerEnv e = env.env();
    e.wizard = &wenv;
    if (help) e.help = help;
    shell = std::make_unique<LabelerShell>(e, label_test::Env::hooks());
    int code = 0;
    if (!shell->start(LABELER_WIZARD_ARG, &code)) return false;
    for (int i = 0; i < 500 && !shell->main_dialog(); ++i) QTest::qWait(10);
    dialog = qobject_cast<SimpCfgDialog*>(shell->main_dialog());
    return dialog != nullptr;
  }

  DeviceList* list() const { return dialog->device_list(); }
  template <typename W>
  W* control(int id) const {
    return dialog->findChild<W*>(QStringLiteral("c%1").arg(id));
  }
  void select(const std::vector<int>& rows) {
    list()->clearSelection();
    for (int r : rows) list()->set_selected(r, true);
  }
  void set_name(const QString& name) { control<QLineEdit>(IDC_WIZ_NAME)->setText(name); }
  void set_block_size(const QString& text) {
    control<QComboBox>(IDC_WIZ_BLOCK)->setEditText(text);
  }
  void click_configure() { control<QPushButton>(IDC_WIZ_CONFIGURE)->click(); }
  SimpCfgRoad road() { return SimpCfgRoad(*shell, dialog, list()); }

  std::vector<QString> texts() const { return env.prompter.texts(); }
  QString last_text() const {
    auto t = texts();
    return t.empty() ? QString() : t.back();
  }
  static std::string mkfs_log() { return read_file(root() + "/debug/xrmkfs.log"); }

  label_test::LunFarm farm;
  std::unique_ptr<label_test::SharedDisks> shared;  // with shared_disks
  label_test::Env env;
  FakeMounts mounts;
  WizardEnv wenv;
  LabelHelpOpener* help = nullptr;  // in place of the fake, when set
  winsim::ScriptedMessageBoxSink sink;
  winsim::ScopedMessageBoxSink sink_scope{&sink};
  std::unique_ptr<LabelerShell> shell;
  SimpCfgDialog* dialog = nullptr;

 private:
  static void install_xrmkfs() {
#ifdef XRMKFS_PATH
    std::error_code ec;
    std::filesystem::copy_file(XRMKFS_PATH, root() + "/bin/xrmkfs",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) qWarning("xrmkfs not installed: %s", ec.message().c_str());
#else
    qWarning("the stand-in xrmkfs was not built with the tests");
#endif
  }
};

}  // namespace wizard_test
