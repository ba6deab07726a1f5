// Inode reading for the debugger: an inode by number converted to the
// in-core record, the file-relative block map of an inode's data (through
// its extender chain), the block reader of the B-tree dumper for a tree held
// in an inode's data, and the DC command that dumps such a tree.
//
// Records returned by xrfsdb_getinode belong to the caller; on failure the
// record (also one the caller passed) has been released. Single-threaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "metadata/fsctl/fsctl_wrappers.h"
#include "metadata/inode/inodeprint.h"
#include "server/cfgtables.h"
#include "winsim/paths.h"
#include "winsim/status.h"
#include "xrfsdb.h"
#include "xrfsdb_int.h"

static const char kSource[] = "xrfsdb_subr";

idinode_t* xrfsdb_getinode(uint64_t n, idinode_t* rec) {
  if (!rec) {
    rec = static_cast<idinode_t*>(xr_alloc(8, sizeof(idinode_t), kSource, __LINE__));
    if (!rec) {
      fprintf(stderr, "Cannot Mbufalloc space for the in-core inode.\n");
      return nullptr;
    }
  }
  std::memset(rec, 0, sizeof *rec);
  auto* buf = static_cast<uint8_t*>(db_block_alloc());
  if (!buf) {
    fprintf(stderr, "Cannot Mbufalloc space for the on-disk inode.\n");
    xr_free(rec, kSource, __LINE__);
    return nullptr;
  }
  int error = 0;
  int result = 0;
  if (binodeblksize == 0 || binodeblksize > uint32_t(FsBlockSize)) {
    // No inode geometry yet (the superblock has not been read).
    error = W_EINVAL;
    fprintf(stderr, "PioIO read of inode [%" PRId64 "] failed - errno (%d)\n", int64_t(n), error);
  } else {
    inode_location_t loc = inode_locate(n);
    if (db_read_block(int(loc.sg), loc.fs_block, buf, &error) != FsBlockSize ||
        loc.byte_offset > uint32_t(FsBlockSize) - binodeblksize) {
      if (error == 0) error = W_EIO;
      fprintf(stderr, "PioIO read of inode [%" PRId64 "] failed - errno (%d)\n", int64_t(n),
              error);
    } else if ((result = binode_to_idinode(buf + loc.byte_offset, rec)) != 0) {
      error = result;
      fprintf(stderr, "Processing of inode [%" PRId64 "] failed - errno (%d)\n", int64_t(n),
              result);
    }
  }
  db_block_free(buf);
  if (error != 0) {
    xr_free(rec, kSource, __LINE__);
    return nullptr;
  }
  return rec;
}

int Get_File_Size(uint64_t n, uint64_t* size) {
  idinode_t* rec = xrfsdb_getinode(n, nullptr);
  if (!rec) {
    fprintf(stderr, "Get_File_Size: xrfsdb_getinode failed\n");
    return -1;
  }
  *size = rec->idi_size;
  xr_free(rec, kSource, __LINE__);
  return 0;
}

bool db_read_block_map(uint64_t n, db_block_map_t* map) {
  idinode_t* rec = xrfsdb_getinode(n, nullptr);
  if (!rec) return false;
  map->size = rec->idi_size;
  map->blocks = rec->idi_blocks;
  uint64_t current = n;
  for (int hops = 0; rec && hops < DB_MAX_EXTENDERS; ++hops) {
    for (int i = 0; i < INODE_NEXTENTS; ++i)
      if (db_ext_is_data(rec, i) && rec->idi_u.x.idi_ext[i].end >= rec->idi_u.x.idi_ext[i].base)
        map->ext.push_back(rec->idi_u.x.idi_ext[i]);
    uint64_t next = db_extender_of(rec);
    if (next == 0 || next == current) break;
    current = next;
    rec = xrfsdb_getinode(next, rec);  // releases rec on failure
  }
  if (rec) xr_free(rec, kSource, __LINE__);
  return true;
}

// Unit fblock (of unit bytes) of inode n's data on a block map read before,
// by the rules of GetFileBlock.
static int db_map_unit(const db_block_map_t& map, uint64_t fblock, uint64_t n, uint32_t unit,
                       uint64_t* disk, int* sg, uint32_t* offset) {
  if (unit == 0 || FsBlockSize <= 0 || fblock > ~uint64_t{0} / unit) return -1;
  const uint64_t bytes = fblock * unit;
  const uint64_t b = bytes / uint64_t(FsBlockSize);
  if (map.blocks < b || bytes >= map.size) return -1;
  for (const idinode_ext_t& e : map.ext) {
    if (db_ext_covers(e, b)) {
      *disk = e.base + (b - e.frblock);
      *sg = int(e.sg & 0x1ff);
      *offset = uint32_t(bytes % uint64_t(FsBlockSize));
      return 0;
    }
  }
  fprintf(stderr, "GetFileBlock: block 0x%" PRIx64 " not found for inode 0x%" PRIx64 "\n", fblock,
          n);
  return -1;
}

int GetFileBlock(uint64_t fblock, uint64_t n, uint32_t unit, uint64_t* disk, int* sg,
                 uint32_t* offset) {
  if (unit == 0 || FsBlockSize <= 0 || fblock > ~uint64_t{0} / unit) return -1;
  const uint64_t bytes = fblock * unit;
  const uint64_t b = bytes / uint64_t(FsBlockSize);
  idinode_t* rec = xrfsdb_getinode(n, nullptr);
  if (!rec) {
    fprintf(stderr, "GetFileBlock: xrfsdb_getinode failed\n");
    return -1;
  }
  if (rec->idi_blocks < b || bytes >= rec->idi_size) {
    xr_free(rec, kSource, __LINE__);
    return -1;
  }
  uint64_t current = n;
  for (int hops = 0; rec && hops < DB_MAX_EXTENDERS; ++hops) {
    for (int i = 0; i < INODE_NEXTENTS; ++i) {
      if (!db_ext_is_data(rec, i)) continue;
      const idinode_ext_t& e = rec->idi_u.x.idi_ext[i];
      if (e.end < e.base || !db_ext_covers(e, b)) continue;
      *disk = e.base + (b - e.frblock);
      *sg = int(e.sg & 0x1ff);
      *offset = uint32_t(bytes % uint64_t(FsBlockSize));
      xr_free(rec, kSource, __LINE__);
      return 0;
    }
    uint64_t next = db_extender_of(rec);
    if (next == 0 || next == current) break;
    current = next;
    rec = xrfsdb_getinode(next, rec);  // releases rec on failure
  }
  if (rec) xr_free(rec, kSource, __LINE__);
  fprintf(stderr, "GetFileBlock: block 0x%" PRIx64 " not found for inode 0x%" PRIx64 "\n", fblock,
          n);
  return -1;
}

// With a context, the block map of n read before the walk (dump_inode_btree):
// each unit is then found without reading the inode and its extenders again.
int64_t file_block_read(void* ctx, uint64_t fblock, void* buf, uint64_t n, uint32_t size,
                        int flags) {
  (void)flags;
  uint64_t disk = 0;
  int sg = 0;
  uint32_t offset = 0;
  int rc = ctx ? db_map_unit(*static_cast<const db_block_map_t*>(ctx), fblock, n, size, &disk, &sg,
                             &offset)
               : GetFileBlock(fblock, n, size, &disk, &sg, &offset);
  if (rc != 0) return rc;
  if (size > uint32_t(FsBlockSize) || offset > uint32_t(FsBlockSize) - size) return -1;
  auto* block = static_cast<uint8_t*>(db_block_alloc());
  if (!block) {
    fprintf(stderr, "GetFileBlock: Malloc of buf failed!\n");
    return -1;
  }
  int error = 0;
  int got = db_read_block(sg, disk, block, &error);
  if (got != FsBlockSize) {
    fprintf(stderr, "GetFileBlock: PioIO read of stripe/%d offset/0x%" PRIx64
            " xfered/%d errno/%d\n", sg, disk << FsBlockShift, got, error);
    db_block_free(block);
    return -1;
  }
  std::memcpy(buf, block + offset, size);
  db_block_free(block);
  return size;
}

void dump_inode_btree(FILE* out, uint64_t n) {
  uint64_t size = 0;
  if (Get_File_Size(n, &size) != 0) {
    fprintf(out, "Failed to get size of inode 0x%" PRIx64 ".\n", n);
    return;
  }
  db_block_map_t map;
  if (!db_read_block_map(n, &map)) return;
  auto* buf = static_cast<uint8_t*>(xr_alloc(8, 2048, kSource, __LINE__));
  if (!buf) return;
  int count = dump_xrbtree(out, file_block_read, 0, &map, buf, n, size, 2048, 0, XRBT_DUMP_SEQ);
  xr_free(buf, kSource, __LINE__);
  fprintf(out, "%d B-Tree block%s displayed\n", count, count == 1 ? "" : "s");
}

void dc_command(FILE* out, const char* text) {
  uint64_t cookie = 0;
  bool have_cookie = false;
  std::string host;
  if (winsim::host_path(text, &host)) {
    // A file or a folder; the open does not wait (on a FIFO without a
    // writer), and anything else is no file of the file system.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      uint8_t rec[FSCTL_COOKIE_RECORD_SIZE] = {};
      if (fsctl_get_cookie(fd, rec) == 0) {
        cookie = fsctl_cookie_of(rec);
        have_cookie = true;
      }
      ::close(fd);
    }
  }
  if (have_cookie) {
    printf("\nDumping \"%s\" cookie 0x%" PRIx64 "\n\n", text, cookie);
    fflush(stdout);
  } else {
    cookie = static_cast<uint64_t>(strtoll(text, nullptr, 10));
    fprintf(out, "\nDumping cookie 0x%" PRIx64 "\n\n", cookie);
  }
  dump_inode_btree(out, cookie);
}
