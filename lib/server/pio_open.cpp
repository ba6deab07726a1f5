// Stripe-group open and close, the stripe alignment of the label area and
// the server's start over every group; see physio.h.
#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "server/cfgtables.h"
#include "server/pio_private.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

constexpr uint32_t kLabelArea = 1048576;

pio_desc_t* fail_build(pio_desc_t* desc, int crt_errno) {
  pio_desc_free(desc);
  pio_set_error(crt_errno);
  return nullptr;
}

const disk_entry_t* configured_disk(const char* label) {
  for (int i = 0; i < NumDisks; ++i)
    if (strncmp(DiskTable[i].name, label, sizeof DiskTable[i].name) == 0) return &DiskTable[i];
  return nullptr;
}

// A local device is the file its disk's DeviceName named at discovery; a
// configuration that names another file for it since cannot be served by it
// (the device list is built once per process). False, with the file the
// configuration names (empty for none), for such a device.
bool serves_configured_file(const pio_device_t* dev, std::string* configured) {
  if (!(dev->flags & PIO_DEV_LOCAL)) return true;
  const disk_entry_t* dk = configured_disk(dev->label);
  *configured = dk && dk->devname[0] ? pio_local_path(*dk) : std::string();
  return *configured == dev->paths[0].name;
}

const unit_type_t* configured_type(const char* label) {
  const disk_entry_t* dk = configured_disk(label);
  return dk && UnitTypeTable ? &UnitTypeTable[dk->unittype] : nullptr;
}

int start_device_thread(pio_device_t* dev) {
  if (dev->thread_started) return 0;
  int rc;
  do {
    rc = pthread_create(&dev->thread, thread_attr_joinable(), pio_device_thread, dev);
  } while (winsim::crt_errno_from_linux(rc) == W_EINTR);
  if (rc == 0) dev->thread_started = 1;
  return rc;
}

// The names block of an open request: one NUL-ended name per disk, one after
// the other. Reads the next name at *at into label (cut to 255 characters).
void next_name(const pio_open_req_t* req, size_t* at, char label[256]) {
  const size_t size = req->names_size > 0 ? static_cast<size_t>(req->names_size)
                                          : static_cast<size_t>(req->num_disks) * 256 + 1;
  const char* name = *at < size ? req->names + *at : "";
  size_t len = *at < size ? strnlen(name, size - *at) : 0;
  snprintf(label, 256, "%.*s", static_cast<int>(len < 255 ? len : 255), name);
  *at += len + 1;
}

}  // namespace

void pio_desc_free(pio_desc_t* desc) {
  if (!desc) return;
  XR_FREE(desc->pdev);
  pthread_mutex_destroy(&desc->mutex);
  XR_FREE(desc);
}

namespace {

// The label area rounded up to whole stripes, in 64 bits (a vhsize of 0
// stands for 1 MiB, which is taken off again).
uint64_t stripe_alignment64(uint64_t vhsize, uint64_t stripe) {
  const bool defaulted = vhsize == 0;
  uint64_t v = defaulted ? kLabelArea : vhsize;
  uint64_t result;
  if (stripe == 0)
    result = v;  // no stripe to round to
  else if (v > stripe)
    result = (v + stripe - 1) / stripe * stripe;
  else
    result = stripe;
  return defaulted ? result - kLabelArea : result;
}

}  // namespace

uint32_t PioCalcStripeAlignment(const char* device, uint32_t vhsize, uint32_t stripe) {
  const uint64_t result = stripe_alignment64(vhsize, stripe);
  if (Debug & 0x4000)
    pio_msg(MSG_WARNING, "PioCalcStripeAlignment dev <%s> vhsize %d vhsize_sa %d\n",
            device ? device : "", static_cast<int>(vhsize), static_cast<int>(result));
  return static_cast<uint32_t>(result);
}

pio_desc_t* pio_desc_build(const pio_open_req_t* req, int check_size) {
  // A group needs at least one disk and a stripe to cut requests by.
  if (req->num_disks < 1 || req->num_disks > 4096 || req->stripe_size == 0 || !req->names) {
    pio_msg(MSG_ERROR, "PioOpen: invalid stripe group request, fileidx/%d\n", req->index);
    pio_set_error(W_EINVAL);
    return nullptr;
  }
  // 2.
  auto* desc = static_cast<pio_desc_t*>(XR_ALLOC_AT("physio", sizeof(pio_desc_t)));
  if (!desc) {
    pio_set_error(W_ENOMEM);
    return nullptr;
  }
  memset(static_cast<void*>(desc), 0, sizeof *desc);
  desc->flags = req->flags;
  desc->num_disks = req->num_disks;
  desc->access = req->access;
  desc->stripe_size = req->stripe_size;
  desc->aligned = force_stripe_alignment ? 1 : 0;
  pthread_mutex_init(&desc->mutex, nullptr);
  desc->pdev = static_cast<pio_device_t**>(
      XR_ALLOC_AT("physio", sizeof(pio_device_t*) * static_cast<size_t>(req->num_disks)));
  if (!desc->pdev) return fail_build(desc, W_ENOMEM);
  memset(static_cast<void*>(desc->pdev), 0, sizeof(pio_device_t*) * req->num_disks);
  // 3.
  if (!(req->flags & PG_UP)) {
    pio_msg(MSG_ERROR, "PioOpen: stripe group %d not up.\n", req->index);
    return fail_build(desc, W_EACCES);
  }
  if (req->flags & PG_DOWN) {
    pio_msg(MSG_ERROR, "PioOpen: stripe group %d down.\n", req->index);
    return fail_build(desc, W_EACCES);
  }
  if (!(req->access & 0xFFFF)) {
    pio_msg(MSG_ERROR, "PioOpen: devices not enabled. (device_flags = 0x%x)\n", req->access);
    return fail_build(desc, W_EACCES);
  }
  // 4.
  size_t at = 0;
  for (int i = 0; i < req->num_disks; ++i) {
    char label[256];
    next_name(req, &at, label);
    pio_device_t* dev = pio_devices;
    while (dev && strcmp(dev->label, label) != 0) dev = dev->next;
    if (!dev) {
      pio_msg(MSG_ERROR, "PioOpen: no device for disk \"%s\".\n", label);
      return fail_build(desc, W_ENODEV);
    }
    std::string configured;
    if (!serves_configured_file(dev, &configured)) {
      pio_msg(MSG_ERROR, "PioOpen: device for disk \"%s\" is \"%s\", not the configured \"%s\".\n",
              label, dev->paths[0].name, configured.c_str());
      return fail_build(desc, W_ENODEV);
    }
    // The aligned label area must fit its 32-bit field: cut, it would put
    // the data area over the label.
    const uint64_t sa = stripe_alignment64(dev->vhsize, req->stripe_size);
    if (sa > UINT32_MAX) {
      if (desc->aligned) {
        pio_msg(MSG_ERROR,
                "PioOpen: label area of device \"%s\" (%u bytes) cannot be aligned to stripes of "
                "%" PRIu64 " bytes.\n",
                label, dev->vhsize, req->stripe_size);
        return fail_build(desc, W_EINVAL);
      }
    }
    desc->pdev[i] = dev;
    if (dev->sector_size > desc->sector_size) desc->sector_size = dev->sector_size;
    dev->vhsize_sa = sa > UINT32_MAX ? dev->vhsize
                                     : PioCalcStripeAlignment(dev->label, dev->vhsize,
                                                              static_cast<uint32_t>(req->stripe_size));
    dev->sectors = dev->labeled_sectors;
    dev->aligned = desc->aligned;
    if (desc->aligned && dev->sector_size > 0 && dev->vhsize_sa > dev->vhsize) {
      uint64_t reduce = (dev->vhsize_sa - dev->vhsize) / static_cast<uint32_t>(dev->sector_size);
      dev->sectors = dev->labeled_sectors > reduce ? dev->labeled_sectors - reduce : 0;
      if (Debug & 0x4000)
        pio_msg(MSG_WARNING, "PioOpen dev %s size %" PRId64 " reduced by %d sectors\n",
                dev->label, static_cast<int64_t>(dev->sectors), static_cast<int>(reduce));
    }
    int rc = start_device_thread(dev);
    if (rc != 0) {
      pio_msg(MSG_ERROR, "Cannot create I/O thread for device \"%s\" - %s.\n", dev->label,
              winsim::crt_strerror(winsim::crt_errno_from_linux(rc)));
      return fail_build(desc, winsim::crt_errno_from_linux(rc));
    }
  }
  // 5.
  if (check_size) {
    for (int i = 0; i < req->num_disks; ++i) {
      pio_device_t* dev = desc->pdev[i];
      const unit_type_t* ut = configured_type(dev->label);
      if (!ut) continue;
      const uint64_t labeled = dev->labeled_sectors;
      if (labeled < ut->sectors) {
        pio_msg(MSG_ERROR,
                "Configured size of %" PRId64 " for disk \"%s\" in stripe group %d exceeds "
                "labeled capacity %" PRId64 "\n",
                static_cast<int64_t>(ut->sectors), dev->label, req->index,
                static_cast<int64_t>(labeled));
        return fail_build(desc, W_EINVAL);
      }
    }
  }
  return desc;
}

bool pio_desc_matches(const pio_desc_t* desc, const pio_open_req_t* req) {
  return desc->aligned == (force_stripe_alignment ? 1 : 0) && pio_desc_serves(desc, req);
}

bool pio_desc_serves(const pio_desc_t* desc, const pio_open_req_t* req) {
  if (desc->flags != req->flags || desc->num_disks != req->num_disks ||
      desc->access != req->access || desc->stripe_size != req->stripe_size || !req->names)
    return false;
  size_t at = 0;
  for (int i = 0; i < req->num_disks; ++i) {
    char label[256];
    next_name(req, &at, label);
    std::string configured;
    if (!desc->pdev[i] || strcmp(desc->pdev[i]->label, label) != 0 ||
        !serves_configured_file(desc->pdev[i], &configured))
      return false;
  }
  return true;
}

int PioOpen(const pio_open_req_t* req, int check_size) {
  // 1.
  if (pio_open_count > PIO_OPEN_MAX - 1 || req->index > PIO_OPEN_MAX - 1 || req->index < 0) {
    pio_msg(MSG_ERROR, "PioOpen: too many open files open_pios/%d fileidx/%d\n", pio_open_count,
            req->index);
    pio_set_error(W_EMFILE);
    return -1;
  }
  if (pio_descs[req->index]) {
    pio_msg(MSG_ERROR, "PioOpen: file descriptor already exists, fileidx/%d\n", req->index);
    pio_set_error(W_ENFILE);
    return -1;
  }
  // 2. to 5.
  pio_desc_t* desc = pio_desc_build(req, check_size);
  if (!desc) return -1;
  // 6.
  pio_desc_install(req->index, desc);
  return req->index;
}

int PioClose(int pio_fd) {
  if (pio_fd < 0 || pio_fd >= PIO_OPEN_MAX || !pio_descs[pio_fd]) {
    errno = W_EBADF;
    return -1;
  }
  // Freed once the calls using it have ended.
  pio_desc_retire(pio_fd);
  pio_desc_install(pio_fd, nullptr);
  return 0;
}

int PioSectorSize(int pio_fd) {
  pio_desc_t* desc = pio_fd >= 0 && pio_fd < PIO_OPEN_MAX ? pio_desc_hold(pio_fd) : nullptr;
  if (!desc) {
    errno = W_EBADF;
    return -1;
  }
  const int size = desc->sector_size;
  pio_desc_release(desc);
  return size;
}

namespace {

int open_group(int i, char* message, unsigned flags, const char* trailer) {
  const pio_open_req_t req = pio_group_request(i);
  int fd = PioOpen(&req, (flags & PHYSIO_CHECK_SIZE) ? 1 : 0);
  if (fd < 0) {
    pio_message(message, "Cannot open stripe group \"%s\" - %s%s", PartTable[i].name,
                winsim::crt_strerror(errno), trailer);
    return -1;
  }
  PioTable[i] = fd;
  return 0;
}

}  // namespace

pio_open_req_t pio_group_request(int i) {
  const part_entry_t& pg = PartTable[i];
  pio_open_req_t req{};
  req.index = pg.index;
  req.flags = pg.flags;
  req.num_disks = pg.num_disks;
  req.access = pg.access;
  req.multipath = pg.multipath;
  req.stripe_size = static_cast<uint64_t>(pg.stripe_breadth) * static_cast<uint32_t>(FsBlockSize);
  req.names = pg.names;
  req.names_size = pg.names_size;
  return req;
}

namespace {

// The table Physio_init published last, and the ones it replaced: the
// metadata code reads PioTable without a lock, so a table is never freed
// while the process runs (one small table a start).
int* g_table = nullptr;
struct retired_table {
  int* table;
  retired_table* next;
};
retired_table* g_retired = nullptr;

void retire_table(int* table) {
  if (!table) return;
  auto* r = static_cast<retired_table*>(XR_ALLOC_AT("physio", sizeof(retired_table)));
  if (!r) return;  // kept unreachable rather than freed under a reader
  r->table = table;
  r->next = g_retired;
  g_retired = r;
}

}  // namespace

#ifdef XRFS_TESTING
void pio_table_free_for_tests() {
  if (PioTable == g_table) PioTable = nullptr;
  XR_FREE(g_table);
  g_table = nullptr;
  while (g_retired) {
    retired_table* next = g_retired->next;
    XR_FREE(g_retired->table);
    XR_FREE(g_retired);
    g_retired = next;
  }
}
#endif

void pio_table_follow_tables() {
  if (!PioTable || pio_open_count == 0) return;
  auto* table = static_cast<int*>(
      XR_ALLOC_AT("physio", sizeof(int) * static_cast<size_t>(NumParts > 0 ? NumParts : 1)));
  for (int i = 0; table && i < NumParts; ++i) {
    const int fd = PartTable[i].index;
    table[i] = -1;
    if (fd < 0 || fd >= PIO_OPEN_MAX || !pio_descs[fd]) continue;
    const pio_open_req_t req = pio_group_request(i);
    if (pio_desc_serves(pio_descs[fd], &req)) table[i] = fd;
  }
  // Without memory for it no entry can be vouched for: none is published.
  if (PioTable == g_table) retire_table(g_table);
  g_table = table;
  PioTable = table;
}

void pio_table_reset() {
  if (pio_open_count > 0 && PioTable) return;
  if (PioTable == g_table) {
    retire_table(g_table);
    g_table = nullptr;
  }
  PioTable = nullptr;
}

int Physio_init(char* message, unsigned flags) {
  if (PioInit(message, flags) != 0) return -1;
  // The old table stays until the new one is filled: the metadata code finds
  // its groups only through it.
  auto* table = static_cast<int*>(
      XR_ALLOC_AT("physio", sizeof(int) * static_cast<size_t>(NumParts > 0 ? NumParts : 1)));
  if (!table) {
    pio_message(message, "Cannot allocate PioTable - %s\n", winsim::crt_strerror(W_ENOMEM));
    return -1;
  }
  // A group still open from an earlier start (PioInit kept or reopened its
  // descriptor, whose number is the group's index) keeps its entry.
  for (int i = 0; i < NumParts; ++i) {
    const int fd = PartTable[i].index;
    table[i] = fd >= 0 && fd < PIO_OPEN_MAX && pio_descs[fd] ? fd : -1;
  }
  retire_table(g_table);
  g_table = table;
  PioTable = table;
  for (int i = 0; i < NumParts; ++i) {
    if (PioTable[i] != -1) continue;
    if ((flags & PHYSIO_META_ONLY) && !(PartTable[i].flags & (PG_METADATA | PG_JOURNAL))) continue;
    if (open_group(i, message, flags, "\n") != 0) return -1;
  }
  return 0;
}

int Physio_init_one(int index, char* message, unsigned flags) {
  message[0] = '\0';
  if (!PioTable) {
    pio_message(message, "Physio_init_one: physio complex not initialized");
    return -1;
  }
  if (index < 0 || index >= NumParts) {
    pio_message(message, "Physio_init_one: invalid stripe group - %d", index);
    return -1;
  }
  if (PioTable[index] != -1) {
    pio_message(message, "Physio_init_one: ordinal already initialized - %d", index);
    return -1;
  }
  return open_group(index, message, flags, "");
}
