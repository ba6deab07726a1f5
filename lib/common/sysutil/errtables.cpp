// The two fixed translations between Win32 errors and the Windows runtime's
// errno numbers. The tables are part of the system's behaviour: callers turn
// protocol statuses into the thread's last error through errno_to_win32 and
// control failures into errno through win32_to_errno, so both stay exactly
// as they are, unknown values included.
#include "common/sysutil/sysutil.h"

#include "winsim/status.h"

int win32_to_errno(int code) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return W_ENOENT;
    case ERROR_ACCESS_DENIED: return W_EPERM;
    case ERROR_NOT_ENOUGH_MEMORY: return W_ENOMEM;
    case 12: return W_EACCES;  // ERROR_INVALID_ACCESS
    case ERROR_FILE_EXISTS: return W_EEXIST;
    case ERROR_BUFFER_OVERFLOW: return W_E2BIG;
    default: return W_EINVAL;
  }
}

int errno_to_win32(int code) {
  switch (code) {
    case 0: return ERROR_SUCCESS;
    case W_EPERM:
    case W_EACCES: return ERROR_ACCESS_DENIED;
    case W_ENOENT: return ERROR_FILE_NOT_FOUND;
    case W_ESRCH:
    case W_EINVAL: return ERROR_INVALID_PARAMETER;
    case W_E2BIG: return ERROR_BUFFER_OVERFLOW;
    case W_ENOEXEC: return ERROR_BAD_FORMAT;
    case W_EBADF: return ERROR_INVALID_HANDLE;
    case W_ENOMEM: return ERROR_OUTOFMEMORY;
    case W_EFAULT: return 1784;  // ERROR_INVALID_USER_BUFFER
    case W_EBUSY: return ERROR_BUSY;
    case W_EEXIST: return ERROR_FILE_EXISTS;
    case W_ENODEV: return 1200;  // ERROR_BAD_DEVICE
    case W_ENFILE: return 36;    // ERROR_SHARING_BUFFER_EXCEEDED
    case W_EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case W_ENOSPC: return ERROR_DISK_FULL;
    case W_ESPIPE: return 132;   // ERROR_SEEK_ON_DEVICE
    case W_EPIPE: return ERROR_BROKEN_PIPE;
    case W_ERANGE: return 534;   // ERROR_ARITHMETIC_OVERFLOW
    case W_EDEADLK: return 1131;  // ERROR_POSSIBLE_DEADLOCK
    case W_ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case W_ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case W_ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case WSAETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_IO_DEVICE;
  }
}
