// Files and block devices whose completed writes are on stable storage.
//
// The system opens its disks "without buffering": a write it is told is done
// must survive a power cut, not only a crash of the process. A durable file
// holds two descriptors onto one file or device:
//  - a direct one (O_DIRECT | O_DSYNC) where the file system takes direct
//    I/O: a write bypasses the page cache and completes once on stable
//    storage, for an overwrite usually as one forced-unit-access write;
//  - a synchronous one (O_DSYNC), for the transfers direct I/O cannot take
//    (an offset or length off the file system's direct-I/O alignment, or a
//    file system that refuses direct I/O, such as tmpfs on older kernels).
// Either way a write returns only once its data, and the metadata needed to
// read it back, are on stable storage. A buffer off the direct alignment is
// bounced through an aligned one, so callers may pass any buffer.
//
// Both descriptors see the same bytes: the kernel writes back and drops
// cached pages around a direct transfer, and the synchronous descriptor's
// pages are never dirty after its writes return. Transfers of one file that
// may overlap must be serialised by the caller, as for any file.
// A DurableFile is a plain value; durable_transfer may run in many threads
// at once on one file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace winsim {

struct DurableFile {
  int fd = -1;             // O_DSYNC
  int direct_fd = -1;      // O_DIRECT | O_DSYNC; -1 where the file system refuses direct I/O
  uint32_t mem_align = 1;  // buffer alignment of direct transfers
  uint32_t io_align = 1;   // offset and length alignment of direct transfers
};

// Opens path for reading and writing, with further open flags (O_CREAT,
// O_EXCL) and the mode of a created file. A file this open makes is put on
// stable storage with its folder's entry: when that flush fails, the file
// made is removed again and the flush's error returned. 0, or a Linux errno
// with nothing open.
int durable_open(const char* path, int flags, mode_t mode, DurableFile* f);
void durable_close(DurableFile* f);

// Reads or writes n bytes at off through the direct descriptor when the
// transfer is aligned for it (a misaligned buffer is bounced), else through
// the synchronous one. Returns 0 or a Linux errno; *done receives the bytes
// moved (a read ends short at the end of the file). An interrupted call is
// repeated, or with stop_on_eintr ends the transfer with EINTR.
int durable_transfer(const DurableFile& f, bool write, void* buf, size_t n, uint64_t off,
                     size_t* done, bool stop_on_eintr = false);

// The system calls of durable files (a seam for tests).
struct DurableSys {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
  int (*fsync)(int fd) = nullptr;  // the flush of a made file's folder; null: the system's
};
const DurableSys& durable_sys();

#ifdef XRFS_TESTING
// Replaces the system calls (null restores the real ones). Set it while no
// other thread uses durable files.
void durable_sys_for_tests(const DurableSys* sys);
#endif

}  // namespace winsim
