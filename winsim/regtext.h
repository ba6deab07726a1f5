// The registry's text form, used by the winsim-reg tool and by test fixtures.
//
// A text holds key lines and value lines; blank lines and lines starting with
// "#" are ignored:
//   [HKLM\Software\Bexa\Xerith File System\1]
//   "XrfsRoot"=REG_SZ:/opt/xrfs
//   "Flags"=REG_DWORD:0x10
//   "Names"=REG_MULTI_SZ:one|two
//   "Blob"=REG_BINARY:01,02,ff
//   @=REG_SZ:the key's default value
// Roots are HKLM, HKU, HKCU and HKCR or their HKEY_... names. Value names are
// quoted with \\ and \" for a backslash and a quote (\n and \r for line ends);
// the value runs to the end of its line, uninterpreted for the string types.
// A value that no friendly form gives back byte for byte (a string holding a
// line end or without its terminator, a DWORD of the wrong size, ...) is
// written as hex(TYPE):bytes, so a dump always loads back to the same bytes.
// Functions are thread-safe as the registry is; nothing needs freeing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "winsim/registry.h"

namespace winsim {

// Splits "HKLM\a\b" (or "HKEY_LOCAL_MACHINE\a\b", HKU, HKCU, HKCR) into its
// predefined root and the subkey path ("" for the root itself). False when
// the root is unknown.
bool regtext_parse_key(std::string_view text, HKEY* root, std::string* subkey);

// Turns TYPE and VALUE texts ("REG_DWORD", "0x10") into a type and bytes.
// False with *error set when they do not parse.
bool regtext_parse_value(std::string_view type_text, std::string_view value_text, DWORD* type,
                         std::vector<BYTE>* data, std::string* error);

// The "TYPE:VALUE" text of a value (friendly when exact, else hex(N):...).
std::string regtext_format_value(DWORD type, const std::vector<BYTE>& data);

// Appends the text form of the key `shown` (e.g. "HKLM\Software") and all
// below it to *out, subkeys in enumeration order. Returns a Win32 number.
LONG regtext_dump(std::string_view shown, std::string* out);

// Loads a text into the registry as one transaction: on any error nothing is
// changed and *error names the line and the fault. Returns a Win32 number
// (ERROR_INVALID_DATA for a text that does not parse).
LONG regtext_load(std::string_view text, std::string* error);

}  // namespace winsim
