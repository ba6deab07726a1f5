// The filter driver's drive list; see drivelist.h.
#include "disks/drivelist.h"

#include <cstring>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "winsim/registry.h"
#include "winsim/status.h"

int filter_drives_clear() {
  HKEY parent = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, KEY_ALL_ACCESS, &parent);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegDeleteKeyA(parent, "drives");
  if (rc == ERROR_SUCCESS) {
    HKEY drives = nullptr;
    DWORD disposition = 0;
    rc = RegCreateKeyExA(parent, "drives", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &drives, &disposition);
    if (rc == ERROR_SUCCESS) RegCloseKey(drives);
  }
  RegCloseKey(parent);
  return rc;
}

int filter_drives_add(const char* name) {
  if (std::strlen(name) > FILTER_DRIVE_NAME_MAX) return 24;
  // "drives" is created under the filter service's own key, never the key
  // itself: without the filter driver there is no list to keep.
  HKEY parent = nullptr, drives = nullptr;
  DWORD disposition = 0;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, KEY_ALL_ACCESS, &parent);
  if (rc == ERROR_SUCCESS) {
    rc = RegCreateKeyExA(parent, "drives", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &drives, &disposition);
    RegCloseKey(parent);
  }
  if (rc != ERROR_SUCCESS) {
    lib_hooks.syslog_hook(SYSLOG_ERROR, "Failed to open registry key %s, error=0x%X",
                          FILTER_DRIVES_KEY, static_cast<unsigned>(rc));
    return rc;
  }
  rc = RegSetValueExA(drives, name, 0, REG_NONE, nullptr, 0);
  RegCloseKey(drives);
  return rc;
}
