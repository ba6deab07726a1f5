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
  if (!(pio_dev_flags(dev) & PIO_DEV_LOCAL)) return true;
  const disk_entry_t* dk = configured_disk(dev->label);
  *configured = dk && dk->devname[0] ? pio_local_path(*dk) : std::string();
  return *configured == dev->paths[0].name;
}

const unit_type_t* configured_type(const char* label) {
  const disk_entry_t* dk = configured_disk(label);
  return dk && UnitTypeTable ? &UnitTypeTable[dk->unittype] : nullptr;
}

int start_device_thread(pio_device_t* dev) {
  if (pio_thread_running(dev)) return 0;
  int rc;
  do {
    rc = pthread_create(&dev->thread, thread_attr_joinable(), pio_device_thread, dev);
  } while (winsim::crt_errno_from_linux(rc) == W_EINTR);
  if (rc == 0) __atomic_store_n(&dev->thread_started, 1, __ATOMIC_RELEASE);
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
  XR_FREE(desc->vhsize_sa);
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
  // Each request takes the data area force_stripe_alignment names when it
  // is cut; an open with the alignment forced already refuses a label area
  // that cannot be aligned.
  const int aligned = stripe_alignment_forced();
  pthread_mutex_init(&desc->mutex, nullptr);
  desc->pdev = static_cast<pio_device_t**>(
      XR_ALLOC_AT("physio", sizeof(pio_device_t*) * static_cast<size_t>(req->num_disks)));
  desc->vhsize_sa = static_cast<uint64_t*>(
      XR_ALLOC_AT("physio", sizeof(uint64_t) * static_cast<size_t>(req->num_disks)));
  if (!desc->pdev || !desc->vhsize_sa) return fail_build(desc, W_ENOMEM);
  memset(static_cast<void*>(desc->pdev), 0, sizeof(pio_device_t*) * req->num_disks);
  memset(desc->vhsize_sa, 0, sizeof(uint64_t) * static_cast<size_t>(req->num_disks));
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
    // The aligned label area must fit the system's 32-bit field (vhsize_sa):
    // cut, it would put the data area over the label.
    const uint64_t sa = stripe_alignment64(dev->vhsize, req->stripe_size);
    if (sa > UINT32_MAX) {
      if (aligned) {
        pio_msg(MSG_ERROR,
                "PioOpen: label area of device \"%s\" (%u bytes) cannot be aligned to stripes of "
                "%" PRIu64 " bytes.\n",
                label, dev->vhsize, req->stripe_size);
        return fail_build(desc, W_EINVAL);
      }
    }
    desc->pdev[i] = dev;
    if (dev->sector_size > desc->sector_size) desc->sector_size = dev->sector_size;
    // The alignment is this descriptor's: the device keeps what discovery
    // found, since a group in use may reach it with other stripes.
    desc->vhsize_sa[i] = sa;
    if ((Debug & 0x4000) && sa <= UINT32_MAX)  // its trace line
      PioCalcStripeAlignment(dev->label, dev->vhsize, static_cast<uint32_t>(req->stripe_size));
    if (aligned && dev->sector_size > 0 && sa > dev->vhsize && (Debug & 0x4000)) {
      uint64_t reduce = (sa - dev->vhsize) / static_cast<uint32_t>(dev->sector_size);
      uint64_t left = dev->labeled_sectors > reduce ? dev->labeled_sectors - reduce : 0;
      pio_msg(MSG_WARNING, "PioOpen dev %s size %" PRId64 " reduced by %d sectors\n", dev->label,
              static_cast<int64_t>(left), static_cast<int>(reduce));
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

// Opens stripe group i into entry i of table (not yet published): 0, or -1
// with message set.
int open_group(int i, int* table, char* message, unsigned flags, const char* trailer) {
  const pio_open_req_t req = pio_group_request(i);
  int fd = PioOpen(&req, (flags & PHYSIO_CHECK_SIZE) ? 1 : 0);
  if (fd < 0) {
    pio_message(message, "Cannot open stripe group \"%s\" - %s%s", PartTable[i].name,
                winsim::crt_strerror(errno), trailer);
    return -1;
  }
  table[i] = fd;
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

// The table this layer published last (PioTable, unless a test put one of
// its own there). The start-up thread alone publishes; readers take
// disktable_lock for reading (pio_table_fd).
int* g_table = nullptr;

int* new_table() {
  return static_cast<int*>(
      XR_ALLOC_AT("physio", sizeof(int) * static_cast<size_t>(NumParts > 0 ? NumParts : 1)));
}

// Makes table (finished, or null) PioTable under disktable_lock held for
// writing (taken here unless the caller, the loader, holds it) and frees
// the one it replaces: no reader holds it past its read lock.
void publish_table(int* table) {
  const bool held = RDWRLK_MYWLOCK(&disktable_lock);
  if (!held) rdwrlk_wlock(&disktable_lock);
  int* old = g_table;
  PioTable = table;
  g_table = table;
  if (!held) rdwrlk_wunlock(&disktable_lock);
  if (old != table) XR_FREE(old);
}

}  // namespace

int pio_table_fd(int index) {
  // The loader holds the lock for writing while it applies a configuration.
  const bool held = RDWRLK_MYWLOCK(&disktable_lock);
  if (!held) rdwrlk_rlock(&disktable_lock);
  const int fd = PioTable && index >= 0 && index < NumParts ? PioTable[index] : -1;
  if (!held) rdwrlk_runlock(&disktable_lock);
  return fd;
}

#ifdef XRFS_TESTING
void pio_table_free_for_tests() {
  if (PioTable == g_table) PioTable = nullptr;
  XR_FREE(g_table);
  g_table = nullptr;
}
#endif

void pio_table_follow_tables() {
  if (!PioTable || pio_open_count == 0) return;
  int* table = new_table();
  for (int i = 0; table && i < NumParts; ++i) {
    const int fd = PartTable[i].index;
    table[i] = -1;
    if (fd < 0 || fd >= PIO_OPEN_MAX || !pio_descs[fd]) continue;
    const pio_open_req_t req = pio_group_request(i);
    if (pio_desc_serves(pio_descs[fd], &req)) table[i] = fd;
  }
  // Without memory for it no entry can be vouched for: none is published.
  publish_table(table);
}

void pio_table_reset() {
  if (pio_open_count > 0 && PioTable) return;
  publish_table(nullptr);
}

int Physio_init(char* message, unsigned flags) {
  if (PioInit(message, flags) != 0) return -1;
  // The new table is filled before it is published: the old one stays in
  // use until then (the metadata code finds its groups only through it).
  int* table = new_table();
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
  int rc = 0;
  for (int i = 0; i < NumParts && rc == 0; ++i) {
    if (table[i] != -1) continue;
    if ((flags & PHYSIO_META_ONLY) && !(PartTable[i].flags & (PG_METADATA | PG_JOURNAL))) continue;
    rc = open_group(i, table, message, flags, "\n");
  }
  // After a failure too: the groups opened so far are reachable.
  publish_table(table);
  return rc;
}

int Physio_init_one(int index, char* message, unsigned flags) {
  message[0] = '\0';
  // The start-up thread alone changes the table: it reads it without lock.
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
  int* table = new_table();
  if (!table) {
    pio_message(message, "Cannot allocate PioTable - %s", winsim::crt_strerror(W_ENOMEM));
    return -1;
  }
  memcpy(table, PioTable, sizeof(int) * static_cast<size_t>(NumParts));
  if (open_group(index, table, message, flags, "") != 0) {
    XR_FREE(table);
    return -1;
  }
  publish_table(table);
  return 0;
}
