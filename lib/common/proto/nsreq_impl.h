// Private to the name-server requests: the one exchange every request makes,
// and the texts of failures.
#pragma once

#include <cstdint>

#include "common/proto/nsreq.h"

// Result of ns_request.
enum : int { NS_REPLY_OK = 0, NS_REPLY_UNSUPPORTED = 1, NS_REPLY_FAILED = -1 };

// Sends msg (header bytes 8..23 zero, as name-server records carry them) as a
// framed request, timed, and decodes the reply into msg. NS_REPLY_OK;
// NS_REPLY_UNSUPPORTED when the reply is complete with error flag 0xFF and
// code 1; NS_REPLY_FAILED with *code otherwise (22 also for a reply shorter
// than the record). In both msg keeps the request.
int ns_request(int socket, pm_msg_t* msg, int* code);
// ns_request for requests with no older form: 0 when a reply came, else -1
// with "unsupported message" or the failure's Win32 text in err.
int ns_request_text(int socket, pm_msg_t* msg, char* err, int err_size);

// Bounded formatting into the caller's buffer (nothing when it is null or
// err_size <= 0); ns_clear empties it.
void ns_text(char* err, int err_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ns_clear(char* err, int err_size);
// The runtime's text of an error number (Windows runtime numbering; a Windows
// Sockets or Win32 number gets its message text).
void ns_runtime_text(int code, char* err, int err_size);
// The code becomes the runtime's error number and, through errno_to_win32,
// the thread's last error; its runtime text goes to err.
void ns_fail_code(int code, char* err, int err_size);
// Copies a terminated text of at most size - 1 characters (nothing when size <= 0).
void ns_copy_text(char* out, int size, const char* text);
