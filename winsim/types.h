// Windows-shaped scalar types used by the system's code and by winsim.
//
// Only what the system needs; widths are those of the 32-bit Windows ABI the
// system was written for (DWORD and LONG are 32 bits on every build here).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using BOOL = int;
using UINT = unsigned int;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
