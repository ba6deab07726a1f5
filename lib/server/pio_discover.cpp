// Device discovery: PioInit, the name server's disk list and get_disks; see
// physio.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/proto/nsdisk.h"
#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "disks/dvhinfo.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/pio_private.h"
#include "server/srvruntime.h"
#include "winsim/errors.h"
#include "winsim/status.h"

pio_device_t* pio_devices = nullptr;
pio_desc_t* pio_descs[PIO_OPEN_MAX];
int pio_open_count = 0;
pthread_mutex_t pio_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int kPage = 32;
// The disk list is re-read from the start when it changes while paged; a
// name server whose list never settles is given up after this many tries.
constexpr int kMaxRestarts = 16;

pio_path_t* new_paths(int count) {
  auto* p = static_cast<pio_path_t*>(XR_ALLOC_AT("physio", sizeof(pio_path_t) * count));
  if (p) memset(static_cast<void*>(p), 0, sizeof(pio_path_t) * count);
  return p;
}

pio_device_t* new_device() {
  auto* d = static_cast<pio_device_t*>(XR_ALLOC_AT("physio", sizeof(pio_device_t)));
  if (!d) return nullptr;
  memset(static_cast<void*>(d), 0, sizeof *d);
  pio_stats_reset(d);
  return d;
}

void free_device(pio_device_t* d) {
  XR_FREE(d->paths);
  XR_FREE(d);
}

void free_list(pio_device_t* d) {
  while (d) {
    pio_device_t* next = d->next;
    free_device(d);
    d = next;
  }
}

void set_path(pio_path_t* p, uint32_t state, uint8_t hostid, uint8_t lun, const char* name) {
  p->state = state;
  p->hostid = hostid;
  p->lun = lun;
  p->quiesce_time = 0;
  p->handle = INVALID_HANDLE_VALUE;
  p->local = winsim::DurableFile{};
  xstrcopy(p->name, sizeof p->name, name);
}

// Whether the record names a disk of DiskTable. A label longer than its
// field names none, even when its first 255 characters are a configured
// name: that LUN is not the configured disk, and opening it as that disk
// would read and write another disk. Such a path is said and skipped.
bool is_configured_label(const ns_disk_t* rec) {
  for (int i = 0; i < NumDisks; ++i) {
    if (ns_disk_label_is(rec, DiskTable[i].name)) return true;
    if (rec->label_overlong &&
        strncmp(DiskTable[i].name, rec->label, sizeof DiskTable[i].name) == 0) {
      char device_path[256];
      xstrcopy(device_path, sizeof device_path, rec->device_path);
      pio_msg(MSG_WARNING,
              "get_disks: skipping path %s: its label is longer than 255 characters and is not "
              "disk %s\n",
              device_path, DiskTable[i].name);
      return false;
    }
  }
  return false;
}

// The local PHYSIO devices of DiskTable; false with message on failure.
bool local_devices(pio_device_t** head, pio_device_t** tail, char* message) {
  for (int i = 0; i < NumDisks; ++i) {
    const disk_entry_t& dk = DiskTable[i];
    if (dk.devname[0] == '\0') continue;
    pio_device_t* d = new_device();
    if (!d) {
      pio_message(message, "Cannot malloc space for local PHYSIO device! -%s\n",
                  winsim::crt_strerror(W_ENOMEM));
      return false;
    }
    d->paths = new_paths(1);
    if (!d->paths) {
      XR_FREE(d);
      pio_message(message, "Cannot malloc space for PHYSIO path -%s\n",
                  winsim::crt_strerror(W_ENOMEM));
      return false;
    }
    const unit_type_t& ut = UnitTypeTable[dk.unittype];
    d->flags = PIO_DEV_LOCAL;
    d->path_count = d->path_capacity = 1;
    d->vhsize = static_cast<uint32_t>(FsBlockSize);
    d->sectors = d->labeled_sectors = ut.sectors;
    d->sector_size = ut.sectorsize;
    xstrcopy(d->label, sizeof d->label, dk.name);
    // A path cut to the field would name another file: refuse it instead.
    const std::string name = pio_local_path(dk);
    if (name.size() >= sizeof d->paths[0].name) {
      pio_message(message, "Cannot open device \"%.200s...\" - %d.\n", name.c_str(),
                  ERROR_FILENAME_EXCED_RANGE);
      XR_FREE(d->paths);
      XR_FREE(d);
      return false;
    }
    set_path(&d->paths[0], 0, 0, 0, name.c_str());
    if (*tail)
      (*tail)->next = d;
    else
      *head = d;
    *tail = d;
  }
  return true;
}

}  // namespace

std::string pio_local_path(const disk_entry_t& dk) {
  return dk.devname[0] == '/' ? std::string(dk.devname)
                              : std::string(get_install_root()) + "/data/" + lib_settings.fs_name +
                                    "/" + dk.devname;
}

pio_device_t* get_disks(const ns_disk_t* rec, pio_device_t* list, char* message) {
  const uint32_t f = rec->path_flags;
  const char* state = (f & NS_DISK_PATH_ACTIVE)     ? "Active "
                      : (f & NS_DISK_PATH_PASSIVE)  ? "Passive"
                      : (f & NS_DISK_PATH_UNUSABLE) ? "Unusable"
                      : !(f & NS_DISK_PATH_UNAVAILABLE) ? "!UNINIT"
                                                        : "UnAvail";
  char label[256], inquiry[32], serial[64];
  xstrcopy(label, sizeof label, rec->label);
  xstrcopy(inquiry, sizeof inquiry, rec->text_s7);
  xstrcopy(serial, sizeof serial, rec->text_s2);
  if (!(f & (NS_DISK_PATH_ACTIVE | NS_DISK_PATH_PASSIVE))) {
    fprintf(stderr, "get_disks: skipping <%s> path for disk %s", state, label);
    return nullptr;
  }
  // A cut label is no disk's name: it must not join, or become, the device
  // of the name it was cut to.
  if (rec->label_overlong) {
    fprintf(stderr, "get_disks: skipping path %.255s: its label is longer than 255 characters",
            rec->device_path);
    return nullptr;
  }
  // The path opens by its device name; the configured path is the fall-back.
  char path_name[256];
  xstrcopy(path_name, sizeof path_name, rec->raw_device[0] ? rec->raw_device : rec->device_path);

  for (pio_device_t* d = list; d; d = d->next) {
    if (strcmp(d->label, label) != 0) continue;
    // Another path of the device only when it is the same LUN by the disk
    // library's rule: a LUN without a serial number (or a local device) is
    // never known to be the one a path reaches, so a second LUN with its
    // (copied) label is refused, not given half of its requests.
    if (!disk_same_lun(d->serial, d->inquiry, serial, inquiry)) {
      char device_path[256];
      xstrcopy(device_path, sizeof device_path, rec->device_path);
      pio_message(message, "Device raw:\"%s\" name:\"%s\" is a DUPLICATE DEVICE - FAIL!\n",
                  device_path, label);
      return nullptr;
    }
    // The slots double when full: a list with many paths of one device is
    // read in linear time.
    if (d->path_count >= d->path_capacity) {
      int capacity = d->path_capacity > 0 ? 2 * d->path_capacity : 2;
      pio_path_t* grown = new_paths(capacity);
      if (!grown) {
        pio_message(message, "Cannot malloc space for PHYSIO path -%s\n",
                    winsim::crt_strerror(W_ENOMEM));
        return nullptr;
      }
      memcpy(static_cast<void*>(grown), d->paths, sizeof(pio_path_t) * d->path_count);
      XR_FREE(d->paths);
      d->paths = grown;
      d->path_capacity = capacity;
    }
    set_path(&d->paths[d->path_count], f, rec->entry_b32, rec->entry_b33, path_name);
    ++d->path_count;
    return nullptr;
  }

  pio_device_t* d = new_device();
  if (!d) {
    pio_message(message, "Cannot malloc space for PHYSIO disk label -%s\n",
                winsim::crt_strerror(W_ENOMEM));
    return nullptr;
  }
  d->paths = new_paths(1);
  if (!d->paths) {
    XR_FREE(d);
    pio_message(message, "Cannot malloc space for PHYSIO path -%s\n",
                winsim::crt_strerror(W_ENOMEM));
    return nullptr;
  }
  d->vhsize = rec->entry_w4;
  d->sectors = d->labeled_sectors = rec->sectors;
  d->sector_size = static_cast<int32_t>(rec->sector_size);
  xstrcopy(d->label, sizeof d->label, label);
  xstrcopy(d->inquiry, sizeof d->inquiry, inquiry);
  xstrcopy(d->controller, sizeof d->controller, rec->text_s8);
  xstrcopy(d->serial, sizeof d->serial, serial);
  d->path_count = d->path_capacity = 1;
  set_path(&d->paths[0], f, rec->entry_b32, rec->entry_b33, path_name);
  return d;
}

namespace {

// Builds the device list; false with message when there is none to use.
bool pio_discover_devices(char* message) {
  auto* records = static_cast<ns_disk_t*>(XR_ALLOC_AT("physio", sizeof(ns_disk_t) * kPage));
  if (!records) {
    pio_message(message, "Cannot malloc space for PHYSIO disk label -%s\n",
                winsim::crt_strerror(W_ENOMEM));
    return false;
  }
  pio_device_t *head = nullptr, *tail = nullptr;
  if (!local_devices(&head, &tail, message)) {
    free_list(head);
    XR_FREE(records);
    return false;
  }
  pio_device_t* const local_tail = tail;

  char err[256] = "";
  int sock = FsmPmConnect(nullptr, err, sizeof err);
  if (sock < 0) {
    pio_message(message, "%s\n", err);
    free_list(head);
    XR_FREE(records);
    return false;
  }

  bool ok = true;
  int generation = 0;
  int index = 0;
  int restarts = 0;
  for (;;) {
    if (index > NS_DISK_MAX_INDEX) {
      pio_message(message, "Cannot get physical disk %d - reason - %s\n", index,
                  "disk list too long");
      ok = false;
      break;
    }
    err[0] = '\0';
    int n = FsmGetDisks(sock, index, kPage, 0, records, &generation, err, sizeof err);
    if (n == -2) {
      // The list changed while paged: keep the local devices only, start over.
      if (++restarts > kMaxRestarts) {
        pio_message(message, "Cannot get physical disk %d - reason - %s\n", index,
                    "disk list keeps changing");
        ok = false;
        break;
      }
      if (local_tail) {
        free_list(local_tail->next);
        local_tail->next = nullptr;
        tail = local_tail;
      } else {
        free_list(head);
        head = tail = nullptr;
      }
      index = 0;
      continue;
    }
    if (n < 0) {
      pio_message(message, "Cannot get physical disk %d - reason - %s\n", index, err);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (n > kPage) n = kPage;
    for (int i = 0; i < n && ok; ++i) {
      if (!is_configured_label(&records[i])) continue;
      message[0] = '\0';
      pio_device_t* d = get_disks(&records[i], head, message);
      if (d) {
        if (tail)
          tail->next = d;
        else
          head = d;
        tail = d;
      } else if (message[0]) {
        ok = false;  // a duplicate label or no memory: no device list at all
      }
    }
    if (!ok) break;
    index += n;
  }
  close(sock);
  XR_FREE(records);
  if (!ok) {
    free_list(head);
    return false;
  }
  pio_devices = head;
  return true;
}

}  // namespace

int PioInit(char* message, unsigned flags) {
  message[0] = '\0';
  pio_key_once();
  if (!pio_devices) {
    pio_discover_devices(message);
    if (!pio_devices) {
      if (message[0] == '\0')
        pio_message(message, "Server could not find any Meta-Data devices!\n");
      return -1;
    }
  }
  // The flags this start asks for, beside the local-device flag of
  // discovery. Requests in flight read them (the device threads, callers of
  // high-priority I/O): a device's flags change as one word, published whole.
  const int32_t asked = ((flags & PIO_INIT_CREATE) ? PIO_DEV_CREATE : 0) |
                        ((flags & PIO_INIT_MARK) ? PIO_DEV_MARK : 0);
  for (pio_device_t* d = pio_devices; d; d = d->next) {
    const int32_t want = (pio_dev_flags(d) & PIO_DEV_LOCAL) | asked;
    if (want != pio_dev_flags(d)) __atomic_store_n(&d->flags, want, __ATOMIC_RELEASE);
    for (pio_device_t* o = pio_devices; o; o = o->next) {
      if (o == d || strcmp(o->label, d->label) != 0) continue;
      if (!disk_same_lun(o->serial, o->inquiry, d->serial, d->inquiry)) {
        pio_message(message,
                    "Device \"%s\" is a DUPLICATE DEVICE - FAIL!\n%s: serial number \"%s\" "
                    "inquiry string \"%s\".\n%s: serial number \"%s\" inquiry string \"%s\".\n",
                    d->label, o->paths[0].name, o->serial, o->inquiry, d->paths[0].name,
                    d->serial, d->inquiry);
        return -1;
      }
    }
    if (!pio_thread_running(d)) {
      // Paths stay as opened by an earlier start; their I/O thread is running.
      for (int i = 0; i < d->path_count; ++i) {
        d->paths[i].handle = INVALID_HANDLE_VALUE;
        d->paths[i].local = winsim::DurableFile{};
      }
      pthread_mutex_init(&d->queue_lock, nullptr);
      pthread_mutex_init(&d->stats_lock, nullptr);
      pthread_cond_init(&d->queue_cond, nullptr);
    }
  }
  // A first start finds the descriptor table empty. A second one keeps each
  // open group that the configuration in force describes as it was opened,
  // and opens a changed one again once its calls in flight have ended, so
  // that no request goes to a layout, a disk or a state of the configuration
  // before (dropping the groups instead would fail the calls using them and
  // leak their descriptors).
  if (pio_open_count > 0) return pio_restart_groups(message, flags);
  return 0;
}
