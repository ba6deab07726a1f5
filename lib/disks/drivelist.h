// The filter driver's list of labelled drives in the registry.
//
// HKLM "System\CurrentControlSet\Services\xrfsfilter\parameters\drives" holds
// one REG_NONE value without data per device name ("PhysicalDrive%d"). The
// parent key belongs to the filter driver's service and is not created when
// the list is cleared. Results are Win32 numbers. No lock of its own; the
// registry calls are safe from any thread.
#pragma once

#include <string>
#include <vector>

// Key of the list below HKEY_LOCAL_MACHINE, and its parent.
constexpr const char* FILTER_DRIVES_PARENT = "System\\CurrentControlSet\\Services\\xrfsfilter\\parameters";
constexpr const char* FILTER_DRIVES_KEY =
    "System\\CurrentControlSet\\Services\\xrfsfilter\\parameters\\drives";
constexpr int FILTER_DRIVE_NAME_MAX = 64;

// Deletes the list and, only when that succeeded, creates it empty again,
// in one registry transaction. 0, or the error of the delete (2 when there
// was no list) or of the create.
int filter_drives_clear();
// Adds a device name (idempotent). 24 for a name over 64 characters.
int filter_drives_add(const char* name);

// A change of the list gathered over a scan (volume discovery) and made at
// its end in one registry transaction, so that the list is always the one
// before or the one after a scan, whatever ends the scan half-way and
// however many scans run at once (the last one made wins whole).
struct FilterDrivesUpdate {
  bool clear = false;              // the list is replaced, not added to
  std::vector<std::string> names;  // device names, in the order found
};
struct FilterDrivesResult {
  long status = 0;                     // 0 or the registry error (nothing changed)
  bool list_was_absent = false;        // clear found no list (or no parent) to empty
  std::vector<std::string> not_added;  // names over 64 characters, or all on failure
};
// With clear: the list becomes exactly the names (it is made only when it
// existed or there are names to list, as a clear followed by adds leaves
// it). Without: the names are added. A failure to open the parent is logged
// as filter_drives_add logs it.
FilterDrivesResult filter_drives_apply(const FilterDrivesUpdate& update);
