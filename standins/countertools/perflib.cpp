// Knobs and records shared by the counter-tool stand-ins; see perflib.h.
#include "standins/countertools/perflib.h"

#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winsim/checked_output.h"
#include "winsim/cmdline.h"
#include "winsim/hoststore.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace countertools {

const char* const PERFLIB_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
const char* const SERVICES_KEY = "SYSTEM\\CurrentControlSet\\Services";

// Appends the newline the usage line lacks, has cmdline_refuse say why, and exits with 87, so it
// never returns to its caller.
void refuse_command_line(const char* tool, const char* usage, const std::string& why) {
  winsim::cmdline_refuse(tool, why, (std::string(usage) + "\n").c_str());
  winsim::process_exit(ERROR_INVALID_PARAMETER);
}

const char* one_argument(const char* tool, const char* usage, const char* what, int argc,
                         char** argv) {
  // Help is taken only as the sole argument; with a second argument, "-h" or "--help" reaches the
  // option check below and is refused as an unknown option.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "/?") == 0)) {
    std::printf("%s\n", usage);
    winsim::process_exit(static_cast<DWORD>(winsim::exit_code_checked(tool, 0)));
  }
  // Options are checked before the count, so "x.ini -v" reports the option, not an extra argument.
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') refuse_command_line(tool, usage, winsim::cmdline_unknown_option(argv[i]));
  if (argc < 2) refuse_command_line(tool, usage, std::string("no ") + what + " given");
  if (argc > 2) refuse_command_line(tool, usage, winsim::cmdline_extra(argv[2]));
  if (argv[1][0] == '\0') refuse_command_line(tool, usage, std::string("an empty ") + what);
  return argv[1];
}

DWORD refused(DWORD code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  // The code follows the message in parentheses, for example "lodctr: ... (13)".
  std::fprintf(stderr, " (%u)\n", static_cast<unsigned>(code));
  return code;
}

bool apply_knobs(const char* tool, DWORD* code) {
  std::string base(tool);
  // strtol gives 0 for a missing or non-numeric setting, so no sleep happens then.
  long hang = strtol(winsim::host_setting_get(base + ".hang_ms", "0").c_str(), nullptr, 10);
  if (hang > 0) {
    // A hang of 1500 ms splits into 1 s and 500000000 ns; nanosleep writes the time left back into
    // ts, so an interrupted sleep resumes with only the remainder.
    timespec ts{hang / 1000, (hang % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  std::string forced = winsim::host_setting_get(base + ".exit_code", "");
  // An exit_code setting that is present but not a number parses to 0, so the tool skips its work
  // and ends with 0; the callers still record their arguments.
  if (forced.empty()) return false;
  *code = static_cast<DWORD>(strtoul(forced.c_str(), nullptr, 10));
  return true;
}

void record_arguments(const char* value_name, int argc, char** argv) {
  // Arguments are joined with single spaces, so an argument that itself holds a space cannot be
  // told apart in the record.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line += argv[i];
  }
  HKEY k = nullptr;
  // The Perflib key is created when missing; if that fails, nothing is recorded and nothing is
  // reported.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, PERFLIB_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                      nullptr) != 0)
    return;
  RegSetValueExA(k, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                 static_cast<DWORD>(line.size() + 1));
  RegCloseKey(k);
}

DWORD read_dword(const std::string& key, const char* name, DWORD fallback) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return fallback;
  DWORD type = 0, size = 4, value = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  // Only a 4-byte REG_DWORD counts; a failed open or query, another type or another size all give
  // fallback.
  return rc == 0 && type == REG_DWORD && size == 4 ? value : fallback;
}

}  // namespace countertools
