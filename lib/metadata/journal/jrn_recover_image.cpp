// Recovery's log image: the journal area read once into memory, so that the
// scan, the walk and the replay find the log there instead of moving the
// window over the device for each of them.
//
// A reader thread reads the area from its start, in order, JRN_IMAGE_READ
// bytes at a time, and publishes how far it got under g_lock; the scan
// follows it and sums the buffers as they arrive, and the later passes find
// everything in place. The memory is aligned to 2 MiB and asked for
// transparent huge pages: a direct read pins every page it fills, and with
// 4 KiB pages the pinning costs more than the transfer. A second thread
// faults the pages in ahead of the reader (one call, instead of a fault per
// page), so that zeroing fresh pages overlaps the transfers.
//
// The image is only a faster way to the same bytes: when the area is larger
// than the cap, when its memory cannot be had, or when a read falls short,
// recovery reads through its window as before, and the window's reads
// report what the device does.
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/jrn_recover_int.h"
#include "metadata/sb/icb.h"
#include "server/physio.h"
#include "server/srvruntime.h"

uint64_t jrnrec_image_max = JRN_IMAGE_MAX;

namespace {

constexpr size_t kImageAlign = size_t{2} << 20;  // a transparent huge page

// Set by jr_image_start before the helper threads start, cleared by
// jr_image_free after they are joined.
uint8_t* g_image = nullptr;
uint64_t g_bytes = 0;   // bytes of the area
size_t g_span = 0;      // bytes of the image's whole pages
uint64_t g_start = 0;   // device byte of the area's first byte
int g_fd = -1;

// Progress of the reader, under g_lock.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
uint64_t g_loaded = 0;  // bytes [0, g_loaded) of the area are in the image
bool g_failed = false;  // a read fell short; nothing more will arrive
bool g_stop = false;    // the reader is to stop after its current read

// Recovery's thread only from here on.
bool g_reader_runs = false, g_faulter_runs = false;
pthread_t g_reader, g_faulter;
uint64_t g_seen = 0;    // g_loaded as last seen, so that most waits take no lock

// What the scan learnt of the buffers while the image arrived, by journal
// block of the image.
struct slot_t {
  uint32_t sum;      // meta_cksum of the buffer's jbh_len bytes
  uint32_t has_sum;
  uint32_t first;    // its records' offsets: g_offs[first .. first + count)
  uint32_t count;
};
slot_t* g_slots = nullptr;
uint64_t g_slot_count = 0;
uint32_t* g_offs = nullptr;
uint64_t g_offs_used = 0, g_offs_room = 0;

void publish(uint64_t loaded, bool failed) {
  mutex_lock(&g_lock);
  g_loaded = loaded;
  g_failed = failed;
  THREAD_COND_BROADCAST(&g_cond);
  mutex_unlock(&g_lock);
}

bool stop_asked() {
  mutex_lock(&g_lock);
  bool stop = g_stop;
  mutex_unlock(&g_lock);
  return stop;
}

// Reads the area into the image from its start, publishing each piece.
void read_area() {
  uint64_t at = 0;
  while (at < g_bytes && !stop_asked()) {
    const int n = static_cast<int>(std::min<uint64_t>(JRN_IMAGE_READ, g_bytes - at));
    if (meta_io(g_fd, g_start + at, g_image + at, n, PIO_READ) != n) {
      publish(at, true);
      return;
    }
    at += static_cast<uint64_t>(n);
    publish(at, false);
  }
}

void* reader_body(void*) {
  Pio_thread_setup();
  read_area();
  Pio_thread_clear();
  return nullptr;
}

// A step at a time, so that others may map memory in between (faulting
// pages in holds the process's memory map for reading).
void* faulter_body(void*) {
  const size_t step = kImageAlign * 2;
  for (size_t at = 0; at < g_span && !stop_asked(); at += step)
    jr_prefault(g_image + at, std::min(g_span - at, step));
  return nullptr;
}

// The slot of the journal block of the image at which at lies, or
// g_slot_count when at is not the start of one.
uint64_t slot_of(const uint8_t* at) {
  if (!g_slots || at < g_image || at >= g_image + g_bytes) return g_slot_count;
  const uint64_t off = static_cast<uint64_t>(at - g_image);
  if (off & (JournalBlkSize - 1)) return g_slot_count;
  return off >> JournalBlkShift;
}

// Room for what the scan learns: a slot per journal block and the record
// offsets of the buffers (about one record per 256 bytes of log; buffers
// beyond that get no offsets kept). Without it the scan learns nothing.
void slots_alloc() {
  g_slot_count = g_bytes >> JournalBlkShift;
  const size_t slot_bytes = static_cast<size_t>(g_slot_count) * sizeof(slot_t);
  g_slots = static_cast<slot_t*>(XR_ALLOC(slot_bytes));
  if (!g_slots) return;
  jr_prefault(g_slots, slot_bytes);
  std::memset(g_slots, 0, slot_bytes);
  g_offs_room = g_bytes / 256;
  g_offs = static_cast<uint32_t*>(XR_ALLOC(static_cast<size_t>(g_offs_room) * sizeof(uint32_t)));
  if (g_offs)
    jr_prefault(g_offs, static_cast<size_t>(g_offs_room) * sizeof(uint32_t));
  else
    g_offs_room = 0;
  g_offs_used = 0;
}

}  // namespace

void jr_prefault(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + 4095) & ~uintptr_t{4095};
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~uintptr_t{4095};
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

bool jr_image_start(int fd, uint64_t start, uint64_t bytes) {
  jr_image_free();
  if (fd < 0 || bytes == 0 || bytes > jrnrec_image_max || bytes > SIZE_MAX - kImageAlign)
    return false;
  const size_t span = (static_cast<size_t>(bytes) + 4095) & ~size_t{4095};
  g_image = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(kImageAlign, span));
  if (!g_image) return false;
  (void)madvise(g_image, span, MADV_HUGEPAGE);  // a hint; plain pages work too
  g_bytes = bytes;
  g_span = span;
  g_start = start;
  g_fd = fd;
  g_loaded = 0;
  g_failed = false;
  g_stop = false;
  g_seen = 0;
  slots_alloc();
  g_reader_runs = pthread_create(&g_reader, nullptr, reader_body, nullptr) == 0;
  if (!g_reader_runs) {
    // No thread to read ahead: read it all now, without the overlap.
    read_area();
  } else {
    // Without a faulter the reader's transfers fault the pages in.
    g_faulter_runs = pthread_create(&g_faulter, nullptr, faulter_body, nullptr) == 0;
  }
  return true;
}

const uint8_t* jr_image_wait(uint64_t byte, uint64_t len) {
  if (!g_image || byte < g_start || len > g_bytes || byte - g_start > g_bytes - len) return nullptr;
  const uint64_t end = byte - g_start + len;
  if (end > g_seen) {
    mutex_lock(&g_lock);
    while (g_loaded < end && !g_failed) THREAD_COND_WAIT(&g_cond, &g_lock);
    g_seen = g_loaded;
    mutex_unlock(&g_lock);
    if (end > g_seen) return nullptr;
  }
  return g_image + (byte - g_start);
}

const uint8_t* jr_image_at(uint64_t byte, uint64_t len) {
  if (!g_image || g_seen != g_bytes) return nullptr;
  return jr_image_wait(byte, len);
}

bool jr_image_complete() { return g_image && g_seen == g_bytes; }

void jr_image_note(const uint8_t* at, uint32_t len, uint32_t sum) {
  const uint64_t i = slot_of(at);
  if (i >= g_slot_count) return;
  g_slots[i].sum = sum;
  g_slots[i].has_sum = 1;
  journal_walker_t w;
  journal_walk_start(&w, at, len);
  uint32_t off;
  journal_std_hdr_t hdr;
  const uint64_t first = g_offs_used;
  while (g_offs_used < g_offs_room && journal_walk_next(&w, &off, &hdr) == JW_RECORD)
    g_offs[g_offs_used++] = off;
  g_slots[i].first = static_cast<uint32_t>(first);
  g_slots[i].count = static_cast<uint32_t>(g_offs_used - first);
}

bool jr_image_sum(const uint8_t* at, uint32_t* sum) {
  const uint64_t i = slot_of(at);
  if (i >= g_slot_count || !g_slots[i].has_sum) return false;
  *sum = g_slots[i].sum;
  return true;
}

void jr_image_prefetch(const uint8_t* at) {
  const uint64_t i = slot_of(at);
  if (i >= g_slot_count) return;
  const uint32_t* o = g_offs + g_slots[i].first;
  for (uint32_t k = 0; k < g_slots[i].count; ++k) __builtin_prefetch(at + o[k]);
}

void jr_image_free() {
  if (g_reader_runs || g_faulter_runs) {
    mutex_lock(&g_lock);
    g_stop = true;
    mutex_unlock(&g_lock);
  }
  if (g_reader_runs) pthread_join(g_reader, nullptr);
  if (g_faulter_runs) pthread_join(g_faulter, nullptr);
  g_reader_runs = g_faulter_runs = false;
  if (g_image) XR_FREE(g_image);
  if (g_slots) XR_FREE(g_slots);
  if (g_offs) XR_FREE(g_offs);
  g_image = nullptr;
  g_slots = nullptr;
  g_offs = nullptr;
  g_bytes = g_start = g_loaded = g_seen = g_slot_count = g_offs_used = g_offs_room = 0;
  g_span = 0;
  g_fd = -1;
  g_failed = g_stop = false;
}
