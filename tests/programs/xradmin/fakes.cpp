// Fakes of the console's environment.
#include "fakes.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include <cstdio>
#include <cstring>

#include "controls.h"

namespace {

// snprintf with "%s" cuts the text to size - 1 characters and always ends it with a terminator
// when size is not 0, so names longer than the fixed library fields are cut rather than overrun.
void copy_text(char* out, size_t size, const std::string& text) {
  snprintf(out, size, "%s", text.c_str());
}

}  // namespace

FsmEntry FakeAdmin::entry(const std::string& name, uint32_t state, uint32_t priority, uint32_t port,
                          uint32_t pid) {
  // Zero-initialised first, so every field not set here (ordinal included) reads 0 until
  // ns_list_fsm stamps the ordinal.
  FsmEntry e{};
  e.state = state;
  e.priority = priority;
  const uint8_t addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7};
  memcpy(e.address, addr, 16);
  e.port = port;
  e.pid = pid;
  copy_text(e.name, sizeof e.name, name);
  return e;
}

DiskInfo FakeAdmin::disk(const std::string& label) {
  DiskInfo d{};
  copy_text(d.label, sizeof d.label, label);
  return d;
}

StripeGroupInfo FakeAdmin::sg(const std::string& name, bool up, uint64_t total, uint64_t free) {
  StripeGroupInfo s{};
  copy_text(s.name, sizeof s.name, name);
  s.up = up ? 1 : 0;
  s.total_blocks = total;
  s.free_blocks = free;
  // valid is set on every stripe group built here, whatever the other arguments.
  s.valid = 1;
  return s;
}

// Replaces the FSM list and the "fs1" and "fs2" models; fs2 gets an empty FakeFsm so a connection
// to it resolves through fsm_of but reads zero figures and empty lists.
void FakeAdmin::sample() {
  listed = {entry("fs1", FSM_STATE_ACTIVE, 0, 5001, 4321), entry("fs2", FSM_STATE_INACTIVE, 1, 5002, 99)};
  FakeFsm f;
  f.stat.active_clients = 3;
  f.stat.stripe_groups = 2;
  f.stat.disk_devices = 4;
  f.stat.msg_buffer_size = 65536;
  f.stat.block_size = 4096;
  f.stat.total_blocks = 1000;
  f.stat.free_blocks = 250;
  f.stat.quotas = 1;
  f.stat.windows_security = 1;
  f.sgs = {sg("MetaData", true, 600, 300), sg("data1", false, 400, 100)};
  f.sgs[0].metadata = 1;
  f.sgs[0].journal = 1;
  f.sgs[0].multipath_method = MULTIPATH_STICKY;
  f.sgs[0].stripe_breadth = 16;
  f.sgs[0].stripe_depth = 2;
  f.qos = {QosInfo{100, 20, 30, 40, 5, 60}, QosInfo{1, 2, 3, 4, 5, 6}};
  ClientInfo c{};
  c.type = CLIENT_TYPE_CLIENT;
  // One day, one hour, one minute and one second: 90061 seconds.
  c.uptime = 86400 + 3600 + 61;
  c.hashed_id = 0xABCDEF0123ull;
  const uint8_t addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9};
  memcpy(c.remote_address, addr, 16);
  ClientInfo c2{};
  c2.type = 7;
  c2.uptime = 59;
  f.clients = {c, c2};
  f.debug = 0x00010003;
  fsms["fs1"] = f;
  fsms["fs2"] = FakeFsm{};
}

// Two lookups: handle to file-system name through open_fsms, then name to model; null when the
// handle was never opened or was disconnected, or when fsms has no such name.
FakeFsm* FakeAdmin::fsm_of(int handle) {
  auto it = open_fsms.find(handle);
  if (it == open_fsms.end()) return nullptr;
  auto f = fsms.find(it->second);
  return f == fsms.end() ? nullptr : &f->second;
}

size_t FakeAdmin::count(const std::string& prefix) const {
  size_t n = 0;
  // rfind at position 0 is a starts-with test, so count("locate fs1") counts both plain locates
  // and locates on a host for fs1.
  for (const std::string& s : log)
    if (s.rfind(prefix, 0) == 0) ++n;
  return n;
}

int FakeAdmin::ns_connect(const char* host, char* reason) {
  // Logged before the reachability check, so refused connects show in the log too; a success
  // always answers handle 1.
  log.push_back(std::string("ns_connect ") + host);
  if (!reachable.count(host)) {
    snprintf(reason, ADMIN_CONNECT_TEXT_SIZE, "%s", connect_reason.c_str());
    return ADMIN_CONNECT_FAILED;
  }
  ++ns_refs;
  return 1;
}

int FakeAdmin::ns_disconnect(int handle) {
  log.push_back("ns_disconnect");
  // Any handle but 1 answers -3 and leaves ns_refs as it was.
  if (handle != 1) return -3;
  --ns_refs;
  return 0;
}

int FakeAdmin::ns_list_fsm(int handle, int ordinal, FsmEntry* out, char* reason) {
  if (handle != 1) return ADMIN_LIST_WRONG_TYPE;
  // Checked before the range, so a failing ordinal past the end of the list still answers -5
  // rather than end of list.
  if (ordinal == list_fail_ordinal) {
    snprintf(reason, ADMIN_TEXT_SIZE, "boom");
    return -5;
  }
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= listed.size()) return ADMIN_END_OF_LIST;
  // Only ordinals inside the list reach this test; the entry is not copied for them.
  if (other_services.count(ordinal)) return ADMIN_ALREADY;
  *out = listed[static_cast<size_t>(ordinal)];
  out->ordinal = static_cast<uint32_t>(ordinal);
  return 0;
}

namespace {

bool fake_chosen(const FsmEntry& e, int which) {
  // A non-negative which selects by priority, e.g. which 1 picks fs2 of sample();
  // ADMIN_LOCATE_ACTIVE needs FSM_STATE_ACTIVE.
  return which == ADMIN_LOCATE_ANY || (which == ADMIN_LOCATE_ACTIVE && e.state == FSM_STATE_ACTIVE) ||
         (which >= 0 && e.priority == static_cast<uint32_t>(which));
}

}  // namespace

int FakeAdmin::ns_fsm_locate(int handle, const char* name, int which, FsmEntry* out,
                             char* reason) {
  ++locate_calls;
  log.push_back(std::string("locate ") + name + " " + std::to_string(which));
  // 2 is the not-found answer when no entry matches; out is then left untouched.
  int rc = 2;
  if (locate_hook) {
    rc = locate_hook(name, which, out);
  } else {
    for (const FsmEntry& e : listed) {
      if (strcmp(e.name, name) == 0 && fake_chosen(e, which)) {
        *out = e;
        rc = 0;
        break;
      }
    }
  }
  // reason is only filled for negative answers, and only when the caller passed a buffer.
  if (rc < 0 && reason) copy_text(reason, ADMIN_TEXT_SIZE, locate_reason);
  return rc;
}

int FakeAdmin::ns_fsm_locate_on_host(int handle, const char* name, const char* host, int which,
                                     FsmEntry* out, char* reason) {
  ++locate_calls;
  locate_hosts.push_back(host);
  log.push_back(std::string("locate ") + name + " on " + host + " " + std::to_string(which));
  int rc = 2;
  if (locate_hook) {
    rc = locate_hook(name, which, out);
  } else {
    for (const FsmEntry& e : listed) {
      char text[ADMIN_TEXT_SIZE] = "";
      // The address goes to text through the library's own conversion and is compared as text with
      // the host asked for.
      HYAdmin_GetHostFromIp(e.address, text);
      const bool there = std::string(text) == host ||
                         (std::string(host) == "localhost" && std::string(text) == "10.0.0.7");
      if (strcmp(e.name, name) == 0 && there && fake_chosen(e, which)) {
        *out = e;
        rc = 0;
        break;
      }
    }
  }
  // Unlike ns_fsm_locate, the reason is written without checking the buffer, so callers pass one.
  if (rc < 0) copy_text(reason, ADMIN_TEXT_SIZE, locate_reason);
  return rc;
}

void FakeAdmin::failure_text(int handle, char* out) {
  // An open handle reports the configured failure; any other handle reports "not connected".
  copy_text(out, ADMIN_TEXT_SIZE, open_fsms.count(handle) ? failure : std::string("not connected"));
}

int FakeAdmin::ns_get_disks(int handle, int first, int n, DiskInfo* out, int* got, int* generation,
                            char* reason) {
  log.push_back("get_disks " + std::to_string(first) + " " + std::to_string(n));
  if (disks_fail < 0) {
    snprintf(reason, ADMIN_TEXT_SIZE, "disk failure");
    return -1;
  }
  // Pages are served from the current disks vector, e.g. 3 disks asked from first 2 with n 5 give
  // got 1; a first at or past the end answers end of list without touching got.
  if (first >= static_cast<int>(disks.size())) return ADMIN_END_OF_LIST;
  int k = 0;
  for (; k < n && first + k < static_cast<int>(disks.size()); ++k) out[k] = disks[static_cast<size_t>(first + k)];
  *got = k;
  return 0;
}

int FakeAdmin::fsm_start(int handle, const char* name, const char* host, char* text) {
  // Start, activate and stop only log, write request_text and answer the configured result; listed
  // and fsms are not changed.
  log.push_back(std::string("start ") + name + " " + host);
  copy_text(text, ADMIN_TEXT_SIZE, request_text);
  return start_result;
}
int FakeAdmin::fsm_activate(int handle, const char* name, const char* host, char* text) {
  log.push_back(std::string("activate ") + name + " " + host);
  copy_text(text, ADMIN_TEXT_SIZE, request_text);
  return activate_result;
}
int FakeAdmin::fsm_stop(int handle, const char* name, unsigned how, char* text,
                        FsmEntry* target) {
  log.push_back(std::string("stop ") + name + " " + std::to_string(how));
  // Cleared first, then set to the last active entry of that name, so no active match leaves an
  // all-zero target.
  if (target) {
    *target = FsmEntry{};
    for (const FsmEntry& e : listed)
      if (strcmp(e.name, name) == 0 && e.state == FSM_STATE_ACTIVE) *target = e;
  }
  copy_text(text, ADMIN_TEXT_SIZE, request_text);
  return stop_result;
}

int FakeAdmin::fsm_connect(int handle, const FsmEntry* e, char* reason) {
  log.push_back(std::string("fsm_connect ") + e->name);
  if (reason) reason[0] = '\0';
  // Never fails: each connect takes a fresh handle counting up from 10, even for the same entry
  // twice, and records the name so fsm_of can find the model.
  int h = next_fsm_handle_++;
  open_fsms[h] = e->name;
  ++fsm_refs;
  return h;
}

int FakeAdmin::fsm_disconnect(int handle) {
  log.push_back("fsm_disconnect " + std::to_string(handle));
  // erase answers 0 for an unknown or already closed handle, which answers -1 and keeps fsm_refs.
  if (open_fsms.erase(handle) == 0) return -1;
  --fsm_refs;
  return 0;
}

int FakeAdmin::fsm_handle_to_name(int handle, char* out) {
  auto it = open_fsms.find(handle);
  if (it == open_fsms.end()) return -1;
  copy_text(out, ADMIN_TEXT_SIZE, it->second);
  return 0;
}

int FakeAdmin::fsm_hostname(int handle, char* out) {
  if (!open_fsms.count(handle)) return -1;
  // Every open handle reports the same host text, matching the address entry() gives each FSM.
  copy_text(out, ADMIN_TEXT_SIZE, "10.0.0.7");
  return 0;
}

int FakeAdmin::fsm_stat(int handle, FsmStat* out) {
  FakeFsm* f = fsm_of(handle);
  if (!f) return -1;
  *out = f->stat;
  return 0;
}

int FakeAdmin::stripe_group_stat(int handle, int index, StripeGroupInfo* out) {
  *out = StripeGroupInfo{};
  FakeFsm* f = fsm_of(handle);
  // sg_stat_fail_index forces one index to fail while the others still read.
  if (!f || index < 0 || static_cast<size_t>(index) >= f->sgs.size() || index == sg_stat_fail_index) return -1;
  *out = f->sgs[static_cast<size_t>(index)];
  return 0;
}

int FakeAdmin::up_stripe_group(int handle, int index) {
  log.push_back("up " + std::to_string(index));
  FakeFsm* f = fsm_of(handle);
  // Checks run in order: handle and range, forced result, then the no-change answer 3; a negative
  // index turns huge through the size_t cast and fails the range check.
  if (!f || static_cast<size_t>(index) >= f->sgs.size()) return -1;
  if (f->sg_change_result != 0) return f->sg_change_result;
  if (f->sgs[static_cast<size_t>(index)].up) return 3;
  f->sgs[static_cast<size_t>(index)].up = 1;
  return 0;
}

int FakeAdmin::down_stripe_group(int handle, int index) {
  log.push_back("down " + std::to_string(index));
  FakeFsm* f = fsm_of(handle);
  if (!f || static_cast<size_t>(index) >= f->sgs.size()) return -1;
  if (f->sg_change_result != 0) return f->sg_change_result;
  if (!f->sgs[static_cast<size_t>(index)].up) return 3;
  f->sgs[static_cast<size_t>(index)].up = 0;
  return 0;
}

int FakeAdmin::fsm_get_debug(int handle, uint32_t* mask) {
  FakeFsm* f = fsm_of(handle);
  if (!f) return -1;
  *mask = f->debug;
  return 0;
}

int FakeAdmin::fsm_set_debug(int handle, const uint32_t* mask) {
  // The mask is logged before the handle is checked, so failed sets are recorded too.
  log.push_back("set_debug " + std::to_string(*mask));
  FakeFsm* f = fsm_of(handle);
  if (!f) return -1;
  if (f->set_debug_result != 0) return f->set_debug_result;
  if (f->debug_echo >= 0 && static_cast<uint32_t>(f->debug_echo) != *mask) {
    // The FSM answers with the mask it now has; the library fails a set
    // whose answer is not the mask sent.
    f->debug = static_cast<uint32_t>(f->debug_echo);
    return -1;
  }
  f->debug = *mask;
  return 0;
}

int FakeAdmin::qos_stat(int handle, int index, QosInfo* out) {
  FakeFsm* f = fsm_of(handle);
  if (!f || index < 0 || static_cast<size_t>(index) >= f->qos.size()) return -1;
  *out = f->qos[static_cast<size_t>(index)];
  return 0;
}

int FakeAdmin::get_brls_state(int handle) {
  FakeFsm* f = fsm_of(handle);
  return f ? f->brls : -1;
}

int FakeAdmin::get_quotas_state(int handle) {
  FakeFsm* f = fsm_of(handle);
  if (!f) return -1;
  // -2 is the marker for no override; otherwise the reported state stands whatever quotas_on
  // holds.
  return f->quotas_reported != -2 ? f->quotas_reported : f->quotas_on;
}

int FakeAdmin::set_quotas_state(int handle, int on) {
  log.push_back("set_quotas " + std::to_string(on));
  FakeFsm* f = fsm_of(handle);
  if (!f) return -1;
  // Forced result first, then the refusal; only a success changes quotas_on, and the new state (1
  // or 0) is the answer.
  if (f->set_quotas_result != 0) return f->set_quotas_result;
  if (f->quotas_refused) return ADMIN_NOT_PRIVILEGED;
  f->quotas_on = on != 0;
  return f->quotas_on;
}

static int get_quota(FakeAdmin& a, int handle, const char* name, QuotaInfo* out, bool group) {
  a.log.push_back(std::string(group ? "get_group_quota " : "get_user_quota ") + name);
  FakeFsm* f = a.fsm_of(handle);
  if (!f) return -1;
  if (f->quota_result != 0) return f->quota_result;
  auto& table = group ? f->group_quotas : f->user_quotas;
  auto it = table.find(name);
  // An unknown name answers 2 and leaves out as the caller had it.
  if (it == table.end()) return 2;
  *out = it->second;
  return 0;
}

static int set_quota(FakeAdmin& a, int handle, const char* name, QuotaInfo* q, bool group) {
  // The log holds the limits as asked, before any rounding below.
  a.log.push_back(std::string(group ? "set_group_quota " : "set_user_quota ") + name + " " +
                  std::to_string(q->hard_limit) + " " + std::to_string(q->soft_limit) + " " +
                  std::to_string(q->time_limit));
  FakeFsm* f = a.fsm_of(handle);
  if (!f) return -1;
  if (f->quota_result != 0) return f->quota_result;
  if (f->quota_block != 0) {
    // As the library: the limits go in whole blocks, and the answer is what
    // the FSM now holds.
    q->hard_limit -= q->hard_limit % f->quota_block;
    q->soft_limit -= q->soft_limit % f->quota_block;
  }
  (group ? f->group_quotas : f->user_quotas)[name] = *q;
  return 0;
}

int FakeAdmin::get_user_quota(int h, const char* n, QuotaInfo* o) { return get_quota(*this, h, n, o, false); }
int FakeAdmin::get_group_quota(int h, const char* n, QuotaInfo* o) { return get_quota(*this, h, n, o, true); }
int FakeAdmin::set_user_quota(int h, const char* n, QuotaInfo* q) { return set_quota(*this, h, n, q, false); }
int FakeAdmin::set_group_quota(int h, const char* n, QuotaInfo* q) { return set_quota(*this, h, n, q, true); }

int FakeAdmin::get_client_list(int handle, std::vector<ClientInfo>* list) {
  FakeFsm* f = fsm_of(handle);
  if (!f) return -1;
  // Only a negative client_result is forwarded; otherwise the answer is the number of clients
  // copied.
  if (f->client_result < 0) return f->client_result;
  *list = f->clients;
  return static_cast<int>(list->size());
}

char* FakeAdmin::host_from_ip(const uint8_t address[16], char* out) {
  // Passes through to the real library conversion, so host text is formatted as the console will
  // see it in use.
  return HYAdmin_GetHostFromIp(address, out);
}

int FakeAdmin::size_str(int64_t bytes, char* number, char* unit) {
  return HYAdmin_SizeStr(bytes, number, unit);
}

int FakeDialogs::run(QDialog* dialog) {
  // 2 is the answer for a dialog with no hook, which the header calls cancelled.
  int result = 2;
  if (!hooks.empty()) {
    // The hook is taken off the queue before it runs, so a dialog it opens in turn gets the next
    // hook.
    auto hook = std::move(hooks.front());
    hooks.pop_front();
    result = hook(dialog);
  }
  // Recorded after the hook, so each run carries the result the hook gave.
  runs.push_back({dialog->objectName(), dialog->windowTitle(), result});
  return result;
}

bool click_control(QWidget* root, int id) {
  auto* b = find_control<QAbstractButton>(root, id);
  if (!b) return false;
  b->click();
  return true;
}

void set_control_text(QWidget* root, int id, const QString& text) {
  if (auto* e = find_control<QLineEdit>(root, id)) e->setText(text);
}

QString control_text(QWidget* root, int id) {
  // Tried as a line edit, then a label, then a button; "<missing>" marks a control found as none
  // of these.
  if (auto* e = find_control<QLineEdit>(root, id)) return e->text();
  if (auto* l = find_control<QLabel>(root, id)) return l->text();
  if (auto* b = find_control<QAbstractButton>(root, id)) return b->text();
  return QStringLiteral("<missing>");
}
