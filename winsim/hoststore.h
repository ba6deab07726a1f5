// The host store: the one SQLite database (host.db in the host folder) that
// keeps winsim's state: the registry, small settings, and volatile tables that
// a "reboot" empties (service run state, volumes, mount points, ...).
//
// Each thread uses its own connection, opened lazily (WAL mode, busy time-out
// of 5 s, retry on a busy database), so no lock guards a connection; SQLite's
// own file locking orders writers across threads and processes. A process
// forked from one holding a connection opens a fresh one on first use.
// Statements take bound parameters only. Every function returns a Win32 error
// number (ERROR_SUCCESS = 0); host_error_text() says more about the last
// failure on this thread. Nothing returned needs freeing by the caller.
// The table of registered volatile tables is guarded by a process-wide mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "winsim/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace winsim {

// The full path of the database file (<host folder>/host.db).
std::string host_db_path();
// Whether the database file exists. Every other function opens the store
// first, creating the host folder and the database when they are missing.
bool host_store_exists();

// The message of the last host-store failure on this thread (empty if none).
const std::string& host_error_text();

// A scoped transaction on this thread's connection. The outermost one is a
// real transaction (BEGIN IMMEDIATE for writers, so two writers never
// deadlock; a plain BEGIN for readers). One opened while another is open on
// this thread nests as a savepoint: its commit only keeps its changes within
// the outer transaction, which alone decides; destroying it uncommitted undoes
// just its own changes. Scopes must end in the reverse order they began.
// A writer nested in a reader's transaction may fail with ERROR_BUSY when
// another connection wrote meanwhile: begin the outer scope as a writer.
// Within a scope that could not begin, or whose transaction SQLite has already
// rolled back (a full disk, an I/O error), every inner scope, statement and
// host_exec fails with that scope's status rather than committing on its own:
// a multi-step change never lands half-made.
class HostTxn {
 public:
  explicit HostTxn(bool write = true);
  ~HostTxn();
  HostTxn(const HostTxn&) = delete;
  HostTxn& operator=(const HostTxn&) = delete;

  bool ok() const { return status_ == 0; }
  // ERROR_SUCCESS while open, else why it could not begin.
  int status() const { return status_; }
  // Commits (or releases the savepoint). Returns ERROR_SUCCESS or the failure
  // (the transaction is then rolled back).
  int commit();
  // Undoes the changes made since this scope began.
  void rollback();

 private:
  void finish(bool commit_it, int* rc);
  bool end_scope(bool commit_it, int* rc);

  void mark_failed();

  sqlite3* db_ = nullptr;
  int status_ = 0;
  int level_ = 0;  // 0 = outermost transaction, n = savepoint n
  bool open_ = false;
  bool failed_scope_ = false;     // counted in this thread's failed scopes
  int64_t changes_at_begin_ = 0;  // the connection's total changes when it began
};

// One statement on this thread's connection, finalized when destroyed.
// A failure to prepare, bind or step is kept in status(); later calls on a
// failed statement do nothing.
class HostStmt {
 public:
  explicit HostStmt(const char* sql);
  ~HostStmt();
  HostStmt(const HostStmt&) = delete;
  HostStmt& operator=(const HostStmt&) = delete;

  int status() const { return status_; }
  // Parameters are numbered from 1.
  HostStmt& bind(int index, int64_t value);
  HostStmt& bind(int index, std::string_view text);
  HostStmt& bind_blob(int index, const void* data, size_t size);
  // Advances: true when a row is ready, false at the end or on failure.
  bool step();
  // Steps to the end; returns status().
  int run();
  // Starts again from the first row (bindings are kept).
  void reset();

  // Columns of the current row, numbered from 0. The views stay valid until
  // the next step, reset or destruction.
  bool is_null(int column) const;
  int64_t int_at(int column) const;
  std::string_view text_at(int column) const;
  std::span<const BYTE> blob_at(int column) const;

  // Rows changed by the last completed statement on this connection.
  int changes() const;
  int64_t last_insert_id() const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int status_ = 0;
};

// What this thread's connection can see of the store, as a stamp. Two stamps
// taken on one thread are equal only when nothing the connection reads could
// have changed between them through anything but its own writes: no commit by
// another connection (another thread or process), no rollback that undid a
// change made through this one, no reopened connection. Changes made through
// this connection and kept are not in it: a caller that keeps what it read
// tracks its own writes. Take it inside the transaction whose view it stamps
// (it begins that transaction's read if none has yet).
struct HostViewStamp {
  uint64_t connection = 0;   // which opening of a connection (unique in the process)
  int64_t data_version = 0;  // changes to the database by other connections
  uint64_t undone = 0;       // rollbacks on this thread that undid a change
  bool operator==(const HostViewStamp&) const = default;
};
int host_view_stamp(HostViewStamp* out);

// Runs one or more statements without parameters (schema changes and the like).
int host_exec(const char* sql);

// Registers a volatile table: create_sql must create it if it does not exist
// ("CREATE TABLE IF NOT EXISTS name(...)"). The table is created now and on
// every later opening of the store; host_reboot() empties it. The name must be
// a plain identifier. Registering the same name again is harmless.
int host_register_volatile_table(std::string_view name, std::string_view create_sql);

// Empties every registered volatile table in one transaction, as a restart of
// the host would.
int host_reboot();

// Small persistent settings (test switches such as "privileges.narrow").
std::string host_setting_get(std::string_view name, std::string_view default_value);
int host_setting_set(std::string_view name, std::string_view value);

// The Win32 number standing for an SQLite result code.
int host_status_from_sqlite(int sqlite_rc);

// Called by winsim's calls that change the host's services and shares as
// they begin, with the call's name (see host_change_hook_for_tests).
void host_change_begins(const char* call);

#ifdef XRFS_TESTING
// Sets the busy time-out of connections opened from now on and of this
// thread's open one (tests shorten the wait for a locked store).
void host_set_busy_timeout_for_tests(int ms);
// The virtual machine steps of the statements this thread has finished
// through HostStmt: a count of the SQL work done, for tests of its growth.
uint64_t host_vm_steps_for_tests();
// Called with the call's name ("CreateServiceA", "StartServiceA",
// "ControlService", "DeleteService", "NetShareAdd", "NetShareDel") when a
// call that changes a service or a share begins, before it looks at it: a
// test that holds several processes there has each caller's earlier look and
// its change meet the others' (null: none).
void host_change_hook_for_tests(void (*hook)(const char* call));
#endif

}  // namespace winsim
