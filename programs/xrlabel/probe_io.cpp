// The probe's read of one disk path.
#include "probe_io.h"

#include <cstdio>

#include "winsim/errors.h"
#include "winsim/winio.h"

namespace {

int failed(const dvhinfo& d, const char* step, int error, char* text, size_t size) {
  if (text && size) std::snprintf(text, size, "Probe of '%s' failed (%s returned error %d)",
                                  d.devname, step, error);
  return error;
}

}  // namespace

int probe_read(const dvhinfo& d, uint64_t* offset, void* buffer, uint32_t bytes, char* text,
               size_t text_size) {
  if (text && text_size) text[0] = '\0';
  char name[300];
  std::snprintf(name, sizeof name, "\\\\.\\%s", d.devname);
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(d, "open", static_cast<int>(GetLastError()), text, text_size);

  // The window the offset wraps in: the whole path less one read. A path no
  // larger than one read (or of unknown size) is read from its start.
  uint32_t sector = d.sector_size > 0 ? static_cast<uint32_t>(d.sector_size)
                                      : static_cast<uint32_t>(d.geom.bps > 0 ? d.geom.bps : 512);
  uint64_t capacity = d.raw_capacity > 0 ? static_cast<uint64_t>(d.raw_capacity) * sector : 0;
  uint32_t length = bytes;
  if (capacity > bytes) {
    *offset = (*offset + 1048576u) % (capacity - bytes);
  } else {
    *offset = 0;
    if (capacity > 0) length = static_cast<uint32_t>(capacity);
  }

  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(*offset);
  if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) {
    int e = static_cast<int>(GetLastError());
    CloseHandle(h);
    return failed(d, "SetFilePointer", e, text, text_size);
  }
  DWORD got = 0;
  if (!ReadFile(h, buffer, length, &got, nullptr)) {
    int e = static_cast<int>(GetLastError());
    CloseHandle(h);
    return failed(d, "disk read", e, text, text_size);
  }
  CloseHandle(h);
  return 0;
}
