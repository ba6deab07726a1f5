// The file system's Windows services and drivers, and the registration of
// its performance extensions.
//
// Four services: the client driver "xrfs" and the filter driver "xrfsfilter"
// (file-system drivers), the port mapper "XrfsPM" (its own process), and
// "XrfsRPCPM", which is only stopped and removed. The port mapper's program
// path is stored in quotes, so blanks in the installation root cannot make
// the service manager start another program. Two performance extensions
// are also shown as pseudo services: "SWS_SVCNM_XRFSPERF" (the client
// driver's) and "SWS_SVCNM_XRFSPXPERF" (the LAN proxy client's); they are
// registered under their Performance keys and loaded with lodctr.
//
// Every call that reports text takes a message buffer and its size, stores a
// NUL in its last byte, empties it and appends its texts (bounded). Results
// are 0 or a Windows error number. A reboot flag (an int the call sets to 1)
// says that a change takes effect only after Windows restarts. Waits are
// bounded (a stop 40 x 500 ms, a settle 15 x 333 ms, a command 10 s) and use
// Sleep, which tests run on the virtual clock; a command still running at
// the end of its wait is ended before the call returns. No state, no locks;
// the calls are made from one thread (the dialog's). Another process may
// create, start or stop the same service between a call's look at it and
// its change: a service created meanwhile (or earlier) is used, with the
// program path in force now, and one that is running (or stopped, or
// stopping) by the time the start (or stop) is sent needs none.
#pragma once

#include <cstdint>

#include "winsim/services.h"

constexpr int SVC_TEXT_SIZE = 32;

struct WinSvcStatus {
  uint32_t state_code;   // 0 unknown, 1 not installed, 2..8 as the texts below
  uint32_t start_code;   // 0 unknown, 1 auto, 2 demand, 3 disabled, 4 boot or system
  char state_text[SVC_TEXT_SIZE];
  char start_text[SVC_TEXT_SIZE];
  char display[80];
  char account[32];
  uint32_t kind;         // bit 0 a kernel or file-system driver, bit 1 any other service
  uint32_t error_control;
  char path[256];
  char group[128];
  uint32_t tag;
  char dependency[64];   // the first name of the dependency list
};

// Flags of the stop calls.
enum : int { WINSVC_STOP = 1, WINSVC_DISABLE = 2, WINSVC_DELETE = 4, WINSVC_DRIVERS = 8 };
// Flags of create and start.
enum : int { WINSVC_FS_DRIVER = 1, WINSVC_RESTART = 0x10 };
// Performance extensions.
enum : int { PERF_CLIENT = 1, PERF_PROXY = 2 };

// Service and pseudo-service names.
extern const char* const SVC_CLIENT;        // "xrfs"
extern const char* const SVC_FILTER;        // "xrfsfilter"
extern const char* const SVC_PORTMAPPER;    // "XrfsPM"
extern const char* const SVC_RPCPM;         // "XrfsRPCPM"
extern const char* const SVC_PERF_CLIENT;   // "SWS_SVCNM_XRFSPERF"
extern const char* const SVC_PERF_PROXY;    // "SWS_SVCNM_XRFSPXPERF"

int HyfsWinSvcStatus(const char* name, WinSvcStatus* status, char* msg, int size);
// 13 for a name other than the two pseudo services.
int HyfsWinSvcPerfStatus(const char* name, WinSvcStatus* status, char* msg, int size);
int HyfsWinSvcStop(SC_HANDLE manager, const char* name, int flags, int* reboot, char* msg,
                   int size);
int HyfsWinSvcStopOne(const char* name, int flags, int* reboot, char* msg, int size);
int HyfsWinSvcCreate(const char* name, const char* program, const char* display, int flags,
                     int* reboot, char* msg, int size);
int HyfsWinSvcStart(SC_HANDLE manager, const char* name, const char* program,
                    const char* display, int flags, int* reboot, char* msg, int size);
// One control request on a device: 0 or the error.
int DeviceIoctl(const char* path, uint32_t code, void* in, int in_size, void* out, int out_size);
int _HyfsDriversStop(int* reboot, int flags, char* msg, int size);
// With WINSVC_DRIVERS the configured file systems are unmounted first, all
// or none (FsUnmountAllConfigured); a stop that fails after that while the
// drivers still serve mounts them again, so a failed stop leaves every file
// system where it was.
int HyfsWinSvcStopAll(int* reboot, int flags, char* msg, int size);
int HyfsWinSvcStartAll(int* reboot, char* msg, int size);

int PerfCountersRegister(int flags, char* msg, int size);
int PerfCountersInstall(int flags, char* msg, int size);
int PerfCountersRemove(int flags, char* msg, int size);

// Runs a command line and waits up to 10 s: 0, its exit code, 258 on
// time-out (the program is ended before the call returns), or the error of
// starting or waiting.
int RunCommand(const char* command_line, int show, char* msg, int size);

#ifdef XRFS_TESTING
// Changes RunCommand's wait (ms); 0 puts back the 10 s.
void RunCommandSetTimeoutForTests(uint32_t ms);
#endif
