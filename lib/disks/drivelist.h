// The filter driver's list of labelled drives in the registry.
//
// HKLM "System\CurrentControlSet\Services\xrfsfilter\parameters\drives" holds
// one REG_NONE value without data per device name ("PhysicalDrive%d"). The
// parent key belongs to the filter driver's service and is not created when
// the list is cleared. Results are Win32 numbers. No lock of its own; the
// registry calls are safe from any thread.
#pragma once

// Key of the list below HKEY_LOCAL_MACHINE, and its parent.
constexpr const char* FILTER_DRIVES_PARENT = "System\\CurrentControlSet\\Services\\xrfsfilter\\parameters";
constexpr const char* FILTER_DRIVES_KEY =
    "System\\CurrentControlSet\\Services\\xrfsfilter\\parameters\\drives";
constexpr int FILTER_DRIVE_NAME_MAX = 64;

// Deletes the list and, only when that succeeded, creates it empty again.
// 0, or the error of the delete (2 when there was no list) or of the create.
int filter_drives_clear();
// Adds a device name (idempotent). 24 for a name over 64 characters.
int filter_drives_add(const char* name);
