// The whole set of services and the drivers' shutdown; see services.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/startup/root.h"
#include "mountcfg/mount.h"
#include "mountcfg/mount_private.h"
#include "mountcfg/msgbuf.h"
#include "mountcfg/regval.h"
#include "mountcfg/services.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/process.h"
#include "winsim/status.h"
#include "winsim/winio.h"
#include "winsim/xrfsdev.h"

namespace {

// Size of the shared text buffer that each step of HyfsWinSvcStopAll writes into; a later step
// overwrites an earlier step's text.
constexpr int kText = 1024;
// Put before the text that mount_back returns when a file system unmounted for the stop cannot be
// mounted again.
constexpr const char* kNotMountedAgain =
    "A file system unmounted for the stop could not be mounted again:\n";
// Used only when the drivers were shut down before the failing step, so nothing can be mounted
// again.
constexpr const char* kLeftUnmounted =
    "The file systems unmounted for the stop are left unmounted:\n";

// Whether a system path names an existing file: 0 (yes), 2 (no), or the
// error of the test.
int file_test(const std::string& system_path, bool* exists) {
  *exists = false;
  std::string host;
  // A path with no host equivalent is an error of the test, not a missing file.
  if (!winsim::host_path(system_path, &host)) return static_cast<int>(GetLastError());
  struct stat st;
  if (stat(host.c_str(), &st) == 0) {
    *exists = true;
    return 0;
  }
  // A missing file or folder is not an error. ENOENT becomes ERROR_FILE_NOT_FOUND, so the function
  // returns 0 with exists false and the caller skips that component. Any other errno is returned
  // as is.
  int e = winsim::win32_from_errno(errno);
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : e;
}

}  // namespace

// Opens the device, sends one control code and closes the handle on every path. A negative size is
// passed as 0.
int DeviceIoctl(const char* path, uint32_t code, void* in, int in_size, void* out, int out_size) {
  winsim::DrvHandle h = winsim::drv_open(path, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!h) return static_cast<int>(GetLastError());
  int rc = 0;
  DWORD returned = 0;
  if (!winsim::drv_io_control(h, code, in, in_size < 0 ? 0 : static_cast<DWORD>(in_size), out,
                              out_size < 0 ? 0 : static_cast<DWORD>(out_size), &returned))
    rc = static_cast<int>(GetLastError());
  winsim::drv_close(h);
  return rc;
}

// Sends the shutdown control first to the client device and then to the filter device. A device
// that cannot be found counts as a driver that is not loaded and has nothing to shut down.
int _HyfsDriversStop(int* reboot, int flags, char* msg, int size) {
  (void)flags;
  msg_clear(msg, size);
  int client = DeviceIoctl("\\\\.\\xrfs", XRFS_IOCTL_SHUTDOWN, nullptr, 0, nullptr, 0);
  if (client == ERROR_FILE_NOT_FOUND) client = 0;  // not loaded
  if (client)
    msg_append(msg, size,
               "Could not shut down file system Client driver.\nError %d/0x%X _HyfsDriversStop):\n",
               client, static_cast<unsigned>(client));
  int filter = DeviceIoctl("\\\\.\\xrfilter", XRFS_IOCTL_SHUTDOWN, nullptr, 0, nullptr, 0);
  if (filter == ERROR_FILE_NOT_FOUND) filter = 0;
  if (filter)
    msg_append(msg, size,
               "Could not shut down file system Filter driver.\nError %d/0x%X _HyfsDriversStop):\n",
               filter, static_cast<unsigned>(filter));
  // The client's error wins. For example, client 0 and filter ERROR_INVALID_PARAMETER gives rc
  // ERROR_INVALID_PARAMETER, which becomes ERROR_INVALID_FUNCTION and sets the reboot flag.
  int rc = client ? client : filter;
  if (rc == ERROR_INVALID_PARAMETER) rc = ERROR_INVALID_FUNCTION;
  if (rc == ERROR_INVALID_FUNCTION && reboot) *reboot = 1;
  return rc;
}

// The steps run in this order: unmount (only with WINSVC_DRIVERS), open the manager, stop the port
// mapper, shut down the drivers, stop the client and the filter, stop XrfsRPCPM, and remove
// entries (only with WINSVC_DELETE). After the manager is open, a failing step does not stop the
// later ones.
int HyfsWinSvcStopAll(int* reboot, int flags, char* msg, int size) {
  msg_clear(msg, size);
  int ignored = 0;
  if (!reboot) reboot = &ignored;
  *reboot = 0;
  int result = 0;
  std::string kept;   // the text of the first failing step of 1 to 6
  std::string extra;  // every text of step 7
  char text[kText];
  // Keeps the first failure's code and copies its text at once, before the next step overwrites
  // the shared buffer.
  auto note = [&](int rc) {
    if (rc != 0 && result == 0) {
      result = rc;
      kept = text;
    }
  };
  SC_HANDLE manager = nullptr;
  // What the unmount step unmounted, and whether the drivers then went: a
  // stop that fails while they still serve mounts those file systems again,
  // so a failed stop leaves every file system where it was.
  VolList* unmounted = nullptr;
  bool drivers_down = false;
  // Runs once; each break skips the remaining steps and goes straight to the cleanup and remount
  // below.
  do {
    if (flags & WINSVC_DRIVERS) {
      char back[512];
      // This is all or none. On failure nothing stays unmounted, and back holds only the text
      // about file systems that could not be mounted again.
      int rc = unmount_configured_all_or_none(&unmounted, back, sizeof back);
      if (rc != 0) {
        snprintf(text, sizeof text, "An error (%d) occurred unmounting file systems\n\n", rc);
        note(rc);
        if (back[0]) extra += std::string(kNotMountedAgain) + back + "\n";
        break;
      }
    }
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager) {
      snprintf(text, sizeof text, "%s",
               "A failure occurred opening the Windows\nService Control Manager (OpenSCManager)");
      note(static_cast<int>(GetLastError()));
      break;
    }
    int rb = 0;
    // rb gathers the reboot flags of the separate stops and is copied into *reboot only after
    // every stop has run.
    note(HyfsWinSvcStop(manager, SVC_PORTMAPPER, flags, &rb, text, sizeof text));
    int driver_flags = flags;
    if (flags & WINSVC_DRIVERS) {
      int rc = _HyfsDriversStop(&rb, flags, text, sizeof text);
      if (rc != 0) {
        *reboot = 1;
        note(rc);
      }
      // Only a clean shutdown counts. When the drivers are down, a later failure cannot mount file
      // systems again.
      drivers_down = rc == 0;
      // A driver that refuses to shut down is neither stopped nor waited for.
      if (rc == ERROR_INVALID_FUNCTION) driver_flags &= ~(WINSVC_STOP | WINSVC_DRIVERS);
    }
    note(HyfsWinSvcStop(manager, SVC_CLIENT, driver_flags, &rb, text, sizeof text));
    note(HyfsWinSvcStop(manager, SVC_FILTER, driver_flags, &rb, text, sizeof text));
    note(HyfsWinSvcStop(manager, SVC_RPCPM, flags, &rb, text, sizeof text));
    if (rb) *reboot = 1;
    // Removal errors do not go through note. Every one of their texts is kept in extra, but the
    // code is set only when no earlier step failed.
    if (flags & WINSVC_DELETE) {
      int rc = PerfCountersRemove(PERF_PROXY, text, sizeof text);
      if (rc != 0) {
        if (result == 0) result = rc;
        extra += text;
      }
      for (const char* key : {"System\\CurrentControlSet\\Services\\XrfsPM",
                              "System\\CurrentControlSet\\Services\\XrfsRPCPM"}) {
        rc = RegDeleteTree(REGROOT_HKLM, key, nullptr);
        if (rc != 0) {
          if (result == 0) result = rc;
          snprintf(text, sizeof text, "Could not delete registry entry (error %d): \n%s", rc, key);
          extra += text;
        }
      }
    }
  } while (false);
  if (manager) CloseServiceHandle(manager);
  // The file systems are mounted again only when the stop failed and the drivers still serve
  // mounts.
  if (result && unmounted && !drivers_down) {
    char back[512];
    if (mount_back(unmounted, back, sizeof back) != 0)
      extra += std::string(kNotMountedAgain) + back + "\n";
  } else if (result && unmounted) {
    // The drivers went before the failing step: what was unmounted for the
    // stop stays unmounted, and the text names each.
    std::string names;
    // Lists only the nodes that the unmount flagged VOLNODE_DONE, which are the ones it actually
    // unmounted.
    for (const VolNode* n = unmounted->first; n; n = n->next)
      if ((n->flags & VOLNODE_DONE) && n->status) names += std::string(n->status->name) + "\n";
    if (!names.empty()) extra += std::string(kLeftUnmounted) + names;
  }
  VolListFree(&unmounted);
  // On failure the message is the first failing step's text, then every extra text, then the
  // closing line. On success msg stays empty.
  if (result) {
    msg_append(msg, size, "%s%s", kept.c_str(), extra.c_str());
    msg_append(msg, size, "%s", "Failed to stop or remove Windows Services");
  }
  return result;
}

int HyfsWinSvcStartAll(int* reboot, char* msg, int size) {
  msg_clear(msg, size);
  int ignored = 0;
  if (!reboot) reboot = &ignored;
  const std::string root = get_install_root();
  // Loaded before BrandName is used for the display names below.
  brand_load();
  int result = 0;
  SC_HANDLE manager = nullptr;
  do {
    char system[256];
    UINT n = GetSystemDirectoryA(system, sizeof system);
    // The function returns 0 on error, or the size it needs when the buffer is too small, so n >=
    // sizeof system means the path would be cut short.
    if (n == 0 || n >= sizeof system) {
      result = n == 0 ? static_cast<int>(GetLastError()) : ERROR_INSUFFICIENT_BUFFER;
      msg_append(msg, size, "Windows GetSystemDirectory function failed (Error %d)", result);
      break;
    }
    const std::string drivers = std::string(system) + "\\drivers";
    const std::string client_file = drivers + "\\xrfs.sys";
    const std::string filter_file = drivers + "\\xrfsfilter.sys";
    const std::string server_file = root + "\\" + "bin\\fsm.exe";
    // A component whose file is missing is skipped, not reported. The steps below depend on which
    // files exist.
    bool client = false, filter = false, server = false;
    if ((result = file_test(client_file, &client)) != 0) {
      msg_append(msg, size, "Error checking status of xrfs.sys (Error %d)", result);
      break;
    }
    if ((result = file_test(filter_file, &filter)) != 0) {
      msg_append(msg, size, "Error checking status of xrfsfilter.sys (Error %d)", result);
      break;
    }
    if ((result = file_test(server_file, &server)) != 0) {
      msg_append(msg, size, "Error checking status of fsm.exe (Error %d)", result);
      break;
    }
    // The performance extensions are installed only when the client driver file exists.
    if (client && (result = PerfCountersInstall(PERF_CLIENT | PERF_PROXY, msg, size)) != 0) break;
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager) {
      result = static_cast<int>(GetLastError());
      msg_append(msg, size, "Windows OpenSCManager function failed (Error %d)", result);
      break;
    }
    char display[256];
    if (client) {
      snprintf(display, sizeof display, "%s%s", BrandName, "Client");
      if ((result = HyfsWinSvcStart(manager, SVC_CLIENT, client_file.c_str(), display,
                                    WINSVC_FS_DRIVER, reboot, msg, size)) != 0)
        break;
    }
    // The filter starts only alongside the client driver or the port mapper program.
    if (filter && (client || server)) {
      snprintf(display, sizeof display, "%s %s", BrandName, "Filter");
      if ((result = HyfsWinSvcStart(manager, SVC_FILTER, filter_file.c_str(), display,
                                    WINSVC_FS_DRIVER, reboot, msg, size)) != 0)
        break;
    }
    if (client || server) {
      snprintf(display, sizeof display, "%s %s", BrandName, " fsmpm");
      // Quoted: unquoted, a root with blanks ("C:\Program Files\...") lets the
      // service manager start "C:\Program.exe" in the port mapper's place.
      // A service made earlier takes this path too (see HyfsWinSvcCreate).
      const std::string program = "\"" + root + "\\" + "bin\\fsmpm.exe\"";
      // Without WINSVC_FS_DRIVER, the port mapper is not set up as a file-system driver.
      if ((result = HyfsWinSvcStart(manager, SVC_PORTMAPPER, program.c_str(), display,
                                    WINSVC_RESTART | 2, reboot, msg, size)) != 0)
        break;
    }
  } while (false);
  if (manager) CloseServiceHandle(manager);
  // The first failure ends the call, and services already started stay started. The closing line
  // follows that step's text.
  if (result) msg_append(msg, size, "%s", "\nFailed to start Windows Services (HyfsWinSvcStartAll)");
  return result;
}
