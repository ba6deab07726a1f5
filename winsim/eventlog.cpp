// The event log stand-in; see eventlog.h.
#include "winsim/eventlog.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/status.h"

// The object behind an event-source handle: RegisterEventSourceA hands out its address as the
// HANDLE, and the name is written into the source column of every record reported through it.
struct winsim_event_source {
  static constexpr uint32_t kMagic = 0x45565453;  // 'EVTS'
  // Zeroed by DeregisterEventSource just before the object is freed, and checked together with
  // membership in g_sources before a handle is used.
  uint32_t magic = kMagic;
  std::string name;
};

namespace winsim {
namespace {

std::mutex g_mutex;  // guards g_sources
// The live handles. A pointer is looked up here before it is dereferenced, so a freed or foreign
// pointer fails the set lookup and is never read.
std::set<winsim_event_source*> g_sources;
// Nonzero makes every RegisterEventSourceA fail with this number as the last error; 0 lets
// registration proceed.
std::atomic<DWORD> g_register_error{0};

// Runs before every read, clear and registration; IF NOT EXISTS makes repeated calls harmless.
// Callers treat a nonzero result as the error.
int ensure_table() {
  return host_exec(
      "CREATE TABLE IF NOT EXISTS winsim_event_log(record INTEGER PRIMARY KEY AUTOINCREMENT,"
      " source TEXT NOT NULL, type INTEGER NOT NULL, category INTEGER NOT NULL,"
      " event_id INTEGER NOT NULL, strings BLOB, data BLOB)");
}

bool local_machine(const char* server) {
  return !server || !*server || strcmp(server, ".") == 0;
}

// The source's name when the handle names a registered source of this process.
bool registered_name(HANDLE h, std::string* name) {
  auto* s = static_cast<winsim_event_source*>(h);
  // The name is copied while the lock is held, so a DeregisterEventSource in another thread cannot
  // free the object mid-copy; the caller then works on its own copy without the lock.
  std::lock_guard<std::mutex> g(g_mutex);
  if (!s || !g_sources.count(s) || s->magic != winsim_event_source::kMagic) return false;
  *name = s->name;
  return true;
}

}  // namespace

std::vector<EventLogRecord> event_log_read(const char* source) {
  std::vector<EventLogRecord> out;
  // When the table cannot be made, the result is simply empty, the same as a log with no records.
  if (ensure_table() != 0) return out;
  // A null source reads every record; otherwise the source matches without regard to case.
  // Ordering by record gives the order in which records were written.
  HostStmt q(source ? "SELECT record, source, type, category, event_id, strings, data"
                      " FROM winsim_event_log WHERE source = ?1 COLLATE NOCASE ORDER BY record"
                    : "SELECT record, source, type, category, event_id, strings, data"
                      " FROM winsim_event_log ORDER BY record");
  if (source) q.bind(1, std::string_view(source));
  while (q.step()) {
    EventLogRecord r;
    r.record_number = q.int_at(0);
    r.source = std::string(q.text_at(1));
    r.type = static_cast<WORD>(q.int_at(2));
    r.category = static_cast<WORD>(q.int_at(3));
    r.event_id = static_cast<DWORD>(q.int_at(4));
    // The strings are kept one after another, each with its terminator.
    auto strings = q.blob_at(5);
    size_t at = 0;
    // Splits on terminators, bounded by the blob's end. The bytes a, NUL, NUL, b, c, NUL yield "a"
    // (at 0 to 2), "" (2 to 3) and "bc" (3 to 6); a last piece without a terminator runs to the
    // end, and an empty blob yields no strings.
    while (at < strings.size()) {
      const char* s = reinterpret_cast<const char*>(strings.data()) + at;
      size_t n = strnlen(s, strings.size() - at);
      r.strings.emplace_back(s, n);
      at += n + 1;
    }
    auto data = q.blob_at(6);
    r.data.assign(data.begin(), data.end());
    out.push_back(std::move(r));
  }
  return out;
}

int event_log_clear() {
  int rc = ensure_table();
  return rc ? rc : host_exec("DELETE FROM winsim_event_log");
}

int event_sources_registered() {
  std::lock_guard<std::mutex> g(g_mutex);
  return static_cast<int>(g_sources.size());
}

void event_log_set_register_error(DWORD error) { g_register_error = error; }

}  // namespace winsim

using namespace winsim;

HANDLE RegisterEventSourceA(const char* server, const char* source) {
  if (!local_machine(server) || !source || !*source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A refusal set through event_log_set_register_error is checked before the table, so it wins
  // over any store error.
  if (DWORD refused = g_register_error.load()) {
    SetLastError(refused);
    return nullptr;
  }
  if (int rc = ensure_table()) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  // The object stays owned by the unique_ptr until it is in the set, so a failed insert frees it;
  // only then is ownership handed to the caller as the handle.
  auto s = std::make_unique<winsim_event_source>();
  s->name = source;
  std::lock_guard<std::mutex> g(g_mutex);
  g_sources.insert(s.get());
  return s.release();
}

BOOL DeregisterEventSource(HANDLE h) {
  std::unique_ptr<winsim_event_source> s;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto* p = static_cast<winsim_event_source*>(h);
    // Membership is tested before the magic is read, so a handle that was never issued, or one
    // already deregistered, including a second deregistration of the same handle, fails with
    // ERROR_INVALID_HANDLE.
    if (!p || !g_sources.count(p) || p->magic != winsim_event_source::kMagic) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    g_sources.erase(p);
    s.reset(p);
    s->magic = 0;
  }
  return TRUE;
}

BOOL ReportEventA(HANDLE h, WORD type, WORD category, DWORD event_id, void* user_sid,
                  WORD num_strings, DWORD data_size, const char** strings, void* data) {
  (void)user_sid;
  std::string name;
  if (!registered_name(h, &name)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((num_strings && !strings) || (data_size && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string joined;
  for (WORD i = 0; i < num_strings; ++i) {
    // A null entry is stored as an empty string. Every entry, empty or not, gets its terminator,
    // so event_log_read gives back the same number of strings.
    if (strings[i]) joined += strings[i];
    joined.push_back('\0');
  }
  HostStmt ins(
      "INSERT INTO winsim_event_log(source, type, category, event_id, strings, data)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  ins.bind(1, name).bind(2, int64_t{type}).bind(3, int64_t{category}).bind(4, int64_t{event_id});
  ins.bind_blob(5, joined.data(), joined.size()).bind_blob(6, data, data_size);
  if (int rc = ins.run()) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}
