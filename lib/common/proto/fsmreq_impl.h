// Private to the FSM requests: the working buffer, the one exchange every
// request makes, bounded text copies and the list bounds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/proto/fsmreq.h"

// Message offset of the request and reply body (P+0).
constexpr int FSM_BODY = 24;

// A zeroed working buffer of FSM_ADMIN_BUFFER bytes from the allocation hook,
// or null; fsm_buffer_put gives it back (null is a no-op).
uint8_t* fsm_buffer_get();
void fsm_buffer_put(uint8_t* buffer);

// Fills the header of request (class 2, sub-code 0), sends length bytes of
// buffer with FsmRequest and reads the reply into it. On success the bytes
// past the reply are zeroed (so a text read stops at the reply's end) and
// *body_length (when given) holds the reply's body length; a reply whose body
// is shorter than min_body, or whose length is below a header's, fails with
// 22. Returns 0, or -1 with *code.
int fsm_exchange(int socket, uint8_t* buffer, int request, int length, int timed, int min_body,
                 int* code, int* body_length = nullptr);

// Copies the text at body offset off of a reply (up to its zero, at most
// max bytes, never past the buffer) into out of size bytes, terminated.
// Nothing when out is null or size <= 0. For texts bound for a caller's
// text buffer.
void fsm_copy_reply_text(char* out, int size, const uint8_t* buffer, int off, int max);
// Copies the text field of field bytes at body offset off of a reply into a
// record's field of the same size, whole: up to its zero, and a text that
// fills the field keeps its last byte and has no terminator (readers bound it
// with strnlen(out, field)); the rest of the field is zeroed. Never reads
// past the buffer (bytes past the reply are zero).
void fsm_copy_reply_field(char* out, size_t field, const uint8_t* buffer, int off);

// Bounded formatting into a caller's text buffer (nothing when it is null or
// size <= 0).
void fsm_text(char* out, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The runtime's text of an error number (a Windows Sockets or Win32 number
// gets its message text) into out.
void fsm_runtime_text(int code, char* out, int size);

// The list bounds in force (FSM_LIST_MAX_ROWS / FSM_LIST_MAX_RESTARTS unless
// a test lowered them).
int fsm_list_max_rows();
int fsm_list_max_restarts();
