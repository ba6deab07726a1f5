// The host store's connections, transactions and statements; see hoststore.h.
//
// Connection life: one HostConn per thread (a ThreadSlot, which does not keep
// a library that carries this code loaded), opened on first use and closed
// when the thread ends. A fork makes the child's inherited
// connection unusable (SQLite forbids carrying one across fork), so the child
// abandons it without closing and opens its own. In test builds a changed host
// folder also reopens the connection between transactions.
// A scope that failed stays counted in t_failed_scopes until it ends, so the
// work inside it fails too instead of running as separate transactions.
// g_volatile_mutex guards the list of volatile tables.
#include "winsim/hoststore.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "winsim/fork_hooks.h"
#include "winsim/paths.h"
#include "winsim/status.h"
#include "winsim/thread_slot.h"

namespace winsim {
namespace {

constexpr int kBusyTimeoutMs = 5000;
std::atomic<int> g_busy_timeout_ms{kBusyTimeoutMs};
// Each attempt waits up to kBusyTimeoutMs in SQLite's busy handler first.
constexpr int kBusyAttempts = 3;

// Version 1: registry and settings. Version 2: the indexes that give a key's
// subkeys and values in their enumeration order (Windows' order of upper-cased
// names, and order of first set), so a walk by index steps from one entry to
// the next instead of sorting the key's entries. The expression index relies
// on upper() being SQLite's own (no connection may redefine it). Every
// statement is written to run again on a store of an earlier version.
constexpr int kSchemaVersion = 2;
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, name));
INSERT OR IGNORE INTO reg_keys(id, parent, name) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE'), (2, 0, 'HKEY_USERS'), (3, 0, 'HKEY_CLASSES_ROOT');
CREATE TABLE IF NOT EXISTS host_settings(
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS reg_keys_order ON reg_keys(parent, upper(name));
CREATE INDEX IF NOT EXISTS reg_values_order ON reg_values(key);
PRAGMA user_version = 2;
)sql";

std::atomic<unsigned> g_fork_generation{0};
// Numbers the openings of connections, so a stamp never outlives its connection.
std::atomic<uint64_t> g_conn_serial{0};

struct VolatileTable {
  std::string name;
  std::string create_sql;
};
std::mutex g_volatile_mutex;
std::vector<VolatileTable> g_volatile;

// The child opens its own connections; the volatile tables' lock, held by
// a thread it does not have while that one created them, is made anew.
void on_fork_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  new (&g_volatile_mutex) std::mutex;
}

struct ForkHook {
  ForkHook() { fork_hooks_set(FORK_HOST_STORE, nullptr, nullptr, on_fork_child); }
} g_fork_hook;

struct HostConn {
  sqlite3* db = nullptr;
  std::string path;
  unsigned fork_generation = 0;
  uint64_t serial = 0;
  int depth = 0;  // open HostTxn scopes

  void close() {
    if (db && fork_generation == g_fork_generation.load(std::memory_order_relaxed))
      sqlite3_close_v2(db);
    // After a fork the inherited handle belongs to the parent: abandon it.
    db = nullptr;
    depth = 0;
  }
  ~HostConn() { close(); }
};

ThreadSlot<HostConn> g_conns;
ThreadSlot<std::string> g_errors;
HostConn& this_conn() { return g_conns.get(); }
std::string& this_error() { return g_errors.get(); }
// HostTxn scopes of this thread that failed, and the status of the first.
thread_local int t_failed_scopes = 0;
thread_local int t_failed_status = 0;
// Rollbacks on this thread's connection that undid a change (HostViewStamp).
thread_local uint64_t t_undone = 0;
#ifdef XRFS_TESTING
thread_local uint64_t t_vm_steps = 0;
#endif

int fail(int sqlite_rc, sqlite3* db, const char* what) {
  this_error() = what;
  if (db) {
    this_error() += ": ";
    this_error() += sqlite3_errmsg(db);
  } else {
    this_error() += ": ";
    this_error() += sqlite3_errstr(sqlite_rc);
  }
  return host_status_from_sqlite(sqlite_rc);
}

bool is_busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Runs SQL text, retrying while the database stays busy past the time-out.
// Some of SQLite's busy answers come at once, without its busy handler (one
// seen while several processes open the store and set its journal mode):
// those are tried again after a short pause, within the same overall time.
int exec_retry(sqlite3* db, const char* sql) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(int64_t{kBusyAttempts} * g_busy_timeout_ms.load());
  int rc = SQLITE_OK;
  int pause_ms = 1;
  for (;;) {
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (!is_busy(rc)) break;
    // A busy failure inside an open transaction cannot be retried piecewise.
    if (!sqlite3_get_autocommit(db)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    pause_ms = std::min(pause_ms * 2, 50);
  }
  return rc;
}

bool table_exists(sqlite3* db, const std::string& name) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                         &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

int user_version(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return v;
}

// Creates the registered tables this store lacks. Only missing tables are
// created, so opening a store never waits for another writer's lock.
int create_volatile_tables(sqlite3* db) {
  std::lock_guard<std::mutex> lock(g_volatile_mutex);
  for (const VolatileTable& t : g_volatile) {
    if (table_exists(db, t.name)) continue;
    int rc = exec_retry(db, t.create_sql.c_str());
    if (rc != SQLITE_OK) return fail(rc, db, "cannot create a host table");
  }
  return ERROR_SUCCESS;
}

int open_conn(HostConn* c, const std::string& path) {
  // The host folder is made with the store; failure shows in the open.
  std::error_code ec;
  std::filesystem::create_directories(host_dir(), ec);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string what = "cannot open the host store " + path;
    int status = fail(rc, db, what.c_str());
    sqlite3_close_v2(db);
    return status;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, g_busy_timeout_ms.load(std::memory_order_relaxed));
  // WAL lets readers go on while one writer writes; NORMAL sync keeps the
  // database consistent across crashes and loses at most the last commits on
  // a power failure, as the original registry's lazy flush does.
  rc = exec_retry(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  // The schema is made once per store; later openings only read its version.
  if (rc == SQLITE_OK && user_version(db) < kSchemaVersion) {
    rc = exec_retry(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  if (rc != SQLITE_OK) {
    std::string what = "cannot prepare the host store " + path;
    int status = fail(rc, db, what.c_str());
    sqlite3_close_v2(db);
    return status;
  }
  int status = create_volatile_tables(db);
  if (status != ERROR_SUCCESS) {
    sqlite3_close_v2(db);
    return status;
  }
  c->db = db;
  c->path = path;
  c->fork_generation = g_fork_generation.load(std::memory_order_relaxed);
  c->serial = g_conn_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  c->depth = 0;
  return ERROR_SUCCESS;
}

// This thread's connection, opened when needed; null with *status set on failure.
sqlite3* conn(int* status) {
  HostConn& c = this_conn();
  if (c.db && c.fork_generation != g_fork_generation.load(std::memory_order_relaxed)) c.close();
#ifdef XRFS_TESTING
  if (c.db && c.depth == 0 && c.path != host_db_path()) c.close();
#endif
  if (!c.db) {
    int rc = open_conn(&c, host_db_path());
    if (rc != ERROR_SUCCESS) {
      *status = rc;
      return nullptr;
    }
  }
  *status = ERROR_SUCCESS;
  return c.db;
}

// ERROR_SUCCESS when work may go on on this thread's connection: no enclosing
// scope failed, and no open scope's transaction was rolled back under it
// (which would make the next statement a transaction of its own).
int scope_status(sqlite3* db) {
  if (t_failed_scopes > 0) return t_failed_status;
  if (db && this_conn().db == db && this_conn().depth > 0 && sqlite3_get_autocommit(db)) {
    this_error() = "the enclosing host transaction was rolled back";
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
  return true;
}

}  // namespace

int host_status_from_sqlite(int sqlite_rc) {
  switch (sqlite_rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_IOERR:
      return ERROR_IO_DEVICE;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADKEY;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

#ifdef XRFS_TESTING
namespace {
std::atomic<void (*)(const char*)> g_change_hook{nullptr};
}  // namespace

void host_change_hook_for_tests(void (*hook)(const char* call)) { g_change_hook.store(hook); }

void host_change_begins(const char* call) {
  if (auto hook = g_change_hook.load()) hook(call);
}
#else
void host_change_begins(const char*) {}
#endif

#ifdef XRFS_TESTING
void host_set_busy_timeout_for_tests(int ms) {
  g_busy_timeout_ms.store(ms, std::memory_order_relaxed);
  if (this_conn().db) sqlite3_busy_timeout(this_conn().db, ms);
}

uint64_t host_vm_steps_for_tests() { return t_vm_steps; }
#endif

std::string host_db_path() { return host_dir() + "/host.db"; }

bool host_store_exists() {
  struct stat st;
  return stat(host_db_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const std::string& host_error_text() { return this_error(); }

// --- HostTxn ---

HostTxn::HostTxn(bool write) {
  if ((status_ = scope_status(nullptr)) != ERROR_SUCCESS) {
    mark_failed();
    return;
  }
  db_ = conn(&status_);
  if (!db_) {
    mark_failed();
    return;
  }
  if ((status_ = scope_status(db_)) != ERROR_SUCCESS) {
    mark_failed();
    return;
  }
  level_ = this_conn().depth;
  int rc;
  if (level_ == 0) {
    rc = exec_retry(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
  } else {
    std::string sql = "SAVEPOINT xs" + std::to_string(level_);
    rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    status_ = fail(rc, db_, "cannot begin a host transaction");
    mark_failed();
    return;
  }
  open_ = true;
  changes_at_begin_ = sqlite3_total_changes64(db_);
  ++this_conn().depth;
}

void HostTxn::mark_failed() {
  if (t_failed_scopes++ == 0) t_failed_status = status_;
  failed_scope_ = true;
}

HostTxn::~HostTxn() {
  rollback();
  if (failed_scope_) --t_failed_scopes;
}

void HostTxn::finish(bool commit_it, int* result) {
  if (!open_) return;
  open_ = false;
  // The connection may have been abandoned (fork) since this scope began.
  if (this_conn().db != db_) return;
  --this_conn().depth;
  // A scope whose changes did not stay changes what the connection sees.
  const bool kept = end_scope(commit_it, result);
  if (!kept && sqlite3_total_changes64(db_) != changes_at_begin_) ++t_undone;
}

// Ends the transaction or savepoint; true when its changes stay.
bool HostTxn::end_scope(bool commit_it, int* result) {
  int rc = SQLITE_OK;
  if (level_ == 0) {
    if (sqlite3_get_autocommit(db_)) {
      // SQLite already rolled the transaction back after an earlier failure.
      if (commit_it) *result = ERROR_CANTWRITE;
      return false;
    }
    if (!commit_it) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    // A busy COMMIT leaves the transaction open and may be tried again.
    for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
      rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (!is_busy(rc) || sqlite3_get_autocommit(db_)) break;
    }
    if (rc == SQLITE_OK) return true;
    *result = fail(rc, db_, "cannot commit a host transaction");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  std::string name = "xs" + std::to_string(level_);
  std::string sql = commit_it ? "RELEASE " + name : "ROLLBACK TO " + name + "; RELEASE " + name;
  rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && commit_it) *result = fail(rc, db_, "cannot end a host savepoint");
  return commit_it && rc == SQLITE_OK;
}

int HostTxn::commit() {
  if (!open_) return status_ != ERROR_SUCCESS ? status_ : ERROR_INVALID_STATE;
  int result = ERROR_SUCCESS;
  finish(true, &result);
  return result;
}

void HostTxn::rollback() {
  int ignored = ERROR_SUCCESS;
  finish(false, &ignored);
}

// --- HostStmt ---

HostStmt::HostStmt(const char* sql) {
  if ((status_ = scope_status(nullptr)) != ERROR_SUCCESS) return;
  db_ = conn(&status_);
  if (!db_) return;
  if ((status_ = scope_status(db_)) != ERROR_SUCCESS) return;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) status_ = fail(rc, db_, "cannot prepare a host statement");
}

HostStmt::~HostStmt() {
#ifdef XRFS_TESTING
  if (stmt_) t_vm_steps += sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 0);
#endif
  sqlite3_finalize(stmt_);
}

HostStmt& HostStmt::bind(int index, int64_t value) {
  if (status_ == ERROR_SUCCESS) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) status_ = fail(rc, db_, "cannot bind a host parameter");
  }
  return *this;
}

HostStmt& HostStmt::bind(int index, std::string_view text) {
  if (status_ == ERROR_SUCCESS) {
    // A null pointer would bind SQL NULL; an empty text must stay a text.
    int rc = sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) status_ = fail(rc, db_, "cannot bind a host parameter");
  }
  return *this;
}

HostStmt& HostStmt::bind_blob(int index, const void* data, size_t size) {
  if (status_ == ERROR_SUCCESS) {
    static const BYTE kEmpty = 0;
    int rc = sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) status_ = fail(rc, db_, "cannot bind a host parameter");
  }
  return *this;
}

bool HostStmt::step() {
  if (status_ != ERROR_SUCCESS) return false;
  if ((status_ = scope_status(db_)) != ERROR_SUCCESS) return false;
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Outside a transaction a statement that stayed busy can start over.
    if (is_busy(rc) && attempt + 1 < kBusyAttempts && sqlite3_get_autocommit(db_)) {
      sqlite3_reset(stmt_);
      continue;
    }
    status_ = fail(rc, db_, "host statement failed");
    return false;
  }
}

int HostStmt::run() {
  while (step()) {
  }
  return status_;
}

void HostStmt::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

bool HostStmt::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t HostStmt::int_at(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view HostStmt::text_at(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

std::span<const BYTE> HostStmt::blob_at(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return {};
  return {static_cast<const BYTE*>(p), static_cast<size_t>(n)};
}

int HostStmt::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

int64_t HostStmt::last_insert_id() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int host_view_stamp(HostViewStamp* out) {
  // The pragma reads in the current transaction, beginning its read when no
  // statement has yet, so the version is the one of the view read after it.
  HostStmt st("PRAGMA data_version");
  if (!st.step()) return st.status() ? st.status() : ERROR_GEN_FAILURE;
  out->connection = this_conn().serial;
  out->data_version = st.int_at(0);
  out->undone = t_undone;
  return ERROR_SUCCESS;
}

// --- Whole-store operations ---

int host_exec(const char* sql) {
  int status;
  if ((status = scope_status(nullptr)) != ERROR_SUCCESS) return status;
  sqlite3* db = conn(&status);
  if (!db) return status;
  if ((status = scope_status(db)) != ERROR_SUCCESS) return status;
  int rc = exec_retry(db, sql);
  return rc == SQLITE_OK ? ERROR_SUCCESS : fail(rc, db, "host statement failed");
}

int host_register_volatile_table(std::string_view name, std::string_view create_sql) {
  if (!is_identifier(name) || create_sql.empty()) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(g_volatile_mutex);
    bool known = false;
    for (const VolatileTable& t : g_volatile) known = known || t.name == name;
    if (!known) g_volatile.push_back({std::string(name), std::string(create_sql)});
  }
  // Create it now, so the table exists once registration succeeded.
  return host_exec(std::string(create_sql).c_str());
}

int host_reboot() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(g_volatile_mutex);
    for (const VolatileTable& t : g_volatile) names.push_back(t.name);
  }
  HostTxn txn;
  if (!txn.ok()) return txn.status();
  for (const std::string& name : names) {
    // Names were checked to be plain identifiers when registered.
    std::string sql = "DELETE FROM \"" + name + "\"";
    HostStmt st(sql.c_str());
    if (int rc = st.run()) return rc;
  }
  return txn.commit();
}

std::string host_setting_get(std::string_view name, std::string_view default_value) {
  HostStmt st("SELECT value FROM host_settings WHERE name = ?1");
  st.bind(1, name);
  if (st.step()) return std::string(st.text_at(0));
  return std::string(default_value);
}

int host_setting_set(std::string_view name, std::string_view value) {
  HostStmt st(
      "INSERT INTO host_settings(name, value) VALUES(?1, ?2) "
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  st.bind(1, name).bind(2, value);
  return st.run();
}

}  // namespace winsim
