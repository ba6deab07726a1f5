// Path choice and failover, the transfer of one request, the device I/O
// threads and the statistics; see physio.h.
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/base/timing.h"
#include "server/cfgtables.h"
#include "server/pio_private.h"
#include "server/srvruntime.h"
#include "winsim/status.h"

uint64_t hba_load[PIO_HBA_MAX];
int64_t pio_last_event_time = 0;
uint64_t pio_last_hipri_write_usecs = 0;

namespace {

// Host ids beyond the counters share them (the table has 64 counters).
int hba_slot(uint8_t hostid) { return hostid % PIO_HBA_MAX; }

void both_level2(const char* text) {
  lib_hooks.syslog_hook(2, "%s", text);
  xr_msg_text(MSG_WARNING, text);
}

}  // namespace

void pickpath(pio_desc_t* desc, pio_req_t* req, pio_device_t* failed, const uint8_t* tried) {
  mutex_lock(&pio_lock);
  pio_device_t* dev = desc->pdev[req->disk_index];
  const int64_t now = pio_now_seconds();
  // 2.
  if (failed && req->path_index >= 0 && req->path_index < failed->path_count) {
    pio_path_t* p = &failed->paths[req->path_index];
    p->quiesce_time = now;
    char text[512];
    snprintf(text, sizeof text,
             "pickpath: I/O path in error [hostid: %d lun: %d path <%s>] quiesced for %d seconds\n",
             p->hostid, p->lun, p->name, PIO_QUIESCE_SECS);
    both_level2(text);
    if (now - pio_last_event_time > PIO_EVENT_SECS) {
      pio_last_event_time = now;
      event_report("SL_EVT_COMM_LUN_FAIL",
                   "Disk Path '%s' (HBA:%d LUN:%d) temporarily disabled due to I/O error",
                   p->name, p->hostid, p->lun);
    }
  }
  // 3.
  req->device = dev;
  req->path_index = 0;
  if (dev->path_count < 2) {
    mutex_unlock(&pio_lock);
    return;
  }
  // 4. A retry chooses among the paths this request has not tried yet.
  auto untried = [tried](int i) { return !tried || !tried[i]; };
  bool active_usable = false;
  for (int i = 0; i < dev->path_count; ++i) {
    pio_path_t* p = &dev->paths[i];
    if (p->quiesce_time && now - p->quiesce_time >= PIO_QUIESCE_SECS) {
      char text[512];
      snprintf(text, sizeof text,
               "pickpath: I/O path  [hostid: %d lun: %d path <%s>] restarted after %d seconds\n",
               p->hostid, p->lun, p->name, static_cast<int>(now - p->quiesce_time));
      both_level2(text);
      p->quiesce_time = 0;
    }
    if (untried(i) && !p->quiesce_time && (p->state & NS_DISK_PATH_ACTIVE))
      active_usable = true;
  }
  // 5.
  int j = -1;
  for (int i = 0; i < dev->path_count; ++i) {
    const pio_path_t* p = &dev->paths[i];
    if (!untried(i) || p->quiesce_time) continue;
    if (active_usable && (p->state & NS_DISK_PATH_PASSIVE)) continue;
    if (j < 0 || hba_load[hba_slot(p->hostid)] < hba_load[hba_slot(dev->paths[j].hostid)]) j = i;
  }
  if (j < 0)
    for (int i = 0; i < dev->path_count; ++i)
      if (untried(i) && (j < 0 || hba_load[hba_slot(dev->paths[i].hostid)] <
                                      hba_load[hba_slot(dev->paths[j].hostid)]))
        j = i;
  if (j < 0) {
    mutex_unlock(&pio_lock);
    assert_fail("ASSERT failed ", "j >= 0", 1, "physio", __LINE__);
    abort();
  }
  // 6.
  ++hba_load[hba_slot(dev->paths[j].hostid)];
  req->path_index = j;
  mutex_unlock(&pio_lock);
}

namespace {

// The buffer alignment a path of the device takes: an unbuffered device
// handle needs whole sectors in memory too; a local file or device takes
// any buffer (durable_transfer copies one that direct I/O cannot take).
uint32_t path_buffer_alignment(const pio_device_t* dev) {
  if (pio_dev_flags(dev) & PIO_DEV_LOCAL) return 1;
  return dev->sector_size > 0 ? static_cast<uint32_t>(dev->sector_size) : 512;
}

// Steps 1 to 5 of the transfer of one request, over io (the caller's buffer
// or its aligned copy).
void directio_paths(pio_req_t* req, void* io) {
  pio_device_t* dev = req->device;
  uint64_t seek;
  if (!pio_disk_span(req->desc, req->disk_index, req->aligned, req->offset,
                     static_cast<uint64_t>(req->length), &seek)) {
    // Outside the data area (setupio refuses such a piece): no path is to
    // blame, none is tried.
    req->done = -1;
    req->pio_status = ERROR_SECTOR_NOT_FOUND;
    return;
  }
  const bool write = req->flags & 1;
  // The measurement runs from here to the end of the last transfer tried,
  // path opening and retries included.
  const uint64_t start = usec_clock();
  uint64_t measured = 0;
  bool any_measured = false;
  int status = 0;
  char message[PIO_MSG_SIZE];
  std::vector<uint8_t> tried;  // one flag a path, from the first failure on
  for (;;) {
    pio_path_t* path = &dev->paths[req->path_index];
    message[0] = '\0';
    if (pio_path_ready(message, path, dev) != 0) {
      xr_msg_text(MSG_CRITICAL, message);
    } else {
      for (req->retries = 0; req->retries < PIO_PATH_RETRIES; ++req->retries) {
        uint32_t done = 0;
        bool interrupted = false;
        int rc = pio_path_transfer(path, write, io, static_cast<uint32_t>(req->length),
                                   seek, &done, &interrupted);
        measured = usec_clock() - start;
        any_measured = true;
        if (rc != 0) {
          req->done = -1;
          status = rc;
          if (interrupted) {
            if (Debug & 0x4000)
              pio_msg(MSG_WARNING, "pio_directio fd %d seekaddr 0x%" PRIx64 " rw 0x%x EINTR!\n",
                      static_cast<int>(reinterpret_cast<intptr_t>(path->handle)), seek,
                      req->flags);
          } else {
            pio_msg(MSG_WARNING,
                    "pio_directio fd %d retry %d bufaddr 0x%lx seekaddr 0x%" PRIx64
                    " len %d rw 0x%x ERROR %d!\n",
                    path->local.fd >= 0 ? path->local.fd
                                        : static_cast<int>(reinterpret_cast<intptr_t>(path->handle)),
                    req->retries,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(req->buffer)), seek,
                    req->length, req->flags, status);
          }
          continue;
        }
        req->done = static_cast<int32_t>(done);
        if (req->done == req->length) {
          req->pio_status = 0;
          pio_stats(req, measured);
          return;
        }
        pio_msg(MSG_WARNING, "pio_directio fd %d seekaddr 0x%" PRIx64 " rw 0x%x SHORT xfer got/%d exp/%d\n",
                path->local.fd >= 0 ? path->local.fd
                                    : static_cast<int>(reinterpret_cast<intptr_t>(path->handle)),
                seek, req->flags, req->done, req->length);
      }
    }
    // 5. This path is done with: the next one, or the request fails.
    if (status == 0) status = ERROR_IO_DEVICE;
    // Each change goes to a path not yet tried, so the paths tried are
    // counted exactly and the request fails only when every one failed.
    if (req->paths_tried < dev->path_count) {
      if (tried.empty()) tried.assign(static_cast<size_t>(dev->path_count), 0);
      tried[static_cast<size_t>(req->path_index)] = 1;
      ++req->paths_tried;
      pickpath(req->desc, req, dev, tried.data());
      req->retries = 0;
      continue;
    }
    req->pio_status = status;
    if (any_measured) pio_stats(req, measured);
    return;
  }
}

}  // namespace

void pio_directio(pio_req_t* req) {
  // The caller's buffer need only be aligned to 4 bytes: one the device's
  // paths cannot take goes through an aligned copy, so that the caller's
  // alignment never counts as a failure of a path.
  const uint32_t align = path_buffer_alignment(req->device);
  if (reinterpret_cast<uintptr_t>(req->buffer) % align == 0) {
    directio_paths(req, req->buffer);
    return;
  }
  const bool write = req->flags & 1;
  const size_t length = static_cast<size_t>(req->length);
  void* bounce = XR_ALLOC_ALIGNED(std::bit_ceil(std::max<uint32_t>(align, 4096)), length);
  if (!bounce) {
    req->done = -1;
    req->pio_status = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  if (write) memcpy(bounce, req->buffer, length);
  directio_paths(req, bounce);
  if (!write && req->pio_status == 0) memcpy(req->buffer, bounce, length);
  XR_FREE(bounce);
}

void* pio_device_thread(void* arg) {
  auto* dev = static_cast<pio_device_t*>(arg);
  for (;;) {
    mutex_lock(&dev->queue_lock);
    while (!dev->queue_head) {
      dev->busy = 0;
      if (dev->thread_stop) {
        mutex_unlock(&dev->queue_lock);
        return nullptr;
      }
      THREAD_COND_WAIT(&dev->queue_cond, &dev->queue_lock);
    }
    pio_req_t* req = dev->queue_head;
    dev->queue_head = req->queue_next;
    if (!dev->queue_head) dev->queue_tail = nullptr;
    --dev->queue_length;
    dev->busy = 1;
    mutex_unlock(&dev->queue_lock);

    pio_directio(req);

    // Idle before the caller wakes, so a quiescence check right after the
    // request returns does not see this finished request as still running.
    mutex_lock(&dev->queue_lock);
    dev->busy = 0;
    mutex_unlock(&dev->queue_lock);

    mutex_lock(&req->lock);
    req->complete = 1;
    THREAD_COND_SIGNAL(&req->cond);
    mutex_unlock(&req->lock);
  }
}

void pio_stats_reset(pio_device_t* dev) {
  for (int t = 0; t < PIO_STATS_MAX; ++t) {
    dev->count[t] = dev->maxpaths[t] = 0;
    dev->time.min[t] = dev->systime.min[t] = dev->length.min[t] = UINT64_MAX;
    dev->time.max[t] = dev->systime.max[t] = dev->length.max[t] = 0;
    dev->time.sum[t] = dev->systime.sum[t] = dev->length.sum[t] = 0;
  }
}

void pio_stats(pio_req_t* req, uint64_t elapsed) {
  const int t = pio_type_index(req->flags);
  if (t < 0) {
    assert_fail("", "pio_stats: Unknown I/O type\n", 1, "physio", __LINE__);
    abort();
  }
  const uint64_t now = usec_clock();
  if (t == 1) __atomic_store_n(&pio_last_hipri_write_usecs, now - req->start_time, __ATOMIC_RELAXED);
  if (now < req->start_time) return;
  pio_device_t* dev = req->device;
  auto add = [t](pio_stat3_t& s, uint64_t v) {
    s.sum[t] += v;
    if (v < s.min[t]) s.min[t] = v;
    if (v > s.max[t]) s.max[t] = v;
  };
  mutex_lock(&dev->stats_lock);
  ++dev->count[t];
  add(dev->time, now - req->start_time);
  add(dev->systime, elapsed);
  add(dev->length, static_cast<uint64_t>(req->length));
  if (static_cast<uint64_t>(req->paths_tried) > dev->maxpaths[t])
    dev->maxpaths[t] = static_cast<uint64_t>(req->paths_tried);
  mutex_unlock(&dev->stats_lock);
}

void pio_stats_summary(int level, void (*print)(int level, const char* text)) {
  for (pio_device_t* dev = pio_devices; dev; dev = dev->next) {
    if (!pio_thread_running(dev)) continue;
    // The longest queue belongs to the queue lock (PioIO raises it there):
    // take it and start it over under that lock, the rest under the stats lock.
    uint64_t maxq[PIO_STATS_MAX];
    mutex_lock(&dev->queue_lock);
    for (int t = 0; t < PIO_STATS_MAX; ++t) {
      maxq[t] = dev->maxq[t];
      dev->maxq[t] = 0;
    }
    mutex_unlock(&dev->queue_lock);
    mutex_lock(&dev->stats_lock);
    for (int t = 0; t < PIO_STATS_MAX; ++t) {
      const uint64_t c = dev->count[t];
      if (c == 0) continue;
      const char* name = pio_stats_names[t];
      char line[512];
      snprintf(line, sizeof line, "PIO %s SUMMARY %s cnt/%.0f maxq/%.0f.\n", name, dev->label,
               static_cast<double>(c), static_cast<double>(maxq[t]));
      print(level, line);
      snprintf(line, sizeof line, "PIO %s SUMMARY %s avg/%.0f min/%.0f max/%.0f.\n", name,
               dev->label, static_cast<double>(dev->time.sum[t] / c),
               static_cast<double>(dev->time.min[t]), static_cast<double>(dev->time.max[t]));
      print(level, line);
      snprintf(line, sizeof line, "PIO %s SUMMARY %s sysavg/%.0f sysmin/%.0f sysmax/%.0f.\n",
               name, dev->label, static_cast<double>(dev->systime.sum[t] / c),
               static_cast<double>(dev->systime.min[t]), static_cast<double>(dev->systime.max[t]));
      print(level, line);
      snprintf(line, sizeof line, "PIO %s SUMMARY %s avglen/%.0f minlen/%.0f maxlen/%.0f.\n",
               name, dev->label, static_cast<double>(dev->length.sum[t] / c),
               static_cast<double>(dev->length.min[t]), static_cast<double>(dev->length.max[t]));
      print(level, line);
    }
    pio_stats_reset(dev);
    mutex_unlock(&dev->stats_lock);
  }
}

#ifdef XRFS_TESTING
void physio_reset_for_tests() {
  for (pio_device_t* d = pio_devices; d; d = d->next) {
    if (d->thread_started) {
      mutex_lock(&d->queue_lock);
      d->thread_stop = 1;
      THREAD_COND_SIGNAL(&d->queue_cond);
      mutex_unlock(&d->queue_lock);
      pthread_join(d->thread, nullptr);
      d->thread_started = 0;
    }
  }
  for (int i = 0; i < PIO_OPEN_MAX; ++i) {
    if (pio_descs[i]) PioClose(i);
  }
  while (pio_devices) {
    pio_device_t* next = pio_devices->next;
    for (int i = 0; i < pio_devices->path_count; ++i) pio_path_close(&pio_devices->paths[i]);
    XR_FREE(pio_devices->paths);
    XR_FREE(pio_devices);
    pio_devices = next;
  }
  pio_open_count = 0;
  pio_table_free_for_tests();
  memset(hba_load, 0, sizeof hba_load);
  pio_last_event_time = 0;
  pio_last_hipri_write_usecs = 0;
  pio_stripe_mod64 = 1;
  pio_clock_for_tests(nullptr);
}
#endif
