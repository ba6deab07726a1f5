// Shared fixture of the client configuration program's tests: fakes of the
// dialogs' environment (scripted prompter, child dialogs, help opener, clock,
// timer, window-state store, the host-changing library calls), the stand-in
// cluster peer whose port mapper and name server the scan talks to, helpers
// that write a client's mount records, and the registration of test classes.
//
// Every test class registers itself with CLNTCFG_TEST(Class); the folder's
// main runs them all, one after another, in one QApplication. A ClntFixture
// gives each test its own empty host store and routes the library's error
// boxes (ReportError) into its prompter, so every box of a test is recorded
// in the order it was shown. The stand-in peer is started once per process
// and reset by each fixture. Fakes are used on the GUI thread only, except
// FakeClock::now and FakeSystem's status queries, which the scan thread calls.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clntcfg_env.h"
#include "standins/cluster/peer.h"
#include "winsim/msgbox.h"

// ---- registration of test classes ----

using ClntTestFactory = std::unique_ptr<QObject> (*)();
// Adds a test class to the binary's list; returns its position.
int clntcfg_register_test(const char* name, ClntTestFactory factory);

#define CLNTCFG_TEST(Class)                                                           \
  static std::unique_ptr<QObject> clntcfg_make_##Class() {                            \
    return std::make_unique<Class>();                                                 \
  }                                                                                   \
  [[maybe_unused]] static const int clntcfg_registered_##Class =                      \
      clntcfg_register_test(#Class, &clntcfg_make_##Class)

// Every registered class, in registration order (for main).
const std::vector<std::pair<std::string, ClntTestFactory>>& clntcfg_registered_tests();

// The test process's base folder and installation root (set up by main).
const std::string& clntcfg_base_dir();
const std::string& clntcfg_install_root();

// ---- fakes ----

// Records every box and answers from a script (the default button when the
// script is empty). Safe to call from any thread.
class ScriptedPrompter : public ClntPrompter {
 public:
  struct Call {
    QString caption;
    QString text;
    unsigned type;
  };
  int show(QWidget* owner, const QString& caption, const QString& text, unsigned type) override;
  // Boxes whose text equals text / starts with prefix.
  int count(const QString& text) const;
  int count_prefix(const QString& prefix) const;
  std::vector<Call> calls_copy() const;
  // Queues an answer (IDYES, IDNO, ...).
  void answer(int id);
  void clear();

  std::vector<Call> calls;           // read on the GUI thread once the dialog is idle
  std::deque<int> answers;
  std::function<void(const Call&)> during_show;  // what happens while a real box would run
  mutable std::recursive_mutex mu;
};

// Routes winsim message boxes (ReportError) to a prompter.
class PrompterSink : public winsim::MessageBoxSink {
 public:
  explicit PrompterSink(ClntPrompter* prompter) : prompter_(prompter) {}
  int show(HWND owner, const char* caption, const char* text, UINT type) override;

 private:
  ClntPrompter* prompter_;
};

// Records the modal dialogs asked for. handler, when set, drives the dialog
// (it is shown, not executed) and returns its result; otherwise the dialog
// is not shown and `result` is returned.
class FakeDialogs : public ClntChildDialogs {
 public:
  int run(QDialog* dialog) override;
  std::vector<QString> titles;
  std::function<int(QDialog*)> handler;
  int result = QDialog::Rejected;
};

class FakeHelp : public ClntHelpOpener {
 public:
  int open(const std::string& path) override {
    paths.push_back(path);
    return code;
  }
  int code = 42;
  std::vector<std::string> paths;
};

class FakeClock : public ClntClock {
 public:
  uint32_t now() override { return seconds.load(); }
  void advance(uint32_t s) { seconds += s; }
  std::atomic<uint32_t> seconds{1700000000u};
};

// A timer that never fires by itself: tests fire it.
class FakeTimer : public ClntTimer {
 public:
  void start(int period_ms) override {
    starts.push_back(period_ms);
    running = true;
  }
  void stop() override {
    ++stops;
    running = false;
  }
  bool active() const override { return running; }
  void fire() { emit timeout(); }

  std::vector<int> starts;
  int stops = 0;
  bool running = false;
};

// The window state in memory.
class MemoryStateStore : public ClntStateStore {
 public:
  int read_string(const char* value, std::string* out, size_t max_size) override;
  int write_string(const char* value, const std::string& text) override;
  int read_binary(const char* value, void* data, size_t size) override;
  int write_binary(const char* value, const void* data, size_t size) override;
  std::map<std::string, std::string> values;
};

// The library calls, each overridable by a hook; every call is recorded as
// "<what> <argument>" (such as "unmount fs1", "stop 9", "start").
class FakeSystem : public ClntSystem {
 public:
  int unmount(const char* fsname) override;
  int mount_by_name(const char* fsname, char* text, int size) override;
  int status_query(const char* fsname, FsStatus** out) override;
  // The library's batch, each of its queries followed by after_status_query;
  // a test's class derived from this one gets its status_query per name.
  std::unique_ptr<ClntStatusBatch> status_batch(const std::vector<std::string>& names) override;
  int load_configured(VolList** out) override;
  // Recorded as "fstab_replace <expected key, or - for none> <new key>" and
  // "fstab_delete <key>".
  int fstab_replace(const MntArgs* expected, MntArgs* record, const uint64_t* mask) override;
  int fstab_delete(const MntArgs* expected) override;
  int services_stop(int flags, char* text, int size) override;
  int services_start(char* text, int size) override;

  std::vector<std::string> calls_copy() const;
  int count(const std::string& call) const;

  std::function<int(const char*)> on_unmount;
  std::function<int(const char*, char*, int)> on_mount;
  std::function<int(const MntArgs*)> on_fstab_delete;
  std::function<int(const MntArgs*, MntArgs*, const uint64_t*)> on_fstab_replace;
  std::function<int(int, char*, int)> on_services_stop;
  std::function<int(char*, int)> on_services_start;
  // Runs after each status query, by name or of a batch, on the caller's
  // thread (the scan thread's among them); set it only while no scan runs.
  std::function<void(const char*)> after_status_query;

 private:
  void note(const std::string& call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// ---- the stand-in cluster peer ----

// The process's stand-in peer (started on first use); the installation root's
// fsports names its port mapper. Each ClntFixture resets its scenario and
// journal and points FsmPortMapperIp at 127.0.0.1.
xrpeer::ClusterPeer& clntcfg_peer();
// The name server lists these file systems (FSM services), in order.
void clntcfg_peer_list(const std::vector<std::string>& names);
// The port mapper accepts (true) or refuses connections.
void clntcfg_peer_listening(bool on);
// Stops the peer (main, before exit).
void clntcfg_peer_stop_for_exit();

// ---- mount records ----

// Writes a configured file system to the Fstab store (key: the drive letter
// for a drive mount point, else the name). 0 or the store's status.
int clntcfg_configure(const std::string& fsname, const std::string& mntpoint);
// True when a Fstab key of that name exists.
bool clntcfg_fstab_key_exists(const std::string& key);

// ---- the other program ----

// Runs the window tests' other program (other/clntcfg_other.cpp) on this
// test's host and installation root, and waits for it: true when it
// succeeded. It changes what a window of the test has read, as another
// administrator's program would ("remap fs1 G:", "unconfigure fs1",
// "configure fs1 E:", "mount fs1", "unmount fs1", "addns host9").
bool clntcfg_other(const std::vector<std::string>& args);

// ---- one test's environment ----

class ClntFixture {
 public:
  ClntFixture();   // a fresh host store, the peer reset, the sink installed
  ~ClntFixture();  // the host store put back
  ClntFixture(const ClntFixture&) = delete;
  ClntFixture& operator=(const ClntFixture&) = delete;

  ClntCfgEnv env();
  const std::string& host() const { return host_; }

  ScriptedPrompter prompter;
  FakeDialogs dialogs;
  FakeHelp help;
  FakeClock clock;
  FakeTimer timer;
  MemoryStateStore state;
  FakeSystem system;

 private:
  PrompterSink sink_{&prompter};
  winsim::MessageBoxSink* saved_sink_ = nullptr;
  std::string host_;
  std::string saved_host_;
};
