// The debugger's file and block commands: copy an inode's data to a local
// file (SaveFile) or back from one (ReplaceFile), write the current block to
// a file (DumpRaw), and store one 64-bit value into a metadata block (poke).
// Only ReplaceFile and poke write to disk. ReplaceFile checks every extent
// it would write before it writes any; a copy to disk that stops part-way (a
// short file, an I/O error) leaves what it wrote so far. A file that SaveFile
// or DumpRaw writes is made whole in a temporary beside it and put in place
// by durable_commit, so a failed or interrupted save leaves the file as it
// was. Buffers are released before each command returns. Single-threaded, no
// state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/tempfiles.h"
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

// Opens a system path on the host for reading: the descriptor, or -1 with
// *error (the C runtime's numbering). It must be a regular file: the open of
// a FIFO would wait for a writer that may never come.
static int db_open_read(const char* path, int* error) {
  std::string host;
  if (!winsim::host_path(path, &host)) {
    *error = W_ENOENT;
    return -1;
  }
  int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0) *error = winsim::crt_errno_from_linux(errno);
  return fd;
}

// The error text of a Linux errno.
static const char* db_errtext(int linux_errno) {
  return winsim::crt_strerror(winsim::crt_errno_from_linux(linux_errno));
}

// A file that SaveFile or DumpRaw writes: the bytes go into a temporary
// beside the target (".xrdb." and random characters, held by this writer),
// which replaces the target only once it is whole and flushed.
struct db_out_t {
  std::string host;  // the target
  std::string temp;  // the temporary's host path
  int fd = -1;
};

constexpr char kOutTempPrefix[] = ".xrdb.";

// Makes the temporary for path: 0, or -1 after "<who>: Cannot open file".
// A target that exists and is not a regular file (a folder, FIFO, device)
// is not replaced. Temporaries of saves that were killed are removed first.
static int db_out_begin(const char* who, const char* path, db_out_t* o) {
  int linux_err = 0;
  const char* why = nullptr;
  struct stat st;
  if (!winsim::host_path(path, &o->host)) {
    why = winsim::crt_strerror(W_ENOENT);
  } else if (stat(o->host.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? db_errtext(EISDIR) : "not a regular file";
  } else {
    const std::string dir = durable_folder_of(o->host);
    temp_sweep(dir, [](const char* name) { return temp_is_random_name(name, kOutTempPrefix); });
    std::string name;
    o->fd = temp_create_random(dir, kOutTempPrefix, 0666, &name);
    if (o->fd < 0)
      linux_err = errno;
    else
      o->temp = dir + "/" + name;
  }
  if (o->fd >= 0) return 0;
  fprintf(stderr, "%s: Cannot open file \"%s\" - %s\n", who, path,
          why ? why : db_errtext(linux_err));
  return -1;
}

// Ends the write: when ok, flushes the temporary, renames it over the target
// and flushes the folder (durable_commit); otherwise, or when that fails,
// removes the temporary. 0 only when the target now holds the new bytes on
// stable storage; -1 after naming the step that failed.
static int db_out_end(const char* who, const char* path, db_out_t* o, bool ok) {
  DurableResult put;
  if (ok) {
    put = durable_commit(o->fd, o->temp, o->host);
    if (put.error != 0 && put.done)
      fprintf(stderr, "%s: File \"%s\" was written but not flushed to disk - %s\n", who, path,
              db_errtext(put.error));
    else if (put.error != 0)
      fprintf(stderr, "%s: Write to file \"%s\" failed - %s\n", who, path,
              db_errtext(put.error));
  }
  const int closed = durable_close(o->fd);
  o->fd = -1;
  if (!put.done) dur_unlink(o->temp.c_str());
  if (ok && put.error == 0 && closed != 0) {
    fprintf(stderr, "%s: Write to file \"%s\" failed - %s\n", who, path, db_errtext(closed));
    return -1;
  }
  return ok && put.error == 0 ? 0 : -1;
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
          // A short write goes on with the rest; one that makes no
          // progress is ENOSPC.
          if (int e = durable_write_all(fd, buf, size_t(FsBlockSize)); e != 0) {
            fprintf(stderr, "%s: Write to file \"%s\" at offset/0x%" PRIx64 " failed -  %s\n", who,
                    path, pos, db_errtext(e));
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
  // Nothing is made when the inode cannot be read, and the file is replaced
  // only by a whole copy: a save that fails leaves it as it was.
  if (idinode_t* probe = xrfsdb_getinode(n, nullptr))
    xr_free(probe, kSource, __LINE__);
  else
    return -1;
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(stderr, "SaveFile: Malloc of buf failed!\n");
    return -1;
  }
  db_out_t o;
  if (db_out_begin("SaveFile", path, &o) != 0) {
    db_block_free(buf);
    return -1;
  }
  fprintf(stderr, "Saving data from inode 0x%" PRIx64 " to file \"%s\"\n", n, path);
  int rc = db_copy("SaveFile", n, path, o.fd, false, buf);
  db_block_free(buf);
  return db_out_end("SaveFile", path, &o, rc == 0);
}

int ReplaceFile(uint64_t n, const char* path) {
  int error = 0;
  int fd = db_open_read(path, &error);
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
  // The block is read before the file is made: a block that cannot be read
  // leaves the file as it was, and so does a write that fails.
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
    return -1;
  }
  db_out_t o;
  if (db_out_begin("DumpRaw", path, &o) != 0) {
    db_block_free(buf);
    return -1;
  }
  bool ok = true;
  if (int e = durable_write_all(o.fd, buf, size_t(FsBlockSize)); e != 0) {
    fprintf(stderr, "DumpRaw: Write to file \"%s\" failed - %s\n", path, db_errtext(e));
    ok = false;
  }
  db_block_free(buf);
  const int rc = db_out_end("DumpRaw", path, &o, ok);
  if (rc == 0)
    fprintf(out, "StripeGroup %d  Disk Block %" PRId64 " written to file \"%s\"\n", db_sg,
            int64_t(db_block), path);
  return rc;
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
