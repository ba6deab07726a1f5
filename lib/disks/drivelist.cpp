// The filter driver's drive list; see drivelist.h.
#include "disks/drivelist.h"

#include <cstring>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace {

// The filter service's own key; the list is never made without it (no
// filter driver, no list to keep).
LONG open_parent(HKEY* parent) {
  // Full access is asked for because the callers delete and create the "drives" subkey below this
  // key.
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, KEY_ALL_ACCESS, parent);
}

LONG create_list(HKEY parent, HKEY* drives) {
  // RegCreateKeyExA opens the key when it already exists, so put_names adds to a list that is
  // present instead of replacing it. The disposition is not read.
  DWORD disposition = 0;
  return RegCreateKeyExA(parent, "drives", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, drives, &disposition);
}

void log_open_failure(LONG rc) {
  lib_hooks.syslog_hook(SYSLOG_ERROR, "Failed to open registry key %s, error=0x%X",
                        FILTER_DRIVES_KEY, static_cast<unsigned>(rc));
}

// Sets the names (a value each, REG_NONE, no data) in the list, made when
// missing: 0 or the registry error.
LONG put_names(HKEY parent, const std::vector<const char*>& names) {
  HKEY drives = nullptr;
  LONG rc = create_list(parent, &drives);
  if (rc != ERROR_SUCCESS) {
    log_open_failure(rc);
    return rc;
  }
  // The loop stops at the first value that fails to set and returns that error. The callers commit
  // only when this returns 0.
  for (size_t i = 0; rc == ERROR_SUCCESS && i < names.size(); ++i)
    rc = RegSetValueExA(drives, names[i], 0, REG_NONE, nullptr, 0);
  RegCloseKey(drives);
  return rc;
}

}  // namespace

int filter_drives_clear() {
  winsim::RegTransaction txn;
  HKEY parent = nullptr;
  LONG rc = open_parent(&parent);
  if (rc != ERROR_SUCCESS) return rc;
  // When the delete fails (2 when there is no list), the list is not re-created, and that error is
  // returned without a commit.
  rc = RegDeleteKeyA(parent, "drives");
  if (rc == ERROR_SUCCESS) {
    HKEY drives = nullptr;
    rc = create_list(parent, &drives);
    if (rc == ERROR_SUCCESS) RegCloseKey(drives);
  }
  RegCloseKey(parent);
  if (rc != ERROR_SUCCESS) return rc;
  return txn.commit();
}

int filter_drives_add(const char* name) {
  // The length is checked before any registry work. A 65-character name returns 24 and changes
  // nothing.
  if (std::strlen(name) > FILTER_DRIVE_NAME_MAX) return 24;
  winsim::RegTransaction txn;
  HKEY parent = nullptr;
  LONG rc = open_parent(&parent);
  if (rc != ERROR_SUCCESS) {
    log_open_failure(rc);
    return rc;
  }
  rc = put_names(parent, {name});
  RegCloseKey(parent);
  if (rc != ERROR_SUCCESS) return rc;
  return txn.commit();
}

FilterDrivesResult filter_drives_apply(const FilterDrivesUpdate& update) {
  FilterDrivesResult result;
  std::vector<const char*> names;
  // names holds c_str pointers into update.names, which outlives this call. A name that is too
  // long never reaches the registry.
  for (const std::string& n : update.names) {
    if (n.size() > FILTER_DRIVE_NAME_MAX)
      result.not_added.push_back(n);
    else
      names.push_back(n.c_str());
  }
  // On any failure, every name that was accepted is reported in not_added, on top of the names
  // that were too long.
  auto fail = [&](LONG rc) {
    result.status = rc;
    for (const char* n : names) result.not_added.push_back(n);
    return result;
  };
  winsim::RegTransaction txn;
  HKEY parent = nullptr;
  LONG rc = open_parent(&parent);
  if (rc != ERROR_SUCCESS) {
    // With no parent, a clear counts as finding no list. The open failure is logged only when
    // there were names to add.
    result.list_was_absent = update.clear;
    if (!names.empty()) log_open_failure(rc);
    return fail(rc);
  }
  bool listed = true;
  if (update.clear) {
    rc = RegDeleteKeyA(parent, "drives");
    // A missing list is no error for a clear. listed becomes false, so that a clear with no names
    // creates nothing.
    if (rc == ERROR_FILE_NOT_FOUND) {
      listed = false;
      result.list_was_absent = true;
      rc = ERROR_SUCCESS;
    }
  }
  // Example: a clear with no names of a list that exists deletes it and then creates it empty. A
  // clear with no names and no list leaves no list.
  if (rc == ERROR_SUCCESS && (!names.empty() || (update.clear && listed)))
    rc = put_names(parent, names);
  RegCloseKey(parent);
  // The commit runs only when every write succeeded, and after the parent key is closed.
  if (rc == ERROR_SUCCESS) rc = txn.commit();
  if (rc != ERROR_SUCCESS) return fail(rc);
  return result;
}
