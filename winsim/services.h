// The service control manager, over the registry's service keys.
//
// A service is a key under HKLM "System\CurrentControlSet\Services" that
// holds a "Type" value; its configuration is that key's values (Type, Start,
// ErrorControl, ImagePath, DisplayName, Group, Tag, DependOnService,
// ObjectName, FailureActions), so what the system writes can be read back
// with the registry. The run state (stopped, start pending, running, stop
// pending, ...), a pending change's due time and the delete mark live in a
// volatile table of the host store: a host_reboot stops every service, and a
// service marked for deletion that is still open or running is deleted then.
// Deleting a service removes its configuration values and the key itself when
// nothing else is kept below it: the driver's parameter subkeys (the mount
// store among them) outlive an uninstall of the service.
//
// Starting a service checks that its program file (ImagePath through
// host_path; "\SystemRoot\..." and "system32\..." paths under the system
// folder) exists. A file-system or kernel driver whose control device has been
// shut down (winsim/xrfsdev.h) accepts a stop; one still serving refuses it
// with 1052, as a loaded file-system driver does. How long a start or a stop
// takes, and failures of a start, are knobs a test sets per service.
//
// The manager is one for every process of the host: each call's tests and
// changes are one host-store transaction (of several processes creating one
// service one creates it, the others get 1073; of several starting one
// stopped service one starts it, the others get 1056), and the open service
// handles are counted in the host store, one row per service and holding
// process, so a service marked for deletion stays until the last handle of
// any process is closed (a process that ended without closing its handles no
// longer counts).
//
// Calls return Windows results and set the thread's last error on failure,
// with the numbers of the real calls (1056, 1058, 1060, 1061, 1062, 1072,
// 1073, ...). Handles are process-local objects in a table guarded by one
// mutex; the caller owns each handle and closes it with CloseServiceHandle.
// Service names are checked before they become registry paths: 1 to 256
// characters, no '\' or '/', no control characters (123 otherwise).
#pragma once

#include <string>

#include "winsim/types.h"

struct winsim_sc_handle;
using SC_HANDLE = winsim_sc_handle*;

// Service-control numbers missing from winsim/status.h.
enum : int {
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_DATABASE_LOCKED = 1055,
  ERROR_SERVICE_NOT_FOUND = 1243,
};

enum : DWORD {
  SC_MANAGER_CONNECT = 0x0001,
  SC_MANAGER_CREATE_SERVICE = 0x0002,
  SC_MANAGER_ENUMERATE_SERVICE = 0x0004,
  SC_MANAGER_ALL_ACCESS = 0xF003F,

  SERVICE_QUERY_CONFIG = 0x0001,
  SERVICE_CHANGE_CONFIG = 0x0002,
  SERVICE_QUERY_STATUS = 0x0004,
  SERVICE_START = 0x0010,
  SERVICE_STOP = 0x0020,
  SERVICE_ALL_ACCESS = 0xF01FF,
  DELETE_ACCESS = 0x10000,

  SERVICE_KERNEL_DRIVER = 0x1,
  SERVICE_FILE_SYSTEM_DRIVER = 0x2,
  SERVICE_DRIVER = 0x3,
  SERVICE_WIN32_OWN_PROCESS = 0x10,
  SERVICE_WIN32_SHARE_PROCESS = 0x20,

  SERVICE_BOOT_START = 0,
  SERVICE_SYSTEM_START = 1,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,

  SERVICE_ERROR_IGNORE = 0,
  SERVICE_ERROR_NORMAL = 1,

  SERVICE_NO_CHANGE = 0xFFFFFFFFu,

  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,

  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_INTERROGATE = 4,

  SERVICE_ACCEPT_STOP = 1,

  SERVICE_CONFIG_FAILURE_ACTIONS = 2,

  SC_ACTION_NONE = 0,
  SC_ACTION_RESTART = 1,
  SC_ACTION_REBOOT = 2,
  SC_ACTION_RUN_COMMAND = 3,
};

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// The configuration as QueryServiceConfigA gives it: the texts lie in the
// caller's buffer right after the record.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;
  char* lpLoadOrderGroup;
  DWORD dwTagId;
  char* lpDependencies;  // multi-string
  char* lpServiceStartName;
  char* lpDisplayName;
};

struct SC_ACTION {
  DWORD Type;
  DWORD Delay;  // ms
};

struct SERVICE_FAILURE_ACTIONSA {
  DWORD dwResetPeriod;  // seconds; INFINITE: never reset
  char* lpRebootMsg;
  char* lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
};

// The manager of the local computer only: a machine name other than null,
// "" or "." fails with ERROR_INVALID_PARAMETER.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);
// 1073 when the service exists, 1072 when it is marked for deletion.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display, DWORD access,
                         DWORD type, DWORD start, DWORD error_control, const char* path,
                         const char* group, DWORD* tag, const char* dependencies,
                         const char* account, const char* password);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// SERVICE_CONTROL_STOP: 1062 when not running, 1061 while a start or stop is
// pending, 1052 for a driver that may not be unloaded now.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// 1056 when running or pending, 1058 when disabled, 1072 marked for
// deletion, 2 when the program file is missing, or the service's start knob.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
// Marks the service for deletion; it goes when it is stopped and its last
// handle is closed. 1072 when already marked.
BOOL DeleteService(SC_HANDLE service);
// 122 with *needed when the buffer is too short.
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size,
                         DWORD* needed);
// SERVICE_NO_CHANGE / null leave a setting as it is; "" sets an empty text,
// except that an empty display name leaves the display name as it is.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control,
                          const char* path, const char* group, DWORD* tag,
                          const char* dependencies, const char* account, const char* password,
                          const char* display);
// SERVICE_CONFIG_FAILURE_ACTIONS only (87 for other levels).
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, void* info);

namespace winsim {

// The key of all services under HKLM.
extern const char* const SERVICES_KEY;  // "System\CurrentControlSet\Services"

// True for a name the manager accepts (see above).
bool service_name_valid(const char* name);

// How a service behaves when started and stopped (stand-in knobs).
struct ServiceBehavior {
  int start_ms = 0;      // time spent in START_PENDING
  int stop_ms = 0;       // time spent in STOP_PENDING; -1: never stops
  int start_error = 0;   // non-zero: StartService fails with it
  int stop_error = 0;    // non-zero: the stop control fails with it
};
int service_set_behavior(const char* name, const ServiceBehavior& behavior);

// The run state of a service straight from the table (0 when it has none),
// and whether it is marked for deletion.
DWORD service_state(const char* name);
bool service_marked_for_delete(const char* name);
// Puts a service into a state directly (fixtures).
int service_set_state(const char* name, DWORD state);

// Refuses CreateServiceA of drivers with 87, as systems without file-system
// driver services do (a host-store setting).
void service_refuse_driver_create(bool on);

}  // namespace winsim
