// The pool of overlapped I/O blocks and the plain byte-range transfers.
//
// Every device request of the disk library runs on a block of this pool: an
// OVERLAPPED record with a fresh named event and an optional data buffer.
// Blocks are reused first-fit by buffer size. A block whose wait timed out
// while the device still reports the request pending is not handed out nor
// freed until the device completes it, because the device still owns its
// OVERLAPPED record and buffer.
//
// The pool is one process-wide singly linked list (ovlps .. ovlps_tail) with
// no lock: the disk library issues one request at a time. Blocks and buffers
// come from the common library's allocation hook (source "ovlp") and stay the
// pool's; callers borrow a block between ovlp_get and ovlp_put.
#pragma once

#include <cstdint>

#include "disks/dvhinfo.h"
#include "winsim/winio.h"

enum : uint32_t {
  OVLP_IN_USE = 0x1,
  OVLP_WAIT_ISSUED = 0x2,
};

struct ovlp {
  OVERLAPPED overlapped;
  uint32_t flags;       // OVLP_IN_USE, OVLP_WAIT_ISSUED
  ovlp* s_ovnext;       // next block of the pool
  void* buffer;         // data buffer, or null
  uint32_t size;        // buffer size in bytes (0 without a buffer)
  const char* tag;      // the caller's short tag ("scsip", "geom1", "rddev")
};

// How long the library waits for one device request.
constexpr DWORD OVLP_WAIT_MS = 3000;
// How long a request that timed out and was cancelled is given to end.
constexpr DWORD OVLP_CANCEL_WAIT_MS = 3000;

extern ovlp* ovlps;
extern ovlp* ovlps_tail;
extern int ovlps_count;

// A block in use with a fresh event, a zeroed OVERLAPPED and a buffer of at
// least `size` bytes (none for 0); null with *err = 14 (no memory) or the
// event's system error.
ovlp* ovlp_get(uint32_t size, int* err, const char* tag);
// Gives a block back: closes its event, clears the in-use bit. Null is ignored.
void ovlp_put(ovlp* o);
// 1 when the block may be handed out again.
int ovlp_is_free(const ovlp* o);
// Prepares a block for one request; 0 or the event's error code.
int ovlp_init(ovlp* o, const char* tag);
// Frees every block that may be handed out again.
void ovlp_free_all();

// Where a request of the common pattern failed.
enum ovlp_stage : int {
  OVLP_DONE = 0,
  OVLP_ISSUE = 1,    // the request itself was refused
  OVLP_WAIT = 2,     // the wait failed or timed out (code 258)
  OVLP_RESULT = 3,   // collecting the result failed
};

// The wait half of the pattern, after a request pended (or, for writes,
// completed at once): sets the wait bit, waits OVLP_WAIT_MS for the event and
// collects the result without waiting. 0 with *done set, or the failure's
// code with *stage.
int ovlp_wait_result(HANDLE h, ovlp* o, DWORD* done, int* stage);

// After a wait that timed out (a write must not land after it was reported
// failed): asks the device to cancel the request and waits up to
// OVLP_CANCEL_WAIT_MS for it to end. True when it ended, its result
// collected as ovlp_wait_result does (0 with *done, or the failure's code
// with *stage; a cancel that took is OVLP_RESULT with
// ERROR_OPERATION_ABORTED); false when it is still pending: its outcome is
// unknown, and the block stays out of use until the device ends it.
bool ovlp_cancel_and_wait(HANDLE h, ovlp* o, DWORD* done, int* stage, int* err);

// One device control on block `o` following the pattern. 0 with *returned
// set, or the failure's code with *stage. The block is not put back.
int ovlp_ioctl(HANDLE h, ovlp* o, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
               DWORD* returned, int* stage);

// Reads or writes `size` bytes at byte `offset` of d->handle. Offset, size and
// buffer address must be multiples of the sector size (unbuffered device).
// 0, or -1 with one line in errtext (when given).
int rddev(dvhinfo* d, void* buffer, int size, int64_t offset, int verbosity, char* errtext);
int wrdev(dvhinfo* d, const void* buffer, int size, int64_t offset, int verbosity, char* errtext);
