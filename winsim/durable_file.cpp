// Files and block devices whose completed writes are on stable storage; see
// durable_file.h.
#include "winsim/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace winsim {
namespace {

// Direct-I/O alignment assumed where the kernel does not report it: enough
// for every file system and disk with blocks of up to 4 KiB.
constexpr uint32_t kAssumedAlign = 4096;

int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const DurableSys kRealSys = {sys_open, ::pread, ::pwrite};
std::atomic<const DurableSys*> g_sys{&kRealSys};

// The direct-I/O alignment of an open file: false when the file system
// reports that it takes no direct I/O.
bool direct_alignment(int fd, uint32_t* mem_align, uint32_t* io_align) {
  *mem_align = *io_align = kAssumedAlign;
#ifdef STATX_DIOALIGN
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
    if (sx.stx_dio_mem_align == 0 || sx.stx_dio_offset_align == 0) return false;
    *mem_align = sx.stx_dio_mem_align;
    *io_align = sx.stx_dio_offset_align;
  }
#else
  (void)fd;
#endif
  return true;
}

bool aligned(uint64_t v, uint32_t a) { return v % a == 0; }

// A file just made is kept by its folder's entry: puts that on stable
// storage too. 0 or the errno.
int sync_folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string folder = !slash ? "." : slash == path ? "/" : std::string(path, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const DurableSys& sys = durable_sys();
  int rc = sys.fsync ? sys.fsync(fd) : ::fsync(fd);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Opens path with flags; *made tells whether this open made the file (a file
// that was there, or one reached through a link whose target may or may not
// have been there, is not known to be made: *made false, *maybe true). -1
// with errno when it fails.
int open_noting_creation(const DurableSys& sys, const char* path, int flags, mode_t mode,
                         bool* made, bool* maybe) {
  *made = *maybe = false;
  if (!(flags & O_CREAT)) return sys.open(path, flags, mode);
  if (flags & O_EXCL) {
    int fd = sys.open(path, flags, mode);
    *made = fd >= 0;
    return fd;
  }
  // Made here, or opened as it stands; a name that comes and goes meanwhile
  // is tried again a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = sys.open(path, flags | O_EXCL, mode);
    if (fd >= 0) {
      *made = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = sys.open(path, flags & ~O_CREAT, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) break;
  }
  // A dangling link (it exists, yet leads nowhere): the plain open makes its
  // target, somewhere this call does not know.
  int fd = sys.open(path, flags, mode);
  *maybe = fd >= 0;
  return fd;
}

}  // namespace

const DurableSys& durable_sys() { return *g_sys.load(std::memory_order_acquire); }

int durable_open(const char* path, int flags, mode_t mode, DurableFile* f) {
  *f = DurableFile{};
  const DurableSys& sys = durable_sys();
  const int base = O_RDWR | O_CLOEXEC | O_DSYNC;
  bool made = false, maybe = false;
  int fd = open_noting_creation(sys, path, base | flags, mode, &made, &maybe);
  if (fd < 0) return errno;
  if (made || maybe) {
    // A file reported opened must still be there after a power cut.
    if (int e = sync_folder_of(path); e != 0) {
      ::close(fd);
      if (made) ::unlink(path);
      return e;
    }
  }
  f->fd = fd;
  uint32_t mem_align, io_align;
  if (!direct_alignment(fd, &mem_align, &io_align)) return 0;
  // The file exists now: the direct descriptor only opens it. A file system
  // that refuses direct I/O leaves the synchronous descriptor alone.
  int dfd = sys.open(path, base | O_DIRECT, 0);
  if (dfd < 0) return 0;
  f->direct_fd = dfd;
  f->mem_align = mem_align;
  f->io_align = io_align;
  return 0;
}

void durable_close(DurableFile* f) {
  if (f->fd >= 0) ::close(f->fd);
  if (f->direct_fd >= 0) ::close(f->direct_fd);
  *f = DurableFile{};
}

int durable_transfer(const DurableFile& f, bool write, void* buf, size_t n, uint64_t off,
                     size_t* done, bool stop_on_eintr) {
  *done = 0;
  auto* user = static_cast<uint8_t*>(buf);
  uint8_t* io = user;
  void* bounce = nullptr;
  bool direct = f.direct_fd >= 0 && n > 0 && aligned(off, f.io_align) && aligned(n, f.io_align);
  if (direct && !aligned(reinterpret_cast<uintptr_t>(user), f.mem_align)) {
    // The caller's buffer is off the direct alignment: copy through an
    // aligned one; without memory for it the synchronous descriptor serves.
    const size_t align = std::max<size_t>(f.mem_align, kAssumedAlign);
    bounce = std::aligned_alloc(align, (n + align - 1) / align * align);
    if (bounce) {
      io = static_cast<uint8_t*>(bounce);
      if (write) std::memcpy(io, user, n);
    } else {
      direct = false;
    }
  }
  const DurableSys& sys = durable_sys();
  int rc = 0;
  while (*done < n) {
    const int fd = direct ? f.direct_fd : f.fd;
    const off_t at = static_cast<off_t>(off + *done);
    ssize_t r = write ? sys.pwrite(fd, io + *done, n - *done, at)
                      : sys.pread(fd, io + *done, n - *done, at);
    if (r < 0) {
      const int e = errno;
      if (e == EINTR && !stop_on_eintr) continue;
      if (e == EINVAL && direct) {
        // The file system refuses this direct transfer after all: the
        // synchronous descriptor takes it.
        direct = false;
        continue;
      }
      rc = e;
      break;
    }
    if (r == 0) break;  // end of file
    *done += static_cast<size_t>(r);
    // A short direct transfer can leave the rest off the alignment.
    if (direct && !aligned(*done, f.io_align)) direct = false;
  }
  if (!write && bounce) std::memcpy(user, io, *done);
  std::free(bounce);
  return rc;
}

#ifdef XRFS_TESTING
void durable_sys_for_tests(const DurableSys* sys) {
  g_sys.store(sys ? sys : &kRealSys, std::memory_order_release);
}
#endif

}  // namespace winsim
