// The debugger's file and block commands: copy an inode's data to a local
// file (SaveFile) or back from one (ReplaceFile), write the current block to
// a file (DumpRaw), and store one 64-bit value into a metadata block (poke).
// Only ReplaceFile and poke write to disk. ReplaceFile checks every extent
// it would write before it writes any; a copy that stops part-way (a short
// file, an I/O error) leaves what it wrote so far. Buffers are released
// before each command returns. Single-threaded, no state.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"
#include "xrfsdb.h"
#include "xrfsdb_int.h"

static const char kSource[] = "xrfsdb_subr";

// Opens a system path on the host: the descriptor, or -1 with *error (the C
// runtime's numbering). A file read from must be a regular one: the open of
// a FIFO would wait for a writer that may never come.
static int db_open(const char* path, int flags, int* error) {
  std::string host;
  if (!winsim::host_path(path, &host)) {
    *error = W_ENOENT;
    return -1;
  }
  int fd = (flags & O_ACCMODE) == O_RDONLY ? winsim::open_regular_file(host.c_str(), flags)
                                           : ::open(host.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) *error = winsim::crt_errno_from_linux(errno);
  return fd;
}

static void db_progress(const char* verb, uint64_t count, uint64_t total, int* shown) {
  if (total == 0) return;
  int pct = int(count * 100 / total);
  if (pct == *shown) return;
  *shown = pct;
  char c[32], t[32];
  snprintf(c, sizeof c, "%8" PRId64, int64_t(count));
  snprintf(t, sizeof t, "%8" PRId64, int64_t(total));
  fprintf(stderr, "\r%s %s of %s blocks (%3d%%)", verb, c, t, pct);
}

// The first block of a stripe group that may hold file data: after the
// fixed metadata areas (info block, superblock, the information areas, the
// free-list root, the journal descriptor) on the metadata group, as the ICB
// in core and the layout of the block size both place them; 0 elsewhere.
static uint64_t db_data_start(int sg) {
  if (sg != meta_sg_index || FsBlockSize <= 0 || FsBlockShift <= 0) return 0;
  uint64_t start = icb_layout(uint32_t(FsBlockSize)).data >> FsBlockShift;
  if (icb_incore) {
    const uint64_t icb_data = md::get_be32(icb_incore, ICB_DATA_OFFS_OFF);
    if (icb_data > start) start = icb_data;
  }
  return start;
}

// Before ReplaceFile writes anything: every data extent of inode n and of
// its extenders names blocks of a configured stripe group, inside it and
// past the fixed metadata areas. A damaged extent would otherwise have the
// copy write over another group's blocks or the file system's own control
// blocks. 0, or -1 after naming the first extent that does not.
static int db_check_extents(const char* who, uint64_t n) {
  idinode_t* rec = xrfsdb_getinode(n, nullptr);
  if (!rec) return -1;
  uint64_t current = n;
  int rc = 0;
  for (int hops = 0; rec && rc == 0 && hops < DB_MAX_EXTENDERS; ++hops) {
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      if (!db_ext_is_data(rec, i)) continue;
      const idinode_ext_t& e = rec->idi_u.x.idi_ext[i];
      if (e.end < e.base) continue;  // no blocks
      const int sg = int(e.sg & 0x1ff);
      const bool inside = PartTable && sg < NumParts && e.end < PartTable[sg].total_blocks &&
                          e.base >= db_data_start(sg);
      if (!inside) {
        fprintf(stderr,
                "%s: extent [ %d ] of inode 0x%" PRIx64 " (stripe/%d blocks 0x%" PRIx64
                "-0x%" PRIx64 ") lies outside the data area of its stripe group\n",
                who, i, current, sg, e.base, e.end);
        rc = -1;
        break;
      }
    }
    if (rc != 0) break;
    uint64_t next = db_extender_of(rec);
    if (next == 0 || next == current) break;
    current = next;
    rec = xrfsdb_getinode(next, rec);  // releases rec on failure
    if (!rec) rc = -1;
  }
  if (rec) xr_free(rec, kSource, __LINE__);
  return rc;
}

// Copies between the extents of inode n (and its extenders) and the file fd.
static int db_copy(const char* who, uint64_t n, const char* path, int fd, bool to_disk,
                   uint8_t* buf) {
  idinode_t* rec = xrfsdb_getinode(n, nullptr);
  if (!rec) return -1;
  const uint64_t total = rec->idi_blocks;
  uint64_t count = 0;
  int shown = -1;
  uint64_t current = n;
  int rc = 0;
  for (int hops = 0; rec && rc == 0 && hops < DB_MAX_EXTENDERS; ++hops) {
    for (int i = 0; i < INODE_NEXTENTS && rc == 0; ++i) {
      if (!db_ext_is_data(rec, i)) continue;
      const idinode_ext_t e = rec->idi_u.x.idi_ext[i];
      const int sg = int(e.sg & 0x1ff);
      for (uint64_t d = e.base; d <= e.end && rc == 0; ++d) {
        const uint64_t fblock = e.frblock + (d - e.base);
        if (fblock > (uint64_t(INT64_MAX) >> FsBlockShift)) {
          fprintf(stderr, "%s: lseek to file \"%s\" at offset/0x%" PRIx64 " failed - %s\n", who,
                  path, fblock, winsim::crt_strerror(W_EINVAL));
          rc = -1;
          break;
        }
        const uint64_t pos = fblock << FsBlockShift;
        int error = 0;
        if (!to_disk) {
          int got = db_read_block(sg, d, buf, &error);
          if (got != FsBlockSize) {
            fprintf(stderr, "%s: PioIO read of stripe/%d block/ 0x%" PRIx64 " xfered/%d errno/%d\n",
                    who, sg, d << FsBlockShift, got, error);
            rc = -1;
            break;
          }
        }
        if (::lseek(fd, off_t(pos), SEEK_SET) < 0) {
          fprintf(stderr, "%s: lseek to file \"%s\" at offset/0x%" PRIx64 " failed - %s\n", who,
                  path, pos, winsim::crt_strerror(winsim::crt_errno_from_linux(errno)));
          rc = -1;
          break;
        }
        if (to_disk) {
          ssize_t got = ::read(fd, buf, size_t(FsBlockSize));
          if (got != FsBlockSize) {
            fprintf(
                stderr, "%s: Read from file \"%s\" at offset/0x%" PRIx64 " failed -  %s\n", who,
                path, pos,
                got < 0 ? winsim::crt_strerror(winsim::crt_errno_from_linux(errno)) : "short read");
            rc = -1;
            break;
          }
          int put = db_write_block(sg, d, buf, &error);
          if (put != FsBlockSize) {
            fprintf(stderr,
                    "%s: PioIO write of stripe/%d block/ 0x%" PRIx64 " xfered/%d errno/%d\n", who,
                    sg, d << FsBlockShift, put, error);
            rc = -1;
            break;
          }
        } else {
          ssize_t put = ::write(fd, buf, size_t(FsBlockSize));
          if (put != FsBlockSize) {
            fprintf(stderr, "%s: Write to file \"%s\" at offset/0x%" PRIx64 " failed -  %s\n", who,
                    path, pos,
                    put < 0 ? winsim::crt_strerror(winsim::crt_errno_from_linux(errno))
                            : "short write");
            rc = -1;
            break;
          }
        }
        ++count;
        db_progress(to_disk ? "Replaced" : "Saved", count, total, &shown);
      }
    }
    if (rc != 0) break;
    uint64_t next = db_extender_of(rec);
    if (next == 0 || next == current) break;
    current = next;
    rec = xrfsdb_getinode(next, rec);  // releases rec on failure
    if (!rec) rc = -1;
  }
  if (rec) xr_free(rec, kSource, __LINE__);
  return rc;
}

int SaveFile(uint64_t n, const char* path) {
  // The file is truncated only once the inode is known to read: a save of an
  // inode that cannot be read leaves the file as it was.
  if (idinode_t* probe = xrfsdb_getinode(n, nullptr))
    xr_free(probe, kSource, __LINE__);
  else
    return -1;
  int error = 0;
  int fd = db_open(path, O_RDWR | O_CREAT | O_TRUNC, &error);
  if (fd < 0) {
    fprintf(stderr, "SaveFile: Cannot open file \"%s\" - %s\n", path, winsim::crt_strerror(error));
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(stderr, "SaveFile: Malloc of buf failed!\n");
    ::close(fd);
    return -1;
  }
  fprintf(stderr, "Saving data from inode 0x%" PRIx64 " to file \"%s\"\n", n, path);
  int rc = db_copy("SaveFile", n, path, fd, false, buf);
  db_block_free(buf);
  if (::close(fd) != 0 && rc == 0) {
    fprintf(stderr, "SaveFile: Write to file \"%s\" at offset/0x%" PRIx64 " failed -  %s\n", path,
            uint64_t{0}, winsim::crt_strerror(winsim::crt_errno_from_linux(errno)));
    rc = -1;
  }
  return rc;
}

int ReplaceFile(uint64_t n, const char* path) {
  int error = 0;
  int fd = db_open(path, O_RDONLY, &error);
  if (fd < 0) {
    fprintf(stderr, "ReplaceFile: Cannot open file \"%s\" - %s\n", path,
            winsim::crt_strerror(error));
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(stderr, "ReplaceFile: Malloc of buf failed!\n");
    ::close(fd);
    return -1;
  }
  fprintf(stderr, "Restoring data from inode 0x%" PRIx64 " to file \"%s\"\n", n, path);
  int rc = db_check_extents("ReplaceFile", n);
  if (rc == 0) rc = db_copy("ReplaceFile", n, path, fd, true, buf);
  db_block_free(buf);
  ::close(fd);
  return rc;
}

int DumpRaw(FILE* out, const char* path) {
  // The block is read before the file is opened (and truncated): a block
  // that cannot be read leaves the file as it was.
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(stderr, "DumpRaw: Malloc of buf failed!\n");
    return -1;
  }
  int error = 0;
  int got = db_read_block(db_sg, db_block, buf, &error);
  if (got != FsBlockSize) {
    fprintf(stderr, "DumpRaw: PioIO read of stripe %d block %" PRId64 " xfered (%d) errno (%d)\n",
            db_sg, int64_t(db_block), got, error);
    db_block_free(buf);
    return 0;
  }
  int fd = db_open(path, O_RDWR | O_CREAT | O_TRUNC, &error);
  if (fd < 0) {
    fprintf(stderr, "DumpRaw: Cannot open file \"%s\" - %s\n", path, winsim::crt_strerror(error));
    db_block_free(buf);
    return -1;
  }
  ssize_t put = ::write(fd, buf, size_t(FsBlockSize));
  if (put == FsBlockSize && ::fsync(fd) == 0) {
    fprintf(out, "StripeGroup %d  Disk Block %" PRId64 " written to file \"%s\"\n", db_sg,
            int64_t(db_block), path);
  } else {
    fprintf(stderr, "DumpRaw: Write to file \"%s\" failed - %s\n", path,
            put < 0 || put == FsBlockSize
                ? winsim::crt_strerror(winsim::crt_errno_from_linux(errno))
                : "short write");
  }
  db_block_free(buf);
  ::close(fd);
  return 0;
}

void poke(uint64_t group, uint64_t block, uint64_t offset, uint64_t value) {
  // The offset as typed, whole: a value beyond 32 bits (or a negative one,
  // which reads as a huge one) is refused here, never cut to its low word.
  if (offset % 8 != 0) {
    fprintf(stderr, "poke: Offset must be quad aligned!\n");
    return;
  }
  if (offset >= uint64_t(FsBlockSize > 0 ? FsBlockSize : 0)) {
    fprintf(stderr, "poke: Offset must be less than %d!\n", FsBlockSize);
    return;
  }
  // Beyond the checks above: a group outside the table would write to no
  // stripe group of this file system. (A block whose byte address does not
  // fit is refused by the transfer.)
  if (group >= uint64_t(NumParts > 0 ? NumParts : 0)) {
    fprintf(stderr, "poke: StripeGroup must be less than %d!\n", NumParts);
    return;
  }
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(stderr, "poke: Malloc of buf failed!\n");
    return;
  }
  int error = 0;
  int got = db_read_block(int(group), block, buf, &error);
  if (got != FsBlockSize) {
    fprintf(stderr, "poke: PioIO read of stripe %" PRId64 " block %" PRId64
            " xfered (%d) errno (%d)\n", int64_t(group), int64_t(block), got, error);
  } else {
    md::put_be64(buf, size_t(offset), value);
    int put = db_write_block(int(group), block, buf, &error);
    if (put != FsBlockSize)
      fprintf(stderr, "poke: PioIO write of stripe %" PRId64 " block %" PRId64
              " xfered (%d) errno (%d)\n", int64_t(group), int64_t(block), put, error);
  }
  db_block_free(buf);
}
