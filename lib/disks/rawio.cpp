// rddev and wrdev: plain byte-range transfers on an open device through one
// block of the I/O pool.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "common/base/settings.h"
#include "disks/ovlp.h"
#include "disks/say.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

using disks_detail::say;
using disks_detail::note;


// Carries out one read or write of a byte range on an open device through a bufferless pool block,
// with the caller's buffer as the data. Each transfer moves the file pointer with seek_to, which
// also counts a failure with error code 0 as success, writes the same offset into the OVERLAPPED
// record with set_offset, issues the call and waits through ovlp_wait_result. The stage it ends at
// chooses the message for the caller's buffer, and the block is always returned with ovlp_put.
bool seek_to(HANDLE h, int64_t offset, int* err) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return true;
  *err = static_cast<int>(GetLastError());
  return *err == 0;
}

void set_offset(ovlp* o, int64_t offset) {
  // Splits the 64-bit offset into halves: 0x100000200 gives Offset 0x200 and OffsetHigh 1.
  o->overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o->overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
}

}  // namespace

int rddev(dvhinfo* d, void* buffer, int size, int64_t offset, int verbosity, char* errtext) {
  const char* dev = d->devname;
  int err = 0;
  // Size 0: no pool buffer, since the data go straight to the caller's buffer.
  ovlp* o = ovlp_get(0, &err, "rddev");
  if (!o) {
    note(errtext, "Cannot allocate async I/O block for device \"%s\" - %d.", dev, err);
    return -1;
  }
  say(verbosity, 1, "%s: Reading %s from %08x/%08x for %d bytes.\n", lib_settings.program_name, dev,
      static_cast<unsigned>(static_cast<uint64_t>(offset) >> 32), static_cast<unsigned>(offset),
      size);
  int rc = -1;
  DWORD got = 0;
  int stage = OVLP_DONE;
  // When the seek fails, the transfer is not issued and stage stays OVLP_DONE; rc stays -1.
  if (!seek_to(d->handle, offset, &err)) {
    say(verbosity, 2, "%s: Cannot seek device \"%s\" to 0x%" PRIx64 " (%d).\n",
        lib_settings.program_name, dev, static_cast<uint64_t>(offset), err);
    note(errtext, "Cannot seek device \"%s\" to 0x%" PRIx64 " - (%d).", dev,
         static_cast<uint64_t>(offset), err);
  } else {
    set_offset(o, offset);
    // Immediate completion fills got and skips the wait; a pending read goes through
    // ovlp_wait_result.
    if (!ReadFile(d->handle, buffer, static_cast<DWORD>(size), &got, &o->overlapped)) {
      err = static_cast<int>(GetLastError());
      if (err != ERROR_IO_PENDING)
        stage = OVLP_ISSUE;
      else
        err = ovlp_wait_result(d->handle, o, &got, &stage);
    }
    if (stage == OVLP_ISSUE) {
      say(verbosity, 2, "%s: Cannot read from device \"%s\" - (%d).\n", lib_settings.program_name,
          dev, err);
      note(errtext, "Cannot read from device \"%s\" - (%d).", dev, err);
    } else if (stage == OVLP_WAIT) {
      say(verbosity, 2, "%s: Cannot wait for read on device \"%s\" - (%d).\n",
          lib_settings.program_name, dev, err);
      note(errtext, "Cannot wait for read on device \"%s\" - (%d).", dev, err);
    } else if (stage == OVLP_RESULT) {
      say(verbosity, 2, "%s: Cannot get read results on device \"%s\" - (%d).",
          lib_settings.program_name, dev, err);
      note(errtext, "Cannot get read results on device \"%s\" - (%d).", dev, err);
    } else if (got < static_cast<DWORD>(size)) {
      say(verbosity, 2, "%s: Cannot read on device \"%s\"- short read (%d).\n",
          lib_settings.program_name, dev, static_cast<int>(got));
      note(errtext, "Cannot read on device \"%s\" short read (%d).", dev, static_cast<int>(got));
    } else {
      rc = 0;
    }
  }
  ovlp_put(o);
  return rc;
}

int wrdev(dvhinfo* d, const void* buffer, int size, int64_t offset, int verbosity, char* errtext) {
  const char* dev = d->devname;
  int err = 0;
  ovlp* o = ovlp_get(0, &err, "wrdev");
  // Without a block the write fails with -1 and errtext is left as it was.
  if (!o) return -1;
  say(verbosity, 1, "%s: Writing %s at %08x/%08x for %d bytes.\n", lib_settings.program_name, dev,
      static_cast<unsigned>(static_cast<uint64_t>(offset) >> 32), static_cast<unsigned>(offset),
      size);
  int rc = -1;
  DWORD put = 0;
  int stage = OVLP_DONE;
  if (!seek_to(d->handle, offset, &err)) {
    say(verbosity, 2, "%s: Cannot seek device \"%s\" to 0x%" PRIx64 " (%d).\n",
        lib_settings.program_name, dev, static_cast<uint64_t>(offset), err);
    note(errtext, "Cannot write-seek device \"%s\" (%d).\n", dev, err);
  } else {
    set_offset(o, offset);
    // A write that completes at once is waited for too; its event is signalled.
    if (WriteFile(d->handle, buffer, static_cast<DWORD>(size), &put, &o->overlapped)) {
      err = ovlp_wait_result(d->handle, o, &put, &stage);
    } else {
      err = static_cast<int>(GetLastError());
      if (err != ERROR_IO_PENDING)
        stage = OVLP_ISSUE;
      else
        err = ovlp_wait_result(d->handle, o, &put, &stage);
    }
    // A write reported failed must not land later: one that did not end in
    // time is cancelled and its end waited for.
    bool unknown = false;
    // The timeout's code is kept so that the report can show it after the cancel.
    if (stage == OVLP_WAIT) {
      const int waited = err;
      unknown = !ovlp_cancel_and_wait(d->handle, o, &put, &stage, &err);
      // An aborted or unknown write is reported as the wait failure with the timeout code; a write
      // that ended on its own keeps its real result, so a completed full write still returns 0.
      if (unknown || (stage == OVLP_RESULT && err == ERROR_OPERATION_ABORTED)) {
        stage = OVLP_WAIT;
        err = waited;
      }
    }
    if (stage == OVLP_ISSUE)
      note(errtext, "Cannot write to dev \"%s\" (%d).\n", dev, err);
    else if (stage == OVLP_WAIT && unknown)
      note(errtext, "Cannot write to device , (IO wait) \"%s\" (%d); it may still take effect.",
           dev, err);
    else if (stage == OVLP_WAIT)
      note(errtext, "Cannot write to device , (IO wait) \"%s\" (%d).", dev, err);
    else if (stage == OVLP_RESULT)
      note(errtext, "Cannot write to device , (result) \"%s\" (%d).", dev, err);
    else if (put < static_cast<DWORD>(size))
      note(errtext, "Cannot write to device \"%s\" short write (%d).\n", dev, static_cast<int>(put));
    else
      rc = 0;
  }
  // A write still pending after the cancel keeps its wait bit, so ovlp_is_free refuses the block
  // until the device ends the write.
  ovlp_put(o);
  return rc;
}
