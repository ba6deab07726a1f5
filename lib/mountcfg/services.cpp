// Status, stop, create and start of one service; see services.h.
#include "mountcfg/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mountcfg/msgbuf.h"
#include "mountcfg/perfrows.h"
#include "mountcfg/regval.h"
#include "winsim/errors.h"
#include "winsim/sleep.h"
#include "winsim/status.h"
#include "winsim/winio.h"

// The service names handled here. The last two are the pseudo-services of the performance
// extensions and match the rows' service names.
const char* const SVC_CLIENT = "xrfs";
const char* const SVC_FILTER = "xrfsfilter";
const char* const SVC_PORTMAPPER = "XrfsPM";
const char* const SVC_RPCPM = "XrfsRPCPM";
const char* const SVC_PERF_CLIENT = "SWS_SVCNM_XRFSPERF";
const char* const SVC_PERF_PROXY = "SWS_SVCNM_XRFSPXPERF";

namespace {

// Room for the configuration and its texts. A configuration that needs more makes
// QueryServiceConfigA fail, and that failure is noted.
constexpr DWORD kConfigBuffer = 4096;
// 40 tries 500 ms apart give a stopping service about 20 s.
constexpr int kStopTries = 40;
constexpr DWORD kStopWaitMs = 500;
// 15 tries 333 ms apart give a pending service about 5 s to settle.
constexpr int kSettleTries = 15;
constexpr DWORD kSettleWaitMs = 333;

void copy_text(char* out, size_t size, const char* text) {
  // A null text becomes empty. A longer text is cut to size - 1 characters and terminated.
  snprintf(out, size, "%s", text ? text : "");
}

// The first failure of a sequence: its result and its text.
struct FirstFailure {
  int result = 0;
  std::string text;
  // Keeps only the first nonzero result. Later failures, and results of 0, change nothing.
  void note(int rc, const char* what) {
    if (result == 0 && rc != 0) {
      result = rc;
      text = what;
    }
  }
};

int last_error() { return static_cast<int>(GetLastError()); }

// The service's state now, or 0 when it cannot be queried (the last error
// is kept).
DWORD state_now(SC_HANDLE service) {
  // The caller's last error is put back. HyfsWinSvcStart can then still read StartServiceA's error
  // after querying the state.
  DWORD e = GetLastError();
  SERVICE_STATUS ss{};
  DWORD state = QueryServiceStatus(service, &ss) ? ss.dwCurrentState : 0;
  SetLastError(e);
  return state;
}

bool pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

}  // namespace

// The state comes only from whether "First Counter" can be read as a number from the Performance
// key. If it can, the extension is reported as running with system start; if not, as stopped and
// disabled.
int HyfsWinSvcPerfStatus(const char* name, WinSvcStatus* st, char* msg, int size) {
  msg_clear(msg, size);
  if (!st) return W_EINVAL;
  const PerfRow* row = perf_row_by_service(name);
  if (!row) {
    msg_append(msg, size, "%s", "Internal Error - Invalid Service Name");
    return ERROR_INVALID_DATA;
  }
  memset(st, 0, sizeof *st);
  copy_text(st->display, sizeof st->display, row->display);
  DWORD first = 0;
  if (RegReadDword(REGROOT_HKLM, row->key, "First Counter", &first) == 0) {
    st->state_code = 5;
    copy_text(st->state_text, sizeof st->state_text, "Running");
    st->start_code = 1;
    copy_text(st->start_text, sizeof st->start_text, "System Start");
  } else {
    st->state_code = 8;
    copy_text(st->state_text, sizeof st->state_text, "Stopped");
    st->start_code = 3;
    copy_text(st->start_text, sizeof st->start_text, "Disabled");
  }
  // The account field holds the pseudo-service name.
  copy_text(st->account, sizeof st->account, row->service);
  st->error_control = 0;
  return 0;
}

int HyfsWinSvcStatus(const char* name, WinSvcStatus* st, char* msg, int size) {
  msg_clear(msg, size);
  if (!st) return W_EINVAL;
  // Pseudo-service names never reach the service manager.
  if (perf_row_by_service(name)) return HyfsWinSvcPerfStatus(name, st, msg, size);
  memset(st, 0, sizeof *st);
  // Freed on every path below.
  auto* config = static_cast<QUERY_SERVICE_CONFIGA*>(malloc(kConfigBuffer));
  if (!config) {
    msg_append(msg, size, "%s", "Out of Memory.");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  FirstFailure f;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  SC_HANDLE service = nullptr;
  if (!manager) {
    f.note(last_error(), "Could not open Windows Service Control Manager");
  } else if (!(service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG))) {
    int e = last_error();
    // A service that does not exist is not a failure. It is reported as disabled, and the result
    // stays 0.
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
      st->state_code = 1;
      copy_text(st->state_text, sizeof st->state_text, "Disabled");
      st->start_code = 3;
      copy_text(st->start_text, sizeof st->start_text, "Disabled");
    } else {
      f.note(e, "Could not open the Windows Service");
    }
  } else {
    SERVICE_STATUS ss;
    if (!QueryServiceStatus(service, &ss)) {
      f.note(last_error(), "Could not query status of Windows Service");
    } else {
      // 1 for a driver, 2 for anything else.
      st->kind = (ss.dwServiceType & SERVICE_DRIVER) ? 1 : 2;
      struct { DWORD state; uint32_t code; const char* text; } const kStates[] = {
          {SERVICE_STOPPED, 8, "Stopped"},           {SERVICE_START_PENDING, 6, "Start Pending"},
          {SERVICE_STOP_PENDING, 7, "Stop Pending"}, {SERVICE_RUNNING, 5, "Running"},
          {SERVICE_CONTINUE_PENDING, 2, "Continue Pending"},
          {SERVICE_PAUSE_PENDING, 3, "Pause Pending"}, {SERVICE_PAUSED, 4, "Paused"}};
      st->state_code = 0;
      copy_text(st->state_text, sizeof st->state_text, "Unknown");
      // A state missing from the table leaves code 0 and "Unknown".
      for (const auto& s : kStates)
        if (s.state == ss.dwCurrentState) {
          st->state_code = s.code;
          copy_text(st->state_text, sizeof st->state_text, s.text);
        }
      DWORD needed = 0;
      copy_text(st->start_text, sizeof st->start_text, "Unknown");
      if (!QueryServiceConfigA(service, config, kConfigBuffer, &needed)) {
        int e = last_error();
        // ERROR_FILE_NOT_FOUND is passed over: the start text stays "Unknown" and the other
        // configuration fields stay empty.
        if (e != ERROR_FILE_NOT_FOUND)
          f.note(e, "Could not query the Windows Service configuration.");
      } else {
        switch (config->dwStartType) {
          case SERVICE_BOOT_START:
          case SERVICE_SYSTEM_START:
            st->start_code = 4;
            copy_text(st->start_text, sizeof st->start_text, "System Start");
            break;
          case SERVICE_AUTO_START:
            st->start_code = 1;
            copy_text(st->start_text, sizeof st->start_text, "Auto Start");
            break;
          case SERVICE_DEMAND_START:
            st->start_code = 2;
            copy_text(st->start_text, sizeof st->start_text, "Demand Start");
            break;
          case SERVICE_DISABLED:
            st->start_code = 3;
            copy_text(st->start_text, sizeof st->start_text, "Disabled");
            break;
          default:
            break;
        }
        st->error_control = config->dwErrorControl;
        copy_text(st->path, sizeof st->path, config->lpBinaryPathName);
        copy_text(st->group, sizeof st->group, config->lpLoadOrderGroup);
        st->tag = config->dwTagId;
        copy_text(st->dependency, sizeof st->dependency, config->lpDependencies);
        copy_text(st->account, sizeof st->account, config->lpServiceStartName);
        copy_text(st->display, sizeof st->display, config->lpDisplayName);
      }
    }
  }
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  free(config);
  // The message carries only the first failure's text.
  if (f.result) msg_append(msg, size, "%s", f.text.c_str());
  return f.result;
}

int HyfsWinSvcStop(SC_HANDLE manager, const char* name, int flags, int* reboot, char* msg,
                   int size) {
  WinSvcStatus st;
  // A service that does not exist passes here with result 0. It is caught by the open below, which
  // then returns 0.
  int rc = HyfsWinSvcStatus(name, &st, msg, size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    msg_clear(msg, size);
    return 0;
  }
  if (rc != 0) return rc;
  msg_clear(msg, size);
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (!service) {
    int e = last_error();
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return 0;
    msg_append(msg, size, "Error while stopping or \nremoving Windows Service '%s'.\n\n%s", name,
               "Could not open Windows Service Manager");
    return e;
  }
  FirstFailure f;
  // The client and filter drivers are stopped only with WINSVC_DRIVERS. With WINSVC_STOP alone,
  // "xrfs" is not stopped, while "XrfsPM" is.
  bool is_driver_service = strcmp(name, SVC_CLIENT) == 0 || strcmp(name, SVC_FILTER) == 0;
  bool stop = is_driver_service ? (flags & WINSVC_DRIVERS) != 0
                                : (flags & (WINSVC_STOP | WINSVC_DRIVERS)) != 0;
  SERVICE_STATUS ss;
  // If the query fails, the type stays SERVICE_NO_CHANGE, and the disable below leaves the type as
  // it is.
  DWORD type = SERVICE_NO_CHANGE;
  if (!QueryServiceStatus(service, &ss)) {
    f.note(last_error(), "Could not query status of Windows Service");
  } else {
    type = ss.dwServiceType;
    if (stop && ss.dwCurrentState != SERVICE_STOPPED && ss.dwCurrentState != SERVICE_STOP_PENDING &&
        !ControlService(service, SERVICE_CONTROL_STOP, &ss)) {
      int e = last_error();
      // Another process's stop may have come between the query and the
      // control: a service stopped or stopping by now needs none.
      DWORD now = state_now(service);
      // A file system driver refusing the stop control with ERROR_INVALID_SERVICE_CONTROL is not
      // noted, and neither is a service already stopped or stopping.
      if (!(e == ERROR_INVALID_SERVICE_CONTROL && (type & SERVICE_FILE_SYSTEM_DRIVER)) &&
          now != SERVICE_STOPPED && now != SERVICE_STOP_PENDING)
        f.note(e, "Could not stop the Windows Service");
    }
  }
  if (stop) {
    // Polls for the stopped state. A query failing with ERROR_INVALID_SERVICE_CONTROL also ends
    // the wait; other query failures keep polling.
    int tries = 0;
    for (; tries < kStopTries; ++tries) {
      if (QueryServiceStatus(service, &ss)) {
        if (ss.dwCurrentState == SERVICE_STOPPED) break;
      } else if (GetLastError() == static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL)) {
        break;
      }
      Sleep(kStopWaitMs);
    }
    // After 40 tries the service is still not stopped. This is noted and a reboot is asked for.
    if (tries == kStopTries) {
      f.note(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "Windows Service didn't stop.");
      if (reboot) *reboot = 1;
    }
  }
  bool delete_it = (flags & WINSVC_DELETE) != 0;
  if (flags & WINSVC_DISABLE) {
    // The display name read by the status call above is written back with the new start type.
    if (!ChangeServiceConfigA(service, type, SERVICE_DISABLED, SERVICE_ERROR_NORMAL, nullptr,
                              nullptr, nullptr, nullptr, nullptr, "", st.display)) {
      int e = last_error();
      if (e != ERROR_SERVICE_MARKED_FOR_DELETE) {
        f.note(e, "Windows Service ChangeServiceConfig failed.");
        // A service that could not be disabled is not deleted either.
        delete_it = false;
      }
    }
  }
  if (delete_it && !DeleteService(service)) {
    int e = last_error();
    if (e == ERROR_SERVICE_MARKED_FOR_DELETE) {
      // Marked for deletion means the deletion completes later, so this asks for a reboot rather
      // than failing.
      if (reboot) *reboot = 1;
    } else {
      f.note(e, "Could not delete the Windows Service");
    }
  }
  if (!CloseServiceHandle(service)) f.note(last_error(), "Could not close the Windows Service");
  if (f.result)
    msg_append(msg, size, "Error while stopping or \nremoving Windows Service '%s'.\n\n%s", name,
               f.text.c_str());
  return f.result;
}

int HyfsWinSvcStopOne(const char* name, int flags, int* reboot, char* msg, int size) {
  msg_clear(msg, size);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    int e = last_error();
    msg_append(msg, size, "OpenSCManager failed (error=%d)", e);
    return e;
  }
  int rc = HyfsWinSvcStop(manager, name, flags, reboot, msg, size);
  if (!CloseServiceHandle(manager)) {
    int e = last_error();
    // Replaces any earlier message, and the close error becomes the result.
    msg_set(msg, size, "CloseServiceHandle failed (error=%d)", e);
    rc = e;
  }
  return rc;
}

namespace {

// Waits until the service is paused, stopped or running (bounded); false
// when a query fails.
bool settle(SC_HANDLE service, SERVICE_STATUS* ss, FirstFailure* f) {
  // Returns true even when all 15 tries pass while the service is still pending. ss then holds
  // that pending state for the caller to judge.
  for (int tries = 0; tries < kSettleTries; ++tries) {
    if (!QueryServiceStatus(service, ss)) {
      if (f) f->note(last_error(), "Could not query status of Windows Service");
      return false;
    }
    if (ss->dwCurrentState == SERVICE_PAUSED || ss->dwCurrentState == SERVICE_STOPPED ||
        ss->dwCurrentState == SERVICE_RUNNING)
      return true;
    Sleep(kSettleWaitMs);
  }
  return true;
}

}  // namespace

int HyfsWinSvcCreate(const char* name, const char* program, const char* display, int flags,
                     int* reboot, char* msg, int size) {
  (void)reboot;
  msg_clear(msg, size);
  FirstFailure f;
  // Decides both the service type and the load order group: "File System" for a driver,
  // "ExtendedBase" otherwise.
  bool driver = (flags & WINSVC_FS_DRIVER) != 0;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  SC_HANDLE service = nullptr;
  if (!manager) {
    f.note(last_error(), "OpenSCManager failed");
  } else if (!(service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS))) {
    int e = last_error();
    if (e != ERROR_SERVICE_DOES_NOT_EXIST) {
      f.note(e, "Windows Service exists but could not be opened");
    } else {
      // A new service starts automatically, and failures are logged at normal level.
      service = CreateServiceA(manager, name, display, SERVICE_ALL_ACCESS,
                               driver ? SERVICE_FILE_SYSTEM_DRIVER : SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, program,
                               driver ? "File System" : "ExtendedBase", nullptr, nullptr, nullptr,
                               nullptr);
      // Another process may have created it since the open: then it is
      // used unchanged, as one that existed.
      if (!service && last_error() == ERROR_SERVICE_EXISTS &&
          !(service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS))) {
        f.note(last_error(), "Windows Service exists but could not be opened");
      } else if (!service) {
        int c = last_error();
        // For a driver, ERROR_INVALID_PARAMETER is reported as ERROR_INVALID_SERVICE_CONTROL, with
        // a text asking for a reinstall.
        if (c == ERROR_INVALID_PARAMETER && driver)
          f.note(ERROR_INVALID_SERVICE_CONTROL,
                 "A reinstall is required to create\nWindows Services for File System Drivers");
        else
          f.note(c, "Could not create Windows Service");
      }
    }
  }
  if (service && f.result == 0) {
    // Applies to a service that was just created as well as one that already existed. When settle
    // fails, the reconfiguration is skipped and the query failure is the one noted.
    SERVICE_STATUS ss{};
    // The program path is the one in force now: a service made earlier
    // (under a root since moved, or unquoted) would go on starting the
    // program it was made with.
    if (settle(service, &ss, &f) &&
        !ChangeServiceConfigA(service, ss.dwServiceType, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              program, nullptr, nullptr, nullptr, nullptr, "", ""))
      f.note(last_error(), "Windows Service function \"ChangeServiceConfig\" failed.");
    if (f.result == 0 && (flags & WINSVC_RESTART)) {
      // Restarts the service 5000 ms after a failure. The reset period is INFINITE, so the failure
      // count is never reset.
      SC_ACTION action{SC_ACTION_RESTART, 5000};
      SERVICE_FAILURE_ACTIONSA actions{INFINITE, nullptr, nullptr, 1, &action};
      if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
        f.note(last_error(), "Windows Service function \"ChangeServiceConfig2\" failed.");
    }
  }
  if (service && !CloseServiceHandle(service))
    f.note(last_error(), "Could not close the Windows Service");
  if (manager && !CloseServiceHandle(manager))
    f.note(last_error(), "Could not close the Windows Service Mgr");
  // The message carries only the first failure's text, after the service's name.
  if (f.result)
    msg_append(msg, size, "Error creating Windows Service '%s'.\n\n%s", name, f.text.c_str());
  return f.result;
}

int HyfsWinSvcStart(SC_HANDLE manager, const char* name, const char* program,
                    const char* display, int flags, int* reboot, char* msg, int size) {
  // Creates the service or reconfigures it first, so the service opened below exists with the
  // current program path.
  int rc = HyfsWinSvcCreate(name, program, display, flags, reboot, msg, size);
  if (rc != 0) return rc;
  msg_clear(msg, size);
  FirstFailure f;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (!service) {
    f.note(last_error(), "Windows Service exists but could not be opened");
  } else {
    SERVICE_STATUS ss{};
    // No failure is noted here. A failed query leaves state 0, which ends in the -1 failure below.
    bool known = settle(service, &ss, nullptr);
    DWORD state = known ? ss.dwCurrentState : 0;
    // A stopped or paused service is started. One already running is left as it is.
    if ((state == SERVICE_STOPPED || state == SERVICE_PAUSED) &&
        !StartServiceA(service, 0, nullptr)) {
      // Another process may have started it since the query: then its
      // state now answers, as it would have before.
      DWORD now = last_error() == ERROR_SERVICE_ALREADY_RUNNING ? state_now(service) : 0;
      // Another process's start is still in progress, so this is reported busy rather than failed.
      if (pending(now)) {
        f.note(ERROR_BUSY, "An operation is already pending.");
      } else if (now != SERVICE_RUNNING) {
        // state_now kept StartServiceA's error, so this reports the start's own failure.
        f.note(last_error(), "Could not start the Windows Service");
        if ((flags & WINSVC_FS_DRIVER) && reboot) *reboot = 1;
      }
    } else if (state == SERVICE_STOPPED || state == SERVICE_PAUSED || state == SERVICE_RUNNING) {
      // Started now, or already running.
    } else if (pending(state)) {
      f.note(ERROR_BUSY, "An operation is already pending.");
    } else {
      // -1 is reported when the state could not be queried.
      f.note(-1, "Could not query status of Windows Service");
    }
    if (!CloseServiceHandle(service)) f.note(last_error(), "Could not close the Windows Service");
  }
  if (f.result)
    msg_append(msg, size, "Error starting Windows Service '%s'.\n\n%s", name, f.text.c_str());
  return f.result;
}
