// Performance extensions and counter commands; see services.h.
#include <cstring>
#include <string>
#include <vector>

#include "common/startup/root.h"
#include "mountcfg/msgbuf.h"
#include "mountcfg/perfrows.h"
#include "mountcfg/regval.h"
#include "mountcfg/services.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/status.h"
#include "winsim/winio.h"

namespace {

// One row per extension, found by its pseudo-service name or its flag. The install command runs
// inside the bin folder, so "lodctr xrperf.ini" finds its file there. On removal the client row
// deletes only its Performance key, while the proxy row deletes the whole xrpxperf service key.
const PerfRow kRows[] = {
    {PERF_CLIENT, "SWS_SVCNM_XRFSPERF", "System\\CurrentControlSet\\Services\\Xrfs\\Performance",
     "Client Perfmon", "xrperf.dll", "OpenXrPerf", "CollectXrPerf", "CloseXrPerf",
     "lodctr xrperf.ini", "unlodctr xrfs", "System\\CurrentControlSet\\Services\\Xrfs\\Performance"},
    {PERF_PROXY, "SWS_SVCNM_XRFSPXPERF",
     "System\\CurrentControlSet\\Services\\xrpxperf\\Performance", "LAN Client Perfmon",
     "xrpxperf.dll", "OpenPxPerf", "CollectPxPerf", "ClosePxPerf", "lodctr xrpxperf.ini",
     "unlodctr xrpxperf", "System\\CurrentControlSet\\Services\\xrpxperf"},
};

// Each command gets at most 10000 ms. Tests can change the wait through
// RunCommandSetTimeoutForTests.
constexpr DWORD kCommandWaitMs = 10000;
DWORD g_command_wait_ms = kCommandWaitMs;

// These lines are appended after whatever failure text the step left, so the message ends with
// this summary.
const char* const kInstallLine =
    "\nError installing Windows Registry entries\nfor Performance Monitoring (perfmon).\n";
const char* const kRemoveLine =
    "\nError removing Windows Registry entries\nfor Performance Monitoring (perfmon).\n";

}  // namespace

// A null name finds nothing. Names match exactly and case counts: "sws_svcnm_xrfsperf" finds no
// row.
const PerfRow* perf_row_by_service(const char* name) {
  if (!name) return nullptr;
  for (const auto& r : kRows)
    if (strcmp(name, r.service) == 0) return &r;
  return nullptr;
}

// Only an exact flag matches. A mask with both bits set, or with neither, gives null.
const PerfRow* perf_row_by_flag(int flag) {
  for (const auto& r : kRows)
    if (r.flag == flag) return &r;
  return nullptr;
}

#ifdef XRFS_TESTING
// A zero restores the 10000 ms default, so a test can undo its own change.
void RunCommandSetTimeoutForTests(uint32_t ms) { g_command_wait_ms = ms ? ms : kCommandWaitMs; }
#endif

namespace {

// RunCommand, also telling whether the result is the program's own exit
// code (the program ran and ended) rather than the error of starting it,
// reading its end or waiting for it: the same number can be either.
int run_command(const char* command_line, int show, char* msg, int size, bool* exit_code) {
  *exit_code = false;
  // The message starts empty, so it only ever holds this command's text.
  msg_clear(msg, size);
  const char* line = command_line ? command_line : "";
  // A nonzero show asks for the program's window to be shown.
  winsim::Process* p = winsim::process_start(line, show != 0);
  if (!p) {
    // The error of the failed start is the result. exit_code stays false, so a caller can tell
    // this 2 apart from a program's own exit code of 2.
    int e = static_cast<int>(GetLastError());
    msg_append(msg, size, "Error creating process: '%s'", line);
    return e;
  }
  int rc = 0;
  // A program still running when the wait ends is ended by the close below
  // before the caller goes on.
  DWORD waited = winsim::process_wait(p, g_command_wait_ms);
  // The program ended. Only on this path can the result be its own exit code.
  if (waited == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (!winsim::process_exit_code(p, &code)) {
      rc = static_cast<int>(GetLastError());
      msg_append(msg, size, "Failed to get exit status for process: '%s'", line);
    } else {
      *exit_code = true;
      // Exit code 0 is success and leaves rc at 0. Any other code is returned as it is: a tool
      // ending with 1010 returns 1010.
      if (code != 0) {
        rc = static_cast<int>(code);
        msg_append(msg, size, "Command returned error: '%s'", line);
      }
    }
  } else if (waited == WAIT_TIMEOUT) {
    rc = ERROR_WAIT_TIMEOUT;
    msg_append(msg, size, "Command timed out: '%s'", line);
  } else if (waited == WAIT_ABANDONED_0) {
    // The wait's own result value is returned as the error number.
    rc = WAIT_ABANDONED_0;
    msg_append(msg, size, "Command was abandoned: '%s'", line);
  } else if (waited == WAIT_FAILED) {
    rc = static_cast<int>(GetLastError());
    msg_append(msg, size, "Error waiting for process: '%s'", line);
  } else {
    // Any other wait result is returned as it is, so the caller still gets a nonzero result.
    rc = static_cast<int>(waited);
    msg_append(msg, size, "WaitForSingleObject returned unexpected result: '%s'", line);
  }
  // Runs on every path after a successful start, including a timeout.
  winsim::process_close(p);
  return rc;
}

}  // namespace

// This form drops the distinction between an exit code and a start error; only PerfCountersRemove
// needs it.
int RunCommand(const char* command_line, int show, char* msg, int size) {
  bool exit_code = false;
  return run_command(command_line, show, msg, size, &exit_code);
}

// When the PERF_CLIENT bit is set, the client row is used even if PERF_PROXY is set too. The proxy
// row is used only without it.
int PerfCountersRegister(int flags, char* msg, int size) {
  msg_clear(msg, size);
  const PerfRow* row = perf_row_by_flag((flags & PERF_CLIENT) ? PERF_CLIENT : PERF_PROXY);
  // The four values land together or not at all.
  winsim::RegTransaction txn;
  HKEY key = nullptr;
  // The key is created when missing, or opened when present.
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, row->key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr);
  if (rc != 0) {
    msg_append(msg, size, "Failed to create Performance Registry key: %s", row->key);
    return rc;
  }
  const char* const values[][2] = {{"Library", row->library},
                                   {"Open", row->open},
                                   {"Collect", row->collect},
                                   {"Close", row->close}};
  for (const auto& v : values) {
    // The size counts the terminator: "xrperf.dll" is 10 characters, so 11 bytes are written.
    rc = RegSetValueExA(key, v[0], 0, REG_SZ, reinterpret_cast<const BYTE*>(v[1]),
                        static_cast<DWORD>(strlen(v[1]) + 1));
    if (rc != 0) {
      msg_append(msg, size, "Failed to set Performance Registry value: %s/%s", row->key, v[1]);
      // Stops at the first value that fails. rc stays nonzero, so the commit below is skipped.
      break;
    }
  }
  RegCloseKey(key);
  if (rc == 0) {
    // Only now do the four values become visible. A failed commit is reported with the library
    // value's name.
    rc = txn.commit();
    if (rc != 0)
      msg_append(msg, size, "Failed to set Performance Registry value: %s/%s", row->key,
                 row->library);
  }
  return rc;
}

int PerfCountersInstall(int flags, char* msg, int size) {
  msg_clear(msg, size);
  std::vector<char> saved(4096);
  // A path of 4096 characters or more returns the size it needs, which is n >= saved.size(). The
  // folder could then not be restored, so the install is refused.
  DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(saved.size()), saved.data());
  std::string bin = std::string(get_install_root()) + "\\bin";
  if (n == 0 || n >= saved.size() || !SetCurrentDirectoryA(bin.c_str())) {
    int e = static_cast<int>(GetLastError());
    // A path that was too long is not an error of the call, so the last error can be 0. The result
    // is still made nonzero.
    if (e == 0) e = ERROR_FILENAME_EXCED_RANGE;
    // Named in the system's backslash form, whatever form the root has.
    msg_append(msg, size, "Couldn't change to directory: %s\n", winsim::backslashed(bin).c_str());
    msg_append(msg, size, "%s", kInstallLine);
    return e;
  }
  int rc = 0;
  // Client first, then proxy. A failure of the client stops the loop, so the proxy is not tried.
  for (int flag : {PERF_CLIENT, PERF_PROXY}) {
    if (!(flags & flag)) continue;
    const PerfRow* row = perf_row_by_flag(flag);
    rc = PerfCountersRegister(flag, msg, size);
    // The counter command runs only after its Performance values are in place.
    if (rc == 0) rc = RunCommand(row->install, 0, msg, size);
    if (rc != 0) break;
  }
  // Runs whether the loop succeeded or failed, so the caller's folder comes back either way.
  SetCurrentDirectoryA(saved.data());
  if (rc != 0) msg_append(msg, size, "%s", kInstallLine);
  return rc;
}

// Handles the selected extensions in the order client, then proxy. The first failure returns at
// once and leaves any later extension as it was.
int PerfCountersRemove(int flags, char* msg, int size) {
  msg_clear(msg, size);
  for (int flag : {PERF_CLIENT, PERF_PROXY}) {
    if (!(flags & flag)) continue;
    const PerfRow* row = perf_row_by_flag(flag);
    // The tool's own answers "no key" (2) and "nothing registered" (1010)
    // leave nothing to remove; the same numbers from starting the tool mean
    // that no removal was made, and the key stays for one that can run.
    bool exit_code = false;
    int rc = run_command(row->remove, 0, msg, size, &exit_code);
    // The message is cleared too, so an answer that is accepted leaves no "Command returned error"
    // text behind.
    if (exit_code && (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_BADKEY)) {
      msg_clear(msg, size);
      rc = 0;
    }
    if (rc != 0) {
      msg_append(msg, size, "%s", kRemoveLine);
      return rc;
    }
    // The key is deleted only after the tool has succeeded. RegDeleteTree counts a key that is
    // already missing as success.
    rc = RegDeleteTree(REGROOT_HKLM, row->remove_key, nullptr);
    if (rc != 0) {
      msg_append(msg, size, "Could not delete registry entry (error %d): \n%s", rc,
                 row->remove_key);
      msg_append(msg, size, "%s", kRemoveLine);
      return rc;
    }
  }
  return 0;
}
