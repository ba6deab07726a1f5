// Device I/O helpers of the label code (private to the disk library).
//
// Label transfers run on blocks of the I/O pool (ovlp.h) through the aligned
// part of a block's buffer (label_io_buffer). No state.
#pragma once

#include <cstdint>

#include "disks/label.h"
#include "disks/ovlp.h"
#include "winsim/errors.h"

namespace disks_detail {

// A pool block whose aligned part holds size bytes.
inline ovlp* label_io_block(uint32_t size, const char* tag, int* err) {
  return ovlp_get(size + LABEL_IO_SLACK, err, tag);
}

inline void set_io_offset(ovlp* o, int64_t offset) {
  o->overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o->overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
}

inline bool seek_device(HANDLE h, int64_t offset, int* err) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return true;
  *err = static_cast<int>(GetLastError());
  return false;
}

// One overlapped read of size bytes at offset into the block's aligned
// buffer. 0 with *got, or the failure's code with *stage.
int label_read_at(HANDLE h, ovlp* o, int64_t offset, uint32_t size, DWORD* got, int* stage);

// The system's text of a Win32 error, or its number when it has none.
const char* win32_error_text(int code);

// Opens "\\.\<devname>" as the library opens devices (read and write,
// shared, overlapped, unbuffered); null when it cannot be opened.
HANDLE open_device_again(const char* devname);

}  // namespace disks_detail
