// The request path: PioIO, request set-up, per-thread request chains and
// the quiescence check; see physio.h.
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/timing.h"
#include "server/cfgtables.h"
#include "server/pio_private.h"
#include "server/srvruntime.h"
#include "winsim/errors.h"
#include "winsim/status.h"

// Thread-specific key whose value is the calling thread's chain head. create_key makes it once
// through pio_key_once, and chain_destructor frees any chain still set when a thread exits.
pthread_key_t pio_key;
// Nonzero: setupio takes the disk index from the full 64-bit stripe number modulo the disk count.
// Zero: the stripe number is cut to 32 bits first. For stripe 2^32+1 with 3 disks, the first gives
// 2 and the second gives 1.
int pio_stripe_mod64 = 1;

// Indexed by pio_type_index: HiPriRd 0, HiPriWr 1, Read 2, Write 3.
const char* const pio_stats_names[PIO_STATS_MAX] = {"HiPriRd", "HiPriWr", "Read", "Write"};

namespace {

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

// Each node embeds a request whose lock and condition are destroyed before the node is freed; next
// is read first because the node is gone afterwards.
void free_chain(pio_thread_node_t* head) {
  for (pio_thread_node_t* n = head; n;) {
    pio_thread_node_t* next = n->next;
    pthread_mutex_destroy(&n->req.lock);
    pthread_cond_destroy(&n->req.cond);
    XR_FREE(n);
    n = next;
  }
}

// A thread that ends without Pio_thread_clear still gives its chain back.
void chain_destructor(void* value) { free_chain(static_cast<pio_thread_node_t*>(value)); }

// Every later lookup depends on this key, so a failure to create it ends the process.
void create_key() {
  if (pthread_key_create(&pio_key, chain_destructor) != 0) {
    assert_fail("", "PioInit: THREAD_KEY_CREATE of pio_key failed", 1, "physio", __LINE__);
    abort();
  }
}

// Zeroing leaves next null and the embedded request cleared; on allocation failure it returns null
// with nothing to undo.
pio_thread_node_t* new_node() {
  auto* n = static_cast<pio_thread_node_t*>(XR_ALLOC_AT("physio", sizeof(pio_thread_node_t)));
  if (!n) return nullptr;
  memset(static_cast<void*>(n), 0, sizeof *n);
  pthread_mutex_init(&n->req.lock, nullptr);
  pthread_cond_init(&n->req.cond, nullptr);
  return n;
}

// A request record for one piece: a new one for a synchronous type, else the
// next node of the caller's chain after *cursor (appended when missing).
pio_req_t* PioAlloc(int flags, pio_thread_node_t** cursor) {
  pio_req_t* req;
  // Flag 0x80 gets a fresh zeroed heap record, freed by the caller. Other types reuse the thread's
  // chain nodes, which outlive the call, so their lock and condition are set up only once.
  if (flags & 0x80) {
    req = static_cast<pio_req_t*>(XR_ALLOC_AT("physio", sizeof(pio_req_t)));
    if (!req) {
      errno = W_ENOMEM;
      return nullptr;
    }
    memset(static_cast<void*>(req), 0, sizeof *req);
  } else {
    // The head node is never handed out: the cursor starts at the head, so the k-th piece of a
    // call takes the k-th node after it. The chain grows to the most pieces any call needed and is
    // kept.
    pio_thread_node_t* node = (*cursor)->next;
    if (!node) {
      node = new_node();
      if (!node) {
        errno = W_ENOMEM;
        return nullptr;
      }
      (*cursor)->next = node;
    }
    *cursor = node;
    req = &node->req;
    // Only the request state is reset; the lock and condition stay. desc_io sets aligned,
    // disk_index, desc and retries afterwards.
    req->offset = 0;
    req->start_time = 0;
    req->buffer = nullptr;
    req->length = 0;
    req->done = 0;
    req->pio_status = 0;
    req->complete = 0;
    req->path_index = 0;
    req->queue_next = nullptr;
    req->chain_next = nullptr;
  }
  req->flags = flags;
  return req;
}

// Frees only the 0x80 records of a partly built chain; chain nodes stay with their thread.
void free_sync_chain(pio_req_t* chain) {
  while (chain) {
    pio_req_t* next = chain->chain_next;
    if (chain->flags & 0x80) XR_FREE(chain);
    chain = next;
  }
}

}  // namespace

// pthread_once creates the key exactly once, whichever entry point runs first.
void pio_key_once() { pthread_once(&g_key_once, create_key); }

// flags must equal one of the four types exactly; anything else gives -1, which desc_io rejects.
int pio_type_index(int flags) {
  switch (flags) {
    case PIO_READ: return 2;
    case PIO_WRITE: return 3;
    case PIO_HIPRI_READ: return 0;
    case PIO_HIPRI_WRITE: return 1;
    default: return -1;
  }
}

// Set by the server while requests may be cut: one word, read whole.
void pio_set_stripe_mod64(int value) {
  // setupio loads this once per piece, so a change takes effect from the next piece that is cut.
  __atomic_store_n(&pio_stripe_mod64, value, __ATOMIC_RELAXED);
}

// Checks that the piece [offset, offset+length) fits the device's data area and gives its absolute
// seek address. The base is vhsize, or the descriptor's larger stripe-aligned vhsize_sa when
// aligned is set.
bool pio_disk_span(const pio_desc_t* desc, int disk, int aligned, uint64_t offset,
                   uint64_t length, uint64_t* seek) {
  const pio_device_t* dev = desc->pdev[disk];
  const uint64_t ss = dev->sector_size > 0 ? static_cast<uint64_t>(dev->sector_size) : 512;
  uint64_t base = dev->vhsize;
  uint64_t sectors = dev->sectors;
  if (aligned && desc->vhsize_sa[disk] > dev->vhsize) {
    // The rounding up to whole stripes comes out of the labeled capacity.
    base = desc->vhsize_sa[disk];
    // For example, vhsize 1 MiB, vhsize_sa 1.5 MiB and sectors of 512 take 1024 sectors off the
    // capacity.
    const uint64_t reduce = (base - dev->vhsize) / ss;
    sectors = sectors > reduce ? sectors - reduce : 0;
  }
  uint64_t size;
  // A product that overflows saturates rather than failing, so the capacity check stays
  // meaningful.
  if (__builtin_mul_overflow(sectors, ss, &size)) size = UINT64_MAX;
  uint64_t end;
  // offset is tested against size first so that size - offset cannot wrap. offset + length then
  // cannot exceed size, which leaves only the addition of base to overflow.
  if (offset > size || length > size - offset ||
      __builtin_add_overflow(base, offset + length, &end))
    return false;
  *seek = base + offset;
  return true;
}

// Maps a group offset to a disk and a device offset and clips the piece at the stripe's end. For
// stripe 64 KiB, 4 disks and offset 200 KiB: stripe 3, within 8 KiB, disk 3, device offset 8 KiB,
// length clipped to 56 KiB.
int setupio(pio_desc_t* desc, pio_req_t* req, uint64_t offset, void* buffer, int length,
            int* disk_index) {
  req->start_time = usec_clock();
  req->pio_status = 0;
  req->complete = 0;
  req->path_index = 0;
  req->paths_tried = 1;
  req->done = 0;
  req->buffer = buffer;
  const uint64_t S = desc->stripe_size;
  const uint64_t N = static_cast<uint64_t>(desc->num_disks);
  const uint64_t ss = desc->sector_size > 0 ? static_cast<uint64_t>(desc->sector_size) : 512;
  // Rejected before either value is used as a divisor.
  if (S == 0 || N == 0) {
    errno = W_EINVAL;
    return -1;
  }
  const uint64_t stripe = offset / S;
  const uint64_t within = offset % S;
  const bool mod64 = __atomic_load_n(&pio_stripe_mod64, __ATOMIC_RELAXED) != 0;
  *disk_index = static_cast<int>(mod64 ? stripe % N : static_cast<uint32_t>(stripe) % N);
  req->offset = (stripe / N) * S + within;
  // The device offset must be sector-aligned; W_EFAULT sets this case apart from a bad length.
  if (req->offset % ss) {
    errno = W_EFAULT;
    return -1;
  }
  // With one disk the device offset equals the group offset, so a piece may run across stripe ends
  // unclipped.
  if (N != 1 && static_cast<uint64_t>(length) > S - within)
    length = static_cast<int>(S - within);
  if (static_cast<uint64_t>(length) % ss) {
    errno = W_EINVAL;
    return -1;
  }
  // The piece must lie inside its device's data area: an offset near 2^64
  // would otherwise wrap the seek address round onto the label.
  uint64_t seek;
  if (!pio_disk_span(desc, *disk_index, req->aligned, req->offset, static_cast<uint64_t>(length),
                     &seek)) {
    errno = W_EINVAL;
    return -1;
  }
  // The length is stored only after every check has passed.
  req->length = length;
  return length;
}

namespace {

int desc_io(pio_desc_t* desc, uint64_t offset, void* buffer, int length, int flags, int place);

// The descriptor's own place.
constexpr int kPlaceOfDescriptor = -1;

int pio_io_at(int pio_fd, uint64_t offset, void* buffer, int length, int flags, int place);

}  // namespace

// The data area is chosen by stripe_alignment_forced at the time of the call.
int PioIO(int pio_fd, uint64_t offset, void* buffer, int length, int flags) {
  return pio_io_at(pio_fd, offset, buffer, length, flags, kPlaceOfDescriptor);
}

// Only the plain or aligned place is accepted; the value becomes each request's aligned field.
int PioIO_placed(int pio_fd, uint64_t offset, void* buffer, int length, int flags, int place) {
  if (place != PIO_PLACE_PLAIN && place != PIO_PLACE_ALIGNED) {
    pio_set_error(W_EINVAL);
    return -1;
  }
  return pio_io_at(pio_fd, offset, buffer, length, flags, place);
}

namespace {

int pio_io_at(int pio_fd, uint64_t offset, void* buffer, int length, int flags, int place) {
  // 1.
  if (reinterpret_cast<uintptr_t>(buffer) & 3) {
    pio_msg(MSG_ERROR, "PioIO: bufoffset/0x%lx memdma/%d\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)), 4);
    pio_set_error(W_EINVAL);
    return -1;
  }
  if (pio_fd < 0 || pio_fd >= PIO_OPEN_MAX) {
    pio_msg(MSG_ERROR, "PioIO: file descriptor range error, pio_fd/0x%x\n", pio_fd);
    pio_set_error(W_EBADF);
    return -1;
  }
  // The descriptor stays in use until every request of the call is done: a
  // second start replaces or closes it only then.
  pio_desc_t* desc = pio_desc_hold(pio_fd);
  if (!desc) {
    pio_msg(MSG_ERROR, "PioIO: NULL file descriptor, pio_fd/0x%x\n", pio_fd);
    pio_set_error(W_EBADF);
    return -1;
  }
  const int rc = desc_io(desc, offset, buffer, length, flags, place);
  // pio_desc_release may change errno, so the error from desc_io is kept across it.
  const int saved_errno = errno;
  pio_desc_release(desc);
  errno = saved_errno;
  return rc;
}

int desc_io(pio_desc_t* desc, uint64_t offset, void* buffer, int length, int flags, int place) {
  // A length of 0 passes with any buffer and, after the thread and type checks, returns 0 without
  // building any request.
  if (length < 0 || (length > 0 && !buffer)) {
    pio_set_error(W_EINVAL);
    return -1;
  }
  // 2.
  pio_key_once();
  auto* self = static_cast<pio_thread_node_t*>(pthread_getspecific(pio_key));
  // Every calling thread must have run Pio_thread_setup first.
  if (!self) {
    assert_fail("ASSERT failed ", "pio_threadp != NULL", 1, "physio", __LINE__);
    abort();
  }
  if (pio_type_index(flags) < 0) {
    pio_msg(MSG_ERROR, "PioIO:  unknown I/O type/%d\n", flags);
    pio_set_error(W_EIO);
    return -1;
  }
  // 3. Build every request before any is dispatched.
  // Every piece of the call lies in one data area: the one the caller names,
  // or the one force_stripe_alignment names now (what the ICB check found
  // on the disk, kept for the process).
  const int aligned = place == kPlaceOfDescriptor ? stripe_alignment_forced() : place;
  pio_req_t* chain = nullptr;
  pio_req_t* last = nullptr;
  pio_thread_node_t* cursor = self;
  auto* at = static_cast<uint8_t*>(buffer);
  int left = length;
  while (left > 0) {
    // Pieces are capped at PIO_MAX_PIECE; the inner loop then consumes each piece in the sizes
    // setupio returns.
    int piece = left > PIO_MAX_PIECE ? PIO_MAX_PIECE : left;
    left -= piece;
    while (piece > 0) {
      // Odd flags need access bit 0x2, even flags need 0x1.
      const int32_t need = (flags & 1) ? 0x2 : 0x1;
      if (!(desc->access & need)) {
        pio_msg(MSG_ERROR, "PioIO: device test failed.\n");
        free_sync_chain(chain);
        pio_set_error(W_ENXIO);
        return -1;
      }
      pio_req_t* req = PioAlloc(flags, &cursor);
      if (!req) {
        pio_msg(MSG_ERROR, "PioIO: PioAlloc failed.\n");
        free_sync_chain(chain);
        pio_set_error(W_ENOMEM);
        return -1;
      }
      int disk = 0;
      req->aligned = aligned;
      int n = setupio(desc, req, offset, at, piece, &disk);
      if (n <= 0) {
        int e = n < 0 ? errno : W_EINVAL;
        pio_msg(MSG_ERROR, "PioIO: setupio failed. - %s\n", winsim::crt_strerror(e));
        // The failing record is not yet linked into the chain, so a 0x80 record is freed here on
        // its own.
        if (flags & 0x80) XR_FREE(req);
        free_sync_chain(chain);
        pio_set_error(e);
        return -1;
      }
      req->disk_index = disk;
      req->desc = desc;
      req->retries = 0;
      pickpath(desc, req, nullptr);
      req->chain_next = nullptr;
      if (last)
        last->chain_next = req;
      else
        chain = req;
      last = req;
      // The next piece starts where setupio stopped, at the next stripe when it clipped.
      offset += static_cast<uint64_t>(n);
      at += n;
      piece -= n;
    }
  }
  // 4. Dispatch every request before the first is awaited.
  const int type = pio_type_index(flags);
  // 0x80 requests run at once through pio_directio. Others are appended to their device's queue
  // under queue_lock, all before any is awaited.
  for (pio_req_t* req = chain; req; req = req->chain_next) {
    if (flags & 0x80) {
      pio_directio(req);
      continue;
    }
    pio_device_t* dev = req->device;
    mutex_lock(&dev->queue_lock);
    // maxq keeps the highest queue length seen for each type.
    ++dev->queue_length;
    if (static_cast<uint64_t>(dev->queue_length) > dev->maxq[type])
      dev->maxq[type] = static_cast<uint64_t>(dev->queue_length);
    const bool was_empty = dev->queue_head == nullptr;
    req->queue_next = nullptr;
    if (dev->queue_tail)
      dev->queue_tail->queue_next = req;
    else
      dev->queue_head = req;
    dev->queue_tail = req;
    // queue_cond is signalled only when the queue goes from empty to non-empty.
    if (was_empty) THREAD_COND_SIGNAL(&dev->queue_cond);
    mutex_unlock(&dev->queue_lock);
  }
  // 5. Collect in chain order.
  int total = 0;
  bool failed = false;
  // next is saved before a 0x80 record is freed below.
  for (pio_req_t* req = chain; req;) {
    pio_req_t* next = req->chain_next;
    if (!(flags & 0x80)) {
      mutex_lock(&req->lock);
      while (!req->complete) THREAD_COND_WAIT(&req->cond, &req->lock);
      mutex_unlock(&req->lock);
    }
    // Every request is awaited even after a failure, so no chain node is reused while in flight.
    // The first failure sets errno and the last error; the bytes from the other requests are then
    // discarded.
    if (req->pio_status == 0) {
      total += req->done;
    } else if (!failed) {
      failed = true;
      pio_msg(MSG_ERROR, "PioIO: pio_status/%d\n", req->pio_status);
      errno = W_EIO;
      SetLastError(static_cast<DWORD>(req->pio_status));
    }
    if (flags & 0x80) XR_FREE(req);
    req = next;
  }
  return failed ? -1 : total;
}

}  // namespace

int PioRW(int pio_fd, uint64_t offset, void* buffer, int length, int flags) {
  return PioIO(pio_fd, offset, buffer, length, flags);
}

// A thread that already has a chain returns at once; failing to allocate its head aborts.
void Pio_thread_setup() {
  pio_key_once();
  if (pthread_getspecific(pio_key)) return;
  pio_thread_node_t* head = new_node();
  if (!head) {
    assert_fail("", "Pio_thread_setup - Can't malloc a pio_thread_t structure!", 1, "physio",
                __LINE__);
    abort();
  }
  int rc = pthread_setspecific(pio_key, head);
  if (rc != 0) {
    pio_msg(MSG_WARNING, "Pio_thread_setup: Can't set thread specific pio_key rtn = %d\n",
            winsim::crt_errno_from_linux(rc));
    assert_fail("", "Pio_thread_setup - Can't set thread specific pio_key struct", 1, "physio",
                __LINE__);
    abort();
  }
}

void Pio_thread_clear() {
  pio_key_once();
  auto* head = static_cast<pio_thread_node_t*>(pthread_getspecific(pio_key));
  if (!head) return;
  // The key is cleared before the chain is freed, so chain_destructor cannot free it a second time
  // at thread exit.
  int rc = pthread_setspecific(pio_key, nullptr);
  if (rc != 0) {
    pio_msg(MSG_WARNING, "Pio_thread_setup: Can't clear specific pio_key rtn = %d\n",
            winsim::crt_errno_from_linux(rc));
    assert_fail("", "Pio_thread_setup - Can't clear thread specific pio_key struct", 1, "physio",
                __LINE__);
    abort();
  }
  for (pio_thread_node_t* n = head; n;) {
    pio_thread_node_t* next = n->next;
    THREAD_MUTEX_DESTROY(&n->req.lock);
    THREAD_COND_DESTROY(&n->req.cond);
    XR_FREE(n);
    n = next;
  }
}

// Waits half a second, then looks only at devices whose thread runs. It returns 0 at the first
// queued or busy device and 1 when none is; each device is sampled separately, not all at one
// instant.
int PioRIOQuiescent() {
  sleep_usecs(500000);
  for (pio_device_t* d = pio_devices; d; d = d->next) {
    if (!pio_thread_running(d)) continue;
    mutex_lock(&d->queue_lock);
    const bool busy = d->queue_head != nullptr || d->busy;
    mutex_unlock(&d->queue_lock);
    if (busy) {
      pio_msg(MSG_DEBUG, "PioRIOQuiescent: device busy.\n");
      return 0;
    }
  }
  pio_msg(MSG_DEBUG, "PioRIOQuiescent: All devices are idle.\n");
  return 1;
}
