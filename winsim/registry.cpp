// The registry over the host store; see registry.h.
//
// Keys are rows of reg_keys (id, parent, name); the predefined roots are the
// fixed rows 1 (HKLM), 2 (HKU) and 3 (HKCR), and HKCU is the key HKU\<euid>.
// Key ids are never reused (AUTOINCREMENT), so a handle whose key was deleted
// is recognised (ERROR_KEY_DELETED) rather than silently naming a new key.
// Values are rows of reg_values; their row id gives the order of first set.
// Names compare with SQLite's NOCASE collation, which folds ASCII case only;
// subkeys are listed in the order of their upper-cased names, as on Windows.
// Handles are heap objects owned by the caller until RegCloseKey; they hold no
// connection, so any thread may use them. The set of live handles, guarded by
// handle_mutex(), lets a closed or made-up handle be refused with
// ERROR_INVALID_HANDLE (as Windows does) instead of being read after its free.
// RegTransaction keeps its scopes on a per-thread stack.
//
// Enumeration by index: callers walk a key with indexes 0, 1, 2, ..., and an
// index is a position among the key's current entries. Finding entry i from
// the start of the key on every call makes a walk cost n^2, so each thread
// keeps a few cursors: where a walk of a key's subkeys or values stopped (the
// index, and the entry's place in the order: its upper-cased name and row id,
// or its row id). The next index is then one step along the store's ordered
// index. A cursor holds only while the entries cannot have moved: it carries
// the host view stamp it was made in (commits by other connections, undone
// changes, a reopened connection), and every change this file makes to a
// key's entries on this thread drops that key's cursors (forget_cursors;
// nothing outside this file writes the registry's tables). In any other case
// the entry is found from the start of the key, as before.
// Cursors are thread-local, as connections are, so a transaction's own view
// (its uncommitted changes, its snapshot) is the only one they ever describe.
#include "winsim/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/hoststore.h"
#include "winsim/status.h"
#include "winsim/thread_slot.h"

struct winsim_hkey {
  uint32_t magic;
  int64_t id;
  std::string path;  // as opened, for diagnostics
};

namespace {

constexpr uint32_t kHandleMagic = 0x6b657931;  // "key1"
constexpr int64_t kHklmId = 1;
constexpr int64_t kHkuId = 2;
constexpr int64_t kHkcrId = 3;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

bool is_predefined(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CLASSES_ROOT ||
         key == HKEY_CURRENT_USER;
}

const char* root_name(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKLM";
  if (key == HKEY_USERS) return "HKU";
  if (key == HKEY_CLASSES_ROOT) return "HKCR";
  return "HKCU";
}

// Never destroyed, so a handle closed while the process exits stays
// recognised; and neither is a heap block: the mutex is constant-initialised
// and the set lives in static storage, a tree that holds no memory once its
// handles are closed, so unloading a library that carries this code leaves
// nothing behind.
std::mutex g_handle_mutex;
std::mutex& handle_mutex() { return g_handle_mutex; }
using HandleSet = std::set<const winsim_hkey*>;
HandleSet& live_handles() {
  alignas(HandleSet) static unsigned char storage[sizeof(HandleSet)];
  static HandleSet* const s = new (storage) HandleSet;
  return *s;
}

// The key id and path behind a handle of ours; false for any other pointer.
bool handle_info(HKEY key, int64_t* id, std::string* path) {
  std::lock_guard<std::mutex> lock(handle_mutex());
  if (!live_handles().count(key) || key->magic != kHandleMagic) return false;
  if (id) *id = key->id;
  if (path) *path = key->path;
  return true;
}

// ---- Enumeration cursors (see the file comment) ----

enum class List { Subkeys, Values };

struct EnumCursor {
  int64_t key;
  List list;
  DWORD index;        // of the entry last found
  int64_t row;        // its row id
  std::string order;  // subkeys: its upper-cased name, as SQLite's upper() gives it
  winsim::HostViewStamp view;
  uint64_t used;  // for eviction of the least recently used
};

// Walks in progress at once on one thread (nested walks of a tree, one per
// level and list); a finished walk gives its cursor back.
constexpr size_t kMaxCursors = 16;
// Per thread, kept so that a library carrying this code can be unloaded
// (thread_slot.h).
winsim::ThreadSlot<std::vector<EnumCursor>> g_cursors;
std::vector<EnumCursor>& this_cursors() { return g_cursors.get(); }
thread_local uint64_t t_cursor_clock = 0;

// Called before this thread changes which entries a key has.
void forget_cursors(int64_t key, List list) {
  std::erase_if(this_cursors(), [&](const EnumCursor& c) { return c.key == key && c.list == list; });
}

void forget_all_cursors() { this_cursors().clear(); }

// A cursor from which entry `index` of the list is found in one step (it is
// the entry itself or the one before), or null. Cursors made in another view
// can never hold again (stamps do not repeat) and are dropped here.
EnumCursor* usable_cursor(int64_t key, List list, DWORD index, const winsim::HostViewStamp& view) {
  std::erase_if(this_cursors(), [&](const EnumCursor& c) { return !(c.view == view); });
  for (EnumCursor& c : this_cursors())
    if (c.key == key && c.list == list && (c.index == index || (index > 0 && c.index == index - 1)))
      return &c;
  return nullptr;
}

void keep_cursor(EnumCursor* used, const EnumCursor& now) {
  if (!used) {
    if (this_cursors().size() >= kMaxCursors)
      this_cursors().erase(std::min_element(
          this_cursors().begin(), this_cursors().end(),
          [](const EnumCursor& a, const EnumCursor& b) { return a.used < b.used; }));
    used = &this_cursors().emplace_back();
  }
  *used = now;
  used->used = ++t_cursor_clock;
}

// The statements that find an entry of a list. Each gives the row id and the
// order text (null for values) first, then what the caller returns. The
// store's indexes reg_keys_order and reg_values_order hold the entries in
// these orders, so none of them sorts.
struct ListSql {
  const char* same;   // ?1 key, ?2 row id: the entry a cursor stands on
  const char* next;   // ?1 key, ?2 row id, ?3 order text (subkeys): the one after it
  const char* first;  // ?1 key, ?2 index: counted from the start
};

constexpr ListSql kSubkeySql{
    "SELECT id, upper(name), name FROM reg_keys WHERE id = ?2 AND parent = ?1",
    // Windows orders subkeys by their upper-cased names; NOCASE would fold to
    // lower case and put "_" and "[" before the letters instead of after them.
    "SELECT id, upper(name), name FROM reg_keys "
    "WHERE parent = ?1 AND (upper(name) > ?3 OR (upper(name) = ?3 AND id > ?2)) "
    "ORDER BY upper(name), id LIMIT 1",
    "SELECT id, upper(name), name FROM reg_keys "
    "WHERE parent = ?1 ORDER BY upper(name), id LIMIT 1 OFFSET ?2"};

constexpr ListSql kValueSql{
    "SELECT id, NULL, name, type, data FROM reg_values WHERE id = ?2 AND key = ?1",
    "SELECT id, NULL, name, type, data FROM reg_values "
    "WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1",
    "SELECT id, NULL, name, type, data FROM reg_values "
    "WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2"};

// Leaves *st on entry `index` of the list of key `key` (inside the caller's
// transaction); ERROR_NO_MORE_ITEMS past the end.
LONG find_entry(int64_t key, List list, DWORD index, std::optional<winsim::HostStmt>* st) {
  const ListSql& sql = list == List::Subkeys ? kSubkeySql : kValueSql;
  winsim::HostViewStamp view;
  if (LONG rc = winsim::host_view_stamp(&view)) return rc;
  EnumCursor* c = usable_cursor(key, list, index, view);
  bool found = false;
  if (c && c->index != index) {
    // One step on from the cursor's entry; none is the end of the list.
    st->emplace(sql.next);
    (*st)->bind(1, key).bind(2, c->row);
    if (list == List::Subkeys) (*st)->bind(3, c->order);
    found = (*st)->step();
  } else {
    if (c) {
      st->emplace(sql.same);
      (*st)->bind(1, key).bind(2, c->row);
      found = (*st)->step();
    }
    // Without a cursor (or, never expected, with its entry gone): counted
    // from the start of the key.
    if (!c || (!found && !(*st)->status())) {
      st->emplace(sql.first);
      (*st)->bind(1, key).bind(2, static_cast<int64_t>(index));
      found = (*st)->step();
    }
  }
  if (!found) {
    // The walk is over (or failed): its cursor is no longer needed.
    if (c) std::erase_if(this_cursors(), [&](const EnumCursor& x) { return &x == c; });
    return (*st)->status() ? (*st)->status() : ERROR_NO_MORE_ITEMS;
  }
  keep_cursor(
      c, EnumCursor{key, list, index, (*st)->int_at(0), std::string((*st)->text_at(1)), view, 0});
  return ERROR_SUCCESS;
}

bool key_exists(int64_t id) {
  winsim::HostStmt st("SELECT 1 FROM reg_keys WHERE id = ?1");
  st.bind(1, id);
  return st.step();
}

// Finds (or, with create, makes) the child `name` of `parent`.
LONG child_key(int64_t parent, std::string_view name, bool create, int64_t* id, bool* created) {
  winsim::HostStmt find("SELECT id FROM reg_keys WHERE parent = ?1 AND name = ?2");
  find.bind(1, parent).bind(2, name);
  if (find.step()) {
    *id = find.int_at(0);
    if (created) *created = false;
    return ERROR_SUCCESS;
  }
  if (find.status()) return find.status();
  if (!create) return ERROR_FILE_NOT_FOUND;
  forget_cursors(parent, List::Subkeys);
  winsim::HostStmt add("INSERT INTO reg_keys(parent, name) VALUES(?1, ?2)");
  add.bind(1, parent).bind(2, name);
  if (LONG rc = add.run()) return rc;
  *id = add.last_insert_id();
  if (created) *created = true;
  return ERROR_SUCCESS;
}

// The key id behind a handle. HKCU's key is made on demand when create is set.
LONG key_id(HKEY key, bool create, int64_t* id) {
  if (key == HKEY_LOCAL_MACHINE) {
    *id = kHklmId;
  } else if (key == HKEY_USERS) {
    *id = kHkuId;
  } else if (key == HKEY_CLASSES_ROOT) {
    *id = kHkcrId;
  } else if (key == HKEY_CURRENT_USER) {
    return child_key(kHkuId, std::to_string(geteuid()), create, id, nullptr);
  } else {
    if (!handle_info(key, id, nullptr)) return ERROR_INVALID_HANDLE;
    if (!key_exists(*id)) return ERROR_KEY_DELETED;
  }
  return ERROR_SUCCESS;
}

// Splits "a\b\c"; null or "" is the key itself. Empty components and names
// longer than the registry's limit are refused.
LONG split_path(const char* subkey, std::vector<std::string_view>* parts) {
  parts->clear();
  if (!subkey || !*subkey) return ERROR_SUCCESS;
  std::string_view s(subkey);
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\\', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    if (part.empty() || part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

LONG walk(int64_t from, const std::vector<std::string_view>& parts, bool create, int64_t* id,
          bool* created) {
  *id = from;
  if (created) *created = false;
  for (std::string_view part : parts)
    if (LONG rc = child_key(*id, part, create, id, created)) return rc;
  return ERROR_SUCCESS;
}

HKEY make_handle(HKEY base, const char* subkey, int64_t id) {
  std::string path;
  if (is_predefined(base))
    path = root_name(base);
  else
    handle_info(base, nullptr, &path);
  if (subkey && *subkey) {
    path += '\\';
    path += subkey;
  }
  HKEY h = new winsim_hkey{kHandleMagic, id, std::move(path)};
  std::lock_guard<std::mutex> lock(handle_mutex());
  live_handles().insert(h);
  return h;
}

bool value_name_ok(const char* name) { return !name || std::strlen(name) <= kMaxValueName; }

// Copies a name into a caller's buffer whose length (terminator included) is
// in *len; on success *len becomes the name's length without terminator.
LONG put_name(std::string_view name, char* buf, DWORD* len) {
  if (name.size() + 1 > *len) return ERROR_MORE_DATA;
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = '\0';
  *len = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

bool is_text_type(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stores value data with the size rules of RegQueryValueEx: data null asks
// for the size; a short buffer gets ERROR_MORE_DATA and the needed size.
// Like Windows, a text stored without its terminator gets one in the buffer
// when there is room for it; the size reported stays the stored size.
LONG put_data(DWORD type, std::span<const BYTE> bytes, BYTE* data, DWORD* size) {
  DWORD need = static_cast<DWORD>(bytes.size());
  if (!data) {
    if (size) *size = need;
    return ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(data, bytes.data(), need);
  if (is_text_type(type) && need > 0 && need < *size && data[need - 1] != 0) data[need] = 0;
  *size = need;
  return ERROR_SUCCESS;
}

void clear_class(char* cls, DWORD* cls_len) {
  if (cls && cls_len && *cls_len) cls[0] = '\0';
  if (cls_len) *cls_len = 0;
}

void clear_time(void* last_write) {
  if (last_write) std::memset(last_write, 0, 8);  // a FILETIME
}

winsim::ThreadSlot<std::vector<std::unique_ptr<winsim::HostTxn>>> g_reg_txns;
std::vector<std::unique_ptr<winsim::HostTxn>>& this_reg_txns() { return g_reg_txns.get(); }

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string_view> parts;
  if (LONG rc = split_path(subkey, &parts)) return rc;
  winsim::HostTxn txn(false);
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, false, &id)) return rc;
  if (LONG rc = walk(id, parts, false, &id, nullptr)) return rc;
  if (LONG rc = txn.commit()) return rc;
  *result = make_handle(key, subkey, id);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* cls, DWORD options,
                     REGSAM sam, void* security, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string_view> parts;
  if (LONG rc = split_path(subkey, &parts)) return rc;
  winsim::HostTxn txn;
  if (!txn.ok()) return txn.status();
  int64_t id;
  bool created = false;
  if (LONG rc = key_id(key, true, &id)) return rc;
  if (LONG rc = walk(id, parts, true, &id, &created)) return rc;
  if (LONG rc = txn.commit()) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = make_handle(key, subkey, id);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (!value_name_ok(name)) return ERROR_INVALID_PARAMETER;
  winsim::HostTxn txn(false);
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, false, &id)) return rc;
  winsim::HostStmt st("SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2");
  st.bind(1, id).bind(2, name ? name : "");
  if (!st.step()) return st.status() ? st.status() : ERROR_FILE_NOT_FOUND;
  DWORD stored = static_cast<DWORD>(st.int_at(0));
  if (type) *type = stored;
  return put_data(stored, st.blob_at(1), data, size);
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  if (!value_name_ok(name)) return ERROR_INVALID_PARAMETER;
  winsim::HostTxn txn;
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, true, &id)) return rc;
  // An existing value keeps its place in the order and the name as first set;
  // only a new one changes the key's list of values.
  winsim::HostStmt update(
      "UPDATE reg_values SET type = ?3, data = ?4 WHERE key = ?1 AND name = ?2");
  update.bind(1, id)
      .bind(2, name ? name : "")
      .bind(3, static_cast<int64_t>(type))
      .bind_blob(4, data, size);
  if (LONG rc = update.run()) return rc;
  if (update.changes() == 0) {
    forget_cursors(id, List::Values);
    winsim::HostStmt add("INSERT INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    add.bind(1, id)
        .bind(2, name ? name : "")
        .bind(3, static_cast<int64_t>(type))
        .bind_blob(4, data, size);
    if (LONG rc = add.run()) return rc;
  }
  return txn.commit();
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  if (!value_name_ok(name)) return ERROR_INVALID_PARAMETER;
  winsim::HostTxn txn;
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, false, &id)) return rc;
  forget_cursors(id, List::Values);
  winsim::HostStmt st("DELETE FROM reg_values WHERE key = ?1 AND name = ?2");
  st.bind(1, id).bind(2, name ? name : "");
  if (LONG rc = st.run()) return rc;
  if (st.changes() == 0) return ERROR_FILE_NOT_FOUND;
  return txn.commit();
}

LONG RegDeleteKeyA(HKEY key, const char* subkey) {
  if (!subkey) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  if (LONG rc = split_path(subkey, &parts)) return rc;
  winsim::HostTxn txn;
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, false, &id)) return rc;
  if (LONG rc = walk(id, parts, false, &id, nullptr)) return rc;
  if (id == kHklmId || id == kHkuId || id == kHkcrId) return ERROR_ACCESS_DENIED;
  winsim::HostStmt kids("SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
  kids.bind(1, id);
  if (kids.step()) return ERROR_ACCESS_DENIED;
  if (kids.status()) return kids.status();
  winsim::HostStmt parent("SELECT parent FROM reg_keys WHERE id = ?1");
  parent.bind(1, id);
  if (!parent.step()) return parent.status() ? parent.status() : ERROR_KEY_DELETED;
  forget_cursors(parent.int_at(0), List::Subkeys);
  forget_cursors(id, List::Values);
  winsim::HostStmt values("DELETE FROM reg_values WHERE key = ?1");
  values.bind(1, id);
  if (LONG rc = values.run()) return rc;
  winsim::HostStmt self("DELETE FROM reg_keys WHERE id = ?1");
  self.bind(1, id);
  if (LONG rc = self.run()) return rc;
  return txn.commit();
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD* reserved, char* cls,
                   DWORD* cls_len, void* last_write) {
  if (!name || !name_len) return ERROR_INVALID_PARAMETER;
  winsim::HostTxn txn(false);
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, false, &id)) return rc;
  std::optional<winsim::HostStmt> st;
  if (LONG rc = find_entry(id, List::Subkeys, index, &st)) return rc;
  if (LONG rc = put_name(st->text_at(2), name, name_len)) return rc;
  clear_class(cls, cls_len);
  clear_time(last_write);
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* data_len) {
  if (!name || !name_len) return ERROR_INVALID_PARAMETER;
  if (data && !data_len) return ERROR_INVALID_PARAMETER;
  winsim::HostTxn txn(false);
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, false, &id)) return rc;
  std::optional<winsim::HostStmt> st;
  if (LONG rc = find_entry(id, List::Values, index, &st)) return rc;
  if (LONG rc = put_name(st->text_at(2), name, name_len)) return rc;
  DWORD stored = static_cast<DWORD>(st->int_at(3));
  if (type) *type = stored;
  return put_data(stored, st->blob_at(4), data, data_len);
}

LONG RegQueryInfoKeyA(HKEY key, char* cls, DWORD* cls_len, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values,
                      DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security,
                      void* last_write) {
  winsim::HostTxn txn(false);
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(key, false, &id)) return rc;
  // Lengths are in bytes of the stored names, without terminators.
  winsim::HostStmt k(
      "SELECT count(*), ifnull(max(length(CAST(name AS BLOB))), 0) FROM reg_keys WHERE parent = "
      "?1");
  k.bind(1, id);
  if (!k.step()) return k.status();
  winsim::HostStmt v(
      "SELECT count(*), ifnull(max(length(CAST(name AS BLOB))), 0), ifnull(max(length(data)), 0) "
      "FROM reg_values WHERE key = ?1");
  v.bind(1, id);
  if (!v.step()) return v.status();
  if (subkeys) *subkeys = static_cast<DWORD>(k.int_at(0));
  if (max_subkey_len) *max_subkey_len = static_cast<DWORD>(k.int_at(1));
  if (values) *values = static_cast<DWORD>(v.int_at(0));
  if (max_value_name_len) *max_value_name_len = static_cast<DWORD>(v.int_at(1));
  if (max_value_len) *max_value_len = static_cast<DWORD>(v.int_at(2));
  if (max_class_len) *max_class_len = 0;
  if (security) *security = 0;
  clear_class(cls, cls_len);
  clear_time(last_write);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (is_predefined(key)) return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(handle_mutex());
    if (!live_handles().erase(key)) return ERROR_INVALID_HANDLE;
    key->magic = 0;
  }
  delete key;
  return ERROR_SUCCESS;
}

namespace winsim {

RegTransaction::RegTransaction() {
  this_reg_txns().push_back(std::make_unique<HostTxn>());
  active_ = this_reg_txns().back()->ok();
}

RegTransaction::~RegTransaction() {
  // Scopes end in reverse order; the top one is this transaction's.
  if (!this_reg_txns().empty()) this_reg_txns().pop_back();
}

LONG RegTransaction::commit() {
  if (this_reg_txns().empty()) return ERROR_INVALID_STATE;
  HostTxn& txn = *this_reg_txns().back();
  if (!active_) return txn.status() ? txn.status() : ERROR_INVALID_STATE;
  active_ = false;
  return txn.commit();
}

LONG reg_delete_tree(HKEY root, const char* subkey) {
  std::vector<std::string_view> parts;
  if (LONG rc = split_path(subkey, &parts)) return rc;
  HostTxn txn;
  if (!txn.ok()) return txn.status();
  int64_t id;
  if (LONG rc = key_id(root, false, &id)) return rc;
  if (LONG rc = walk(id, parts, false, &id, nullptr)) return rc;
  // A whole tree's keys change: no cursor of this thread is kept.
  forget_all_cursors();
  // With a subkey the key itself goes too; without one only what it holds.
  bool keep_self = parts.empty();
  const char* tree =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
      "SELECT k.id FROM reg_keys k JOIN t ON k.parent = t.id) ";
  std::string del_values = std::string(tree) + "DELETE FROM reg_values WHERE key IN t";
  std::string del_keys = std::string(tree) + "DELETE FROM reg_keys WHERE id IN t AND id <> ?2";
  HostStmt values(del_values.c_str());
  values.bind(1, id);
  if (LONG rc = values.run()) return rc;
  HostStmt keys(del_keys.c_str());
  keys.bind(1, id).bind(2, keep_self ? id : int64_t{0});
  if (LONG rc = keys.run()) return rc;
  return txn.commit();
}

}  // namespace winsim
