// The last-error slot and the translation of Linux errno values at the OS
// boundary.
//
// GetLastError/SetLastError keep a thread-local value, as on the system's
// original platform. The translators are the one place where a Linux errno
// becomes one of the system's numbers (winsim/status.h); nothing else in the
// tree looks at a raw Linux errno after the call that produced it.
// win_message_text stands in for the system message table: a fixed text for
// every Win32 and Windows Sockets number the system produces.
#pragma once

#include "winsim/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace winsim {

// Linux errno -> Windows C runtime errno (W_E*). Unknown values map to W_EINVAL.
int crt_errno_from_linux(int linux_errno);
// Windows C runtime errno -> Linux errno (for strerror and the like).
int linux_errno_from_crt(int crt_errno);
// The C library's text of a Windows C runtime errno (strerror of its Linux
// counterpart).
const char* crt_strerror(int crt_errno);
// Win32 error number -> the Windows C runtime errno it stands for, as the
// runtime sets errno after a failed system call (access denied 13, disk
// full 28, an I/O failure 5); W_EINVAL for numbers it has no errno for.
// The two families share small numbers (5 is access denied to the one and
// an I/O error to the other): a Win32 number is shown as runtime text only
// through this.
int crt_errno_from_win32(int win32_error);
// Linux errno -> Win32 error number (file, registry and device calls).
int win32_from_errno(int linux_errno);
// Linux errno -> Windows Sockets number (socket calls). EINPROGRESS on a
// non-blocking connect and EAGAIN become WSAEWOULDBLOCK (10035).
int wsa_from_errno(int linux_errno);
// Sets the last error from a Linux errno through win32_from_errno and returns it.
int set_last_error_from_errno(int linux_errno);
// Sets the last error from a Linux errno through wsa_from_errno and returns it.
int set_last_wsa_error_from_errno(int linux_errno);

// The system message table's text for a Win32 or Windows Sockets number, or
// null when the table has none. The texts end without a line end.
const char* win_message_text(int code);

}  // namespace winsim
