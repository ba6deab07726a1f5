// Opening a path of a device (with the label check and the extension of a
// local PHYSIO file) and positioned transfers through it; helpers of the
// physical I/O modules. See physio.h.
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/sysutil/sysutil.h"
#include "disks/labelextract.h"
#include "disks/vhlabel.h"
#include "server/cfgtables.h"
#include "server/pio_private.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

constexpr uint32_t kLabelRead = 32768;

// Serialises the opening of paths between a device's thread and the callers
// that run high-priority requests themselves.
pthread_mutex_t g_open_lock = PTHREAD_MUTEX_INITIALIZER;

int64_t (*g_clock)() = nullptr;

bool is_open(const pio_path_t* p) {
  return p->handle != INVALID_HANDLE_VALUE || p->local.fd >= 0;
}

int local_transfer(const winsim::DurableFile& f, bool write, void* buffer, uint32_t length,
                   uint64_t offset, uint32_t* done, bool* interrupted) {
  // A caller that counts its own attempts (it passes the flag) sees an
  // interrupted call as a failed attempt; the others have it repeated.
  size_t moved = 0;
  int e = winsim::durable_transfer(f, write, buffer, length, offset, &moved,
                                   interrupted != nullptr);
  *done = static_cast<uint32_t>(moved);
  if (interrupted) *interrupted = e != 0 && winsim::crt_errno_from_linux(e) == W_EINTR;
  return e ? winsim::win32_from_errno(e) : 0;
}

// A zeroed block of size bytes aligned to 4096, or null.
void* aligned_block(size_t size) {
  void* b = XR_ALLOC_ALIGNED(4096, size);
  if (b) memset(b, 0, size);
  return b;
}

// Writes (after reading, when read_first) one FsBlockSize block at the end of
// the local device, so that the file has the device's full size.
int pio_extend_local(char* message, const char* name, pio_path_t* path, pio_device_t* dev,
                     bool read_first) {
  const uint32_t bs = FsBlockSize > 0 ? static_cast<uint32_t>(FsBlockSize) : 4096;
  void* block = aligned_block(bs);
  if (!block) {
    pio_message(message, "Cannot malloc space to write to local device \"%s\" - %s.\n", name,
                winsim::crt_strerror(W_ENOMEM));
    return -1;
  }
  uint64_t end = dev->labeled_sectors * static_cast<uint64_t>(dev->sector_size) + dev->vhsize;
  uint64_t at = end >= bs ? end - bs : 0;
  uint32_t done = 0;
  if (read_first) {
    // The block goes back as it is: only the part past the end of a shorter
    // file is new (zeros). A block that cannot be read is not written over.
    int rc = local_transfer(path->local, false, block, bs, at, &done, nullptr);
    if (rc != 0) {
      XR_FREE(block);
      pio_message(message, "Cannot (read)seek to end of local device \"%s\" - %d.\n", name, rc);
      return -1;
    }
    if (done < bs) memset(static_cast<uint8_t*>(block) + done, 0, bs - done);
  }
  int rc = local_transfer(path->local, true, block, bs, at, &done, nullptr);
  XR_FREE(block);
  if (rc != 0 || done != bs) {
    pio_message(message, "Cannot seek to end of local device \"%s\" - %d.\n", name,
                rc ? rc : ERROR_WRITE_FAULT);
    return -1;
  }
  return 0;
}

int pio_check_label(char* message, pio_path_t* path, pio_device_t* dev) {
  if (pio_dev_flags(dev) & PIO_DEV_LOCAL) return 0;
  void* buf = aligned_block(kLabelRead);
  if (!buf) {
    pio_message(message, "Cannot malloc space to read label - %s.\n",
                winsim::crt_strerror(W_ENOMEM));
    return -1;
  }
  uint32_t done = 0;
  int rc = pio_path_transfer(path, false, buf, kLabelRead, 0, &done, nullptr);
  if (rc != 0 || done != kLabelRead) {
    pio_message(message, "Unable to read disk label - %d\n", rc ? rc : ERROR_READ_FAULT);
    XR_FREE(buf);
    return -1;
  }
  const auto* block = static_cast<const char*>(
      extract_xrlabel(buf, kLabelRead, static_cast<uint32_t>(dev->sector_size)));
  if (!block) {
    pio_message(message, "Unable to extract disk label\n");
    XR_FREE(buf);
    return -1;
  }
  // A name filling its field is longer than any disk name: its first 255
  // characters may be exactly the expected name, yet this is another disk.
  char found[LB_NAME_SIZE];
  const bool whole = label_block_name(block, found) == 0;
  XR_FREE(buf);
  if (!whole) {
    pio_message(message,
                "Incorrect disk label '%.60s...' found (longer than 255 characters) - was "
                "expecting '%.120s'\n",
                found, dev->label);
    return -1;
  }
  if (strcmp(found, dev->label) != 0) {
    pio_message(message, "Incorrect disk label '%s' found - was expecting '%s'\n", found,
                dev->label);
    return -1;
  }
  return 0;
}

}  // namespace

int64_t pio_now_seconds() {
  if (g_clock) return g_clock();
  return static_cast<int64_t>(time(nullptr));
}

void pio_set_error(int crt_errno) {
  errno = crt_errno;
  SetLastError(static_cast<DWORD>(errno_to_win32(crt_errno)));
}

void pio_message(char* message, const char* format, ...) {
  if (!message) return;
  va_list args;
  va_start(args, format);
  vsnprintf(message, PIO_MSG_SIZE, format, args);
  va_end(args);
}

void pio_msg(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  xr_msg_text(level, text);
}

int pio_path_transfer(pio_path_t* path, bool write, void* buffer, uint32_t length,
                      uint64_t offset, uint32_t* done, bool* interrupted) {
  if (path->local.fd >= 0)
    return local_transfer(path->local, write, buffer, length, offset, done, interrupted);
  *done = 0;
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  BOOL ok = write ? WriteFile(path->handle, buffer, length, &n, &ov)
                  : ReadFile(path->handle, buffer, length, &n, &ov);
  *done = n;
  if (!ok) {
    int rc = static_cast<int>(GetLastError());
    return rc ? rc : ERROR_GEN_FAILURE;
  }
  return 0;
}

int pio_open_path(char* message, pio_path_t* path, pio_device_t* dev) {
  const int32_t flags = pio_dev_flags(dev);
  if (flags & PIO_DEV_LOCAL) {
    std::string host;
    if (!winsim::host_path(path->name, &host)) {
      pio_message(message, "Cannot open device \"%s\" - %d.\n", path->name, ERROR_PATH_NOT_FOUND);
      return -1;
    }
    // Opened so that a completed write is on stable storage, as the device
    // would be opened without buffering.
    winsim::DurableFile f;
    int e = winsim::durable_open(host.c_str(), 0, 0, &f);
    if (e) {
      if (!(flags & PIO_DEV_CREATE)) {
        pio_message(message, "Cannot open device \"%s\" - %d.\n", path->name,
                    winsim::win32_from_errno(e));
        return -1;
      }
      e = winsim::durable_open(host.c_str(), O_CREAT | O_EXCL, 0644, &f);
      if (e) {
        pio_message(message, "Cannot create local device \"%s\" - %d.\n", path->name,
                    winsim::win32_from_errno(e));
        return -1;
      }
      path->local = f;
      if (pio_extend_local(message, path->name, path, dev, false) != 0) {
        pio_path_close(path);
        return -1;
      }
    }
    path->local = f;
    if ((flags & PIO_DEV_CREATE) && pio_extend_local(message, path->name, path, dev, true) != 0) {
      pio_path_close(path);
      return -1;
    }
    return 0;
  }
  std::string name = std::string("\\\\.\\") + path->name;
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    pio_message(message, "Cannot open device \"%s\" - %d.\n", path->name,
                static_cast<int>(GetLastError()));
    return -1;
  }
  path->handle = h;
  if (pio_check_label(message, path, dev) != 0) {
    pio_path_close(path);
    return -1;
  }
  return 0;
}

void pio_path_close(pio_path_t* path) {
  if (path->handle != INVALID_HANDLE_VALUE) CloseHandle(path->handle);
  winsim::durable_close(&path->local);
  path->handle = INVALID_HANDLE_VALUE;
}

int pio_path_ready(char* message, pio_path_t* path, pio_device_t* dev) {
  pthread_mutex_lock(&g_open_lock);
  int rc = is_open(path) ? 0 : pio_open_path(message, path, dev);
  pthread_mutex_unlock(&g_open_lock);
  return rc;
}

#ifdef XRFS_TESTING
void pio_clock_for_tests(int64_t (*now_seconds)()) { g_clock = now_seconds; }
#endif
