// Volume, mount-point and DOS-device tables; see volumes.h.
#include "winsim/volumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/mountpaths.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace winsim {

// GUID path of the system volume, stored with its trailing backslash because every lookup first
// passes the name through with_slash and load_volume matches the stored text exactly (the column
// ignores case).
const char* const SYSTEM_VOLUME_NAME = "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000001}\\";

namespace {

// NT device recorded for the system volume; QueryDosDeviceA answers it for "C:" when no DOS device
// of that name is defined.
constexpr const char* kSystemDevice = "\\Device\\HarddiskVolume1";

// Makes table registration happen once per process; only the call that runs it sees its status,
// while the system volume rows are checked on every call.
std::once_flag g_registered;

// Sets the thread's last error and yields false, which BOOL callers return as FALSE;
// QueryDosDeviceA and FindFirstVolumeA pair it with the comma operator to return 0 or an invalid
// handle instead.
bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Appends a backslash unless one ends the text: "C:" becomes "C:\", "C:\" stays, and an empty
// string becomes "\".
std::string with_slash(std::string s) {
  if (s.empty() || s.back() != '\\') s.push_back('\\');
  return s;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII-only upper case: 'a'..'z' move down by 32 to 'A'..'Z'; every other byte, including
// non-ASCII, is returned unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// ASCII case-insensitive prefix test; an empty prefix matches any string, and a prefix longer than
// s never matches.
bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (upper(s[i]) != upper(prefix[i])) return false;
  return true;
}

// Creates the tables on first use and puts the system volume back when a
// reboot (or a test) removed it. Returns a Win32 status.
int ensure_tables() {
  int rc = 0;
  std::call_once(g_registered, [&rc] {
    rc = host_register_volatile_table(
        "vol_volumes",
        "CREATE TABLE IF NOT EXISTS vol_volumes(name TEXT PRIMARY KEY COLLATE NOCASE,"
        " nt_device TEXT NOT NULL, label TEXT NOT NULL, fs_type TEXT NOT NULL,"
        " serial INTEGER NOT NULL, max_component INTEGER NOT NULL, fs_flags INTEGER NOT NULL,"
        " drive_type INTEGER NOT NULL, seq INTEGER NOT NULL)");
    // Each later table is registered only when the one before succeeded, so the first failing
    // status is the one returned.
    if (rc == 0)
      rc = host_register_volatile_table(
          "vol_mount_points",
          "CREATE TABLE IF NOT EXISTS vol_mount_points(path TEXT PRIMARY KEY COLLATE NOCASE,"
          " volume TEXT NOT NULL COLLATE NOCASE)");
    if (rc == 0)
      rc = host_register_volatile_table(
          "vol_dos_devices",
          "CREATE TABLE IF NOT EXISTS vol_dos_devices(name TEXT PRIMARY KEY COLLATE NOCASE,"
          " target TEXT NOT NULL)");
  });
  if (rc) return rc;
  // INSERT OR IGNORE restores the system volume only when its row is missing and leaves an
  // existing row untouched. seq 0 sorts it before every volume_add row, whose seq starts at 1, so
  // enumeration lists it first.
  HostStmt vol(
      "INSERT OR IGNORE INTO vol_volumes VALUES(?1, ?2, '', 'NTFS', 305419896, 255, 0x700ff, 3,"
      " 0)");
  vol.bind(1, SYSTEM_VOLUME_NAME).bind(2, kSystemDevice);
  if ((rc = vol.run()) != 0) return rc;
  // The drive root is stored as "C:\", the same 3-character form that
  // GetVolumePathNamesForVolumeNameA treats as a drive letter.
  HostStmt mp("INSERT OR IGNORE INTO vol_mount_points VALUES('C:\\', ?1)");
  mp.bind(1, SYSTEM_VOLUME_NAME);
  if ((rc = mp.run()) != 0) return rc;
  std::error_code ec;
  // Failure to create the host folder lands in ec and is ignored, so the call still returns 0.
  std::filesystem::create_directories(host_path("C:\\"), ec);
  return 0;
}

// In-memory copy of one vol_volumes row; the integer columns are narrowed to DWORD and UINT by
// static_cast.
struct VolumeRow {
  std::string name, nt_device, label, fs_type;
  DWORD serial = 0, max_component = 0, fs_flags = 0;
  UINT drive_type = 0;
};

// Exact lookup by name, without regard to case. The name must already carry its trailing
// backslash, which callers add with with_slash. On no match it returns false and leaves row
// untouched.
bool load_volume(const std::string& name, VolumeRow* row) {
  HostStmt q(
      "SELECT name, nt_device, label, fs_type, serial, max_component, fs_flags, drive_type"
      " FROM vol_volumes WHERE name = ?1");
  q.bind(1, name);
  if (!q.step()) return false;
  row->name = std::string(q.text_at(0));
  row->nt_device = std::string(q.text_at(1));
  row->label = std::string(q.text_at(2));
  row->fs_type = std::string(q.text_at(3));
  row->serial = static_cast<DWORD>(q.int_at(4));
  row->max_component = static_cast<DWORD>(q.int_at(5));
  row->fs_flags = static_cast<DWORD>(q.int_at(6));
  row->drive_type = static_cast<UINT>(q.int_at(7));
  return true;
}

// One row of the mount-point table, its path as stored.
struct MountRow {
  std::string path, volume;
};

// Every mount-point row, in no particular order, with the path exactly as stored.
std::vector<MountRow> mount_rows() {
  std::vector<MountRow> rows;
  HostStmt q("SELECT path, volume FROM vol_mount_points");
  while (q.step()) rows.push_back({std::string(q.text_at(0)), std::string(q.text_at(1))});
  return rows;
}

// The volume mounted at a mount point. The folder is compared in its
// canonical form, so every spelling of it finds the one row. A row is stored
// in the canonical form its folder had then, so the mount point's own form
// finds its row by that text at once; a row whose text leads elsewhere now
// (a link made on its way since) is found by comparing the forms of every
// row, in one pass that lists each folder once.
bool volume_at(const std::string& mount_point, std::string* volume) {
  MountPointKeys keys;
  std::string canon;
  // Fast path: the canonical form plus a backslash is looked up directly. When canonicalising
  // fails (a path on no drive) or no row has that text, the full scan below still runs.
  if (keys.canonical(mount_point, &canon)) {
    HostStmt q("SELECT volume FROM vol_mount_points WHERE path = ?1");
    q.bind(1, with_slash(canon));
    if (q.step()) {
      *volume = std::string(q.text_at(0));
      return true;
    }
  }
  // The key is computed once and every stored path is keyed through the same keys object, so the
  // scan stops at the first row naming the same folder.
  const std::string key = keys.key(mount_point);
  for (const MountRow& row : mount_rows()) {
    if (keys.key(row.path) == key) {
      *volume = row.volume;
      return true;
    }
  }
  return false;
}

// A volume named by its GUID path or by one of its mount points.
bool resolve_volume(const char* root, VolumeRow* row) {
  // Null or empty root gives false; callers turn that into DRIVE_NO_ROOT_DIR or
  // ERROR_PATH_NOT_FOUND.
  if (!root || !*root) return false;
  std::string r = with_slash(backslashed(root));
  // GUID paths skip the mount-point table and go straight to the volume table.
  if (starts_with_nocase(r, "\\\\?\\Volume{")) return load_volume(r, row);
  if (r.size() == 2 && is_letter(r[0]) && r[1] == ':') r.push_back('\\');
  std::string name;
  // Both steps must succeed: the mount point must name a volume, and that volume must still have a
  // row.
  return volume_at(r, &name) && load_volume(name, row);
}

// A null out succeeds without copying, so callers may skip any text. Otherwise the text and its
// NUL must fit: the label "Data" needs length 5, and length 4 fails with too_short and writes
// nothing.
bool copy_text(const std::string& text, char* out, DWORD length, DWORD too_short) {
  if (!out) return true;
  if (length == 0 || text.size() + 1 > length) return fail(too_short);
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

std::vector<std::string> volume_names() {
  std::vector<std::string> names;
  // seq orders by the order volumes were added. volume_add's INSERT OR REPLACE assigns a fresh
  // seq, so re-adding a volume moves it to the end; rowid breaks ties.
  HostStmt q("SELECT name FROM vol_volumes ORDER BY seq, rowid");
  while (q.step()) names.emplace_back(q.text_at(0));
  return names;
}

// exists is false whenever opendir fails, for any reason, and the result is then false. Reading
// stops at the first entry other than "." and "..".
bool folder_is_empty(const std::string& host, bool* exists) {
  *exists = false;
  DIR* d = opendir(host.c_str());
  if (!d) return false;
  *exists = true;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// Snapshot of the volume names taken by FindFirstVolumeA; next indexes the next name to hand out.
// Volumes added or removed later are not seen by an open search.
struct FindVolume {
  std::vector<std::string> names;
  size_t next = 0;
};

// Live search handles: a handle is checked against this set before it is
// used, so a stale or made-up handle gives ERROR_INVALID_HANDLE instead of
// reading freed or arbitrary memory.
std::mutex g_finds_mu;
std::unordered_set<FindVolume*> g_finds;

// Returns the pointer only when it is in g_finds, checked under g_finds_mu; any other value gives
// null, which FindNextVolumeA reports as ERROR_INVALID_HANDLE.
FindVolume* live_find(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_finds_mu);
  auto* find = static_cast<FindVolume*>(handle);
  return g_finds.count(find) ? find : nullptr;
}

}  // namespace

int volume_add(const VolumeSpec& spec) {
  int rc = ensure_tables();
  if (rc) return rc;
  // Only GUID paths are accepted, compared without regard to case; a trailing backslash is then
  // added.
  if (!starts_with_nocase(spec.name, "\\\\?\\Volume{")) return ERROR_INVALID_NAME;
  std::string name = with_slash(spec.name);
  HostTxn txn;
  if (!txn.ok()) return txn.status();
  // The next seq is read inside the same transaction as the insert. With only the system volume
  // present, MAX(seq) is 0, so next is 1. If the step yields no row, next also falls back to 1.
  HostStmt seq("SELECT COALESCE(MAX(seq), 0) + 1 FROM vol_volumes");
  int64_t next = seq.step() ? seq.int_at(0) : 1;
  // OR REPLACE rewrites every column of an existing name, seq included; its mount-point rows are
  // kept because they refer to the volume by name.
  HostStmt ins("INSERT OR REPLACE INTO vol_volumes VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  ins.bind(1, name).bind(2, spec.nt_device).bind(3, spec.label).bind(4, spec.fs_type);
  ins.bind(5, int64_t{spec.serial}).bind(6, int64_t{spec.max_component});
  ins.bind(7, int64_t{spec.fs_flags}).bind(8, int64_t{spec.drive_type}).bind(9, next);
  if ((rc = ins.run()) != 0) return rc;
  return txn.commit();
}

int volume_remove(std::string_view name_in) {
  int rc = ensure_tables();
  if (rc) return rc;
  std::string name = with_slash(backslashed(name_in));
  HostTxn txn;
  if (!txn.ok()) return txn.status();
  HostStmt del("DELETE FROM vol_volumes WHERE name = ?1");
  del.bind(1, name);
  if ((rc = del.run()) != 0) return rc;
  // An unknown name fails here, before any mount point is touched; the uncommitted transaction is
  // left unfinished.
  if (del.changes() == 0) return ERROR_FILE_NOT_FOUND;
  // Mount points go with their volume. The system volume can be removed too, but the next call
  // that runs ensure_tables puts it and its "C:\" mount point back.
  HostStmt mps("DELETE FROM vol_mount_points WHERE volume = ?1");
  mps.bind(1, name);
  if ((rc = mps.run()) != 0) return rc;
  return txn.commit();
}

}  // namespace winsim

using namespace winsim;

UINT GetDriveTypeA(const char* root) {
  // A store failure, a null root and an empty root all give DRIVE_NO_ROOT_DIR without setting the
  // last error.
  if (ensure_tables() != 0 || !root || !*root) return DRIVE_NO_ROOT_DIR;
  VolumeRow row;
  if (!resolve_volume(root, &row)) return DRIVE_NO_ROOT_DIR;
  return row.drive_type;
}

BOOL GetVolumePathNameA(const char* path, char* out, DWORD length) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc));
  if (!path || !*path) return fail(ERROR_INVALID_PARAMETER);
  std::string p;
  MountPointKeys keys;  // one pass: each folder listed once
  // Canonicalising fails for a path on no drive; this is the ERROR_FILE_NOT_FOUND case.
  if (!keys.canonical(backslashed(path), &p)) return fail(ERROR_FILE_NOT_FOUND);
  // The longest mount point the path lies in, by whole names; a drive path
  // under none lies on its drive root, as the platform answers.
  size_t best = 3;
  const std::string within = with_slash(p);
  for (const MountRow& row : mount_rows()) {
    std::string mp;
    if (!keys.canonical(row.path, &mp)) continue;
    const std::string folder = with_slash(mp);
    if (!starts_with_nocase(within, folder)) continue;
    best = std::max(best, mp.size());
  }
  // The path's own spelling of that folder (it has the same length).
  std::string root = p.substr(0, best);
  if (root.back() != '\\') root.push_back('\\');
  return copy_text(root, out, length, ERROR_FILENAME_EXCED_RANGE);
}

BOOL GetVolumeNameForVolumeMountPointA(const char* mount_point, char* out, DWORD length) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc));
  if (!mount_point || !*mount_point) return fail(ERROR_INVALID_PARAMETER);
  std::string mp = backslashed(mount_point);
  // A mount point must end with a backslash; "D:" is rejected here rather than completed.
  if (mp.back() != '\\') return fail(ERROR_INVALID_NAME);
  std::string volume;
  // A GUID path answers itself, in the spelling stored in the table.
  if (starts_with_nocase(mp, "\\\\?\\Volume{")) {
    VolumeRow row;
    if (!load_volume(mp, &row)) return fail(ERROR_FILE_NOT_FOUND);
    volume = row.name;
  } else if (!volume_at(mp, &volume)) {
    return fail(ERROR_FILE_NOT_FOUND);
  }
  return copy_text(volume, out, length, ERROR_FILENAME_EXCED_RANGE);
}

BOOL GetVolumeInformationA(const char* root, char* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component, DWORD* flags, char* fs_name,
                           DWORD fs_name_length) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc));
  VolumeRow row;
  if (!resolve_volume(root, &row)) return fail(ERROR_PATH_NOT_FOUND);
  // The label is copied before the file-system name. When the label does not fit, the call fails
  // before fs_name or any number is written.
  if (!copy_text(row.label, label, label_length, ERROR_MORE_DATA)) return FALSE;
  if (!copy_text(row.fs_type, fs_name, fs_name_length, ERROR_MORE_DATA)) return FALSE;
  if (serial) *serial = row.serial;
  if (max_component) *max_component = row.max_component;
  if (flags) *flags = row.fs_flags;
  return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameA(const char* volume, char* out, DWORD length,
                                      DWORD* needed) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc));
  if (!volume || !*volume) return fail(ERROR_INVALID_PARAMETER);
  VolumeRow row;
  if (!load_volume(with_slash(backslashed(volume)), &row)) return fail(ERROR_FILE_NOT_FOUND);
  std::vector<std::string> letters, folders;
  HostStmt q("SELECT path FROM vol_mount_points WHERE volume = ?1 ORDER BY path COLLATE NOCASE");
  q.bind(1, row.name);
  while (q.step()) {
    std::string p(q.text_at(0));
    (p.size() == 3 ? letters : folders).push_back(p);
  }
  std::string list;
  for (const auto& p : letters) list.append(p).push_back('\0');
  for (const auto& p : folders) list.append(p).push_back('\0');
  list.push_back('\0');
  // With "D:\" and "C:\mnt\fs1\", the list is "D:\" NUL "C:\mnt\fs1\" NUL NUL, which is 4 + 12 + 1
  // = 17 characters. With no mount points, one NUL plus one more gives 2.
  if (list.size() == 1) list.push_back('\0');  // an empty list is two NULs
  if (needed) *needed = static_cast<DWORD>(list.size());
  // needed is filled before this test, so calling with a null out always fails with
  // ERROR_MORE_DATA but reports the size to allocate.
  if (!out || list.size() > length) return fail(ERROR_MORE_DATA);
  memcpy(out, list.data(), list.size());
  return TRUE;
}

BOOL SetVolumeMountPointA(const char* mount_point, const char* volume) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc));
  if (!mount_point || !volume || !*mount_point) return fail(ERROR_INVALID_PARAMETER);
  std::string mp = backslashed(mount_point);
  if (mp.back() != '\\') return fail(ERROR_INVALID_NAME);
  const std::string volume_name = with_slash(backslashed(volume));
  VolumeRow row;
  // An unknown volume is refused before any change begins; the check is repeated inside the
  // transaction below.
  if (!load_volume(volume_name, &row)) return fail(ERROR_FILE_NOT_FOUND);
  // A folder has one name in the table: its canonical form.
  std::string canon;
  // Every spelling of the folder is stored under this one canonical text, so the taken-folder test
  // below and later lookups agree.
  if (!mount_point_canonical(mp, &canon)) return fail(ERROR_INVALID_NAME);
  host_change_begins("SetVolumeMountPointA");
  // The tests that the volume is there and the folder free and the insert
  // are one step: two processes mounting on one folder cannot both be told
  // it was free, and a volume removed meanwhile (a dismount in another
  // process) leaves no mount point naming it, which would hold the folder.
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  if (!load_volume(volume_name, &row)) return fail(ERROR_FILE_NOT_FOUND);
  std::string taken;
  if (volume_at(canon, &taken)) return fail(ERROR_DIR_NOT_EMPTY);
  // Only folder mount points (longer than a drive root's 3 characters) must exist on the host and
  // be empty; a drive root has no such check.
  if (canon.size() > 3) {
    std::string host;
    if (!mount_point_host_path(canon, &host)) return FALSE;
    bool exists = false;
    bool empty = folder_is_empty(host, &exists);
    if (!exists) return fail(ERROR_PATH_NOT_FOUND);
    if (!empty) return fail(ERROR_DIR_NOT_EMPTY);
  }
  // A plain INSERT, so a row already holding this path makes the insert fail with a status instead
  // of replacing another volume's mount point.
  HostStmt ins("INSERT INTO vol_mount_points VALUES(?1, ?2)");
  ins.bind(1, with_slash(canon)).bind(2, row.name);
  if ((rc = ins.run()) != 0) return fail(static_cast<DWORD>(rc));
  if ((rc = txn.commit()) != 0) return fail(static_cast<DWORD>(rc));
  return TRUE;
}

BOOL DeleteVolumeMountPointA(const char* mount_point) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc));
  if (!mount_point || !*mount_point) return fail(ERROR_INVALID_PARAMETER);
  std::string mp = with_slash(backslashed(mount_point));
  // Every row that names this folder, however it was spelled when stored.
  HostTxn txn;
  if (!txn.ok()) return fail(static_cast<DWORD>(txn.status()));
  int removed = 0;
  MountPointKeys keys;  // one pass: each folder listed once
  const std::string key = keys.key(mp);
  // Every row whose key matches is deleted, so rows stored under different spellings of the same
  // folder all go in one transaction.
  for (const MountRow& row : mount_rows()) {
    if (keys.key(row.path) != key) continue;
    HostStmt del("DELETE FROM vol_mount_points WHERE path = ?1");
    del.bind(1, row.path);
    if ((rc = del.run()) != 0) return fail(static_cast<DWORD>(rc));
    removed += del.changes();
  }
  // Nothing matched: fail without committing, so the table is unchanged.
  if (removed == 0) return fail(ERROR_FILE_NOT_FOUND);
  if ((rc = txn.commit()) != 0) return fail(static_cast<DWORD>(rc));
  return TRUE;
}

DWORD QueryDosDeviceA(const char* name, char* out, DWORD length) {
  int rc = ensure_tables();
  // The comma operator sets the last error and returns 0, the failure value of this call.
  if (rc) return fail(static_cast<DWORD>(rc)), 0;
  if (!name || !*name) return fail(ERROR_INVALID_PARAMETER), 0;
  std::string n = backslashed(name);
  std::string target;
  bool found = false;
  HostStmt q("SELECT target FROM vol_dos_devices WHERE name = ?1");
  q.bind(1, n);
  // Lookup order: a name defined with DefineDosDeviceA wins, then a drive letter's volume, then a
  // "Volume{...}" name, so a definition for "D:" hides the volume mounted there.
  if (q.step()) {
    target = std::string(q.text_at(0));
    found = true;
  }
  VolumeRow row;
  if (!found && n.size() == 2 && is_letter(n[0]) && n[1] == ':' && resolve_volume(name, &row)) {
    target = row.nt_device;
    found = true;
  }
  // "Volume{...}" gains the "\\?\" prefix and a trailing backslash so that it matches the stored
  // GUID path.
  if (!found && starts_with_nocase(n, "Volume{") && load_volume("\\\\?\\" + n + "\\", &row)) {
    target = row.nt_device;
    found = true;
  }
  if (!found) return fail(ERROR_FILE_NOT_FOUND), 0;
  // The target plus two NULs, making a one-entry multi-string: a 23-character target needs 25.
  DWORD size = static_cast<DWORD>(target.size() + 2);
  if (!out || size > length) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
  memcpy(out, target.c_str(), target.size() + 1);
  out[target.size() + 1] = '\0';
  return size;
}

BOOL DefineDosDeviceA(DWORD flags, const char* name, const char* target) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc));
  if (!name || !*name) return fail(ERROR_INVALID_PARAMETER);
  std::string n = backslashed(name);
  if (flags & DDD_REMOVE_DEFINITION) {
    // The target must match only when DDD_EXACT_MATCH_ON_REMOVE is set and a target is given;
    // otherwise every definition of the name is removed.
    HostStmt del((flags & DDD_EXACT_MATCH_ON_REMOVE) && target
                     ? "DELETE FROM vol_dos_devices WHERE name = ?1 AND target = ?2"
                     : "DELETE FROM vol_dos_devices WHERE name = ?1");
    del.bind(1, n);
    if ((flags & DDD_EXACT_MATCH_ON_REMOVE) && target) del.bind(2, std::string_view(target));
    if ((rc = del.run()) != 0) return fail(static_cast<DWORD>(rc));
    if (del.changes() == 0) return fail(ERROR_FILE_NOT_FOUND);
    return TRUE;
  }
  if (!target || !*target) return fail(ERROR_INVALID_PARAMETER);
  // Redefining a name overwrites its target rather than stacking definitions. DDD_RAW_TARGET_PATH
  // and DDD_NO_BROADCAST_SYSTEM are not examined.
  HostStmt ins("INSERT OR REPLACE INTO vol_dos_devices VALUES(?1, ?2)");
  ins.bind(1, n).bind(2, std::string_view(target));
  if ((rc = ins.run()) != 0) return fail(static_cast<DWORD>(rc));
  return TRUE;
}

DWORD GetLogicalDrives() {
  if (ensure_tables() != 0) return 0;
  DWORD mask = 0;
  auto add = [&mask](std::string_view s) {
    // Only "X:" or "X:\" count, so folder mount points set no bit. 'd' or 'D' gives 1u << 3, which
    // is 0x8.
    if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':' && (s.size() == 2 || (s.size() == 3 && s[2] == '\\')))
      mask |= 1u << (upper(s[0]) - 'A');
  };
  HostStmt mps("SELECT path FROM vol_mount_points");
  while (mps.step()) add(mps.text_at(0));
  HostStmt dos("SELECT name FROM vol_dos_devices");
  while (dos.step()) add(dos.text_at(0));
  return mask;
}

HANDLE FindFirstVolumeA(char* name, DWORD length) {
  int rc = ensure_tables();
  if (rc) return fail(static_cast<DWORD>(rc)), INVALID_HANDLE_VALUE;
  auto* find = new FindVolume;
  find->names = volume_names();
  {
    std::lock_guard<std::mutex> lock(g_finds_mu);
    // The search is registered before the first FindNextVolumeA, which rejects any pointer not in
    // g_finds.
    g_finds.insert(find);
  }
  if (!FindNextVolumeA(find, name, length)) {
    // FindNextVolumeA's error, such as ERROR_FILENAME_EXCED_RANGE, is saved across the close so
    // the caller sees it.
    DWORD err = GetLastError();
    FindVolumeClose(find);
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  return find;
}

BOOL FindNextVolumeA(HANDLE handle, char* name, DWORD length) {
  FindVolume* find = live_find(handle);
  if (!find) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return fail(ERROR_NO_MORE_FILES);
  if (!copy_text(find->names[find->next], name, length, ERROR_FILENAME_EXCED_RANGE)) return FALSE;
  // The index advances only after a successful copy, so a caller whose buffer was too short can
  // retry the same name with a larger one.
  ++find->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(g_finds_mu);
    // Erasing under the lock decides whether to delete: a second close, or a handle never issued,
    // fails here and frees nothing.
    if (!g_finds.erase(static_cast<FindVolume*>(handle))) return fail(ERROR_INVALID_HANDLE);
  }
  delete static_cast<FindVolume*>(handle);
  return TRUE;
}
