// Private to journal recovery and the journal tools: message helpers, the
// log image, the blocks read ahead for the replay and the payloads left in
// the log.
//
// Trace lines go to the message callback at level 1 while bit 0x40000 of
// Debug is set; other messages go to it at their level and are remembered
// as the last message (for the journal-error event). Everything here is
// called from the recovery's own thread only (the image's helper threads
// stay inside jrn_recover_image.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "metadata/journal/jrn_recover.h"
#include "server/cfgtables.h"

constexpr int32_t JRN_DEBUG = 0x40000;
constexpr size_t JRN_ERRTEXT_SIZE = 256;

// A trace line; jr_trace tests the bit at the call, so that a replay (a few
// lines a block) makes no call and formats nothing while tracing is off.
void jr_trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define jr_trace(...) ((Debug & JRN_DEBUG) ? jr_trace_line(__VA_ARGS__) : void())
void jr_msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text of the last jr_msg ("" when none since jr_msg_clear).
const char* jr_last_msg();
void jr_msg_clear();
// The journal's pio descriptor, -1 when the group has none.
int jr_journal_fd();
// Reads the descriptor and applies the one descriptor check
// (journal_get_checked), then asks for the journal group's device open: what
// every walker of the log passes first. 0, or -1 with a reason in text
// (>= 256).
int jr_desc_usable(char* text);
// Forgets the bitmap places learnt by the replay of allocation-bitmap changes.
void jrnrec_abm_places_clear();

// Faults the whole pages of [p, p + n) in, writable, with one system call:
// far cheaper than a fault per page on first touch. Their contents do not
// change. Nothing where the system cannot.
void jr_prefault(void* p, size_t n);

// ---- Log image (see jrn_recover.h) ----
// Bytes of one read of the read-ahead thread (cut into the physical I/O
// layer's pieces).
constexpr int JRN_IMAGE_READ = 4 << 20;
// Starts reading the area [start, start + bytes) of journal device fd into
// a new image. false when the image is not to be used (too large, no
// memory): nothing is held then.
bool jr_image_start(int fd, uint64_t start, uint64_t bytes);
// The image's copy of device bytes [byte, byte + len), once the read-ahead
// has brought them in (waits for it); null when the range is outside the
// image or a read fell short before it.
const uint8_t* jr_image_wait(uint64_t byte, uint64_t len);
// The same without waiting, once the whole area is in the image; else null.
const uint8_t* jr_image_at(uint64_t byte, uint64_t len);
// Whether the whole area has been read into the image.
bool jr_image_complete();
// Keeps what the scan learnt of the buffer at `at` (a journal block's place
// in the image, whose checks but the sum passed): the sum (meta_cksum) of
// its len (jbh_len) bytes, for the walk's check of the same bytes, and the
// places of its records.
void jr_image_note(const uint8_t* at, uint32_t len, uint32_t sum);
// The sum kept for the buffer at `at`: true and *sum, or false.
bool jr_image_sum(const uint8_t* at, uint32_t* sum);
// Asks the processor for the record headers of the buffer at `at` ahead of
// their use (a hint only).
void jr_image_prefetch(const uint8_t* at);
// Stops the read-ahead and frees the image (nothing when none is held).
void jr_image_free();

// ---- Blocks the replay will read, read ahead (jrn_recover_prefetch.cpp) ----
// At most this many bytes of blocks are read ahead.
constexpr uint64_t JRN_PREFETCH_MAX = uint64_t{32} << 20;
// Reads the blocks that the committed transactions of the list will have
// the cache read (the first ones the replay meets, up to the cap), in runs
// of neighbouring blocks. Nothing is held when there is no memory for it.
void jr_prefetch_blocks();
// Copies a block read ahead into dst and lets it go: true, or false when
// the block is not held (the caller reads the device).
bool jr_prefetch_take(uint32_t sg, uint64_t physblk, uint8_t* dst);
// Lets a block go because the cache writes it or takes it without reading.
void jr_prefetch_drop(uint32_t sg, uint64_t physblk);
void jr_prefetch_free();

// ---- Copies the replay does not need (jrn_recover_overwrite.cpp) ----
// Marks jro_overwritten on every operation of the committed transactions
// whose block a later one of them writes whole (jro_whole) with no
// allocation-bitmap change in between (which reads blocks through the cache).
// Nothing is marked when there is no memory for it.
void jr_mark_overwritten();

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
// Asks the processor for the payloads of a committed transaction ahead of
// its replay (a hint only).
void jr_payloads_prefetch(const jrnrec_trans_t* trans);
// Copies every payload still in the log into memory. 0, or an errno.
int jrnrec_payloads_pin();
