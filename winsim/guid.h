// GUIDs as the system's platform makes them.
//
// CoCreateGuid makes a random (version 4, RFC 4122 variant) GUID from the
// kernel's random source. The 16-byte form is the platform's memory layout
// (Data1, Data2 and Data3 little-endian, then the eight bytes of Data4), which
// is how the registry and the driver records carry a GUID; guid_to_bytes and
// guid_from_bytes convert by offset. No state, no lock; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

// 0 (S_OK) with a new GUID, or the Win32 error of the random source (the
// GUID is then all zero).
LONG CoCreateGuid(GUID* out);

namespace winsim {

constexpr size_t GUID_BYTES = 16;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its terminator.
constexpr size_t GUID_TEXT_SIZE = 39;

void guid_to_bytes(const GUID& guid, uint8_t out[GUID_BYTES]);
GUID guid_from_bytes(const uint8_t in[GUID_BYTES]);

// The registry text form, upper-case hexadecimal in braces.
void guid_to_text(const GUID& guid, char out[GUID_TEXT_SIZE]);
// Reads that form (either case); false for anything else.
bool guid_from_text(const char* text, GUID* out);

}  // namespace winsim
