// lodctr stand-in: "lodctr <file.ini>" reads the counter file (found through
// the current folder), takes the driver's name from "drivername=" of its
// [info] section and one counter for every "<symbol>_009_NAME=" line of its
// [text] section, and gives the driver's Performance key the values
// "First Counter", "Last Counter", "First Help" and "Last Help", numbered
// after the Perflib key's "Last Counter" and "Last Help" (which move on).
// A driver already registered keeps its numbers. Exit codes: 0; 87 usage
// (nothing is touched, see perflib.h); 2 a file that cannot be read (missing,
// a folder, a FIFO or a device: never waited on) or a missing Performance
// key; 13 a file without driver or counters, a driver name that is not one
// key's name, or counter numbers that would pass 2^32 - 1. A failure says
// why on standard error.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "standins/countertools/perflib.h"
#include "winsim/cmdline.h"
#include "winsim/paths.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/regular_file.h"
#include "winsim/services.h"
#include "winsim/status.h"

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b);
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

LONG set_dword(HKEY k, const char* name, DWORD v) {
  return RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

// The whole file at host into *text; false with *why.
bool read_file(const std::string& host, std::string* text, std::string* why) {
  // Only a file is read: a folder opens, but reads as an empty file would,
  // and a FIFO would hold the tool up.
  int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0) {
    *why = winsim::open_regular_error_text(errno);
    return false;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text->append(buf, static_cast<size_t>(n));
  if (n < 0) *why = std::strerror(errno);
  close(fd);
  return n == 0;
}

DWORD run(const char* file) {
  std::string host, text, why = "no such path on this host";
  if (!winsim::host_path(file, &host) || !read_file(host, &text, &why))
    return countertools::refused(ERROR_FILE_NOT_FOUND, "lodctr: cannot read %s: %s", file,
                                 why.c_str());
  std::istringstream in(text);
  std::string line, section, driver;
  DWORD counters = 0;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    if (strcasecmp(section.c_str(), "[info]") == 0 && strcasecmp(key.c_str(), "drivername") == 0)
      driver = trim(line.substr(eq + 1));
    else if (strcasecmp(section.c_str(), "[text]") == 0 && ends_with(key, "_009_NAME"))
      ++counters;
  }
  if (driver.empty())
    return countertools::refused(ERROR_INVALID_DATA, "lodctr: %s: no driver name in [info]", file);
  // The name becomes part of a registry key path: one key's name only, as
  // unlodctr takes it.
  if (!winsim::service_name_valid(driver.c_str()))
    return countertools::refused(ERROR_INVALID_DATA, "lodctr: %s: %s in [info] is not a driver name",
                                 file, winsim::cmdline_shown(driver).c_str());
  if (counters == 0)
    return countertools::refused(ERROR_INVALID_DATA, "lodctr: %s: no counter names in [text]",
                                 file);
  std::string perf_key = std::string(countertools::SERVICES_KEY) + "\\" + driver + "\\Performance";
  winsim::RegTransaction txn;
  HKEY perf = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, perf_key.c_str(), 0, KEY_ALL_ACCESS, &perf) != 0)
    return countertools::refused(ERROR_FILE_NOT_FOUND, "lodctr: driver %s has no key %s",
                                 driver.c_str(), perf_key.c_str());
  if (countertools::read_dword(perf_key, "First Counter", 0) != 0) {
    RegCloseKey(perf);
    return 0;
  }
  DWORD last_counter = countertools::read_dword(countertools::PERFLIB_KEY, "Last Counter", 1846);
  DWORD last_help = countertools::read_dword(countertools::PERFLIB_KEY, "Last Help", 1847);
  // The new numbers must fit the registry's 32-bit values: a number that
  // wrapped would name counters already there (or 0, "none registered").
  const uint64_t span = 2 * static_cast<uint64_t>(counters);
  if (last_counter + span > 0xFFFFFFFFull || last_help + span > 0xFFFFFFFFull) {
    RegCloseKey(perf);
    return countertools::refused(ERROR_INVALID_DATA,
                                 "lodctr: %u counters of %s do not fit after Last Counter %u and "
                                 "Last Help %u",
                                 static_cast<unsigned>(counters), driver.c_str(),
                                 static_cast<unsigned>(last_counter), static_cast<unsigned>(last_help));
  }
  LONG rc = set_dword(perf, "First Counter", last_counter + 2);
  if (rc == 0) rc = set_dword(perf, "Last Counter", last_counter + 2 * counters);
  if (rc == 0) rc = set_dword(perf, "First Help", last_help + 2);
  if (rc == 0) rc = set_dword(perf, "Last Help", last_help + 2 * counters);
  RegCloseKey(perf);
  HKEY lib = nullptr;
  if (rc == 0)
    rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, countertools::PERFLIB_KEY, 0, nullptr, 0,
                         KEY_ALL_ACCESS, nullptr, &lib, nullptr);
  if (rc == 0) {
    rc = set_dword(lib, "Last Counter", last_counter + 2 * counters);
    if (rc == 0) rc = set_dword(lib, "Last Help", last_help + 2 * counters);
    RegCloseKey(lib);
  }
  if (rc == 0) rc = txn.commit();
  if (rc != 0) return countertools::refused(static_cast<DWORD>(rc), "lodctr: cannot register %s",
                                            driver.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* file =
      countertools::one_argument("lodctr", "usage: lodctr <counter file.ini>", "counter file", argc, argv);
  DWORD code = 0;
  if (!countertools::apply_knobs("lodctr", &code)) code = run(file);
  countertools::record_arguments("Lodctr Arguments", argc, argv);
  winsim::process_exit(code);
}
