// Private to journal recovery and the journal tools: message helpers and
// the record buffer size.
//
// Trace lines go to the message callback at level 1 while bit 0x40000 of
// Debug is set; other messages go to it at their level and are remembered
// as the last message (for the journal-error event). Single-threaded like
// the recovery itself.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t JRN_DEBUG = 0x40000;
constexpr size_t JRN_ERRTEXT_SIZE = 256;

void jr_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void jr_msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text of the last jr_msg ("" when none since jr_msg_clear).
const char* jr_last_msg();
void jr_msg_clear();
// The journal's pio descriptor, -1 when the group has none.
int jr_journal_fd();
// Descriptor sanity for the walkers: marker, sum, root, size, area within
// 64-bit byte offsets. 0, or -1 with a reason in text (>= 256).
int jr_desc_usable(char* text);
// Forgets the bitmap places learnt by the replay of allocation-bitmap changes.
void jrnrec_abm_places_clear();

// ---- Payloads left in the log ----
// The buffer the walk is at: records inside [buf, buf + len) lie at device
// byte `byte` + their offset (wrapping at the end of the area); operations
// added from it keep their payload there. buf null: no buffer.
void jr_walk_buffer(const uint8_t* buf, uint32_t len, uint64_t byte);
// The device byte of [rec, rec + len) when it lies in the current walk
// buffer: true and *byte, else false.
bool jr_walk_byte(const uint8_t* rec, uint32_t len, uint64_t* byte);
// Copies len log bytes at device byte `byte` (wrapping at the area's end),
// through the window or straight from the device (the window is left as it
// is). 0, or W_EIO.
int jr_log_copy(uint64_t byte, uint8_t* dst, uint32_t len, bool through_window);
// Points *at at the log bytes [byte, byte + len) in the window, moving it
// when needed; *at is null when the window cannot hold them in one piece
// (the caller copies instead). 0, or W_EIO when the window's read failed.
int jr_log_view(uint64_t byte, uint64_t len, const uint8_t** at);
// Called before a cache write-back of [byte, byte + len) on device fd: a
// write into the journal area first copies every payload still in the log
// into memory, so that the replay never reads bytes it has overwritten.
// 0, or an errno (the write must not happen).
int jr_before_write(int fd, uint64_t byte, uint64_t len);
// Copies every payload still in the log into memory. 0, or an errno.
int jrnrec_payloads_pin();
