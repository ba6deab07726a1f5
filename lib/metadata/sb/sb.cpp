// Superblock: codec, printer, sb_lock with its transaction counting, and the
// reader.
#include "metadata/sb/sb.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "winsim/status.h"

using md::get_be32;
using md::get_be64;
using md::put_be32;
using md::put_be64;

// The decoded superblock in use. Only sb_read replaces it, and only while holding sb_lock for
// writing; sb_rwlock copies it into the rollback buffer. It must already be allocated before the
// first read.
superblock_t* icSB = nullptr;
// Raw block buffer for sb_read. sb_buf_size must be at least sb_block_bytes(), or every read fails
// with -1.
uint8_t* sb_buf = nullptr;
uint32_t sb_buf_size = 0;
rdwrlk sb_lock;
// Guards sb_lock_count and the item's sb_tp, sb_tirp and sb_rollback_tp. It is held only briefly,
// never while waiting on sb_lock.
pthread_mutex_t sb_mutex = PTHREAD_MUTEX_INITIALIZER;
// Nesting depth of the transaction that holds sb_lock for writing. 1 after the write acquire,
// raised by each re-entry of the same transaction in either mode.
int sb_lock_count = 0;
int sb_format_flag = 0;
// The journal item for the superblock. The write paths assert that it exists; the read paths
// tolerate null.
sb_item_t* sb_itemp = nullptr;

// Bit of Debug that turns on the lock traces.
constexpr int32_t SB_DEBUG_LOCK = 0x10000000;

// ---- Codec ----

namespace {
// Each table entry pairs an on-disk offset with a member, so decode and encode convert exactly the
// same set of fields.
struct u64_field {
  size_t off;
  uint64_t superblock_t::*field;
};
const u64_field k64[] = {
    {SB_EPOCH_OFF, &superblock_t::sb_Epoch},
    {SB_NUMDINODES_OFF, &superblock_t::sb_NumDinodes},
    {SB_FREEDINODES_OFF, &superblock_t::sb_FreeDinodes},
    {SB_INODEVERSION_OFF, &superblock_t::sb_InodeVersion},
    {SB_FREELISTBLOCKS_OFF, &superblock_t::sb_FreeListBlocks},
    {SB_NEXTINODECHUNK_OFF, &superblock_t::sb_NextInodeChunk},
    {SB_FREEDINODEROTOR_OFF, &superblock_t::sb_FreeDinodeRotor},
    {SB_NTSECURITYIDXINODE_OFF, &superblock_t::sb_NTSecurityIdxInode},
    {SB_NTSECURITYDATINODE_OFF, &superblock_t::sb_NTSecurityDatInode},
    {SB_QUOTAINODE_OFF, &superblock_t::sb_QuotaInode},
    {SB_IDDBINODE_OFF, &superblock_t::sb_IDDBInode},
    {SB_CLIENTWOPENS_OFF, &superblock_t::sb_ClientWOpens},
    {SB_SNAPNODEHEAD_OFF, &superblock_t::sb_snapnodehead},
};
struct u32_field {
  size_t off;
  uint32_t superblock_t::*field;
};
// SB_SUM_OFF is listed here, so decode yields the stored sum and encode writes the member before
// overwriting it with the computed one.
const u32_field k32[] = {
    {SB_FSSTATUS_OFF, &superblock_t::sb_FsStatus},
    {SB_SUM_OFF, &superblock_t::sb_sum},
    {SB_DUMPSEQNO_OFF, &superblock_t::sb_DumpSeqno},
    {SB_RJSEQNO_OFF, &superblock_t::sb_RJseqno},
    {SB_BINODEBLKSIZE_OFF, &superblock_t::sb_binodeblksize},
    {SB_CSID_OFF, &superblock_t::sb_csid},
};
}  // namespace

void sb_decode(const uint8_t* block, superblock_t* out) {
  // Zeroing first leaves every member without a table entry at 0 rather than stale.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->sb_marker, block + SB_MARKER_OFF, 8);
  for (const auto& f : k64) out->*f.field = get_be64(block, f.off);
  for (const auto& f : k32) out->*f.field = get_be32(block, f.off);
}

// The block is not cleared, so bytes outside the listed fields keep what was there. The sum field
// is zeroed before meta_cksum runs over cksum_bytes, and the negated result is stored so the block
// then checks to 0, as sb_block_fault expects. The stored sum is also returned.
uint32_t sb_encode(const superblock_t* in, uint8_t* block, uint32_t cksum_bytes) {
  std::memcpy(block + SB_MARKER_OFF, SB_MARKER, 8);
  for (const auto& f : k64) put_be64(block, f.off, in->*f.field);
  for (const auto& f : k32) put_be32(block, f.off, in->*f.field);
  put_be32(block, SB_SUM_OFF, 0);
  uint32_t sum = 0u - meta_cksum(block, cksum_bytes);
  put_be32(block, SB_SUM_OFF, sum);
  return sum;
}

// Checksums the whole SB_SIZE record, the span sb_block_fault and sb_print_block check.
uint32_t sb_to_disk(const superblock_t* copy, uint8_t* block) {
  return sb_encode(copy, block, SB_SIZE);
}

// The marker is tested before the checksum, so a block with both faults reports the marker. Null
// means the block may be used.
const char* sb_block_fault(const uint8_t* block) {
  if (std::memcmp(block + SB_MARKER_OFF, SB_MARKER, 8) != 0) return "Super Block marker corrupt";
  if (meta_cksum(block, SB_SIZE) != 0) return "Super Block checksum corrupt";
  return nullptr;
}

const char* sb_inode_version_name(uint64_t version) {
  // Only the low 32 bits of the version select the text.
  switch (static_cast<uint32_t>(version)) {
    case 0x203: return "very old inode version (0x203)";
    case 0x204: return "pre-4.0 inode version (0x204)";
    case 0x205: return "Ombrix 2.2 named streams inode version (0x205)";
    case 0x206: return "4.0 inode version with big inodes (0x206)";
    default: return "unknown inode version";
  }
}

// Decodes without any soundness check, so a damaged block can be printed. The last line reports
// whether the stored sum checks to 0.
void sb_print_block(FILE* out, const uint8_t* block) {
  superblock_t s;
  sb_decode(block, &s);
  char mk[16];
  fprintf(out, "\nSuper Block\n");
  fprintf(out, "    sb_marker             = 0x%" PRIx64 " %s\n", get_be64(block, 0),
          marker_text(block, 8, mk));
  fprintf(out, "    sb_Epoch              = 0x%" PRIx64 "\n", s.sb_Epoch);
  fprintf(out, "    sb_FsStatus           = 0x%x\n", s.sb_FsStatus);
  fprintf(out, "    sb_NumDinodes         = 0x%" PRIx64 "\n", s.sb_NumDinodes);
  fprintf(out, "    sb_FreeDinodes        = 0x%" PRIx64 "\n", s.sb_FreeDinodes);
  fprintf(out, "    sb_InodeVersion       = 0x%" PRIx64 " - %s\n", s.sb_InodeVersion,
          sb_inode_version_name(s.sb_InodeVersion));
  fprintf(out, "    sb_FreeListBlocks     = 0x%" PRIx64 "\n", s.sb_FreeListBlocks);
  fprintf(out, "    sb_NextInodeChunk     = 0x%" PRIx64 "\n", s.sb_NextInodeChunk);
  fprintf(out, "    sb_FreeDinodeRotor    = 0x%" PRIx64 "\n", s.sb_FreeDinodeRotor);
  fprintf(out, "    sb_NTSecurityIdxInode = 0x%" PRIx64 "\n", s.sb_NTSecurityIdxInode);
  fprintf(out, "    sb_NTSecurityDatInode = 0x%" PRIx64 "\n", s.sb_NTSecurityDatInode);
  fprintf(out, "    sb_QuotaInode         = 0x%" PRIx64 "\n", s.sb_QuotaInode);
  fprintf(out, "    sb_IDDBInode          = 0x%" PRIx64 "\n", s.sb_IDDBInode);
  fprintf(out, "    sb_ClientWOpens       = 0x%" PRIx64 "\n", s.sb_ClientWOpens);
  // Unsigned fields in their stored width: decimal ones never show a sign,
  // the sum is in the base its "0x" says.
  fprintf(out, "    sb_DumpSeqno          = %u\n", s.sb_DumpSeqno);
  fprintf(out, "    sb_RJseqno            = %u\n", s.sb_RJseqno);
  fprintf(out, "    sb_sum                = 0x%x\n", s.sb_sum);
  fprintf(out, "    sb_binodeblksize      = %u\n", s.sb_binodeblksize);
  fprintf(out, "    sb_csid               = %u\n", s.sb_csid);
  fprintf(out, "    sb_snapnodehead       = 0x%" PRIx64 "\n", s.sb_snapnodehead);
  uint32_t sum = meta_cksum(block, SB_SIZE);
  if (sum == 0)
    fprintf(out, "(okay)\n");
  else
    fprintf(out, "**INCORRECT** (0x%x)\n", sum);
}

// ---- Process-wide state and the lock ----

static void sb_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void sb_trace(const char* format, ...) {
  // Does nothing unless the debug bit and a message hook are both present; longer lines are cut to
  // 255 characters.
  if (!(Debug & SB_DEBUG_LOCK) || !lib_hooks.msg_hook) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  lib_hooks.msg_hook(MSG_DEBUG, line);
}

[[noreturn]] static void sb_fatal(const char* text, int line) {
  assert_fail("", text, 1, "sb", line);
  // Aborts even if assert_fail returns.
  abort();
}

// Rounds SB_SIZE up to whole file-system blocks, so the read covers the blocks holding the record.
// With 4096-byte blocks and SB_SIZE no larger, one 4096-byte block is read. A block size of 0 or
// less reads SB_SIZE itself.
static uint32_t sb_block_bytes() {
  uint32_t bs = FsBlockSize > 0 ? static_cast<uint32_t>(FsBlockSize) : SB_SIZE;
  return (SB_SIZE + bs - 1) / bs * bs;
}

// The entry trace of sb_rwlock. The count is the one read under sb_mutex on
// entry; icSB is read only once the caller holds sb_lock, because its writers
// hold sb_lock and not sb_mutex.
static void sb_trace_rwlock(trans_t* tp, int count, int mode) {
  if (!(Debug & SB_DEBUG_LOCK)) return;
  sb_trace("sb_rwlock tp/0x%lx sb_lock_count/0x%x type/%d free-0x%" PRIx64 "\n",
           reinterpret_cast<unsigned long>(tp), count, mode, icSB ? icSB->sb_FreeDinodes : 0);
}

void sb_rwlock(trans_t* tp, int mode) {
  // Read before sb_mutex is taken; the item pointer itself is not guarded by the mutex.
  sb_item_t* sbp = sb_itemp;
  mutex_lock(&sb_mutex);
  const int count = sb_lock_count;
  // Re-entry by the write holder's own transaction, in either mode, only raises the count, so the
  // same transaction never blocks on itself. A null tp never matches.
  if (tp && sbp && tp == sbp->sb_tp) {
    XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
    ++sb_lock_count;
    mutex_unlock(&sb_mutex);
    sb_trace_rwlock(tp, count, mode);
    return;
  }
  mutex_unlock(&sb_mutex);
  if (mode == SB_LOCK_READ) {
    if (rdwrlk_rlock(&sb_lock) != 0) sb_fatal("rdwrlk_rlock", __LINE__);
    sb_trace_rwlock(tp, count, mode);
    return;
  }
  // A different transaction waits here for the write lock. Ownership is recorded only after the
  // lock is granted, under sb_mutex.
  if (rdwrlk_wlock(&sb_lock) != 0) sb_fatal("rdwrlk_wlock", __LINE__);
  sb_trace_rwlock(tp, count, mode);
  mutex_lock(&sb_mutex);
  XR_ASSERT(sbp);
  XR_ASSERT(sbp->sb_tp == NULL);
  sb_lock_count = 1;
  sbp->sb_tp = tp;
  sbp->sb_tirp = nullptr;
  // The rollback image of icSB is taken at the first write acquire of a transaction and not again
  // while it is already saved for that same tp. An abort can then restore the superblock as it was
  // before the transaction.
  if (tp && tp != sbp->sb_rollback_tp) {
    std::memcpy(sbp->sb_rollback_data, icSB, sizeof(superblock_t));
    sbp->sb_rollback_tp = tp;
    sb_trace("sb_rwlock saving rollback tp/0x%lx free-0x%" PRIx64 "\n",
             reinterpret_cast<unsigned long>(tp), icSB->sb_FreeDinodes);
  }
  mutex_unlock(&sb_mutex);
}

// The full release of the write lock (sb_mutex held, released here). The
// journal is told that the item is unlocked, so that waiting reservations
// and the item push look again, unless notify is false.
static void release_write_locked(sb_item_t* sbp, bool notify) {
  // Transactions come from a pool and their addresses recur: once the lock
  // is fully released the saved copy belongs to no one, so the next holder
  // with the same address saves its own.
  sbp->sb_tp = nullptr;
  sbp->sb_tirp = nullptr;
  sbp->sb_rollback_tp = nullptr;
  sb_lock_count = 0;
  mutex_unlock(&sb_mutex);
  if (notify && trans_layer.item_unlocked) trans_layer.item_unlocked(&sbp->sb_item);
  if (rdwrlk_wunlock(&sb_lock) != 0) sb_fatal("rdwrlk_wunlock", __LINE__);
}

// In read mode, a nested read by the write holder only counts down; the count must stay above 1
// because the write acquire itself counts 1. In write mode with a tp, the lock stays held while
// the count is above 0, or at 0 when the record is dirty. A null tp always makes the full release.
void sb_rwunlock(trans_t* tp, int mode) {
  if (Debug & SB_DEBUG_LOCK) {
    mutex_lock(&sb_mutex);
    const int count = sb_lock_count;
    mutex_unlock(&sb_mutex);
    sb_trace("sb_rwunlock START tp 0x%lx sb_lock_count/0x%x type/%d\n",
             reinterpret_cast<unsigned long>(tp), count, mode);
  }
  sb_item_t* sbp = sb_itemp;
  if (mode == SB_LOCK_READ) {
    mutex_lock(&sb_mutex);
    if (tp && sbp && tp == sbp->sb_tp) {
      XR_ASSERT(sb_lock_count > 1);
      --sb_lock_count;
      mutex_unlock(&sb_mutex);
      return;
    }
    mutex_unlock(&sb_mutex);
    if (rdwrlk_runlock(&sb_lock) != 0) sb_fatal("rdwrlk_runlock", __LINE__);
    return;
  }
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  mutex_lock(&sb_mutex);
  if (tp) {
    // A transaction's own release counts down. The full release without a
    // transaction (the item's unlock at commit or abort) may find the count
    // already at 0: a dirty record kept the lock when it got there.
    XR_ASSERT(sb_lock_count > 0);
    XR_ASSERT(tp == sbp->sb_tp);
    --sb_lock_count;
    bool dirty = false;
    // At 0 with no record, or with a clean one, the lock is fully released. A clean record also
    // forgets the rollback owner; a dirty one keeps both the lock and the saved copy.
    if (sb_lock_count == 0 && sbp->sb_tirp) {
      dirty = (sbp->sb_tirp->tir_flags & TIR_DIRTY) != 0;
      if (dirty) {
        sb_trace("sb_wrunlock dirty tp(0x%lx)\n", reinterpret_cast<unsigned long>(tp));
      } else {
        sbp->sb_rollback_tp = nullptr;
        sb_trace("sb_wrunlock clean tp(0x%lx)\n", reinterpret_cast<unsigned long>(tp));
      }
    }
    if (sb_lock_count > 0 || dirty) {
      mutex_unlock(&sb_mutex);
      return;
    }
  }
  release_write_locked(sbp, true);
}

// The full release without the journal's item_unlocked notification; the caller must hold the
// write lock.
void sb_wunlock_after_failed_flush() {
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  mutex_lock(&sb_mutex);
  release_write_locked(sb_itemp, false);
}

// Reads the block into sb_buf and, when it is sound, takes it into icSB.
// 0; -1 when the read fell short; -2 with *why when the block is refused.
static int sb_read(const char** why) {
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  *why = nullptr;
  uint32_t len = sb_block_bytes();
  if (!icb_incore || !sb_buf || len > sb_buf_size || FsBlockSize <= 0) return -1;
  int fd = pio_table_fd(meta_sg_index);
  // The ICB's block offset times the block size. With 4096-byte blocks the ICB records 524288 >>
  // 12 = 128, so the read starts at byte 524288 of the metadata group.
  uint64_t off = uint64_t{get_be32(icb_incore, ICB_SB_OFFS_OFF)} * uint64_t(FsBlockSize);
  if (meta_io(fd, off, sb_buf, static_cast<int>(len), PIO_READ) != static_cast<int>(len))
    return -1;
  // No field is used before the whole record is known sound: a single bit
  // of the inode block size would otherwise place every inode wrongly.
  if ((*why = sb_block_fault(sb_buf)) != nullptr) return -2;
  superblock_t s;
  sb_decode(sb_buf, &s);
  // An inode block size the geometry rejects is fatal, not an error return.
  if (binode_set_geometry(static_cast<int>(s.sb_binodeblksize)) != 0) {
    char text[160];
    snprintf(text, sizeof text,
             "Illegal binodeblksize, %u,  in the superblock. Contact technical support for "
             "assistance.\n",
             s.sb_binodeblksize);
    sb_fatal(text, __LINE__);
  }
  *icSB = s;
  uint32_t version = static_cast<uint32_t>(s.sb_InodeVersion);
  // Set by the format status bit or by inode version 0x204 or 0x206; cleared otherwise.
  sb_format_flag =
      ((s.sb_FsStatus & SB_STATUS_FORMAT) || version == 0x204 || version == 0x206) ? 1 : 0;
  return 0;
}

int sb_get() {
  const char* why = nullptr;
  int r = sb_read(&why);
  if (r == 0) return 0;
  if (why && lib_hooks.msg_hook) {
    char line[96];
    snprintf(line, sizeof line, "sb_get: %s\n", why);
    lib_hooks.msg_hook(MSG_ERROR, line);
  }
  // A refused block gives W_EINVAL and a message; a short read or a missing buffer or ICB gives
  // W_EIO.
  errno = why ? W_EINVAL : W_EIO;
  return -1;
}

void read_super_block(FILE* out) {
  // Takes the write lock itself, since sb_read asserts it. A refused block is still printed as
  // stored, after its defect is named.
  if (rdwrlk_wlock(&sb_lock) != 0) sb_fatal("rdwrlk_wlock", __LINE__);
  const char* why = nullptr;
  if (sb_read(&why) == 0) {
    sb_print_block(out, sb_buf);
  } else {
    fprintf(out, "\nError %d Reading Super Block\n", -1);
    if (why) {
      fprintf(out, "%s; the block as stored:\n", why);
      sb_print_block(out, sb_buf);
    }
  }
  if (rdwrlk_wunlock(&sb_lock) != 0) sb_fatal("rdwrlk_wunlock", __LINE__);
}

#ifdef XRFS_TESTING
void sb_reset_for_test() {
  if (sb_itemp) {
    // The item's two buffers are freed before the item that points to them.
    XR_FREE(sb_itemp->sb_rollback_data);
    XR_FREE(sb_itemp->sb_log_copy);
    XR_FREE(sb_itemp);
    sb_itemp = nullptr;
  }
  if (icSB) XR_FREE(icSB);
  if (sb_buf) XR_FREE(sb_buf);
  icSB = nullptr;
  sb_buf = nullptr;
  sb_buf_size = 0;
  sb_lock_count = 0;
  sb_format_flag = 0;
  sb_pincount = 0;
  trans_layer_reset_for_test();
}
#endif
