// Device and file-system control calls, and the file system's stat and
// set-attribute records with the fall-back to the runtime's stat.
//
// Control requests go to winsim's in-process dispatch (winsim/fsctl.h), never
// to a Linux ioctl. Records cross that interface as little-endian bytes at
// fixed offsets. No state is kept.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/sysutil/sysutil.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

// Little-endian: byte off holds the lowest 8 bits, so put32 of 0x04030201 writes 01 02 03 04.
void put32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* b, size_t off) {
  uint32_t v = 0;
  // Builds from the highest byte down, so bytes 01 02 03 04 read back as 0x04030201, the inverse
  // of put32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}
uint64_t get64(const uint8_t* b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}

// errno from the thread's last Windows error.
int fail_from_last_error() {
  // An unknown Win32 code becomes W_EINVAL through the table's default.
  errno = win32_to_errno(static_cast<int>(GetLastError()));
  return -1;
}

// The control path: the record goes out and comes back through one buffer.
bool stat_control(winsim::CtlHandle h, stat_record_t* rec) {
  // A path or descriptor with no control handle declines here, and the caller falls back to the
  // runtime's stat.
  if (!h) return false;
  uint8_t bytes[STAT_RECORD_SIZE];
  stat_record_encode(*rec, bytes);
  // On failure rec is left as the caller passed it, since only a successful control is decoded
  // back into it.
  if (fs_ioctl(h, FSCTL_XRFS_STAT, bytes) != 0) return false;
  stat_record_decode(bytes, rec);
  return true;
}

// The runtime stat's answer in the record: the device's low 4 bytes, bytes
// 36..39 zero, bytes 72..79 left as they are.
void stat_fallback_fill(const struct stat& st, stat_record_t* rec) {
  // Only the low 4 bytes of dev are replaced; the upper 4 keep whatever rec held before.
  rec->dev = (rec->dev & 0xffffffff00000000ull) | static_cast<uint32_t>(st.st_dev);
  rec->ino = static_cast<uint64_t>(st.st_ino);
  rec->mode = static_cast<uint32_t>(st.st_mode);
  rec->nlink = static_cast<uint32_t>(st.st_nlink);
  rec->uid = static_cast<uint32_t>(st.st_uid);
  rec->gid = static_cast<uint32_t>(st.st_gid);
  rec->rdev = static_cast<uint32_t>(st.st_rdev);
  rec->pad36 = 0;
  rec->size = static_cast<uint64_t>(st.st_size);
  rec->atime = static_cast<int64_t>(st.st_atime);
  rec->mtime = static_cast<int64_t>(st.st_mtime);
  rec->ctime = static_cast<int64_t>(st.st_ctime);
}

// off_b 0 means no second value, which cannot clash with a real one because the mask sits at
// offset 40 and every value lies after it. A path that does not open returns ERROR_PATH_NOT_FOUND
// (3), not -1.
int setattr(const char* path, uint32_t mask, size_t off_a, uint32_t a, size_t off_b, uint32_t b) {
  winsim::CtlHandle h = winsim::ctl_open_path(path);
  if (!h) return ERROR_PATH_NOT_FOUND;
  uint8_t rec[SETATTR_RECORD_SIZE] = {};
  put32(rec, SETATTR_MASK_OFF, mask);
  put32(rec, off_a, a);
  if (off_b) put32(rec, off_b, b);
  int rc = fs_ioctl(h, FSCTL_XRFS_SETATTR, rec);
  // errno from the control is kept across ctl_close, so the caller sees the control's error.
  int saved = errno;
  winsim::ctl_close(h);
  errno = saved;
  return rc;
}

}  // namespace

void stat_record_decode(const uint8_t bytes[STAT_RECORD_SIZE], stat_record_t* rec) {
  rec->dev = get64(bytes, 0);
  rec->ino = get64(bytes, 8);
  rec->mode = get32(bytes, 16);
  rec->nlink = get32(bytes, 20);
  rec->uid = get32(bytes, 24);
  rec->gid = get32(bytes, 28);
  rec->rdev = get32(bytes, 32);
  // pad36 and spare travel as they are, so decoding then encoding gives back the same 80 bytes.
  rec->pad36 = get32(bytes, 36);
  rec->size = get64(bytes, 40);
  rec->atime = static_cast<int64_t>(get64(bytes, 48));
  rec->mtime = static_cast<int64_t>(get64(bytes, 56));
  rec->ctime = static_cast<int64_t>(get64(bytes, 64));
  memcpy(rec->spare, bytes + 72, sizeof rec->spare);
}

void stat_record_encode(const stat_record_t& rec, uint8_t bytes[STAT_RECORD_SIZE]) {
  put64(bytes, 0, rec.dev);
  put64(bytes, 8, rec.ino);
  put32(bytes, 16, rec.mode);
  put32(bytes, 20, rec.nlink);
  put32(bytes, 24, rec.uid);
  put32(bytes, 28, rec.gid);
  put32(bytes, 32, rec.rdev);
  put32(bytes, 36, rec.pad36);
  put64(bytes, 40, rec.size);
  put64(bytes, 48, static_cast<uint64_t>(rec.atime));
  put64(bytes, 56, static_cast<uint64_t>(rec.mtime));
  put64(bytes, 64, static_cast<uint64_t>(rec.ctime));
  memcpy(bytes + 72, rec.spare, sizeof rec.spare);
}

int dev_ioctl(winsim::CtlHandle handle, DWORD code, void* buffer, DWORD size) {
  DWORD returned = 0;
  // The one buffer is both input and output, with the same size each way.
  if (!winsim::ctl_device_io_control(handle, code, buffer, size, buffer, size, &returned))
    return fail_from_last_error();
  return 0;
}

int fs_ioctl(winsim::CtlHandle handle, DWORD code, void* buffer) {
  // For FSCTL_XRFS_STAT, bits 16..30 of 0x80502d38 are 0x50, so 80 bytes go out and come back.
  return dev_ioctl(handle, code, buffer, fs_ioctl_size(code));
}

int fd_ioctl(int fd, DWORD code, void* buffer) {
  winsim::CtlHandle h = winsim::ctl_handle_from_fd(fd);
  if (!h) return fail_from_last_error();
  int rc = fs_ioctl(h, code, buffer);
  int saved = errno;
  winsim::ctl_close(h);
  errno = saved;
  return rc;
}

int fs_stat(const char* path, stat_record_t* rec) {
  if (!path || !rec) {
    errno = W_EFAULT;
    return -1;
  }
  // A failed control path also leaves rec untouched, so the fall-back starts from the caller's
  // record.
  int entry_errno = errno;  // a declined control is not the caller's error
  winsim::CtlHandle h = winsim::ctl_open_path(path);
  bool done = stat_control(h, rec);
  winsim::ctl_close(h);
  // Restoring errno here means a successful stat, control or fall-back, leaves errno as it was on
  // entry.
  errno = entry_errno;
  if (done) return 0;

  std::string host;
  if (!winsim::host_path(path, &host)) return fail_from_last_error();
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    // The host stat's Linux errno is turned into the runtime's numbering, so a missing path
    // reports 2 as the header says.
    errno = winsim::crt_errno_from_linux(errno);
    return -1;
  }
  stat_fallback_fill(st, rec);
  return 0;
}

int fs_fstat(int fd, stat_record_t* rec) {
  if (!rec) {
    errno = W_EFAULT;
    return -1;
  }
  int entry_errno = errno;
  winsim::CtlHandle h = winsim::ctl_handle_from_fd(fd);
  bool done = stat_control(h, rec);
  winsim::ctl_close(h);
  errno = entry_errno;
  if (done) return 0;

  struct stat st;
  // The fall-back asks the host fstat about the same descriptor number the control lookup used.
  if (fstat(fd, &st) != 0) {
    errno = winsim::crt_errno_from_linux(errno);
    return -1;
  }
  stat_fallback_fill(st, rec);
  return 0;
}

int fs_setattr_pair(const char* path, uint32_t first, uint32_t second) {
  // Mask 6 selects bits 2 and 4: first goes to offset 48, second to 52.
  return setattr(path, 6, SETATTR_VALUE2_OFF, first, SETATTR_VALUE4_OFF, second);
}

int fs_setattr_single(const char* path, uint32_t value) {
  // Mask 1 selects the value at offset 44; off_b 0 leaves the rest of the record zero.
  return setattr(path, 1, SETATTR_VALUE1_OFF, value, 0, 0);
}
