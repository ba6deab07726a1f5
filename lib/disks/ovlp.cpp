// The overlapped I/O block pool and the request pattern; see ovlp.h.
#include "disks/ovlp.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "winsim/errors.h"
#include "winsim/status.h"

// Keeps a process-wide pool of OVERLAPPED blocks and runs the wait, cancel and device-control
// steps of one request on them. ovlp_get reuses the first free block whose buffer is large enough,
// or appends a new one at the tail; either way ovlp_init prepares it. ovlp_put closes the event
// and clears the in-use bit, and ovlp_free_all later releases every block that ovlp_is_free
// accepts. The wait bit set by ovlp_wait_result keeps a block with a still-pending request out of
// reuse and out of ovlp_free_all; only ovlp_init clears it, by assigning the flags.
ovlp* ovlps = nullptr;
ovlp* ovlps_tail = nullptr;
int ovlps_count = 0;

int ovlp_init(ovlp* o, const char* tag) {
  // Zeroing drops the previous request's status, offsets and event handle; callers set the offset
  // after this.
  std::memset(&o->overlapped, 0, sizeof o->overlapped);
  o->flags = OVLP_IN_USE;
  o->tag = tag;
  char name[128];
  // The name joins process id, current seconds, the pool count at this moment and the tag, so
  // blocks created one after another in the same second get different names.
  std::snprintf(name, sizeof name, "%d_%d_%d_%s", static_cast<int>(getpid()),
                static_cast<int>(std::time(nullptr)), ovlps_count, tag ? tag : "");
  // Auto-reset and not signalled at first: the event is signalled only by the request issued on
  // this block.
  o->overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, name);
  if (!o->overlapped.hEvent) {
    int code = static_cast<int>(GetLastError());
    // A failure must never be returned as 0, which callers read as success.
    if (code == 0) code = ERROR_OUTOFMEMORY;
    lib_hooks.syslog_hook(SYSLOG_CRITICAL, "Cannot get event to do I/O, error %d\n", code);
    return code;
  }
  return 0;
}

int ovlp_is_free(const ovlp* o) {
  if (o->flags & OVLP_IN_USE) return 0;
  // A block not in use is free unless a wait was issued and the device still reports the request
  // as STATUS_PENDING.
  return !(o->flags & OVLP_WAIT_ISSUED) || o->overlapped.Internal != STATUS_PENDING;
}

ovlp* ovlp_get(uint32_t size, int* err, const char* tag) {
  *err = 0;
  // First fit: a request for 0 bytes takes any free block, including one that has a buffer.
  for (ovlp* o = ovlps; o; o = o->s_ovnext) {
    if (o->size >= size && ovlp_is_free(o)) {
      int rc = ovlp_init(o, tag);
      if (rc) {
        *err = rc;
        return nullptr;
      }
      return o;
    }
  }
  auto* o = static_cast<ovlp*>(XR_ALLOC_AT("ovlp", sizeof(ovlp)));
  if (!o) {
    // The block's real size, not that of the 32-bit original.
    lib_hooks.syslog_hook(SYSLOG_CRITICAL, "Cannot allocate %d memory for %s to do I/O\n",
                          static_cast<int>(sizeof(ovlp)), tag);
    *err = ERROR_OUTOFMEMORY;
    return nullptr;
  }
  // Zeroed so that s_ovnext is null and no stale flags remain before the block is linked as the
  // new tail.
  std::memset(o, 0, sizeof *o);
  if (size) {
    o->buffer = XR_ALLOC_AT("ovlp", size);
    if (!o->buffer) {
      lib_hooks.syslog_hook(SYSLOG_CRITICAL, "Cannot allocate %d memory to do I/O for %s\n",
                            static_cast<int>(size), tag);
      *err = ERROR_OUTOFMEMORY;
      xr_free(o, "ovlp", __LINE__);
      return nullptr;
    }
  }
  o->size = size;
  int rc = ovlp_init(o, tag);  // the event name carries the count before this block
  if (ovlps) {
    // The tail must exist and end the list whenever the list is not empty.
    if (!ovlps_tail) assert_fail("ASSERT failed ", "ovlps_tail", 1, "ovlp", __LINE__);
    if (ovlps_tail->s_ovnext)
      assert_fail("ASSERT failed ", "!ovlps_tail->s_ovnext", 1, "ovlp", __LINE__);
    ovlps_tail->s_ovnext = o;
  } else {
    ovlps = o;
  }
  ovlps_tail = o;
  ++ovlps_count;
  if (rc) {
    // The block stays in the pool marked in use; it is not handed out again.
    *err = rc;
    return nullptr;
  }
  return o;
}

void ovlp_put(ovlp* o) {
  if (!o) return;
  if (o->overlapped.hEvent) {
    CloseHandle(o->overlapped.hEvent);
    o->overlapped.hEvent = nullptr;
  }
  o->flags &= ~OVLP_IN_USE;
}

void ovlp_free_all() {
  ovlp* prev = nullptr;
  // The next pointer is read first because the current block may be freed below; prev stays on the
  // last kept block, so the links skip every freed one.
  for (ovlp* o = ovlps; o;) {
    ovlp* next = o->s_ovnext;
    if (ovlp_is_free(o)) {
      if (prev)
        prev->s_ovnext = next;
      else
        ovlps = next;
      // If the tail is freed, prev becomes the tail, or null when the list is now empty.
      if (ovlps_tail == o) ovlps_tail = prev;
      if (o->buffer) xr_free(o->buffer, "ovlp", __LINE__);
      xr_free(o, "ovlp", __LINE__);
      --ovlps_count;
    } else {
      prev = o;
    }
    o = next;
  }
}

int ovlp_wait_result(HANDLE h, ovlp* o, DWORD* done, int* stage) {
  *stage = OVLP_DONE;
  // Set before waiting, so a timeout leaves the block reserved for as long as the device reports
  // it pending.
  o->flags |= OVLP_WAIT_ISSUED;
  DWORD w = WaitForSingleObject(o->overlapped.hEvent, OVLP_WAIT_MS);
  if (w != WAIT_OBJECT_0) {
    // A timeout becomes ERROR_WAIT_TIMEOUT; any other failed wait uses the system error, and only
    // ERROR_IO_PENDING still goes on to collect the result.
    int code = w == WAIT_TIMEOUT ? ERROR_WAIT_TIMEOUT : static_cast<int>(GetLastError());
    if (code != ERROR_IO_PENDING) {
      *stage = OVLP_WAIT;
      return code;
    }
  }
  // No waiting here: a request still running makes this fail with ERROR_IO_INCOMPLETE, reported at
  // OVLP_RESULT.
  if (!GetOverlappedResult(h, &o->overlapped, done, FALSE)) {
    *stage = OVLP_RESULT;
    return static_cast<int>(GetLastError());
  }
  return 0;
}

bool ovlp_cancel_and_wait(HANDLE h, ovlp* o, DWORD* done, int* stage, int* err) {
  *stage = OVLP_DONE;
  *err = 0;
  // Not found: the request ended between the wait and the cancel.
  CancelIoEx(h, &o->overlapped);
  const DWORD w = WaitForSingleObject(o->overlapped.hEvent, OVLP_CANCEL_WAIT_MS);
  // Pending is judged by the status field as well: an unsignalled event with a request that is no
  // longer pending still goes on to collect the result.
  if (w != WAIT_OBJECT_0 && o->overlapped.Internal == STATUS_PENDING) return false;
  if (!GetOverlappedResult(h, &o->overlapped, done, FALSE)) {
    const int code = static_cast<int>(GetLastError());
    // Still incomplete after the cancel wait means the outcome is unknown, the same as a pending
    // request.
    if (code == ERROR_IO_INCOMPLETE) return false;
    *stage = OVLP_RESULT;
    *err = code;
  }
  return true;
}

int ovlp_ioctl(HANDLE h, ovlp* o, DWORD code, void* in, DWORD in_len, void* out, DWORD out_len,
               DWORD* returned, int* stage) {
  *stage = OVLP_DONE;
  *returned = 0;
  // Immediate success needs no wait; *returned was filled by the call itself.
  if (DeviceIoControl(h, code, in, in_len, out, out_len, returned, &o->overlapped)) return 0;
  int err = static_cast<int>(GetLastError());
  if (err != ERROR_IO_PENDING) {
    *stage = OVLP_ISSUE;
    return err;
  }
  return ovlp_wait_result(h, o, returned, stage);
}
