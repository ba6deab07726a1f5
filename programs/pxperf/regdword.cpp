// Registry numbers of the extension; see regdword.h.
#include "regdword.h"

#include "winsim/status.h"

namespace pxperf {

LONG read_registry_dword(HKEY key, const char* name, DWORD* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // A value longer than 4 bytes makes the registry answer ERROR_MORE_DATA, which is reported like
  // a wrong type or a short value; *out is left untouched on every failure.
  if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || size != sizeof value) return ERROR_INVALID_DATA;
  *out = value;
  return ERROR_SUCCESS;
}

}  // namespace pxperf
