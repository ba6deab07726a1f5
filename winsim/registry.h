// The registry, as the system's code calls it, kept in the host store.
//
// Keys live in one SQLite database in the host folder (winsim/hoststore.h).
// Paths use "\" separators under the predefined roots; key and value names are
// matched without regard to ASCII case and kept as created. Every call is one
// short transaction; RegTransaction groups several calls into one.
// Return values are Win32 error numbers (ERROR_SUCCESS = 0); the functions do
// not change the last error, as on the original platform.
// Thread-safety: every function may be called from any thread; handles may be
// shared between threads (each thread uses its own database connection). A
// closed or unknown handle is refused with ERROR_INVALID_HANDLE.
#pragma once

#include "winsim/types.h"

struct winsim_hkey;
using HKEY = winsim_hkey*;
using REGSAM = DWORD;

// Predefined roots (never closed, never freed).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

enum : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

enum : REGSAM {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_NOTIFY = 0x0010,
  KEY_READ = 0x20019,
  KEY_WRITE = 0x20006,
  KEY_ALL_ACCESS = 0xF003F,
};

enum : DWORD {
  REG_OPTION_NON_VOLATILE = 0,
  REG_OPTION_VOLATILE = 1,
  REG_CREATED_NEW_KEY = 1,
  REG_OPENED_EXISTING_KEY = 2,
};

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result);
// Creates the key and any missing intermediate keys.
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* cls, DWORD options,
                     REGSAM sam, void* security, HKEY* result, DWORD* disposition);
// ERROR_FILE_NOT_FOUND when the value is missing; ERROR_MORE_DATA with *size set
// to the needed size when data is not null and *size is too small; data may be
// null to ask for the size and type only. *size is the stored size (a text's
// terminator counts when it was stored with it); a text stored without its
// terminator gets one after the data when the buffer has room, as on Windows.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
// ERROR_ACCESS_DENIED when the key has subkeys.
LONG RegDeleteKeyA(HKEY key, const char* subkey);
// Subkeys in the order of their upper-cased names (Windows' order); indexes
// follow the current subkeys, so deleting one shifts the later ones down;
// ERROR_NO_MORE_ITEMS at the end;
// ERROR_MORE_DATA when the name buffer (length in *name_len, terminator included)
// is too short. On success *name_len is the name's length without terminator.
// A walk of indexes 0, 1, 2, ... on one thread costs one step per entry (both
// enumerations), as long as nothing changes the key's entries meanwhile.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD* reserved, char* cls,
                   DWORD* cls_len, void* last_write);
// Values in the order they were first set; data as RegQueryValueExA gives it.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_len, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* data_len);
LONG RegQueryInfoKeyA(HKEY key, char* cls, DWORD* cls_len, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values,
                      DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security,
                      void* last_write);
LONG RegCloseKey(HKEY key);

namespace winsim {

// Groups the registry calls made by this thread until commit() into one
// transaction; destroying it without commit() rolls them back.
class RegTransaction {
 public:
  RegTransaction();
  ~RegTransaction();
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;
  // Returns ERROR_SUCCESS or the Win32 number of the failure.
  LONG commit();

 private:
  bool active_;
};

// Deletes a key and everything below it (fixtures and the registry tool).
LONG reg_delete_tree(HKEY root, const char* subkey);

}  // namespace winsim
