// Durable writes; see durable_write.h.
#include "common/sysutil/durable_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

#ifdef XRFS_TESTING
struct Fault {
  int calls = 0;   // calls of the kind since the reset
  int fail_at = 0;  // the call that fails (0: none)
  int err = 0;
};
thread_local Fault t_faults[DURABLE_CALL_KINDS];
#endif

// Counts the call; true (errno set, or *short_write for a short write) when
// a test asked this one to fail.
bool injected(DurableCall kind, bool* short_write = nullptr) {
#ifdef XRFS_TESTING
  Fault& f = t_faults[kind];
  ++f.calls;
  if (f.fail_at == 0 || f.calls != f.fail_at) return false;
  f.fail_at = 0;
  if (f.err == 0 && short_write != nullptr) {
    *short_write = true;
    return false;
  }
  errno = f.err != 0 ? f.err : EIO;
  return true;
#else
  (void)kind;
  (void)short_write;
  return false;
#endif
}

// Renames without replacing: EEXIST when to exists. File systems without
// the kernel's no-replace rename get a link (which fails on an existing name
// just the same) and the removal of the old name; those without links too
// get a look at the name and a plain rename.
DurableResult failed(DurableCall step, int err) {
  DurableResult r;
  r.error = err != 0 ? err : EIO;
  r.step = step;
  return r;
}

// The flush after a name change: the result of the change with its error.
DurableResult after_change(const std::string& folder, const std::string& other_folder = "") {
  int err = durable_flush_folder(folder);
  if (err == 0 && !other_folder.empty() && other_folder != folder)
    err = durable_flush_folder(other_folder);
  // The folder's flush is the step that failed, whichever of its calls did.
  DurableResult r = err != 0 ? failed(DURABLE_FSYNC, err) : DurableResult{};
  r.done = true;
  return r;
}

}  // namespace

int dur_open(const char* path, int flags, mode_t mode) {
  if (injected(DURABLE_OPEN)) return -1;
  return open(path, flags, mode);
}

int dur_openat(int dirfd, const char* name, int flags, mode_t mode) {
  if (injected(DURABLE_OPEN)) return -1;
  return openat(dirfd, name, flags, mode);
}

ssize_t dur_write(int fd, const void* data, size_t count) {
  bool short_write = false;
  if (injected(DURABLE_WRITE, &short_write)) return -1;
  if (short_write && count > 1) count /= 2;
  return write(fd, data, count);
}

int dur_fsync(int fd) { return injected(DURABLE_FSYNC) ? -1 : fsync(fd); }

int dur_close(int fd) {
  if (injected(DURABLE_CLOSE)) {
    // As the system's close: the descriptor is released whatever it reports.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return close(fd);
}

int dur_ftruncate(int fd, off_t length) {
  return injected(DURABLE_FTRUNCATE) ? -1 : ftruncate(fd, length);
}

int dur_rename(const char* from, const char* to) {
  return injected(DURABLE_RENAME) ? -1 : rename(from, to);
}

int dur_rename_noreplace(const char* from, const char* to) {
  if (injected(DURABLE_RENAME)) return -1;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (dur_link(from, to) == 0) {
    // Both names hold the file now; the old one goes.
    return dur_unlink(from) == 0 || errno == ENOENT ? 0 : -1;
  }
  if (errno == EEXIST || errno == ENOENT) return -1;
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

int dur_unlink(const char* path) { return injected(DURABLE_UNLINK) ? -1 : unlink(path); }

int dur_unlinkat(int dirfd, const char* name, int flags) {
  return injected(DURABLE_UNLINK) ? -1 : unlinkat(dirfd, name, flags);
}

int dur_link(const char* existing, const char* name) {
  return injected(DURABLE_LINK) ? -1 : link(existing, name);
}

int dur_linkat(int olddirfd, const char* existing, int newdirfd, const char* name, int flags) {
  return injected(DURABLE_LINK) ? -1 : linkat(olddirfd, existing, newdirfd, name, flags);
}

int dur_symlink(const char* target, const char* name) {
  return injected(DURABLE_LINK) ? -1 : symlink(target, name);
}

int dur_mkdir(const char* path, mode_t mode) {
  return injected(DURABLE_MKDIR) ? -1 : mkdir(path, mode);
}

int durable_write_all(int fd, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = dur_write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

int durable_close(int fd) { return dur_close(fd) == 0 || errno == EINTR ? 0 : errno; }

std::string durable_folder_of(const std::string& host_path) {
  const size_t slash = host_path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host_path.substr(0, slash);
}

int durable_flush_folder(const std::string& host_folder) {
  int fd = dur_open(host_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = dur_fsync(fd) == 0 ? 0 : errno;
  const int closed = durable_close(fd);
  return err != 0 ? err : closed;
}

DurableResult durable_commit(int fd, const std::string& host_temp, const std::string& host_target,
                             DurableHow how) {
  // The bytes first: a name must never lead to a file whose bytes a power
  // cut can still take back.
  if (dur_fsync(fd) != 0) return failed(DURABLE_FSYNC, errno);
  if (how == DURABLE_NO_REPLACE) {
    if (dur_link(host_temp.c_str(), host_target.c_str()) != 0) return failed(DURABLE_LINK, errno);
  } else if (dur_rename(host_temp.c_str(), host_target.c_str()) != 0) {
    return failed(DURABLE_RENAME, errno);
  }
  return after_change(durable_folder_of(host_target));
}

DurableResult durable_rename(const std::string& from, const std::string& to, DurableHow how) {
  const int rc = how == DURABLE_NO_REPLACE ? dur_rename_noreplace(from.c_str(), to.c_str())
                                           : dur_rename(from.c_str(), to.c_str());
  if (rc != 0) return failed(DURABLE_RENAME, errno);
  return after_change(durable_folder_of(to), durable_folder_of(from));
}

DurableResult durable_unlink(const std::string& path) {
  if (dur_unlink(path.c_str()) != 0) return failed(DURABLE_UNLINK, errno);
  return after_change(durable_folder_of(path));
}

DurableResult durable_mkdir(const std::string& path, mode_t mode) {
  if (dur_mkdir(path.c_str(), mode) != 0) return failed(DURABLE_MKDIR, errno);
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return after_change(durable_folder_of(folder));
}

#ifdef XRFS_TESTING
void durable_fail_for_tests(DurableCall kind, int nth, int linux_errno) {
  Fault& f = t_faults[kind];
  f.fail_at = nth > 0 ? f.calls + nth : 0;
  f.err = linux_errno;
}

int durable_calls_for_tests(DurableCall kind) { return t_faults[kind].calls; }

void durable_reset_for_tests() {
  for (Fault& f : t_faults) f = Fault{};
}
#endif
