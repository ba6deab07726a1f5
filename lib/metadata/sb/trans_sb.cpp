// Superblock transaction item: start, in-place and journaled writes, the
// item's 11 operations, the wait for unpinning, and the clean shutdown.
#include "metadata/sb/trans_sb.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_format.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "winsim/errors.h"
#include "winsim/status.h"

// Hooks into the transaction layer. sb_term checks start, commit and abort before use; the other
// paths assert the hooks they need.
trans_layer_t trans_layer{};
// Outstanding pins, changed and read under sb_mutex. trans_sb_trylock and sb_wait_unpin hold off
// until it is 0.
int sb_pincount = 0;
int sb_brl_dirty_flag = 0;

// The initialisers must follow the slot order of trans_item_ops_t.
const trans_item_ops_t trans_sb_ops = {
    trans_sb_pin,          trans_sb_unpin,  trans_sb_trylock,  trans_sb_unlock,
    trans_sb_committed,    trans_sb_setcommitlsn, trans_sb_format, trans_sb_flush,
    trans_sb_flushbuf,     trans_sb_abort,  trans_sb_size,
};

constexpr int32_t TRANS_DEBUG = 0x20000;
constexpr int32_t JOURNAL_DEBUG = 0x40000;
constexpr int32_t SB_DEBUG_LOCK = 0x10000000;

static void ts_trace(int32_t bit, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Traces only when the bit is set in Debug and a hook exists. Text beyond 255 characters is cut
// off.
static void ts_trace(int32_t bit, const char* format, ...) {
  msg_hook_fn hook = lib_hooks.msg_hook;
  if (!(Debug & bit) || !hook) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  hook(MSG_DEBUG, line);
}

static unsigned long ptr(const void* p) { return reinterpret_cast<unsigned long>(p); }

// abort follows assert_fail, so this never returns even if assert_fail does.
[[noreturn]] static void ts_fatal(const char* text, int line) {
  assert_fail("", text, 1, "trans_sb", line);
  abort();
}

// Rounds 512 up to a whole number of blocks. FsBlockSize 4096 gives 4096, and 256 gives 512. A
// zero or negative size counts as 512.
static uint32_t sb_block_bytes() {
  uint32_t bs = FsBlockSize > 0 ? static_cast<uint32_t>(FsBlockSize) : SB_SIZE;
  return (SB_SIZE + bs - 1) / bs * bs;
}

static int meta_fd() { return pio_table_fd(meta_sg_index); }

// Block number of the superblock, read big-endian from the in-core ICB; 0 while no ICB is loaded.
static uint32_t sb_offs() { return icb_incore ? md::get_be32(icb_incore, ICB_SB_OFFS_OFF) : 0; }

// ---- Start ----

sb_item_t* Trans_new_sb_item(trans_t* tp) {
  auto* sbp = static_cast<sb_item_t*>(XR_ALLOC(sizeof(sb_item_t)));
  if (!sbp) return nullptr;
  // Zeroing first leaves both copy pointers null, which the assert relies on and which the cleanup
  // after a failed allocation frees.
  std::memset(sbp, 0, sizeof *sbp);
  sbp->sb_log_copy = static_cast<superblock_t*>(XR_ALLOC(sizeof(superblock_t)));
  XR_ASSERT(sbp->sb_rollback_data == NULL);
  sbp->sb_rollback_data = static_cast<superblock_t*>(XR_ALLOC(sizeof(superblock_t)));
  if (!sbp->sb_log_copy || !sbp->sb_rollback_data) {
    XR_FREE(sbp->sb_log_copy);
    XR_FREE(sbp->sb_rollback_data);
    XR_FREE(sbp);
    return nullptr;
  }
  std::memset(sbp->sb_log_copy, 0, sizeof(superblock_t));
  std::memset(sbp->sb_rollback_data, 0, sizeof(superblock_t));
  sbp->sb_tp = tp;
  sbp->sb_item.ti_type = TRANS_ITEM_TYPE_SB;
  sbp->sb_item.ti_ops = &trans_sb_ops;
  return sbp;
}

// sb_itemp is assigned last, so it is non-null only once the buffer, icSB, the lock and the mutex
// all exist. This also makes a second call return at once.
void sb_init() {
  if (sb_itemp) return;
  sb_buf_size = sb_block_bytes();
  sb_buf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, sb_buf_size));
  if (!sb_buf) ts_fatal("sb_init: sb_buf AllocAndPinMemory failed", __LINE__);
  std::memset(sb_buf, 0, sb_buf_size);
  icSB = static_cast<superblock_t*>(XR_ALLOC_ALIGNED(4096, sizeof(superblock_t)));
  if (!icSB) ts_fatal("sb_init: icSB Mbufalloc failed", __LINE__);
  std::memset(icSB, 0, sizeof *icSB);
  if (rdwrlk_init(&sb_lock, nullptr) != 0) ts_fatal("sb_init:  rdwrlk_init of sb_lock failed!", __LINE__);
  // The process-wide item belongs to no transaction when it is made.
  sb_item_t* item = Trans_new_sb_item(nullptr);
  if (!item) ts_fatal("sb_init: sb_itemp Trans_new_sb_item failed", __LINE__);
  sb_pincount = 0;
  sb_lock_count = 0;
  pthread_mutex_init(&sb_mutex, nullptr);
  sb_itemp = item;
}

// ---- Writing and journaling ----

int sb_put(trans_t* tp) {
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  sb_item_t* sbp = sb_itemp;
  // With a transaction, nothing is written to disk here. The item joins tp, and icSB is copied
  // into the journal copy.
  if (tp) {
    XR_ASSERT(trans_layer.add_item);
    trans_layer.add_item(tp, &sbp->sb_item);
    // add_item fills ti_tirp; Trans_journal_sb asserts this cached record and marks it dirty.
    sbp->sb_tirp = sbp->sb_item.ti_tirp;
    Trans_journal_sb(tp);
    return 0;
  }
  uint32_t len = sb_block_bytes();
  if (!sb_buf || len > sb_buf_size || !icb_incore) {
    errno = W_EIO;
    return -1;
  }
  std::memset(sb_buf, 0, sb_buf_size);
  sb_to_disk(icSB, sb_buf);
  // Byte offset is the block number times the block size. Block 2 with 4096-byte blocks starts at
  // 8192.
  uint64_t off = uint64_t{sb_offs()} * uint64_t(FsBlockSize);
  // A short write counts as a failure, just as an error does.
  if (meta_io(meta_fd(), off, sb_buf, static_cast<int>(len), PIO_WRITE) != static_cast<int>(len)) {
    errno = W_EIO;
    return -1;
  }
  return 0;
}

void Trans_journal_sb(trans_t* tp) {
  sb_item_t* sbp = sb_itemp;
  ts_trace(TRANS_DEBUG, "Trans_journal_sb: tp(0x%lx) sbp(0x%lx) \n", ptr(tp), ptr(sbp));
  XR_ASSERT(sbp);
  // A snapshot taken now. Changes made to icSB afterwards reach the journal only through another
  // call.
  std::memcpy(sbp->sb_log_copy, icSB, sizeof(superblock_t));
  XR_ASSERT(sbp->sb_tirp);
  sbp->sb_tirp->tir_flags |= TIR_DIRTY;
  if (trans_layer.mark_dirty) trans_layer.mark_dirty(tp);
}

void sb_term(int fsdirty, int brldirty) {
  if (Debug & JOURNAL_DEBUG)
    ts_trace(JOURNAL_DEBUG, "sb_term xactn: fsdirty %d brldirty %d sb_FsStatus 0x%x\n", fsdirty,
             brldirty, icSB ? icSB->sb_FsStatus : 0);
  if (!trans_layer.start || !trans_layer.commit || !trans_layer.abort) {
    xr_msg(MSG_ERROR, "sb_term: no transaction layer.\n");
    return;
  }
  trans_t* tp = trans_layer.start(TRANS_SB_TYPE, 0, 0);
  // The write lock is not released here; the commit or the abort releases it.
  sb_rwlock(tp, SB_LOCK_WRITE);
  // fsdirty clears the CLEAN bit. Either brldirty or sb_brl_dirty_flag clears BRL_CLEAN, and
  // otherwise each bit is set.
  if (fsdirty)
    icSB->sb_FsStatus &= ~SB_STATUS_CLEAN;
  else
    icSB->sb_FsStatus |= SB_STATUS_CLEAN;
  if (brldirty || sb_brl_dirty_flag)
    icSB->sb_FsStatus &= ~SB_STATUS_BRL_CLEAN;
  else
    icSB->sb_FsStatus |= SB_STATUS_BRL_CLEAN;
  // When joining fails, the transaction is aborted instead of committed.
  if (sb_put(tp) < 0) {
    if (lib_hooks.msg_hook) lib_hooks.msg_hook(MSG_ERROR, "sb_term: sb_put() failed.\n");
    trans_layer.abort(tp);
    return;
  }
  trans_layer.commit(tp, 0x2);
}

// ---- Pinning ----

// The pin count is read only under sb_mutex: the traces show the value the
// change started from.
void trans_sb_pin(trans_item_t* item) {
  // Pins are taken only by the transaction holding the write lock. Unpin has no such requirement.
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  mutex_lock(&sb_mutex);
  const int before = sb_pincount++;
  XR_ASSERT(sb_pincount >= 1);
  mutex_unlock(&sb_mutex);
  ts_trace(TRANS_DEBUG, "trans_sb_pin: tip/0x%lx (b4)sb_pincount/%d\n", ptr(item), before);
}

void trans_sb_unpin(trans_item_t* item) {
  mutex_lock(&sb_mutex);
  const int before = sb_pincount--;
  XR_ASSERT((int32_t)sb_pincount >= 0);
  mutex_unlock(&sb_mutex);
  ts_trace(TRANS_DEBUG, "trans_sb_unpin: tip/0x%lx (b4)sb_pincount/%d\n", ptr(item), before);
}

// mutex_held says whether the caller already holds sb_mutex. Either way, sb_mutex is released on
// return.
void sb_wait_unpin(int mutex_held) {
  XR_ASSERT(trans_layer.ail_pinned_lock && trans_layer.ail_pinned_cond &&
            trans_layer.ail_pinned_waiter);
  pthread_mutex_t* plock = trans_layer.ail_pinned_lock;
  uint32_t* waiter = trans_layer.ail_pinned_waiter;
  if (!mutex_held) mutex_lock(&sb_mutex);
  bool plock_held = false;
  while (sb_pincount != 0) {
    mutex_unlock(&sb_mutex);
    ts_trace(SB_DEBUG_LOCK, "sb_wait_unpin: WAITING\n");
    // The pinned lock is taken before sb_mutex is taken again, and the pin count is checked again
    // under both.
    mutex_lock(plock);
    plock_held = true;
    mutex_lock(&sb_mutex);
    if (sb_pincount == 0) break;
    mutex_unlock(&sb_mutex);
    // The thread is counted in the shared waiter count for as long as it waits on the condition.
    // It then drops the pinned lock and checks again.
    ++*waiter;
    THREAD_COND_WAIT(trans_layer.ail_pinned_cond, plock);
    if (!(*waiter > 0))
      assert_fail("ASSERT failed ", "xrfs_journal->j_ail_pinned_waiter > 0", 1, "trans_sb",
                  __LINE__);
    --*waiter;
    mutex_unlock(plock);
    plock_held = false;
    mutex_lock(&sb_mutex);
  }
  mutex_unlock(&sb_mutex);
  // Only the break path still holds the pinned lock, and it is released after sb_mutex.
  if (plock_held) mutex_unlock(plock);
}

// ---- The item's operations ----

static const char* trylock_name(int r) {
  switch (r) {
    case TRANS_ITEM_SUCCESS: return "TRANS_ITEM_SUCCESS";
    case TRANS_ITEM_LOCKED: return "TRANS_ITEM_LOCKED";
    case TRANS_ITEM_PINNED: return "TRANS_ITEM_PINNED";
    case TRANS_ITEM_FLUSHING: return "TRANS_ITEM_FLUSHING";
    case TRANS_ITEM_FLUSHBUF: return "TRANS_ITEM_FLUSHBUF";
    default: return "?";
  }
}

// Called with the AIL lock held. A pinned item makes it drop that lock and wait for unpinning,
// then retake the lock and report PINNED. An item still being flushed reports FLUSHING. Otherwise
// the write lock is only tried, never waited for.
int trans_sb_trylock(trans_item_t* item) {
  auto* sbp = reinterpret_cast<sb_item_t*>(item);
  ts_trace(TRANS_DEBUG, "trans_sb_trylock: START tip/0x%lx sbp/0x%lx\n", ptr(item), ptr(sbp));
  int r;
  mutex_lock(&sb_mutex);
  if (sb_pincount != 0) {
    int count = sb_pincount;
    mutex_unlock(&sb_mutex);
    XR_ASSERT(trans_layer.ail_lock);
    mutex_unlock(trans_layer.ail_lock);
    ts_trace(TRANS_DEBUG, "trans_sb_trylock: Entering PIN WAIT tip/0x%lx sbp/0x%lx sb_pincount/%d\n",
             ptr(item), ptr(sbp), count);
    sb_wait_unpin(0);
    mutex_lock(trans_layer.ail_lock);
    r = TRANS_ITEM_PINNED;
  } else if (sbp->sb_flushing_buf) {
    mutex_unlock(&sb_mutex);
    r = TRANS_ITEM_FLUSHING;
  } else {
    mutex_unlock(&sb_mutex);
    if (rdwrlk_trywlock(&sb_lock) != 0) {
      r = TRANS_ITEM_LOCKED;
    } else {
      mutex_lock(&sb_mutex);
      // On success the lock count is 1 and the flushing flag is set. The write lock stays held
      // until trans_sb_flush or trans_sb_unlock.
      sb_lock_count = 1;
      mutex_unlock(&sb_mutex);
      ++sbp->sb_flushing_buf;
      r = TRANS_ITEM_SUCCESS;
    }
  }
  ts_trace(TRANS_DEBUG, "trans_sb_trylock: END result(%s) (0x%lx)\n", trylock_name(r), ptr(item));
  return r;
}

void trans_sb_unlock(trans_item_t* item) {
  ts_trace(TRANS_DEBUG, "trans_sb_unlock: START tip(0x%lx)\n", ptr(item));
  // Releases the write lock that a successful trylock took.
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
}

uint64_t trans_sb_committed(trans_item_t* item, uint64_t lsn) {
  ts_trace(TRANS_DEBUG, "trans_sb_committed: tip(0x%lx) lsn(0x%" PRIx64 ")\n", ptr(item), lsn);
  // The LSN is returned as given.
  return lsn;
}

void trans_sb_setcommitlsn(trans_item_t* item, uint64_t lsn) {
  ts_trace(TRANS_DEBUG, "trans_sb_setcommitlsn: tip(0x%lx) lsn(0x%" PRIx64 ")\n", ptr(item), lsn);
  item->ti_commit_lsn = lsn;
}

void trans_sb_encode_record(uint8_t* buf, uint32_t offset, uint64_t tid, const superblock_t* copy) {
  journal_op_header_t op{};
  // The header's length field is the end of the record in the buffer. Offset 512 gives 688.
  op.jop_std_hdr = {JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP, offset + TRANS_SB_RECORD_SIZE};
  op.jop_tid = tid;
  op.jop_type = JOURNAL_OP_SB;
  op.jop_sg = static_cast<uint32_t>(meta_sg_index);
  op.jop_physblk = sb_offs();
  // The payload covers bytes 0 to 135 of the superblock block, and its sum is made over those 136
  // bytes only.
  op.jop_offset = 0;
  op.jop_len = SB_INCORE_SIZE;
  journal_op_header_encode(&op, buf, offset);
  sb_encode(copy, buf + offset + JOURNAL_OP_HEADER_SIZE, SB_INCORE_SIZE);
}

int trans_sb_format(trans_item_t* item, ic_journal_t* iclog, uint32_t offset, uint64_t tid,
                    uint16_t split, uint32_t* split_offset, int* new_buffer) {
  auto* sbp = reinterpret_cast<sb_item_t*>(item);
  ts_trace(TRANS_DEBUG, "trans_sb_format: START tip(0x%lx) iclog(0x%lx) tid(%" PRId64 ") \n",
           ptr(item), ptr(iclog), static_cast<int64_t>(tid));
  XR_ASSERT(trans_layer.log_buffer);
  uint32_t size = 0;
  uint8_t* data = trans_layer.log_buffer(iclog, &size);
  // The record and the buffer's trailer must both still fit.
  if (offset > size || size - offset < TRANS_SB_RECORD_SIZE + JOURNAL_BUF_TRAILER_SIZE) {
    *new_buffer = 1;
    return 1;
  }
  // The record is never split across buffers.
  XR_ASSERT((split == 0) && (*split_offset == 0));
  // The journaled snapshot is encoded, not icSB, so later edits to icSB stay out of this record.
  trans_sb_encode_record(data, offset, tid, sbp->sb_log_copy);
  return 0;
}

void trans_sb_flush(trans_item_t* item) {
  auto* sbp = reinterpret_cast<sb_item_t*>(item);
  ts_trace(TRANS_DEBUG, "trans_sb_flush: tip(0x%lx) sbp(0x%lx)\n", ptr(item), ptr(sbp));
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  XR_ASSERT(sbp->sb_flushing_buf);
  std::memset(sb_buf, 0, sb_buf_size);
  // The whole sb_buf is written, a full block and not just 512 bytes, from the copy taken at
  // journaling.
  sb_to_disk(sbp->sb_log_copy, sb_buf);
  uint64_t off = uint64_t{sb_offs()} * uint64_t(FsBlockSize);
  int len = static_cast<int>(sb_buf_size);
  bool written = icb_incore && meta_io(meta_fd(), off, sb_buf, len, PIO_WRITE) == len;
  if (!written) {
    char text[160];
    snprintf(text, sizeof text, "trans_sb_flush - failed [%d] - %s", W_EIO,
             winsim::crt_strerror(W_EIO));
    if (lib_hooks.msg_hook) lib_hooks.msg_hook(MSG_ERROR, text);
  }
  XR_ASSERT(trans_layer.ail_lock && trans_layer.ail_delete);
  mutex_lock(trans_layer.ail_lock);
  // Cleared under the AIL lock so that the next trylock can accept the item again.
  sbp->sb_flushing_buf = 0;
  if (written) {
    // Only a successful write takes the item off the AIL.
    trans_layer.ail_delete(item);
    sb_rwunlock(nullptr, SB_LOCK_WRITE);
    return;
  }
  // The change is only in the journal: the item keeps its place in the AIL,
  // and with it the tail, so a later push writes it again.
  mutex_unlock(trans_layer.ail_lock);
  sb_wunlock_after_failed_flush();
}

void trans_sb_flushbuf(trans_item_t* item) {
  ts_trace(TRANS_DEBUG, "trans_sb_flushbuf: tip(0x%lx) sbp(0x%lx)\n", ptr(item), ptr(item));
  // Reaching this slot is fatal.
  ts_fatal("trans_sb_flushbuf called - should never be called!", __LINE__);
}

void trans_sb_abort(trans_item_t* item) {
  auto* sbp = reinterpret_cast<sb_item_t*>(item);
  ts_trace(TRANS_DEBUG, "trans_sb_abort: tip(0x%lx)\n", ptr(item));
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  mutex_lock(&sb_mutex);
  // The rollback copy must belong to the transaction now joined to the item.
  XR_ASSERT(sbp->sb_tp && (sbp->sb_tp == sbp->sb_rollback_tp));
  sbp->sb_rollback_tp = nullptr;
  // icSB and the journal copy both go back to the state from before the transaction. The write
  // lock is released only after that.
  std::memcpy(icSB, sbp->sb_rollback_data, sizeof(superblock_t));
  std::memcpy(sbp->sb_log_copy, sbp->sb_rollback_data, sizeof(superblock_t));
  mutex_unlock(&sb_mutex);
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
}

uint32_t trans_sb_size(trans_item_t* item) {
  ts_trace(TRANS_DEBUG, "trans_sb_size: tip(0x%lx)\n", ptr(item));
  // Each record has the same fixed size, 40 header bytes plus 136 payload bytes.
  return TRANS_SB_RECORD_SIZE;
}

#ifdef XRFS_TESTING
// Clears every transaction-layer hook.
void trans_layer_reset_for_test() { trans_layer = trans_layer_t{}; }
#endif
