// Shared by the counter-tool stand-ins: the performance library's registry
// keys, the tools' knobs and the argument record.
//
// The command line is read before anything else: a tool given no argument,
// several, an empty one or an option says which ("lodctr: extra argument
// 'b.ini'"), with its usage, on standard error and ends with exit code 87
// (ERROR_INVALID_PARAMETER), touching neither the host folder nor the store;
// "--help" (or "-h", "/?") prints the usage and exits 0 (1 when it cannot be
// written).
//
// Knobs are host-store settings a test sets: "<tool>.hang_ms" makes the tool
// sleep that long (real time) before it works, "<tool>.exit_code" makes it
// end at once with that code. Each run records its arguments as REG_SZ
// "<Tool> Arguments" under the Perflib key. Exit codes are Windows numbers
// handed back through winsim::process_exit.
#pragma once

#include <string>

#include "winsim/types.h"

namespace countertools {

// HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Perflib".
extern const char* const PERFLIB_KEY;
// HKLM "SYSTEM\CurrentControlSet\Services".
extern const char* const SERVICES_KEY;

// The one argument of the command line, or the end of the program as said
// above. tool is the tool's name, usage its usage line, what the argument
// ("counter file").
const char* one_argument(const char* tool, const char* usage, const char* what, int argc,
                         char** argv);
// Ends the program as for a wrong command line, saying why first.
[[noreturn]] void refuse_command_line(const char* tool, const char* usage, const std::string& why);

// Says why the tool fails (one line on standard error, printf-style) and
// returns code.
DWORD refused(DWORD code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Applies the knobs of tool; returns true when the tool must end with *code.
bool apply_knobs(const char* tool, DWORD* code);
// Records the arguments (argv[1..]) under the Perflib key.
void record_arguments(const char* value_name, int argc, char** argv);
// Reads a REG_DWORD; fallback when missing or of another type.
DWORD read_dword(const std::string& key, const char* name, DWORD fallback);

}  // namespace countertools
