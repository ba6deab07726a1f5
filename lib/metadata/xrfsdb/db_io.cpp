// Whole-block transfers of the debugger on the device of a stripe group,
// through the metadata I/O seam (PioIO unless a hook is set), and the block
// buffers they use. A transfer is good only when it moves exactly
// FsBlockSize bytes. No state; single-threaded.
#include <cerrno>
#include <cstring>

#include "common/base/alloc.h"
#include "metadata/sb/icb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "winsim/errors.h"
#include "winsim/status.h"
#include "xrfsdb_int.h"

static const char kSource[] = "xrfsdb_subr";

int db_pio_fd(int group) {
  const int fd = pio_table_fd(group);
  return fd >= 0 ? fd : group;
}

// One transfer; block numbers whose byte address does not fit are refused.
static int db_transfer(int group, uint64_t block, void* buf, int flags, int* error) {
  *error = 0;
  if (FsBlockShift <= 0 || FsBlockShift >= 63 || block > (~uint64_t{0} >> FsBlockShift) ||
      group < 0 || group >= PIO_OPEN_MAX) {
    *error = W_EINVAL;
    return -1;
  }
  errno = 0;
  int n = meta_io(db_pio_fd(group), block << FsBlockShift, buf, FsBlockSize, flags);
  if (n != FsBlockSize) *error = errno != 0 ? errno : W_EIO;
  return n;
}

int db_read_block(int group, uint64_t block, void* buf, int* error) {
  return db_transfer(group, block, buf, PIO_READ, error);
}

int db_write_block(int group, uint64_t block, const void* buf, int* error) {
  const int n = db_transfer(group, block, const_cast<void*>(buf), PIO_WRITE, error);
  db_cache_forget(group, block);
  return n;
}

void* db_block_alloc() {
  if (FsBlockSize <= 0) return nullptr;
  return xr_alloc(4096, size_t(FsBlockSize), kSource, __LINE__);
}

void db_block_free(void* p) { xr_free(p, kSource, __LINE__); }
