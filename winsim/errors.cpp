// Last error and errno translation; see errors.h.
#include "winsim/errors.h"

#include <cerrno>
#include <cstring>

#include "winsim/status.h"

namespace {
// Each thread has its own slot, starting at 0, so a thread that has set nothing reads 0 from
// GetLastError, and one thread's error never shows in another's.
thread_local DWORD t_last_error = 0;

// One row of a translation table: a key in the caller's numbering and the value it stands for in
// the target numbering.
struct Pair {
  int from;
  int to;
};

// Scans the n rows in order and returns the value of the first row whose key matches, so where a
// key appears twice the earlier row wins; fallback when none matches. Each lookup is linear in the
// table's length.
int lookup(const Pair* table, size_t n, int key, int fallback) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].from == key) return table[i].to;
  return fallback;
}

// Linux and the Windows runtime agree on 1..34; they part from 35 on.
constexpr Pair kCrt[] = {
    {EDEADLK, W_EDEADLK},       {ENAMETOOLONG, W_ENAMETOOLONG}, {ENOLCK, W_ENOLCK},
    {ENOSYS, W_ENOSYS},         {ENOTEMPTY, W_ENOTEMPTY},       {EILSEQ, W_EILSEQ},
    {ELOOP, W_ENAMETOOLONG},    {EOVERFLOW, W_EFBIG},           {EDQUOT, W_ENOSPC},
};

// Several errnos share a target here (ENOENT, ESRCH, ENXIO and ENODEV all give
// ERROR_FILE_NOT_FOUND), so this table is not read backwards; kCrtOfWin32 serves the other
// direction. The row for 0 makes a zero errno give ERROR_SUCCESS rather than the fallback of
// win32_from_errno.
constexpr Pair kWin32[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_FILE_NOT_FOUND},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, ERROR_NOT_SUPPORTED},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ENOMEDIUM, ERROR_NOT_READY},
};

// The errno a Win32 error stands for: the inverse of kWin32 where one errno
// gives it, the runtime's own choice where several do.
constexpr Pair kCrtOfWin32[] = {
    {ERROR_SUCCESS, 0},
    {ERROR_INVALID_FUNCTION, W_EINVAL},
    {ERROR_FILE_NOT_FOUND, W_ENOENT},
    {ERROR_PATH_NOT_FOUND, W_ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, W_EMFILE},
    {ERROR_ACCESS_DENIED, W_EACCES},
    {ERROR_INVALID_HANDLE, W_EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, W_ENOMEM},
    {ERROR_OUTOFMEMORY, W_ENOMEM},
    {ERROR_INVALID_DRIVE, W_ENOENT},
    {ERROR_NO_MORE_FILES, W_ENOENT},
    {ERROR_WRITE_PROTECT, W_EROFS},
    {ERROR_NOT_READY, W_EIO},
    {ERROR_WRITE_FAULT, W_EIO},
    {ERROR_READ_FAULT, W_EIO},
    {ERROR_GEN_FAILURE, W_EIO},
    {ERROR_SHARING_VIOLATION, W_EACCES},
    {ERROR_LOCK_VIOLATION, W_EACCES},
    {ERROR_HANDLE_DISK_FULL, W_ENOSPC},
    {ERROR_DISK_FULL, W_ENOSPC},
    {ERROR_FILE_EXISTS, W_EEXIST},
    {ERROR_ALREADY_EXISTS, W_EEXIST},
    {ERROR_CANNOT_MAKE, W_EACCES},
    {ERROR_INVALID_PARAMETER, W_EINVAL},
    {ERROR_BROKEN_PIPE, W_EPIPE},
    {ERROR_CALL_NOT_IMPLEMENTED, W_ENOSYS},
    {ERROR_DIR_NOT_EMPTY, W_ENOTEMPTY},
    {ERROR_BUSY, W_EBUSY},
    {ERROR_FILENAME_EXCED_RANGE, W_ENAMETOOLONG},
    {ERROR_CANT_RESOLVE_FILENAME, W_ENAMETOOLONG},
    {ERROR_NOACCESS, W_EFAULT},
    {ERROR_OPERATION_ABORTED, W_EINTR},
    {ERROR_IO_DEVICE, W_EIO},
};

// Pairs such as EACCES and EPERM, EMFILE and ENFILE, EPIPE and ECONNRESET, or ENOBUFS and ENOMEM
// fold into one sockets number, and EBADF gives WSAENOTSOCK rather than WSAEBADF. An errno with no
// row, 0 included, gets the fallback of wsa_from_errno.
constexpr Pair kWsa[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// One row of the message table: a Win32 or Windows Sockets number and its fixed text, a string
// literal that lives for the whole program.
struct Text {
  int code;
  const char* text;
};

// Win32 and Windows Sockets numbers share this one table, searched front to back by
// win_message_text; a number not listed has no text, and the caller gets null.
constexpr Text kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started because it is disabled."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEPROTOTYPE, "A protocol was specified in the socket function call that does not support the semantics of the socket type requested."},
    {WSAENOPROTOOPT, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT, "The protocol family has not been configured into the system or no implementation for it exists."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENETRESET, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {WSAEISCONN, "A connect request was made on an already connected socket."},
    {WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {WSAESHUTDOWN, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {WSAETOOMANYREFS, "Too many references to some kernel object."},
    {WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAELOOP, "Cannot translate name."},
    {WSAENAMETOOLONG, "Name component or name was too long."},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSASYSNOTREADY, "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
    {WSAVERNOTSUPPORTED, "The Windows Sockets version requested is not supported."},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
};

// Takes the table as an array reference, so N is deduced from its type and each call passes the
// exact row count; a row added to a table needs no change at the call sites.
template <size_t N>
int lookup(const Pair (&table)[N], int key, int fallback) {
  return lookup(table, N, key, fallback);
}
}  // namespace

// Defined at global scope under the Win32 name; it reads only the calling thread's slot and never
// changes it.
DWORD GetLastError() { return t_last_error; }
// Writes only the calling thread's slot and keeps the value as given, with no check that it is a
// known number.
void SetLastError(DWORD code) { t_last_error = code; }

namespace winsim {

// Values 0 to 34 pass through unchanged; anything else, negative values included, goes through
// kCrt. ENOTEMPTY gives W_ENOTEMPTY, ELOOP gives W_ENAMETOOLONG, and an errno with no row, such as
// EPROTO, gives W_EINVAL.
int crt_errno_from_linux(int e) {
  if (e >= 0 && e <= 34) return e;
  return lookup(kCrt, e, W_EINVAL);
}

// The reverse of crt_errno_from_linux: other values are found by scanning kCrt for a matching
// runtime value, and the first row wins. W_ENAMETOOLONG is the value of both ENAMETOOLONG and
// ELOOP, and since ENAMETOOLONG's row comes first it maps back to ENAMETOOLONG. A value with no
// row gives the Linux EINVAL.
int linux_errno_from_crt(int e) {
  if (e >= 0 && e <= 34) return e;
  for (const Pair& p : kCrt)
    if (p.to == e) return p.from;
  return EINVAL;
}

// Goes through linux_errno_from_crt because strerror takes Linux numbering; a runtime value it
// cannot map shows the C library's text for EINVAL. The pointer comes from strerror, so its
// lifetime is the C library's.
const char* crt_strerror(int crt_errno) { return strerror(linux_errno_from_crt(crt_errno)); }

// EDQUOT gives ERROR_DISK_FULL, 0 gives ERROR_SUCCESS, and an errno with no row in kWin32, such as
// EPROTO, gives ERROR_GEN_FAILURE.
int win32_from_errno(int e) { return lookup(kWin32, e, ERROR_GEN_FAILURE); }

// ERROR_CANT_RESOLVE_FILENAME gives W_ENAMETOOLONG; a number with no row in kCrtOfWin32, such as
// ERROR_NOT_SUPPORTED or ERROR_TIMEOUT, gives W_EINVAL.
int crt_errno_from_win32(int e) { return lookup(kCrtOfWin32, e, W_EINVAL); }

// A plain lookup in kWsa: ETIMEDOUT gives WSAETIMEDOUT, while EIO, which has no row, gives
// WSAEINVAL.
int wsa_from_errno(int e) { return lookup(kWsa, e, WSAEINVAL); }

// Translates first and stores second, so the slot holds the Win32 number, never the errno;
// returning the same number lets a caller pass it on without reading the slot again. ENOSPC stores
// and returns ERROR_DISK_FULL.
int set_last_error_from_errno(int e) {
  int code = win32_from_errno(e);
  SetLastError(static_cast<DWORD>(code));
  return code;
}

// Writes the same thread-local slot as set_last_error_from_errno, so whichever ran last decides
// what GetLastError shows. ECONNREFUSED stores and returns WSAECONNREFUSED.
int set_last_wsa_error_from_errno(int e) {
  int code = wsa_from_errno(e);
  SetLastError(static_cast<DWORD>(code));
  return code;
}

// Linear scan of kTexts in which the first row with the code wins. The returned text is a literal,
// so the pointer stays valid for the life of the program and must not be freed.
const char* win_message_text(int code) {
  for (const Text& t : kTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

}  // namespace winsim
