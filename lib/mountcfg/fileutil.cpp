// File helpers over the host's POSIX calls; see fileutil.h.
#include "mountcfg/fileutil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/tempfiles.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

struct FileView {
  void* base;        // page-aligned start of the mapping
  size_t length;     // bytes mapped from base
  void* address;     // what the caller was given
  FileView* next;
};

namespace {

std::atomic<int> g_fail_next_write{0};

// The library's codes for a Win32 error of a path operation.
int path_status(int win32) {
  switch (win32) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FILE_STATUS_EXISTS;
    default:
      return win32;
  }
}

int errno_status(int e) { return path_status(winsim::win32_from_errno(e)); }

// Host path of a system path; false with *status set when it is refused.
bool to_host(const char* path, std::string* host, int* status) {
  if (!path || !*path) {
    *status = ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (!winsim::host_path(path, host)) {
    *status = path_status(static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

int take_injected_fault() { return g_fail_next_write.exchange(0); }

// The library's code of a durable step: 0, or its error (one after the name
// changed as well: the change is in place but not known to be on disk).
int durable_status(const DurableResult& r) { return r.error == 0 ? 0 : errno_status(r.error); }

// The temporaries of a copy onto the file named by host_target:
// ".<name>~" and random characters, as those of the line database's writes.
std::string copy_temp_prefix(const std::string& host_target) {
  return "." + host_target.substr(host_target.rfind('/') + 1) + "~";
}

// Opens a host path that must be a regular file. The open itself does not
// wait (a FIFO would wait for a writer) and takes no terminal; anything but
// a regular file (a folder, a FIFO, a device, a socket) is refused as a
// folder is on the system, before a byte is read. The descriptor, blocking
// again, or -1 with *status set.
int open_regular(const std::string& host, int oflags, int* status) {
  int fd = dur_open(host.c_str(), oflags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    *status = errno_status(errno);
    return -1;
  }
  struct stat st;
  int fl;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fl = fcntl(fd, F_GETFL)) < 0 ||
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    *status = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

}  // namespace

void FileHandleInit(FileHandle* h) {
  if (!h) return;
  h->fd = -1;
  h->map_size = 0;
  h->views = 0;
  h->view_list = nullptr;
}

int FileOpen(const char* path, int flags, FileHandle** out) {
  if (!out) return FILE_STATUS_NO_OUT;
  *out = nullptr;
  std::string host;
  int status = 0;
  if (!to_host(path, &host, &status)) return status;
  int oflags = ((flags & FILE_OPEN_WRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (flags & FILE_OPEN_CREATE) oflags |= (flags & FILE_OPEN_NEW) ? (O_CREAT | O_EXCL) : O_CREAT;
  auto* h = static_cast<FileHandle*>(XR_ALLOC(sizeof(FileHandle)));
  if (!h) return FILE_STATUS_NO_MEMORY;
  FileHandleInit(h);
  int fd = open_regular(host, oflags, &status);
  if (fd < 0) {
    XR_FREE(h);
    return status;
  }
  h->fd = fd;
  *out = h;
  return 0;
}

int FileClose(FileHandle** handle) {
  if (!handle || !*handle) return FILE_STATUS_NO_HANDLE;
  FileHandle* h = *handle;
  *handle = nullptr;
  int first = 0;
  while (FileView* v = h->view_list) {
    h->view_list = v->next;
    if (munmap(v->base, v->length) != 0 && first == 0) first = winsim::win32_from_errno(errno);
    XR_FREE(v);
  }
  if (h->fd >= 0) {
    const int closed = durable_close(h->fd);
    if (closed != 0 && first == 0) first = winsim::win32_from_errno(closed);
  }
  XR_FREE(h);
  return first;
}

int FileSeek(FileHandle* h, uint32_t offset) {
  if (!h || h->fd < 0) return ERROR_INVALID_HANDLE;
  if (lseek(h->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return winsim::win32_from_errno(errno);
  return 0;
}

int FileRead(FileHandle* h, void* buffer, int* size) {
  if (!h || h->fd < 0 || !size) return ERROR_INVALID_HANDLE;
  if (*size < 0 || (!buffer && *size > 0)) return ERROR_INVALID_PARAMETER;
  size_t want = static_cast<size_t>(*size), got = 0;
  while (got < want) {
    ssize_t n = read(h->fd, static_cast<char*>(buffer) + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      *size = static_cast<int>(got);
      return winsim::win32_from_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *size = static_cast<int>(got);
  return 0;
}

int FileWrite(FileHandle* h, const void* buffer, int* size) {
  if (!h || h->fd < 0 || !size) return ERROR_INVALID_HANDLE;
  if (*size < 0 || (!buffer && *size > 0)) return ERROR_INVALID_PARAMETER;
  if (int fault = take_injected_fault()) {
    *size = 0;
    return fault;
  }
  size_t want = static_cast<size_t>(*size), done = 0;
  while (done < want) {
    ssize_t n = dur_write(h->fd, static_cast<const char*>(buffer) + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *size = static_cast<int>(done);
      return winsim::win32_from_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  *size = static_cast<int>(done);
  return 0;
}

int FileFlush(FileHandle* h) {
  if (!h || h->fd < 0) return ERROR_INVALID_HANDLE;
  if (int fault = take_injected_fault()) return fault;
  if (dur_fsync(h->fd) != 0) return winsim::win32_from_errno(errno);
  return 0;
}

int FileTruncate(FileHandle* h, uint32_t position) {
  if (!h || h->fd < 0) return ERROR_INVALID_HANDLE;
  if (dur_ftruncate(h->fd, static_cast<off_t>(position)) != 0)
    return winsim::win32_from_errno(errno);
  return FileSeek(h, position);
}

int FileMap(FileHandle* h, uint32_t offset, uint32_t length, void** address) {
  if (!h || h->fd < 0 || !address) return ERROR_INVALID_HANDLE;
  *address = nullptr;
  // Views are for reading and writing: a file opened for reading only
  // cannot give one (a read-only view would fault on the first write).
  int acc = fcntl(h->fd, F_GETFL);
  if (acc < 0 || (acc & O_ACCMODE) == O_RDONLY) return ERROR_ACCESS_DENIED;
  if (h->views == 0) {
    struct stat st;
    if (fstat(h->fd, &st) != 0) return winsim::win32_from_errno(errno);
    // An empty file cannot be mapped.
    if (st.st_size == 0) return ERROR_INVALID_PARAMETER;
    h->map_size = static_cast<uint64_t>(st.st_size);
  }
  // A view beyond the mapping would fault when touched.
  if (uint64_t{offset} + length > h->map_size || length == 0) return ERROR_ACCESS_DENIED;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t delta = offset % page;
  auto* v = static_cast<FileView*>(XR_ALLOC(sizeof(FileView)));
  if (!v) return ERROR_NOT_ENOUGH_MEMORY;
  int prot = PROT_READ | PROT_WRITE;
  void* base = mmap(nullptr, length + delta, prot, MAP_SHARED, h->fd, static_cast<off_t>(offset - delta));
  if (base == MAP_FAILED) {
    int e = winsim::win32_from_errno(errno);
    XR_FREE(v);
    if (h->views == 0) h->map_size = 0;
    return e;
  }
  v->base = base;
  v->length = length + delta;
  v->address = static_cast<char*>(base) + delta;
  v->next = h->view_list;
  h->view_list = v;
  ++h->views;
  *address = v->address;
  return 0;
}

int FileUnmap(FileHandle* h, void** address) {
  if (!h || !address) return ERROR_INVALID_HANDLE;
  void* a = *address;
  *address = nullptr;
  for (FileView** p = &h->view_list; *p; p = &(*p)->next) {
    FileView* v = *p;
    if (v->address != a) continue;
    *p = v->next;
    int rc = munmap(v->base, v->length) == 0 ? 0 : winsim::win32_from_errno(errno);
    XR_FREE(v);
    if (--h->views == 0) h->map_size = 0;
    return rc;
  }
  return ERROR_INVALID_PARAMETER;
}

int FileDelete(const char* path) {
  std::string host;
  int status = 0;
  if (!to_host(path, &host, &status)) return status;
  struct stat st;
  if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  return durable_status(durable_unlink(host));
}

int FileMove(const char* old_path, const char* new_path) {
  std::string from, to;
  int status = 0;
  if (!to_host(old_path, &from, &status) || !to_host(new_path, &to, &status)) return status;
  DurableResult moved = durable_rename(from, to, DURABLE_NO_REPLACE);
  if (!moved.done && moved.error == EEXIST) return ERROR_ALREADY_EXISTS;
  return durable_status(moved);
}

int FileReplace(const char* new_file, const char* target) {
  std::string from, to;
  int status = 0;
  if (!to_host(new_file, &from, &status) || !to_host(target, &to, &status)) return status;
  return durable_status(durable_rename(from, to));
}

int FileCopy(const char* old_path, const char* new_path) {
  std::string from, to;
  int status = 0;
  if (!to_host(old_path, &from, &status) || !to_host(new_path, &to, &status)) return status;
  int in = open_regular(from, O_RDONLY | O_CLOEXEC, &status);
  if (in < 0) return status;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return ERROR_ACCESS_DENIED;
  }
  // The copy is made in a held temporary beside the target and put in place
  // whole (common/sysutil/durable_write.h); temporaries of earlier copies to
  // the same target that no one holds go first.
  const std::string folder = durable_folder_of(to);
  const std::string prefix = copy_temp_prefix(to);
  temp_sweep(folder, [&](const char* name) { return temp_is_random_name(name, prefix); });
  std::string made;
  int out = temp_create_random(folder, prefix, 0600, &made);
  if (out < 0) {
    int e = errno;
    close(in);
    return errno_status(e);
  }
  const std::string temp = folder + "/" + made;
  int rc = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = winsim::win32_from_errno(errno);
      break;
    }
    if (n == 0) break;
    if (int e = durable_write_all(out, buf, static_cast<size_t>(n)); e != 0) {
      rc = winsim::win32_from_errno(e);
      break;
    }
  }
  close(in);
  if (rc == 0 && fchmod(out, st.st_mode & 07777) != 0) rc = winsim::win32_from_errno(errno);
  DurableResult put;
  if (rc == 0) {
    put = durable_commit(out, temp, to);
    rc = durable_status(put);
  }
  const int closed = durable_close(out);
  if (rc == 0 && closed != 0) rc = winsim::win32_from_errno(closed);
  if (!put.done) dur_unlink(temp.c_str());
  return rc;
}

int FileStat(const char* path, FileInfo* info) {
  std::string host;
  int status = 0;
  if (!to_host(path, &host, &status)) return status;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return errno_status(errno);
  if (info) {
    info->size = static_cast<int>(static_cast<uint32_t>(st.st_size));
    info->kind = S_ISDIR(st.st_mode) ? FILE_KIND_DIR : FILE_KIND_FILE;
  }
  return 0;
}

int DirCreate(const char* path) {
  std::string host;
  int status = 0;
  if (!to_host(path, &host, &status)) return status;
  return durable_status(durable_mkdir(host, 0777));
}

#ifdef XRFS_TESTING
void FileFailNextWriteForTests(int code) { g_fail_next_write.store(code); }
#endif
