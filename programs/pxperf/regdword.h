// The registry numbers the extension reads (the Performance key's indexes,
// Perflib's EventLogLevel): each a REG_DWORD value of 4 bytes. No state.
#pragma once

#include "winsim/registry.h"
#include "winsim/types.h"

namespace pxperf {

// Reads the number name under key: ERROR_SUCCESS with *out, the registry's
// status when the value cannot be read, or ERROR_INVALID_DATA when it is not
// a 4-byte REG_DWORD (its bytes read as a number would be another number).
LONG read_registry_dword(HKEY key, const char* name, DWORD* out);

}  // namespace pxperf
