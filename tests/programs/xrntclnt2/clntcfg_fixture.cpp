// The client configuration tests' shared fixture; see clntcfg_fixture.h.
#include "clntcfg_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "mountcfg/regval.h"
#include "support/peer/local_peer.h"
#include "support/proc_group.h"
#include "winsim/paths.h"
#include "winsim/registry.h"

// ---- registration ----

namespace {

// Keeping the list as a function-local static means it is built on first use, so CLNTCFG_TEST
// registrations running as static initializers in other source files can add to it whatever their
// initialization order.
std::vector<std::pair<std::string, ClntTestFactory>>& test_list() {
  static std::vector<std::pair<std::string, ClntTestFactory>> list;
  return list;
}

}  // namespace

int clntcfg_register_test(const char* name, ClntTestFactory factory) {
  // Duplicate names are not checked, so a second registration adds a second entry. The first class
  // registered gets position 0.
  test_list().emplace_back(name, factory);
  return int(test_list().size()) - 1;
}

// Used by main.
const std::vector<std::pair<std::string, ClntTestFactory>>& clntcfg_registered_tests() {
  return test_list();
}

// ---- prompter ----

int ScriptedPrompter::show(QWidget*, const QString& caption, const QString& text, unsigned type) {
  // The call is recorded and the answer taken under the lock; an empty script falls back to
  // winsim's default answer for the box type.
  Call call{caption, text, type};
  std::function<void(const Call&)> hook;
  int answer;
  {
    std::lock_guard<std::recursive_mutex> lock(mu);
    calls.push_back(call);
    hook = during_show;
    if (answers.empty()) {
      answer = winsim::message_box_default_answer(type);
    } else {
      answer = answers.front();
      answers.pop_front();
    }
  }
  // The hook runs after the lock is released, so a slow hook (such as one running clntcfg_other)
  // does not block boxes from other threads. It uses the copy taken under the lock, so clearing
  // during_show meanwhile does not affect this call.
  if (hook) hook(call);
  return answer;
}

int ScriptedPrompter::count(const QString& text) const {
  std::lock_guard<std::recursive_mutex> lock(mu);
  int n = 0;
  for (const Call& c : calls) n += c.text == text ? 1 : 0;
  return n;
}

int ScriptedPrompter::count_prefix(const QString& prefix) const {
  std::lock_guard<std::recursive_mutex> lock(mu);
  int n = 0;
  for (const Call& c : calls) n += c.text.startsWith(prefix) ? 1 : 0;
  return n;
}

// Returns a snapshot so callers can inspect the calls without holding the lock while the scan
// thread may still add boxes.
std::vector<ScriptedPrompter::Call> ScriptedPrompter::calls_copy() const {
  std::lock_guard<std::recursive_mutex> lock(mu);
  return calls;
}

void ScriptedPrompter::answer(int id) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  answers.push_back(id);
}

void ScriptedPrompter::clear() {
  std::lock_guard<std::recursive_mutex> lock(mu);
  calls.clear();
  answers.clear();
}

int PrompterSink::show(HWND, const char* caption, const char* text, UINT type) {
  // The owner window is dropped. A null caption or text becomes an empty string, and the bytes are
  // decoded in the local 8-bit encoding.
  return prompter_->show(nullptr, QString::fromLocal8Bit(caption ? caption : ""),
                         QString::fromLocal8Bit(text ? text : ""), type);
}

// ---- dialogs ----

int FakeDialogs::run(QDialog* dialog) {
  // The title is recorded before the handler check, so each request is listed even when the dialog
  // is never shown.
  titles.push_back(dialog->windowTitle());
  if (!handler) return result;
  return handler(dialog);
}

// ---- window state ----

int MemoryStateStore::read_string(const char* value, std::string* out, size_t max_size) {
  // A missing value returns 2; a stored string longer than max_size is cut to its first max_size
  // bytes.
  auto it = values.find(value);
  if (it == values.end()) return 2;
  *out = it->second.substr(0, max_size);
  return 0;
}

int MemoryStateStore::write_string(const char* value, const std::string& text) {
  values[value] = text;
  return 0;
}

int MemoryStateStore::read_binary(const char* value, void* data, size_t size) {
  auto it = values.find(value);
  if (it == values.end()) return 2;
  // A stored value of another length returns 234 and leaves data untouched. Only an exact size
  // match is copied.
  if (it->second.size() != size) return 234;
  memcpy(data, it->second.data(), size);
  return 0;
}

int MemoryStateStore::write_binary(const char* value, const void* data, size_t size) {
  // The length is passed explicitly, so bytes after an embedded zero are kept.
  values[value] = std::string(static_cast<const char*>(data), size);
  return 0;
}

// ---- library calls ----

void FakeSystem::note(const std::string& call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(call);
}

std::vector<std::string> FakeSystem::calls_copy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeSystem::count(const std::string& call) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const std::string& c : calls_) n += c == call ? 1 : 0;
  return n;
}

int FakeSystem::unmount(const char* fsname) {
  // The call is recorded before the hook or the library runs, so it is counted even when the
  // unmount fails.
  note(std::string("unmount ") + fsname);
  return on_unmount ? on_unmount(fsname) : ClntSystem::unmount(fsname);
}

int FakeSystem::mount_by_name(const char* fsname, char* text, int size) {
  note(std::string("mount ") + fsname);
  return on_mount ? on_mount(fsname, text, size) : ClntSystem::mount_by_name(fsname, text, size);
}

int FakeSystem::status_query(const char* fsname, FsStatus** out) {
  // Status queries are not recorded. The hook runs after the library query, on the caller's
  // thread, whatever the query returned.
  int rc = ClntSystem::status_query(fsname, out);
  if (after_status_query) after_status_query(fsname);
  return rc;
}

namespace {

// Wraps the library's batch so each query is followed by the fixture's after_status_query hook.
class HookedStatusBatch : public ClntStatusBatch {
 public:
  HookedStatusBatch(std::unique_ptr<ClntStatusBatch> batch,
                    const std::function<void(const char*)>& after)
      : batch_(std::move(batch)), after_(after) {}
  int query(const char* fsname, FsStatus** out) override {
    int rc = batch_->query(fsname, out);
    if (after_) after_(fsname);
    return rc;
  }

 private:
  std::unique_ptr<ClntStatusBatch> batch_;
  // Held by reference to the FakeSystem member, so setting or clearing the hook later reaches
  // batches already made; a batch must not outlive its FakeSystem.
  const std::function<void(const char*)>& after_;
};

}  // namespace

std::unique_ptr<ClntStatusBatch> FakeSystem::status_batch(const std::vector<std::string>& names) {
  // Only an object whose dynamic type is exactly FakeSystem wraps the library batch; any derived
  // test class gets ClntSystem's own status_batch.
  if (typeid(*this) != typeid(FakeSystem)) return ClntSystem::status_batch(names);
  return std::make_unique<HookedStatusBatch>(library_status_batch(names), after_status_query);
}

int FakeSystem::load_configured(VolList** out) { return ClntSystem::load_configured(out); }

int FakeSystem::fstab_replace(const MntArgs* expected, MntArgs* record, const uint64_t* mask) {
  // expected may be null and is logged as "-", but record is always dereferenced.
  note(std::string("fstab_replace ") + (expected ? expected->fstab_key : "-") + " " +
       record->fstab_key);
  return on_fstab_replace ? on_fstab_replace(expected, record, mask)
                          : ClntSystem::fstab_replace(expected, record, mask);
}

int FakeSystem::fstab_delete(const MntArgs* expected) {
  note(std::string("fstab_delete ") + expected->fstab_key);
  return on_fstab_delete ? on_fstab_delete(expected) : ClntSystem::fstab_delete(expected);
}

int FakeSystem::services_stop(int flags, char* text, int size) {
  note("stop " + std::to_string(flags));
  if (on_services_stop) return on_services_stop(flags, text, size);
  // Without a hook nothing is stopped: the message buffer is emptied when there is room, and 0 is
  // returned.
  if (text && size > 0) text[0] = '\0';
  return 0;
}

int FakeSystem::services_start(char* text, int size) {
  note("start");
  if (on_services_start) return on_services_start(text, size);
  if (text && size > 0) text[0] = '\0';
  return 0;
}

// ---- the stand-in peer ----

namespace {

// Holds the process-wide peer; it stays empty until clntcfg_peer first starts it.
std::unique_ptr<xrpeer::ClusterPeer>& peer_slot() {
  static std::unique_ptr<xrpeer::ClusterPeer> peer;
  return peer;
}

}  // namespace

xrpeer::ClusterPeer& clntcfg_peer() {
  auto& peer = peer_slot();
  if (!peer) {
    std::string err;
    peer = xrfs_test::start_local_peer(clntcfg_base_dir() + "/peer-host", clntcfg_install_root(),
                                       &err);
    // No test can run without the peer, so a failed start prints the reason and aborts the
    // process.
    if (!peer) {
      fprintf(stderr, "stand-in peer: %s\n", err.c_str());
      abort();
    }
  }
  return *peer;
}

// After the reset, a later clntcfg_peer call would start a fresh peer.
void clntcfg_peer_stop_for_exit() { peer_slot().reset(); }

void clntcfg_peer_list(const std::vector<std::string>& names) {
  // Replaces the whole service list, keeping the given order and any duplicates as separate
  // entries (a list of fs1, fs2, fs2 yields three services). Every entry gets the same fixed type,
  // port, index word and pid.
  clntcfg_peer().update_scenario([&](xrpeer::Scenario& s) {
    s.ns.services.clear();
    for (const std::string& n : names) {
      xrpeer::NsService svc;
      svc.type = 1;
      svc.name = n;
      svc.port = 1;
      svc.index_word = 0x8000;
      svc.pid = 4242;
      s.ns.services.push_back(svc);
    }
  });
}

void clntcfg_peer_listening(bool on) {
  clntcfg_peer().update_scenario([&](xrpeer::Scenario& s) { s.pmap.listening = on; });
}

// ---- mount records ----

int clntcfg_configure(const std::string& fsname, const std::string& mntpoint) {
  MntArgs* r = MntArgsNew();
  // A failed allocation returns 8 without writing anything.
  if (!r) return 8;
  snprintf(r->fsname, sizeof r->fsname, "%s", fsname.c_str());
  snprintf(r->fsdispname, sizeof r->fsdispname, "%s", fsname.c_str());
  snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mntpoint.c_str());
  // A drive mount point keys the record by its upper-cased letter and a colon ("e:" gives "E:").
  // Any other mount point uses at most the first 31 characters of the name.
  if (MntPointIsDriveLetter(mntpoint.c_str()))
    snprintf(r->fstab_key, sizeof r->fstab_key, "%c:",
             std::toupper(static_cast<unsigned char>(mntpoint[0])));
  else
    snprintf(r->fstab_key, sizeof r->fstab_key, "%.31s", fsname.c_str());
  // The full mask writes every field of the record.
  uint64_t all = MNTMASK_ALL;
  int rc = FstabWriteMntArgs(r, &all);
  // The record is freed whether or not the write succeeded; rc is returned unchanged.
  MntArgsFree(&r);
  return rc;
}

bool clntcfg_fstab_key_exists(const std::string& key) {
  HKEY k = nullptr;
  std::string path = std::string(FSTAB_KEY) + "\\" + key;
  // Any failure to open the key for reading counts as absent; an opened key is closed at once.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

// ---- the other program ----

bool clntcfg_other(const std::vector<std::string>& args) {
  // argv[0] is the other program's path, followed by the caller's arguments in order.
  std::vector<std::string> argv{CLNTCFG_OTHER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  xrfs_test::ProcGroup group;
  pid_t pid = group.spawn(argv);
  // Succeeds only when the spawn produced a pid and the wait reports status 0.
  return pid > 0 && group.wait(pid) == 0;
}

// ---- fixture ----

ClntFixture::ClntFixture() {
  // The serial gives each fixture in the process its own folder (host-1, host-2, ...), so no test
  // sees a folder an earlier one used.
  static int serial = 0;
  const char* old = std::getenv("XRFS_HOST_DIR");
  saved_host_ = old ? old : "";
  host_ = clntcfg_base_dir() + "/host-" + std::to_string(++serial);
  std::filesystem::create_directories(host_);
  setenv("XRFS_HOST_DIR", host_.c_str(), 1);
  // The reset comes only after XRFS_HOST_DIR points at the new folder.
  winsim::host_dir_reset_for_tests();
  // The scenario and journal are reset on each fixture, so no peer state or recorded exchanges
  // carry over from an earlier test.
  clntcfg_peer().set_scenario(xrpeer::Scenario{});
  clntcfg_peer().journal().clear();
  RegWriteString(0, XRFS_PRODUCT_KEY, "FsmPortMapperIp", "127.0.0.1");
  // The previous sink is kept so the destructor can put it back.
  saved_sink_ = winsim::set_message_box_sink(&sink_);
}

ClntFixture::~ClntFixture() {
  // Undoes the constructor's changes: the sink first, then the host folder variable and its reset.
  winsim::set_message_box_sink(saved_sink_);
  setenv("XRFS_HOST_DIR", saved_host_.c_str(), 1);
  winsim::host_dir_reset_for_tests();
}

ClntCfgEnv ClntFixture::env() {
  // Every field points into this fixture, so the environment must not be used after the fixture is
  // destroyed.
  ClntCfgEnv e;
  e.prompter = &prompter;
  e.dialogs = &dialogs;
  e.help = &help;
  e.clock = &clock;
  e.timer = &timer;
  e.state = &state;
  e.system = &system;
  return e;
}
