// The debugger's physical block cache and the two host tables through which
// the B-tree library reads metadata for it.
//
// The cache has BufferCacheSize / FsBlockSize entries of the cache block size
// min(FsBlockSize, 2048); a block address is (stripe group << 55) | block
// number in cache blocks. A miss fills the free entry or the least recently
// used one from the one FsBlockSize transfer buffer. The cache and the
// transfer buffer are made on first use and live for the process (they are
// remade when the file-system block size they were made for changes). The
// debugger never writes through the B-tree: putblk refuses; a block its own
// commands write (poke, replace) leaves the cache, which would otherwise go
// on showing the bytes from before the write.
//
// A block the B-tree library holds (from getblk to its release) keeps its
// entry: the library reads the entry's bytes for as long as it holds the
// block, so reusing the entry would put another block's bytes under it. A
// search holds one block a level; when every entry is held (a cache smaller
// than the tree is deep) a miss takes one of a few spare entries kept for
// that, which are used for nothing else.
//
// Each entry keeps the B-tree library's check word for its bytes (the host
// slot checkword), so the library checks a block once per read from the
// device instead of at every fetch. The word is cleared wherever the bytes
// stop being the ones the library checked: a fill (a miss, the entry's
// reuse for another block), a forgotten entry, a refused write-back. Only
// the fill and the library under a hold write the bytes, and the library's
// changes never outlive its write-back, which forgets the entry.
// Single-threaded, no lock.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/sysutil/sysutil.h"
#include "common/base/timing.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/status.h"
#include "xrfsdb.h"
#include "xrfsdb_int.h"

static const char kSource[] = "xrfsdb_subr";

static db_cache_entry_t* db_cache = nullptr;
static int db_cache_count = 0;  // entries of the configured size
// Spare entries after them, for misses while every entry above is held: one
// for each level a search holds, and one more.
static constexpr int kSpareEntries = XRBT_MAX_LEVELS + 1;
static uint32_t db_cache_bsize = 0;
static uint8_t* db_xfer = nullptr;
static int32_t db_xfer_size = 0;
static uint64_t db_fills = 0;

uint32_t db_cache_block_size() {
  return FsBlockSize > 0 && FsBlockSize < 2048 ? uint32_t(FsBlockSize) : 2048u;
}

uint64_t db_cache_fills() { return db_fills; }

// The entry holds no block any more: not found by address, and its bytes,
// whatever they become, carry no check.
static void db_cache_invalidate(db_cache_entry_t* e) {
  e->flags = 0;
  e->checked.store(0, std::memory_order_release);
}

static void db_cache_drop() {
  for (int i = 0; db_cache && i < db_cache_count + kSpareEntries; ++i)
    xr_free(db_cache[i].data, kSource, __LINE__);
  xr_free(db_cache, kSource, __LINE__);
  db_cache = nullptr;
  db_cache_count = 0;
  db_cache_bsize = 0;
}

uint8_t* db_fs_buffer() {
  if (db_xfer && db_xfer_size == FsBlockSize) return db_xfer;
  xr_free(db_xfer, kSource, __LINE__);
  db_xfer = nullptr;
  db_xfer_size = 0;
  if (FsBlockSize > 0) db_xfer = static_cast<uint8_t*>(xr_alloc(4096, size_t(FsBlockSize), kSource, __LINE__));
  if (!db_xfer) {
    fprintf(stderr, "Physical Block FS cache buffer alloc. failed -%s\n",
            winsim::crt_strerror(W_ENOMEM));
    return nullptr;
  }
  db_xfer_size = FsBlockSize;
  return db_xfer;
}

int get_db_phys_cache() {
  if (db_cache && db_cache_bsize == db_cache_block_size()) return 0;
  db_cache_drop();
  int count = FsBlockSize > 0 ? BufferCacheSize / FsBlockSize : 0;
  if (count < 1) count = 1;
  const int total = count + kSpareEntries;
  auto* headers = static_cast<db_cache_entry_t*>(
      xr_alloc(8, sizeof(db_cache_entry_t) * size_t(total), kSource, __LINE__));
  if (!headers) {
    fprintf(stderr, "Physical Block cache header alloc. failed -%s\n",
            winsim::crt_strerror(W_ENOMEM));
    return -1;
  }
  const uint32_t bsize = db_cache_block_size();
  for (int i = 0; i < total; ++i) {
    new (&headers[i]) db_cache_entry_t{};
    headers[i].data = static_cast<uint8_t*>(xr_alloc(4096, bsize, kSource, __LINE__));
    if (!headers[i].data) {
      fprintf(stderr, "Physical Block cache buffer alloc. failed -%s\n",
              winsim::crt_strerror(W_ENOMEM));
      for (int j = 0; j < i; ++j) xr_free(headers[j].data, kSource, __LINE__);
      xr_free(headers, kSource, __LINE__);
      return -1;
    }
  }
  db_cache = headers;
  db_cache_count = count;
  db_cache_bsize = bsize;
  return 0;
}

db_cache_entry_t* phys_cache_get(uint64_t addr, int* err) {
  *err = 0;
  if (get_db_phys_cache() < 0) {
    *err = W_ENOMEM;
    return nullptr;
  }
  const int total = db_cache_count + kSpareEntries;
  for (int i = 0; i < total; ++i) {
    db_cache_entry_t* e = &db_cache[i];
    if (e->flags != 0 && e->addr == addr) {
      e->stamp = usec_clock();
      return e;
    }
  }
  // The first free entry, else the least recently used one, among those no
  // B-tree hold keeps; the spare entries only when every other one is held.
  db_cache_entry_t* e = nullptr;
  for (int from = 0, to = db_cache_count; !e && from < total; from = to, to = total) {
    db_cache_entry_t* free_entry = nullptr;
    db_cache_entry_t* oldest = nullptr;
    for (int i = from; i < to; ++i) {
      db_cache_entry_t* c = &db_cache[i];
      if (c->holds != 0) continue;
      if (c->flags == 0) {
        if (!free_entry) free_entry = c;
      } else if (!oldest || c->stamp < oldest->stamp) {
        oldest = c;
      }
    }
    e = free_entry ? free_entry : oldest;
  }
  if (!e) {
    fprintf(stderr, "Cannot phys buff cache block [0x%" PRIx64 "]! -%s\n", addr,
            winsim::crt_strerror(W_ENOMEM));
    *err = W_ENOMEM;
    return nullptr;
  }
  // The entry holds nothing valid until the fill succeeds: a failed read
  // must not leave the old bytes under the new address, nor the old bytes'
  // check on the new ones.
  db_cache_invalidate(e);
  e->addr = addr;
  uint8_t* xfer = db_fs_buffer();
  if (!xfer) {
    *err = W_ENOMEM;
    return nullptr;
  }
  const int sg = int((addr >> 55) & 0xff);
  const uint64_t index = addr & ((uint64_t{1} << 47) - 1);
  const uint64_t byte = index * db_cache_bsize;
  int error = 0;
  ++db_fills;
  if (db_read_block(sg, byte >> FsBlockShift, xfer, &error) != FsBlockSize) {
    fprintf(stderr, "Cannot phys buff cache block [0x%" PRIx64 "]! -%s\n", addr,
            winsim::crt_strerror(error));
    *err = error ? error : W_EIO;
    return nullptr;
  }
  std::memcpy(e->data, xfer + (byte & uint64_t(FsBlockSize - 1)), db_cache_bsize);
  e->flags = DB_CACHE_VALID;
  e->stamp = usec_clock();
  return e;
}

void db_cache_forget(int group, uint64_t block) {
  if (!db_cache || db_cache_bsize == 0 || FsBlockSize <= 0) return;
  const uint64_t per_block = uint64_t(FsBlockSize) / db_cache_bsize;
  for (int i = 0; i < db_cache_count + kSpareEntries; ++i) {
    db_cache_entry_t* e = &db_cache[i];
    const uint64_t index = e->addr & ((uint64_t{1} << 47) - 1);
    if (e->flags != 0 && int((e->addr >> 55) & 0xff) == group && index / per_block == block)
      db_cache_invalidate(e);
  }
}

// ---- Host slot functions ----

static void* dbbt_addblk(void*, uint64_t*, int* error) {
  errno = W_EINVAL;
  SetLastError(DWORD(errno_to_win32(W_EINVAL)));
  if (error) *error = W_EINVAL;
  return nullptr;
}

static void* dbbt_nop() { return nullptr; }

// A block handed to the B-tree library is held until its release.
static void* dbbt_hold(db_cache_entry_t* e) {
  if (e) ++e->holds;
  return e;
}

// The cache address of block index (in cache blocks) of a stripe group, or
// false when the two do not fit it: the group has 8 bits (55..62), the index
// 47 (0..46), and bits 47..54 and 63 are 0. Cutting a value to fit would
// name another block, whose bytes would then be served as this one's.
bool db_cache_address(uint64_t group, uint64_t index, uint64_t* addr) {
  constexpr uint64_t kIndexLimit = uint64_t{1} << 47;
  if (group > 0xff || index >= kIndexLimit) return false;
  *addr = (group << 55) | index;
  return true;
}

// The block at a cache address (block links read from disk, the root's
// address in fh for block 0); an address that is no cache address names
// no block.
static void* dbbt_getblk_phys(void* fh, uint64_t addr, int* err) {
  if (addr == 0) std::memcpy(&addr, fh, sizeof addr);
  uint64_t key = 0;
  if (!db_cache_address(addr >> 55, addr & ((uint64_t{1} << 55) - 1), &key)) {
    fprintf(stderr, "Cannot phys buff cache block [0x%" PRIx64 "]! -%s\n", addr,
            winsim::crt_strerror(W_EINVAL));
    *err = W_EINVAL;
    return nullptr;
  }
  return dbbt_hold(phys_cache_get(key, err));
}

static void* dbbt_getblk_file(void* fh, uint64_t fblock, int* err) {
  uint64_t inode = 0;
  std::memcpy(&inode, fh, sizeof inode);
  uint64_t disk = 0;
  int sg = 0;
  uint32_t offset = 0;
  const uint32_t bsize = db_cache_block_size();
  if (GetFileBlock(fblock, inode, bsize, &disk, &sg, &offset) != 0) {
    // An error number the B-tree library passes back as a failed lookup.
    *err = W_EIO;
    return nullptr;
  }
  const uint64_t per_block = uint64_t(FsBlockSize) / bsize;
  uint64_t addr = 0;
  if (sg < 0 || disk > (UINT64_MAX - offset / bsize) / per_block ||
      !db_cache_address(uint64_t(sg), disk * per_block + offset / bsize, &addr)) {
    fprintf(stderr, "Cannot phys buff cache block of group %d disk block 0x%" PRIx64 "! -%s\n",
            sg, disk, winsim::crt_strerror(W_EINVAL));
    *err = W_EINVAL;
    return nullptr;
  }
  return dbbt_hold(phys_cache_get(addr, err));
}

static uint8_t* dbbt_getbuff(void* bp, int* err) {
  *err = 0;
  return static_cast<db_cache_entry_t*>(bp)->data;
}

static uint64_t dbbt_getpb(void* bp, uint64_t, int* err) {
  *err = 0;
  return static_cast<db_cache_entry_t*>(bp)->addr;
}

static void dbbt_unhold(void* bp) {
  auto* e = static_cast<db_cache_entry_t*>(bp);
  if (e && e->holds > 0) --e->holds;
}

static int dbbt_rele(void* bp, int*) {
  dbbt_unhold(bp);
  return 0;
}

// Refused, but the hold ends: the library is done with the block. Whatever
// it changed never reaches the device, so the entry is forgotten and the
// next fetch reads the block as the device holds it.
static int dbbt_putblk(void* bp, int* err) {
  dbbt_unhold(bp);
  if (bp) db_cache_invalidate(static_cast<db_cache_entry_t*>(bp));
  *err = W_EINVAL;
  return -1;
}

static std::atomic<uint64_t>* dbbt_checkword(void* bp) {
  return &static_cast<db_cache_entry_t*>(bp)->checked;
}

static void dbbt_print(int, const char* text) { fprintf(stderr, "%s", text); }

static void* dbbt_malloc(size_t n) { return xr_alloc(8, (n + 7) & ~size_t{7}, kSource, __LINE__); }
static void* dbbt_valloc(size_t n) { return xr_alloc(4096, n, kSource, __LINE__); }
static void dbbt_free(void* p, size_t) { xr_free(p, kSource, __LINE__); }

const xrbt_host_ops_t dbbt_phys_ops = {
    dbbt_addblk, dbbt_nop,     dbbt_getblk_phys, dbbt_getbuff, dbbt_getpb,
    dbbt_rele,   dbbt_putblk,  dbbt_getblk_phys, dbbt_rele,    dbbt_putblk,
    dbbt_print,  dbbt_malloc,  dbbt_valloc,      dbbt_free,    dbbt_checkword,
};

const xrbt_host_ops_t dbbt_file_ops = {
    dbbt_addblk, dbbt_nop,     dbbt_getblk_file, dbbt_getbuff, dbbt_getpb,
    dbbt_rele,   dbbt_putblk,  dbbt_getblk_file, dbbt_rele,    dbbt_putblk,
    dbbt_print,  dbbt_malloc,  dbbt_valloc,      dbbt_free,    dbbt_checkword,
};

#ifdef XRFS_TESTING
void db_cache_reset_for_test() {
  db_cache_drop();
  xr_free(db_xfer, kSource, __LINE__);
  db_xfer = nullptr;
  db_xfer_size = 0;
  db_fills = 0;
}
#endif
