// Recovery's write-back block cache: a few file-system blocks, most recently
// used first, written back when evicted or flushed.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/base/timing.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/jrn_recover_int.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "winsim/errors.h"
#include "winsim/status.h"

static ssbc_t* ssbc_head = nullptr;
static uint64_t ssbc_last_stamp = 0;

// A direct-mapped table of hints from a block to the entry that last held it,
// so that a hit does not walk the list (a replay touches the cache once per
// operation, and the list's oldest entries are often the ones wanted). A hint
// is used only after the entry is checked to be valid and to hold that very
// block; anything else is looked up by the walk, which also picks the entry
// a miss takes, so the cache behaves exactly as without the table.
static ssbc_t** ssbc_hints = nullptr;
static size_t ssbc_hint_mask = 0;

static size_t ssbc_hint_slot(uint32_t sg, uint64_t physblk) {
  uint64_t h = (physblk ^ (uint64_t{sg} << 40)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & ssbc_hint_mask;
}

static void ssbc_hint_set(ssbc_t* e) {
  if (ssbc_hints) ssbc_hints[ssbc_hint_slot(e->sg, e->physblk)] = e;
}

static ssbc_t* ssbc_hint_get(uint32_t sg, uint64_t physblk) {
  if (!ssbc_hints) return nullptr;
  ssbc_t* e = ssbc_hints[ssbc_hint_slot(sg, physblk)];
  if (e && (e->ssbc_flags & SSBC_VALID) && e->sg == sg && e->physblk == physblk) return e;
  return nullptr;
}

// Strictly increasing stamps, so the least recently used entry is unique.
static uint64_t ssbc_stamp() {
  uint64_t now = usec_clock();
  if (now <= ssbc_last_stamp) now = ssbc_last_stamp + 1;
  ssbc_last_stamp = now;
  return now;
}

static void ssbc_unlink(ssbc_t* e) {
  *e->prevp = e->next;
  if (e->next) e->next->prevp = e->prevp;
  e->next = nullptr;
  e->prevp = nullptr;
}

static void ssbc_push_head(ssbc_t* e) {
  e->next = ssbc_head;
  e->prevp = &ssbc_head;
  if (ssbc_head) ssbc_head->prevp = &e->next;
  ssbc_head = e;
}

static uint32_t fs_bs() { return static_cast<uint32_t>(FsBlockSize); }

// The device of a stripe group and the byte of one of its blocks; false
// when the group is not configured or the block lies beyond 64-bit bytes.
static bool ssbc_place(uint32_t sg, uint64_t physblk, int* fd, uint64_t* byte) {
  const int sg_fd = sg < static_cast<uint32_t>(NumParts) ? pio_table_fd(static_cast<int>(sg)) : -1;
  if (sg_fd < 0) return false;
  if (FsBlockShift <= 0 || FsBlockShift >= 32) return false;
  if (physblk > (UINT64_MAX >> 1) >> FsBlockShift) return false;
  *fd = sg_fd;
  *byte = physblk << FsBlockShift;
  return true;
}

static int ssbc_io(const ssbc_t* e, int flags) {
  int fd;
  uint64_t byte;
  if (!ssbc_place(e->sg, e->physblk, &fd, &byte)) return -1;
  int len = FsBlockSize;
  if (flags == PIO_READ && jr_prefetch_take(e->sg, e->physblk, e->buf)) return 0;
  if (flags != PIO_READ) jr_prefetch_drop(e->sg, e->physblk);
  if (flags != PIO_READ && jr_before_write(fd, byte, uint64_t(len)) != 0) return -1;
  return meta_io(fd, byte, e->buf, len, flags) == len ? 0 : -1;
}

// The entries' buffers of one ssbc_init come from one block when it can be
// had: one allocation whose pages are faulted in with one call, where a
// buffer each would take a page fault each on first touch (the larger part
// of setting up a cache of a few hundred blocks). A slab begins with this
// header, on a page of its own; the buffers follow page-aligned.
struct ssbc_slab_t {
  ssbc_slab_t* next;
  size_t bytes;
};
constexpr size_t SSBC_SLAB_HDR = 4096;
static ssbc_slab_t* ssbc_slabs = nullptr;

static size_t ssbc_stride() { return (size_t{fs_bs()} + 4095) & ~size_t{4095}; }

// A slab for n buffers, or null (the buffers are then allocated one by one).
static uint8_t* ssbc_slab_new(int n) {
  const size_t stride = ssbc_stride();
  if (n < 2 || stride == 0 || size_t(n) > (SIZE_MAX - SSBC_SLAB_HDR) / stride) return nullptr;
  const size_t bytes = SSBC_SLAB_HDR + size_t(n) * stride;
  auto* slab = static_cast<ssbc_slab_t*>(XR_ALLOC_ALIGNED(4096, bytes));
  if (!slab) return nullptr;
  jr_prefault(slab, bytes);
  slab->next = ssbc_slabs;
  slab->bytes = bytes;
  ssbc_slabs = slab;
  return reinterpret_cast<uint8_t*>(slab) + SSBC_SLAB_HDR;
}

static bool ssbc_in_slab(const uint8_t* p) {
  for (const ssbc_slab_t* s = ssbc_slabs; s; s = s->next) {
    const auto* lo = reinterpret_cast<const uint8_t*>(s);
    if (p >= lo && p < lo + s->bytes) return true;
  }
  return false;
}

int ssbc_init(int f_buffs) {
  jr_trace("ssbc_init: START f_buffs/0x%x\n", static_cast<unsigned>(f_buffs));
  if (!ssbc_hints && f_buffs > 0) {
    size_t slots = 16;
    while (slots < size_t(f_buffs) * 4) slots <<= 1;
    ssbc_hints = static_cast<ssbc_t**>(XR_ALLOC(slots * sizeof(ssbc_t*)));
    if (ssbc_hints) {
      std::memset(ssbc_hints, 0, slots * sizeof(ssbc_t*));
      ssbc_hint_mask = slots - 1;
    }
  }
  uint8_t* slab = ssbc_slab_new(f_buffs);
  for (int i = 0; i < f_buffs; ++i) {
    auto* e = static_cast<ssbc_t*>(XR_ALLOC(sizeof(ssbc_t)));
    if (!e) {
      jr_msg(MSG_ERROR, "ssbc_init: Cannot malloc ssbc_t space! - %s\n",
             winsim::crt_strerror(W_ENOMEM));
      return W_ENOMEM;
    }
    std::memset(e, 0, sizeof *e);
    e->buf = slab ? slab + size_t(i) * ssbc_stride()
                  : static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, fs_bs()));
    if (!e->buf) {
      XR_FREE(e);
      jr_msg(MSG_ERROR, "ssbc_init: Cannot malloc buffer cache space! - %s\n",
             winsim::crt_strerror(W_ENOMEM));
      return W_ENOMEM;
    }
    // Not zeroed: an entry's buffer is read whole from the device, or
    // written whole by its taker (SSBC_NOREAD), before anything reads it.
    ssbc_push_head(e);
  }
  return 0;
}

ssbc_t* ssbc_cache(int sg, uint64_t physblk, int mode, int* err) {
  *err = 0;
  // A block the cache holds was placed in its group when it came in (and is
  // placed again when written back): a hit needs no look-up of the group,
  // which takes the configuration's lock.
  if (ssbc_t* e = sg < 0 ? nullptr : ssbc_hint_get(static_cast<uint32_t>(sg), physblk)) {
    e->stamp = ssbc_stamp();
    ssbc_unlink(e);
    ssbc_push_head(e);
    jr_trace("ssbc_cache: HIT sg 0x%x physblk 0x%" PRIx64 " ssbcp 0x%lx\n",
             static_cast<unsigned>(sg), physblk, reinterpret_cast<unsigned long>(e));
    return e;
  }
  int fd;
  uint64_t byte;
  // A block outside every configured group is never cached, read or written.
  if (sg < 0 || !ssbc_place(static_cast<uint32_t>(sg), physblk, &fd, &byte)) {
    *err = W_EINVAL;
    return nullptr;
  }
  ssbc_t* free_entry = nullptr;
  ssbc_t* lru = nullptr;
  for (ssbc_t* e = ssbc_head; e; e = e->next) {
    if (!free_entry && e->ssbc_flags == 0) free_entry = e;
    if (!lru || e->stamp < lru->stamp) lru = e;
    if ((e->ssbc_flags & SSBC_VALID) && e->sg == static_cast<uint32_t>(sg) &&
        e->physblk == physblk) {
      e->stamp = ssbc_stamp();
      ssbc_unlink(e);
      ssbc_push_head(e);
      ssbc_hint_set(e);
      jr_trace("ssbc_cache: HIT sg 0x%x physblk 0x%" PRIx64 " ssbcp 0x%lx\n",
               static_cast<unsigned>(sg), physblk, reinterpret_cast<unsigned long>(e));
      return e;
    }
  }
  ssbc_t* e = free_entry ? free_entry : lru;
  XR_ASSERT(ssbc_head);
  XR_ASSERT(e);
  bool valid = (e->ssbc_flags & SSBC_VALID) != 0;
  bool dirty = valid || (e->ssbc_flags & SSBC_DIRTY);
  jr_trace("ssbc_cache: MISS sg 0x%x physblk 0x%" PRIx64 " ssbcp 0x%lx %s %s\n",
           static_cast<unsigned>(sg), physblk, reinterpret_cast<unsigned long>(e),
           valid ? "(victim)" : "", dirty ? "(dirty)" : "");
  if (valid && (e->ssbc_flags & SSBC_DIRTY)) {
    if (ssbc_io(e, PIO_WRITE) != 0) {
      char text[256];
      snprintf(text, sizeof text,
               "ssbc_cache: Cannot flush cache block [0x%x:0x%" PRIx64 "]! -%s\n", e->sg,
               e->physblk, winsim::crt_strerror(W_EIO));
      xr_syslog(0, "%s", text);
      jr_msg(MSG_ERROR, "%s", text);
      *err = W_EIO;
      return nullptr;
    }
  }
  e->sg = static_cast<uint32_t>(sg);
  e->physblk = physblk;
  e->ssbc_flags = 0;
  if (!(mode & SSBC_READ)) jr_prefetch_drop(e->sg, e->physblk);
  if (mode & SSBC_READ) {
    if (ssbc_io(e, PIO_READ) != 0) {
      jr_msg(MSG_ERROR, "ssbc_cache: Cannot read cache block [0x%x:0x%" PRIx64 "]! -%s\n", e->sg,
             e->physblk, winsim::crt_strerror(W_EIO));
      *err = W_EIO;
      return nullptr;
    }
  }
  e->stamp = ssbc_stamp();
  e->ssbc_flags = SSBC_VALID;
  ssbc_unlink(e);
  ssbc_push_head(e);
  ssbc_hint_set(e);
  return e;
}

int ssbc_wrcache(ssbc_t* entry) {
  XR_ASSERT(entry);
  jr_trace("ssbc_wrcache: marking dirty ssbcp/0x%lx flags/0x%x sg/0x%x physblk/0x%" PRIx64 "\n",
           reinterpret_cast<unsigned long>(entry), static_cast<unsigned>(entry->ssbc_flags),
           entry->sg, entry->physblk);
  if (!(entry->ssbc_flags & SSBC_VALID)) return W_EINVAL;
  entry->ssbc_flags |= SSBC_DIRTY;
  return 0;
}

// The largest transfer of a write-back run.
constexpr uint32_t SSBC_RUN_BYTES = 1u << 20;

static bool ssbc_dirty(const ssbc_t* e) {
  return (e->ssbc_flags & SSBC_VALID) && (e->ssbc_flags & SSBC_DIRTY);
}

// Writes the dirty entries that are consecutive blocks of one group as runs,
// one transfer each, and marks what was written clean. On the durable device
// path every write waits for the device, so a flush of many neighbouring
// blocks (the usual replay) costs one wait per run instead of one per block.
// Whatever is left dirty (single blocks, a run whose transfer failed, or
// everything when no staging memory is to be had) goes through the plain
// block-by-block write-back, which reports the block that fails.
static void ssbc_write_runs() {
  int n = 0;
  for (const ssbc_t* e = ssbc_head; e; e = e->next) n += ssbc_dirty(e) ? 1 : 0;
  const uint32_t bs = fs_bs();
  if (n < 2 || bs == 0 || bs > SSBC_RUN_BYTES / 2) return;
  auto** v = static_cast<ssbc_t**>(XR_ALLOC(sizeof(ssbc_t*) * size_t(n)));
  auto* stage = v ? static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, SSBC_RUN_BYTES)) : nullptr;
  if (stage) {
    jr_prefault(stage, SSBC_RUN_BYTES);
    int k = 0;
    for (ssbc_t* e = ssbc_head; e; e = e->next)
      if (ssbc_dirty(e)) v[k++] = e;
    std::sort(v, v + n, [](const ssbc_t* a, const ssbc_t* b) {
      return a->sg != b->sg ? a->sg < b->sg : a->physblk < b->physblk;
    });
    const int most = static_cast<int>(SSBC_RUN_BYTES / bs);
    for (int i = 0; i < n;) {
      int j = i + 1;
      while (j < n && j - i < most && v[j]->sg == v[i]->sg && v[j]->physblk == v[j - 1]->physblk + 1)
        ++j;
      int fd;
      uint64_t byte;
      if (j - i > 1 && ssbc_place(v[i]->sg, v[i]->physblk, &fd, &byte)) {
        for (int x = i; x < j; ++x) {
          std::memcpy(stage + size_t(x - i) * bs, v[x]->buf, bs);
          jr_prefetch_drop(v[x]->sg, v[x]->physblk);
        }
        const int len = static_cast<int>(size_t(j - i) * bs);
        if (jr_before_write(fd, byte, uint64_t(len)) == 0 &&
            meta_io(fd, byte, stage, len, PIO_WRITE) == len) {
          for (int x = i; x < j; ++x) {
            jr_trace("ssbc_flush: flushing sg/0x%x physblk/0x%" PRIx64 "\n", v[x]->sg, v[x]->physblk);
            v[x]->ssbc_flags &= ~SSBC_DIRTY;
          }
        }
      }
      i = j;
    }
  }
  if (stage) XR_FREE(stage);
  if (v) XR_FREE(v);
}

int ssbc_flush() {
  ssbc_write_runs();
  for (ssbc_t* e = ssbc_head; e; e = e->next) {
    if (ssbc_dirty(e)) {
      jr_trace("ssbc_flush: flushing sg/0x%x physblk/0x%" PRIx64 "\n", e->sg, e->physblk);
      if (ssbc_io(e, PIO_WRITE) != 0) {
        jr_msg(MSG_ERROR, "ssbc_flush: Cannot flush cache block [0x%x:0x%" PRIx64 "]! -%s\n", e->sg,
               e->physblk, winsim::crt_strerror(W_EIO));
        return W_EIO;
      }
    }
    e->ssbc_flags = 0;
  }
  return 0;
}

void ssbc_discard() {
  if (ssbc_hints) XR_FREE(ssbc_hints);
  ssbc_hints = nullptr;
  ssbc_hint_mask = 0;
  while (ssbc_head) {
    ssbc_t* e = ssbc_head;
    ssbc_unlink(e);
    if (!ssbc_in_slab(e->buf)) XR_FREE(e->buf);
    XR_FREE(e);
  }
  while (ssbc_slabs) {
    ssbc_slab_t* next = ssbc_slabs->next;
    XR_FREE(ssbc_slabs);
    ssbc_slabs = next;
  }
}

int ssbc_fini() {
  int rc = ssbc_flush();
  if (rc != 0) return rc;
  ssbc_discard();
  return 0;
}
