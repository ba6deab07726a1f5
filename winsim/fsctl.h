// Device and file-system control requests, dispatched in process.
//
// The system sends Windows control codes to drivers through handles of files,
// folders and devices. Those numbers must never reach a Linux ioctl(), where
// they could mean something to a real driver. Here a control request goes to
// the handler registered for its code instead; with no handler registered
// every code answers ERROR_INVALID_FUNCTION (1), which is what the system sees
// when an object does not lie on the file system, so callers fall back to the
// runtime's calls. Stand-ins and tests register handlers (a fake file-system
// object, a driver's control device).
//
// Ownership: a handle from ctl_open_path / ctl_handle_from_fd belongs to the
// caller until ctl_close. A handle of ctl_open_path owns its descriptor; one
// of ctl_handle_from_fd borrows the caller's descriptor and leaves it open.
// Thread-safety: the handler table is guarded by one internal mutex, which is
// not held while a handler runs (a handler may register or unregister).
// A handle belongs to one thread at a time.
#pragma once

#include <functional>
#include <string>

#include "winsim/types.h"

namespace winsim {

struct CtlObject;
using CtlHandle = CtlObject*;

// What a handler sees of one request. The same buffer may serve as input and
// output (in == out), as the file system's own controls use it.
struct CtlRequest {
  DWORD code;
  const std::string& host_path;  // host path of the object, empty when unknown
  int fd;                        // descriptor of the object (O_PATH for opened paths)
  const void* in;
  DWORD in_size;
  void* out;
  DWORD out_size;
  DWORD* returned;               // bytes placed in out; never null
};

// A handler returns ERROR_SUCCESS or the Win32 number of the failure;
// ERROR_INVALID_FUNCTION means "not mine" (the object is not on its volume).
using CtlHandler = std::function<DWORD(const CtlRequest&)>;

// Registers a handler for one control code. The handlers of a code are asked
// newest first; the first one that does not answer ERROR_INVALID_FUNCTION
// decides. Returns a token for ctl_unregister (never 0).
int ctl_register(DWORD code, CtlHandler handler);
// Removes a registration; unknown tokens are ignored.
void ctl_unregister(int token);

// Opens a system path the way the system opens objects for control requests:
// no access rights, existing objects only, folders too (backup semantics).
// The path goes through host_path. Returns null and sets the last error
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...) on failure.
CtlHandle ctl_open_path(const char* system_path);

// A handle over the caller's open descriptor (borrowed, not closed by
// ctl_close). Returns null and sets the last error to ERROR_INVALID_HANDLE
// when fd is not an open descriptor.
CtlHandle ctl_handle_from_fd(int fd);

// Releases a handle; null is a no-op.
void ctl_close(CtlHandle handle);

// Sends one control request (DeviceIoControl's shape). Returns TRUE on
// success; FALSE with the last error set otherwise: ERROR_INVALID_HANDLE for a
// null handle, ERROR_INVALID_FUNCTION when no handler takes the code.
// returned may be null.
BOOL ctl_device_io_control(CtlHandle handle, DWORD code, const void* in, DWORD in_size, void* out,
                           DWORD out_size, DWORD* returned);

#ifdef XRFS_TESTING
// Drops every registered handler.
void ctl_reset_for_tests();
#endif

}  // namespace winsim
