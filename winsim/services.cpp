// The service control manager stand-in; see services.h.
#include "winsim/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/sleep.h"
#include "winsim/status.h"
#include "winsim/xrfsdev.h"

// The heap object an SC_HANDLE points to. It is accepted only while it is in g_handles, carries
// the magic and has the expected kind. access is read only for SC_MANAGER_CREATE_SERVICE on
// manager handles.
struct winsim_sc_handle {
  static constexpr uint32_t kMagic = 0x53434d48;  // 'SCMH'
  uint32_t magic = kMagic;
  bool manager = false;
  DWORD access = 0;
  std::string name;  // service name as opened (services only)
};

namespace winsim {

// Each service lives under HKLM at this path plus its name.
const char* const SERVICES_KEY = "System\\CurrentControlSet\\Services";

namespace {

constexpr const char* kWindowsDir = "C:\\WINDOWS";
// Service names may be 1 to 256 bytes long; see service_name_valid.
constexpr size_t kMaxName = 256;
// Longest text value the manager reads back or takes from a caller.
constexpr size_t kMaxText = 4096;

// g_handles knows only this process's pointers. Counts shared between processes live in the
// svc_handles table.
std::mutex g_mutex;                    // guards g_handles
std::set<winsim_sc_handle*> g_handles;  // this process's live handles
std::once_flag g_tables;
// Set once by ensure_tables and returned by every later call, so a failed creation is never
// retried in this process.
int g_tables_rc = 0;

// Returns false so callers can write return fail(code). Callers that return a handle pair it with
// nullptr through the comma operator.
bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

// ASCII-only uppercasing, used for the case-insensitive path prefix tests in program_exists.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Creates the run-state, behavior and handle-count tables once per process. The first non-zero
// result stops the rest.
int ensure_tables() {
  std::call_once(g_tables, [] {
    g_tables_rc = host_register_volatile_table(
        "svc_run",
        "CREATE TABLE IF NOT EXISTS svc_run(name TEXT PRIMARY KEY COLLATE NOCASE,"
        " state INTEGER NOT NULL, due INTEGER NOT NULL)");
    if (g_tables_rc == 0)
      g_tables_rc = host_register_volatile_table(
          "svc_behavior",
          "CREATE TABLE IF NOT EXISTS svc_behavior(name TEXT PRIMARY KEY COLLATE NOCASE,"
          " start_ms INTEGER NOT NULL, stop_ms INTEGER NOT NULL, start_error INTEGER NOT NULL,"
          " stop_error INTEGER NOT NULL)");
    // The open service handles of every process, one row per service and
    // holding process (its id and start time, so that the rows of a process
    // that ended without closing them are known for what they are).
    if (g_tables_rc == 0)
      g_tables_rc = host_register_volatile_table(
          "svc_handles",
          "CREATE TABLE IF NOT EXISTS svc_handles(name TEXT NOT NULL COLLATE NOCASE,"
          " pid INTEGER NOT NULL, started INTEGER NOT NULL, count INTEGER NOT NULL,"
          " PRIMARY KEY(name, pid, started))");
  });
  return g_tables_rc;
}

// The subkey below HKLM: "Foo" gives System\CurrentControlSet\Services\Foo.
std::string key_of(const std::string& name) { return std::string(SERVICES_KEY) + "\\" + name; }

// A multi-string from a caller, bounded: the texts up to the empty one.
std::string multi_string(const char* p) {
  std::string out;
  if (!p) return out;
  size_t i = 0;
  while (i < kMaxText && p[i] != '\0') {
    size_t n = strnlen(p + i, kMaxText - i);
    out.append(p + i, n).push_back('\0');
    i += n + 1;
  }
  return out;
}

// ---- configuration in the registry ----

struct Config {
  // Values as read from the service key; missing string values stay empty.
  DWORD type = 0, start = 0, error_control = 0, tag = 0;
  bool has_tag = false;
  std::string path, group, dependencies, account, display;
  bool delete_flag = false;
};

// Only a REG_DWORD of exactly 4 bytes counts; any other type or size reads as absent.
bool read_dword(HKEY k, const char* name, DWORD* v) {
  DWORD type = 0, size = 4, value = 0;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0 ||
      type != REG_DWORD || size != 4)
    return false;
  *v = value;
  return true;
}

std::string read_text(HKEY k, const char* name) {
  // The registry is offered kMaxText bytes. A failed query, or a value of another type, gives an
  // empty text.
  std::vector<BYTE> buf(kMaxText + 2);
  DWORD type = 0, size = static_cast<DWORD>(kMaxText);
  if (RegQueryValueExA(k, name, nullptr, &type, buf.data(), &size) != 0) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return "";
  size_t n = size;
  // Extra trailing NULs are trimmed and one is put back, so the result has the same form as
  // multi_string. An empty list stays "".
  if (type == REG_MULTI_SZ) {
    std::string s(reinterpret_cast<char*>(buf.data()), n);
    while (s.size() >= 1 && s.back() == '\0') s.pop_back();
    if (!s.empty()) s.push_back('\0');
    return s;
  }
  // REG_SZ and REG_EXPAND_SZ are cut at their first NUL, or at the returned size if there is none.
  return std::string(reinterpret_cast<char*>(buf.data()), strnlen(reinterpret_cast<char*>(buf.data()), n));
}

// Reads a service's configuration; false when the name is no service.
bool load_config(const std::string& name, Config* c) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, KEY_READ, &k) != 0) return false;
  bool ok = read_dword(k, "Type", &c->type);
  if (ok) {
    if (!read_dword(k, "Start", &c->start)) c->start = SERVICE_DEMAND_START;
    if (!read_dword(k, "ErrorControl", &c->error_control)) c->error_control = SERVICE_ERROR_NORMAL;
    c->has_tag = read_dword(k, "Tag", &c->tag);
    c->path = read_text(k, "ImagePath");
    c->group = read_text(k, "Group");
    c->dependencies = read_text(k, "DependOnService");
    c->account = read_text(k, "ObjectName");
    c->display = read_text(k, "DisplayName");
    DWORD flag = 0;
    c->delete_flag = read_dword(k, "DeleteFlag", &flag) && flag != 0;
  }
  RegCloseKey(k);
  return ok;
}

LONG set_dword(HKEY k, const char* name, DWORD v) {
  return RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}
LONG set_text(HKEY k, const char* name, const std::string& v, DWORD type = REG_SZ) {
  // The size includes the terminating NUL.
  return RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>(v.size() + 1));
}
LONG set_multi(HKEY k, const char* name, const std::string& v) {
  std::string data = v;
  data.push_back('\0');
  // An empty list is stored as two NULs, the form of an empty multi-string.
  if (data.size() == 1) data.push_back('\0');
  return RegSetValueExA(k, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

bool is_driver(DWORD type) { return (type & SERVICE_DRIVER) != 0; }

// Removes the configuration values (and the key when nothing else is left).
void delete_service_config(const std::string& name) {
  static const char* const kValues[] = {"Type",  "Start",           "ErrorControl", "ImagePath",
                                        "DisplayName", "Group",     "Tag",          "DependOnService",
                                        "ObjectName",  "FailureActions", "RebootMessage",
                                        "FailureCommand", "DeleteFlag"};
  RegTransaction txn;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, KEY_ALL_ACCESS, &k) != 0) return;
  for (const char* v : kValues) RegDeleteValueA(k, v);
  DWORD subkeys = 0, values = 0;
  bool empty = RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                nullptr, nullptr, nullptr, nullptr) == 0 &&
               subkeys == 0 && values == 0;
  RegCloseKey(k);
  if (empty) {
    HKEY parent = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERVICES_KEY, 0, KEY_ALL_ACCESS, &parent) == 0) {
      RegDeleteKeyA(parent, name.c_str());
      RegCloseKey(parent);
    }
  }
  // The run-state row goes too, so a service created later under the same name starts stopped.
  HostStmt del("DELETE FROM svc_run WHERE name = ?1");
  del.bind(1, name);
  del.run();
  txn.commit();
}

// The service handles open in every live process; the rows of processes
// that have ended go.
int open_count(const std::string& name) {
  int open = 0;
  std::vector<std::pair<int64_t, int64_t>> gone;
  {
    HostStmt q("SELECT pid, started, count FROM svc_handles WHERE name = ?1");
    q.bind(1, name);
    while (q.step()) {
      if (process_alive(static_cast<int>(q.int_at(0)), static_cast<uint64_t>(q.int_at(1))))
        open += static_cast<int>(q.int_at(2));
      else
        gone.emplace_back(q.int_at(0), q.int_at(1));
    }
  }
  for (const auto& [pid, started] : gone) {
    HostStmt del("DELETE FROM svc_handles WHERE name = ?1 AND pid = ?2 AND started = ?3");
    del.bind(1, name).bind(2, pid).bind(3, started);
    del.run();
  }
  return open;
}

// Counts a handle of this process opened (+1) or closed (-1).
int count_handle(const std::string& name, int delta) {
  const int pid = static_cast<int>(getpid());
  const int64_t started = static_cast<int64_t>(process_start_ticks(pid));
  HostStmt up(
      "INSERT INTO svc_handles(name, pid, started, count) VALUES(?1, ?2, ?3, ?4)"
      " ON CONFLICT(name, pid, started) DO UPDATE SET count = count + ?4");
  up.bind(1, name).bind(2, int64_t{pid}).bind(3, started).bind(4, int64_t{delta});
  if (int rc = up.run()) return rc;
  HostStmt del("DELETE FROM svc_handles WHERE name = ?1 AND count <= 0");
  del.bind(1, name);
  return del.run();
}

// With no configured row the ServiceBehavior defaults are returned.
ServiceBehavior behavior_of(const std::string& name) {
  ServiceBehavior b;
  HostStmt q("SELECT start_ms, stop_ms, start_error, stop_error FROM svc_behavior WHERE name = ?1");
  q.bind(1, name);
  if (q.step()) {
    b.start_ms = static_cast<int>(q.int_at(0));
    b.stop_ms = static_cast<int>(q.int_at(1));
    b.start_error = static_cast<int>(q.int_at(2));
    b.stop_error = static_cast<int>(q.int_at(3));
  }
  return b;
}

// A due of -1 means no pending change is scheduled.
void store_state(const std::string& name, DWORD state, int64_t due) {
  HostStmt up("INSERT OR REPLACE INTO svc_run VALUES(?1, ?2, ?3)");
  up.bind(1, name).bind(2, int64_t{state}).bind(3, due);
  up.run();
}

// The run state now: pending changes that fell due are applied, and a stopped
// service marked for deletion with no handle open goes.
DWORD resolve_state(const std::string& name, const Config& c) {
  DWORD state = SERVICE_STOPPED;
  int64_t due = -1;
  bool has_row = false;
  {
    HostStmt q("SELECT state, due FROM svc_run WHERE name = ?1");
    q.bind(1, name);
    if (q.step()) {
      has_row = true;
      state = static_cast<DWORD>(q.int_at(0));
      due = q.int_at(1);
    }
  }
  if (due >= 0 && static_cast<uint64_t>(due) <= sim_now_ms()) {
    if (state == SERVICE_START_PENDING) state = SERVICE_RUNNING;
    else if (state == SERVICE_STOP_PENDING) state = SERVICE_STOPPED;
    store_state(name, state, -1);
  }
  (void)has_row;
  // Removal can happen here, so callers that need the service afterwards must load its
  // configuration again.
  if (state == SERVICE_STOPPED && c.delete_flag && open_count(name) == 0) {
    delete_service_config(name);
  }
  return state;
}

// The pointer is looked up in g_handles under the lock before it is read, so a closed or foreign
// pointer is never dereferenced.
winsim_sc_handle* checked(SC_HANDLE h, bool manager) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (!h || !g_handles.count(h) || h->magic != winsim_sc_handle::kMagic || h->manager != manager)
    return nullptr;
  return h;
}

// A handle of this process; a service handle must have been counted in the
// store (count_handle) in the transaction that opened it.
SC_HANDLE new_handle(bool manager, DWORD access, const std::string& name) {
  // Registered in g_handles before it is returned, since checked refuses any pointer not in the
  // set.
  auto* h = new winsim_sc_handle;
  h->manager = manager;
  h->access = access;
  h->name = name;
  std::lock_guard<std::mutex> g(g_mutex);
  g_handles.insert(h);
  return h;
}

// Ends a call's store transaction: its commit, or the last error set to the
// failure.
bool committed(HostTxn& txn) {
  int rc = txn.commit();
  return rc == 0 || fail(static_cast<DWORD>(rc));
}

// Ends a call whose checks refused it with code: what the checks settled
// (pending states that fell due, a deleted service that went) is kept.
bool refuse(HostTxn& txn, DWORD code) {
  txn.commit();
  return fail(code);
}

// A null status is allowed and ignored. Only a running service accepts STOP, and pending states
// report a 500 ms wait hint.
void fill_status(const Config& c, DWORD state, SERVICE_STATUS* st) {
  if (!st) return;
  memset(st, 0, sizeof *st);
  st->dwServiceType = c.type;
  st->dwCurrentState = state;
  if (state == SERVICE_RUNNING) st->dwControlsAccepted = SERVICE_ACCEPT_STOP;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) st->dwWaitHint = 500;
}

// Where a service's program file lies on the host.
bool program_exists(const Config& c) {
  std::string p = c.path;
  if (p.empty()) return false;
  std::vector<std::string> candidates;
  if (p[0] == '"') {
    size_t end = p.find('"', 1);
    candidates.push_back(p.substr(1, end == std::string::npos ? std::string::npos : end - 1));
  } else {
    if (p.size() > 12 && upper(p.substr(0, 12)) == "\\SYSTEMROOT\\")
      p = std::string(kWindowsDir) + p.substr(11);
    else if (p.size() > 9 && upper(p.substr(0, 9)) == "SYSTEM32\\")
      p = std::string(kWindowsDir) + "\\" + p;
    // An unquoted path with blanks: each blank may end the program's name.
    for (size_t at = p.find(' '); at != std::string::npos; at = p.find(' ', at + 1))
      candidates.push_back(p.substr(0, at));
    candidates.push_back(p);
  }
  for (const auto& candidate : candidates) {
    std::string host;
    struct stat st;
    if (host_path(candidate, &host) && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return true;
  }
  return false;
}

}  // namespace

// A backslash would nest the name below another key, so it is refused, as are '/' and control
// characters. A name of 257 bytes or more is refused.
bool service_name_valid(const char* name) {
  if (!name) return false;
  size_t n = strnlen(name, kMaxName + 1);
  if (n == 0 || n > kMaxName) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == '\\' || c == '/') return false;
  }
  return true;
}

// Stores start and stop delays and forced error codes for a service; a service with no row keeps
// the defaults.
int service_set_behavior(const char* name, const ServiceBehavior& b) {
  if (!service_name_valid(name)) return ERROR_INVALID_NAME;
  int rc = ensure_tables();
  if (rc) return rc;
  HostStmt up("INSERT OR REPLACE INTO svc_behavior VALUES(?1, ?2, ?3, ?4, ?5)");
  up.bind(1, std::string_view(name)).bind(2, int64_t{b.start_ms}).bind(3, int64_t{b.stop_ms});
  up.bind(4, int64_t{b.start_error}).bind(5, int64_t{b.stop_error});
  return up.run();
}

// Returns 0 for an invalid name, a missing service or a store that cannot be used. Any pending
// state that has fallen due is stored as settled.
DWORD service_state(const char* name) {
  if (!service_name_valid(name) || ensure_tables() != 0) return 0;
  HostTxn txn;
  Config c;
  if (!txn.ok() || !load_config(name, &c)) return 0;
  DWORD state = resolve_state(name, c);
  txn.commit();
  return state;
}

// Reads the flag only, without settling the run state.
bool service_marked_for_delete(const char* name) {
  Config c;
  return service_name_valid(name) && load_config(name, &c) && c.delete_flag;
}

// Forces the state and clears any due time. RUNNING also reports the driver as loaded.
int service_set_state(const char* name, DWORD state) {
  if (!service_name_valid(name)) return ERROR_INVALID_NAME;
  int rc = ensure_tables();
  if (rc) return rc;
  HostTxn txn;
  if (!txn.ok()) return txn.status();
  store_state(name, state, -1);
  if (state == SERVICE_RUNNING) driver_loaded(name);
  return txn.commit();
}

// Kept as a host setting, which CreateServiceA reads on each driver creation.
void service_refuse_driver_create(bool on) {
  host_setting_set("services.refuse_driver_create", on ? "1" : "0");
}

}  // namespace winsim

using namespace winsim;

// Only the local machine is accepted: a null name, an empty name or ".". The database name is
// ignored, and the tables are created first.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) {
  (void)database;
  if (machine && *machine && strcmp(machine, ".") != 0)
    return fail(ERROR_INVALID_PARAMETER), nullptr;
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc)), nullptr;
  return new_handle(true, access, "");
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) {
  if (!checked(manager, true)) return fail(ERROR_INVALID_HANDLE), nullptr;
  if (!service_name_valid(name)) return fail(ERROR_INVALID_NAME), nullptr;
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status())), nullptr;
  Config c;
  // The configuration is loaded twice because resolve_state may remove a service that is marked
  // for deletion and has no open handles left.
  if (!load_config(name, &c)) return fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  resolve_state(name, c);
  if (!load_config(name, &c)) return refuse(txn, ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  // The handle is counted in the same transaction as the existence check, so another process's
  // close cannot remove the service in between.
  if (int rc = count_handle(name, +1)) return fail(static_cast<DWORD>(rc)), nullptr;
  if (!committed(txn)) return nullptr;
  return new_handle(false, access, name);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display, DWORD access,
                         DWORD type, DWORD start, DWORD error_control, const char* path,
                         const char* group, DWORD* tag, const char* dependencies,
                         const char* account, const char* password) {
  (void)password;  // never stored
  winsim_sc_handle* m = checked(manager, true);
  if (!m) return fail(ERROR_INVALID_HANDLE), nullptr;
  if ((m->access & SC_MANAGER_CREATE_SERVICE) == 0) return fail(ERROR_ACCESS_DENIED), nullptr;
  if (!service_name_valid(name)) return fail(ERROR_INVALID_NAME), nullptr;
  // Only kernel and file system drivers and own- or shared-process services are accepted.
  // Non-drivers must use auto, demand or disabled start.
  bool driver = type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER;
  bool process = type == SERVICE_WIN32_OWN_PROCESS || type == SERVICE_WIN32_SHARE_PROCESS;
  if ((!driver && !process) || start > SERVICE_DISABLED || error_control > 3 ||
      (!driver && start < SERVICE_AUTO_START) || !path || !*path ||
      strnlen(path, kMaxText) >= kMaxText || (display && strnlen(display, kMaxText) >= kMaxText) ||
      (group && strnlen(group, kMaxText) >= kMaxText) ||
      (account && strnlen(account, kMaxText) >= kMaxText))
    return fail(ERROR_INVALID_PARAMETER), nullptr;
  // A test switch set by service_refuse_driver_create.
  if (driver && host_setting_get("services.refuse_driver_create", "0") == "1")
    return fail(ERROR_INVALID_PARAMETER), nullptr;
  host_change_begins("CreateServiceA");
  // The test for an existing service and the creation are one transaction:
  // of several processes creating one service, one creates it.
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status())), nullptr;
  Config existing;
  // A service that is marked for deletion and has no handles goes here, and creation then
  // proceeds. One that remains gives EXISTS or MARKED_FOR_DELETE.
  if (load_config(name, &existing)) {
    resolve_state(name, existing);
    if (load_config(name, &existing))
      return refuse(txn, existing.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE
                                              : ERROR_SERVICE_EXISTS),
             nullptr;
  }
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != 0) return fail(static_cast<DWORD>(rc)), nullptr;
  if (rc == 0) rc = set_dword(k, "Type", type);
  if (rc == 0) rc = set_dword(k, "Start", start);
  if (rc == 0) rc = set_dword(k, "ErrorControl", error_control);
  if (rc == 0) rc = set_text(k, "ImagePath", path, REG_EXPAND_SZ);
  // With no display name given, the service name is used.
  if (rc == 0) rc = set_text(k, "DisplayName", display && *display ? display : name);
  if (rc == 0 && group && *group) rc = set_text(k, "Group", group);
  if (rc == 0 && dependencies && *dependencies) rc = set_multi(k, "DependOnService", multi_string(dependencies));
  // Process services always get an ObjectName, LocalSystem by default. A driver gets one only when
  // an account is given.
  if (rc == 0 && (process || (account && *account)))
    rc = set_text(k, "ObjectName", account && *account ? account : "LocalSystem");
  if (rc == 0 && tag) {
    *tag = driver && group && *group ? 1 : 0;
    if (*tag) rc = set_dword(k, "Tag", *tag);
  }
  RegCloseKey(k);
  if (rc == 0) {
    // A run-state row left from an earlier service of this name is cleared, so the new one reads
    // as stopped.
    HostStmt del("DELETE FROM svc_run WHERE name = ?1");
    del.bind(1, std::string_view(name));
    rc = del.run();
  }
  // The creator's handle counts as an open handle, just as one from OpenServiceA does.
  if (rc == 0) rc = count_handle(name, +1);
  if (rc != 0) return fail(static_cast<DWORD>(rc)), nullptr;
  if (!committed(txn)) return nullptr;
  return new_handle(false, access, name);
}

// The handle is unregistered and freed under the lock before any store work, and its magic is
// cleared first. Store errors are not reported, so a valid handle always closes with TRUE.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::string name;
  bool manager = false;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!handle || !g_handles.count(handle) || handle->magic != winsim_sc_handle::kMagic)
      return fail(ERROR_INVALID_HANDLE);
    g_handles.erase(handle);
    manager = handle->manager;
    name = handle->name;
    handle->magic = 0;
    delete handle;
  }
  if (!manager) {
    // The last handle of any process lets a service marked for deletion go.
    HostTxn txn;
    count_handle(name, -1);
    Config c;
    if (load_config(name, &c)) resolve_state(name, c);
    txn.commit();
  }
  return TRUE;
}

namespace {
// The service behind a handle and its configuration; false with the last
// error set when either is gone.
bool service_of(SC_HANDLE h, winsim_sc_handle** out, Config* c) {
  // On success *out and *c are both set; on failure the last error says which one is missing.
  winsim_sc_handle* s = checked(h, false);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!load_config(s->name, c)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  *out = s;
  return true;
}
}  // namespace

// Settles any pending state that has fallen due before reporting it.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  winsim_sc_handle* s = nullptr;
  Config c;
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  if (!service_of(service, &s, &c)) return FALSE;
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  fill_status(c, resolve_state(s->name, c), status);
  return committed(txn);
}

// The state test and the change of a control or a start are one transaction,
// so of several processes sending one the same request, one is obeyed.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  host_change_begins("ControlService");
  winsim_sc_handle* s = nullptr;
  Config c;
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  if (!service_of(service, &s, &c)) return FALSE;
  DWORD state = resolve_state(s->name, c);
  fill_status(c, state, status);
  if (control == SERVICE_CONTROL_INTERROGATE) return committed(txn);
  if (control != SERVICE_CONTROL_STOP) return refuse(txn, ERROR_INVALID_SERVICE_CONTROL);
  if (state == SERVICE_STOPPED) return refuse(txn, ERROR_SERVICE_NOT_ACTIVE);
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    return refuse(txn, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (is_driver(c.type) && driver_device_serving(s->name.c_str()))
    return refuse(txn, ERROR_INVALID_SERVICE_CONTROL);
  ServiceBehavior b = behavior_of(s->name);
  if (b.stop_error) return refuse(txn, static_cast<DWORD>(b.stop_error));
  if (b.stop_ms == 0) {
    store_state(s->name, SERVICE_STOPPED, -1);
    state = SERVICE_STOPPED;
  } else {
    int64_t due = b.stop_ms < 0 ? -1 : static_cast<int64_t>(sim_now_ms()) + b.stop_ms;
    store_state(s->name, SERVICE_STOP_PENDING, due);
    state = SERVICE_STOP_PENDING;
  }
  if (!committed(txn)) return FALSE;
  // Filled again so the caller sees the state after the stop, not before it.
  fill_status(c, state, status);
  return TRUE;
}

// Arguments are ignored. A start_ms of zero or less makes the service RUNNING at once; otherwise
// it stays START_PENDING until sim time passes now + start_ms.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
  (void)argc;
  (void)argv;
  host_change_begins("StartServiceA");
  winsim_sc_handle* s = nullptr;
  Config c;
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  if (!service_of(service, &s, &c)) return FALSE;
  if (c.delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (c.start == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
  DWORD state = resolve_state(s->name, c);
  if (state != SERVICE_STOPPED) return refuse(txn, ERROR_SERVICE_ALREADY_RUNNING);
  if (!program_exists(c)) return refuse(txn, ERROR_FILE_NOT_FOUND);
  ServiceBehavior b = behavior_of(s->name);
  if (b.start_error) return refuse(txn, static_cast<DWORD>(b.start_error));
  if (b.start_ms <= 0)
    store_state(s->name, SERVICE_RUNNING, -1);
  else
    store_state(s->name, SERVICE_START_PENDING, static_cast<int64_t>(sim_now_ms()) + b.start_ms);
  // Drivers are reported as loaded even while still start-pending.
  if (is_driver(c.type)) driver_loaded(s->name.c_str());
  return committed(txn);
}

// Only sets DeleteFlag. resolve_state removes the service once it is stopped and no process holds
// a handle, which includes the caller's own handle until it closes.
BOOL DeleteService(SC_HANDLE service) {
  host_change_begins("DeleteService");
  winsim_sc_handle* s = nullptr;
  Config c;
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  if (!service_of(service, &s, &c)) return FALSE;
  if (c.delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(s->name).c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc == 0) {
    rc = set_dword(k, "DeleteFlag", 1);
    RegCloseKey(k);
  }
  if (rc != 0) return fail(static_cast<DWORD>(rc));
  return committed(txn);
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size,
                         DWORD* needed) {
  winsim_sc_handle* s = nullptr;
  Config c;
  {
    // A read-only transaction, ended at the brace so the copying below holds no store transaction.
    HostTxn snapshot(false);  // one consistent reading of the values
    if (!service_of(service, &s, &c)) return FALSE;
  }
  std::string deps = c.dependencies;
  deps.push_back('\0');
  if (deps.size() == 1) deps.push_back('\0');
  // Each string is copied after the struct with its NUL, and the dependency list with both of its
  // ending NULs. Path "a", display "a" and the rest empty need sizeof plus 2+1+2+1+2 = 8 bytes.
  size_t total = sizeof(QUERY_SERVICE_CONFIGA) + c.path.size() + 1 + c.group.size() + 1 +
                 deps.size() + c.account.size() + 1 + c.display.size() + 1;
  // Set even when the buffer is too small, so the caller can retry with that size.
  if (needed) *needed = static_cast<DWORD>(total);
  if (!config || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
  char* p = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIGA);
  auto put = [&p](const std::string& text, size_t n) {
    char* at = p;
    memcpy(p, text.data(), n);
    p += n;
    return at;
  };
  config->dwServiceType = c.type;
  config->dwStartType = c.start;
  config->dwErrorControl = c.error_control;
  config->dwTagId = c.has_tag ? c.tag : 0;
  // The pointers point into the caller's buffer, so they stay valid only as long as it does.
  config->lpBinaryPathName = put(c.path, c.path.size() + 1);
  config->lpLoadOrderGroup = put(c.group, c.group.size() + 1);
  config->lpDependencies = put(deps, deps.size());
  config->lpServiceStartName = put(c.account, c.account.size() + 1);
  config->lpDisplayName = put(c.display, c.display.size() + 1);
  return TRUE;
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control,
                          const char* path, const char* group, DWORD* tag,
                          const char* dependencies, const char* account, const char* password,
                          const char* display) {
  (void)password;  // never stored
  winsim_sc_handle* s = nullptr;
  Config c;
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  if (!service_of(service, &s, &c)) return FALSE;
  if (c.delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  DWORD new_type = type == SERVICE_NO_CHANGE ? c.type : type;
  // The start type is checked against the new type: changing to a process type with boot start is
  // refused. A null argument means "leave unchanged". An empty path, group or account is written
  // as empty, while an empty display name is skipped.
  if ((type != SERVICE_NO_CHANGE && type != SERVICE_KERNEL_DRIVER &&
       type != SERVICE_FILE_SYSTEM_DRIVER && type != SERVICE_WIN32_OWN_PROCESS &&
       type != SERVICE_WIN32_SHARE_PROCESS) ||
      (start != SERVICE_NO_CHANGE &&
       (start > SERVICE_DISABLED || (!is_driver(new_type) && start < SERVICE_AUTO_START))) ||
      (error_control != SERVICE_NO_CHANGE && error_control > 3) ||
      (path && strnlen(path, kMaxText) >= kMaxText) ||
      (group && strnlen(group, kMaxText) >= kMaxText) ||
      (account && strnlen(account, kMaxText) >= kMaxText) ||
      (display && strnlen(display, kMaxText) >= kMaxText))
    return fail(ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(s->name).c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc != 0) return fail(static_cast<DWORD>(rc));
  if (rc == 0 && type != SERVICE_NO_CHANGE) rc = set_dword(k, "Type", type);
  if (rc == 0 && start != SERVICE_NO_CHANGE) rc = set_dword(k, "Start", start);
  if (rc == 0 && error_control != SERVICE_NO_CHANGE) rc = set_dword(k, "ErrorControl", error_control);
  if (rc == 0 && path) rc = set_text(k, "ImagePath", path, REG_EXPAND_SZ);
  if (rc == 0 && group) rc = set_text(k, "Group", group);
  if (rc == 0 && dependencies) rc = set_multi(k, "DependOnService", multi_string(dependencies));
  if (rc == 0 && account) rc = set_text(k, "ObjectName", account);
  if (rc == 0 && display && *display) rc = set_text(k, "DisplayName", display);
  // The tag is only reported and never reassigned.
  if (rc == 0 && tag) *tag = c.has_tag ? c.tag : 0;
  RegCloseKey(k);
  if (rc != 0) return fail(static_cast<DWORD>(rc));
  return committed(txn);
}

// Only SERVICE_CONFIG_FAILURE_ACTIONS with up to 64 actions is stored.
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, void* info) {
  winsim_sc_handle* s = nullptr;
  Config c;
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  if (!service_of(service, &s, &c)) return FALSE;
  if (level != SERVICE_CONFIG_FAILURE_ACTIONS || !info) return fail(ERROR_INVALID_PARAMETER);
  if (c.delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  const auto* fa = static_cast<const SERVICE_FAILURE_ACTIONSA*>(info);
  if (fa->cActions > 64 || (fa->cActions && !fa->lpsaActions)) return fail(ERROR_INVALID_PARAMETER);
  // The stored form: reset period, two zero words, the count, a zero word,
  // then type and delay of each action; little-endian.
  std::vector<BYTE> data(20 + 8 * fa->cActions, 0);
  auto put32 = [&data](size_t off, DWORD v) {
    for (int i = 0; i < 4; ++i) data[off + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put32(0, fa->dwResetPeriod);
  put32(12, fa->cActions);
  for (DWORD i = 0; i < fa->cActions; ++i) {
    put32(20 + 8 * i, fa->lpsaActions[i].Type);
    put32(24 + 8 * i, fa->lpsaActions[i].Delay);
  }
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(s->name).c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc != 0) return fail(static_cast<DWORD>(rc));
  rc = RegSetValueExA(k, "FailureActions", 0, REG_BINARY, data.data(),
                      static_cast<DWORD>(data.size()));
  // The reboot message and failure command are each cut to kMaxText - 1 bytes before they are
  // stored.
  if (rc == 0 && fa->lpRebootMsg) rc = set_text(k, "RebootMessage", std::string(fa->lpRebootMsg, strnlen(fa->lpRebootMsg, kMaxText - 1)));
  if (rc == 0 && fa->lpCommand) rc = set_text(k, "FailureCommand", std::string(fa->lpCommand, strnlen(fa->lpCommand, kMaxText - 1)));
  RegCloseKey(k);
  if (rc != 0) return fail(static_cast<DWORD>(rc));
  return committed(txn);
}
