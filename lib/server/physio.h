// Physical I/O over the metadata disks of a file system, by stripe group.
//
// Start: PioInit finds every device (LUN) that DiskTable names, either as a
// local PHYSIO file named in the configuration or as the paths the local
// name server reports, and checks that no label belongs to two LUNs; PioOpen
// opens a stripe group as a descriptor (pio_fd, equal to the group's index)
// whose devices each get an I/O thread. Requests: PioIO cuts a byte range of
// a stripe group into per-disk pieces, gives each a path of its device
// (active paths first, balanced over host bus adapters), queues it to the
// device's thread or runs it in the caller (high priority), retries a path 5
// times and then moves to another path, quiescing the failed one for 300 s.
// Devices are opened without buffering: a write PioIO reports done is on
// stable storage (see winsim/durable_file.h for local files and devices).
// A caller's buffer need only be aligned to 4 bytes; a transfer that the
// device needs sector aligned goes through an aligned copy.
//
// Ownership: devices, their paths, handles and I/O threads live for the
// process once discovered; descriptors live until PioClose. Callers own their
// buffers; a request never outlives its PioIO call.
// Locks: pio_lock serialises path choice and the HBA load counters; each
// device's queue lock guards its queue, length and busy flag, its stats lock
// the statistics; each request's own lock and condition carry its
// completion. A caller holds at most one device queue lock or one request
// lock at a time; pickpath takes only pio_lock. PioInit, Physio_init and
// PioOpen run in the server's start-up thread (the descriptor slots change
// under their own lock, see pio_private.h). A start never edits what a
// running request reads: a device's flags are replaced whole (one atomic
// word), the stripe alignment of an open (each disk's label area rounded up
// to its stripes) is its descriptor's, and PioTable is replaced by a
// finished table under disktable_lock, which its readers take
// (pio_table_fd). Whether a request uses the stripe-aligned data area is
// force_stripe_alignment as the request is cut: what the ICB check found on
// the disk, whenever the group was opened.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "common/proto/nsdisk.h"
#include "winsim/durable_file.h"
#include "winsim/winio.h"

constexpr int PIO_OPEN_MAX = 256;
constexpr int PIO_STATS_MAX = 4;
constexpr int PIO_MSG_SIZE = 256;        // message buffers of the start routines
constexpr int PIO_HBA_MAX = 64;          // host ids with a load counter
constexpr int PIO_PATH_RETRIES = 5;
constexpr int PIO_QUIESCE_SECS = 300;
constexpr int PIO_EVENT_SECS = 3600;
constexpr int PIO_MAX_PIECE = 4194304;

// Device flags.
enum : int32_t {
  PIO_DEV_LOCAL = 0x1,     // a local PHYSIO file
  PIO_DEV_CREATE = 0x2,    // may be created (PioInit flag 0x1)
  PIO_DEV_MARK = 0x4,      // PioInit flag 0x10
};
// PioInit flags.
constexpr unsigned PIO_INIT_CREATE = 0x1;
constexpr unsigned PIO_INIT_MARK = 0x10;
// Physio_init flags.
constexpr unsigned PHYSIO_META_ONLY = 0x2;
constexpr unsigned PHYSIO_CHECK_SIZE = 0x8;

// I/O types (PioIO flags).
enum : int {
  PIO_READ = 0,
  PIO_WRITE = 1,
  PIO_HIPRI_READ = 0x80,
  PIO_HIPRI_WRITE = 0x81,
};
extern const char* const pio_stats_names[PIO_STATS_MAX];  // "HiPriRd", "HiPriWr", "Read", "Write"

struct pio_stat3_t {
  uint64_t min[PIO_STATS_MAX];
  uint64_t max[PIO_STATS_MAX];
  uint64_t sum[PIO_STATS_MAX];
};

// One path of a device. handle is INVALID_HANDLE_VALUE (-1) until opened; a
// local PHYSIO file or device is reached through local instead, opened so
// that a completed write is on stable storage.
struct pio_path_t {
  uint32_t state;          // name server path flags (NS_DISK_PATH_*)
  uint8_t hostid;
  uint8_t lun;
  int64_t quiesce_time;    // seconds of the time of day when quiesced; 0 usable
  HANDLE handle;
  winsim::DurableFile local;  // descriptors -1 unless a local file is open
  char name[256];
};

struct pio_req_t;

// One LUN.
struct pio_device_t {
  uint64_t sectors;          // labeled sectors (an aligned open's reduction is its descriptor's)
  uint64_t maxq[PIO_STATS_MAX];
  uint64_t maxpaths[PIO_STATS_MAX];
  uint64_t count[PIO_STATS_MAX];
  pio_stat3_t time;
  pio_stat3_t systime;
  pio_stat3_t length;
  uint32_t vhsize;
  uint32_t vhsize_sa;        // not kept here: each open's is its descriptor's (pio_desc_t)
  int32_t sector_size;
  int32_t flags;             // replaced whole by each start: read with pio_dev_flags
  int32_t path_count;
  char label[256];
  char inquiry[32];
  char controller[64];
  char serial[64];
  pthread_mutex_t queue_lock;
  pthread_mutex_t stats_lock;
  pthread_cond_t queue_cond;
  pthread_t thread;
  pio_path_t* paths;
  pio_req_t* queue_head;
  pio_req_t* queue_tail;
  int32_t queue_length;
  int32_t busy;
  pio_device_t* next;
  // Beyond the system's record: the capacity as discovered (the alignment
  // reduction of an open is its descriptor's), the I/O thread's state
  // (started once per device, read atomically; asked to stop only by the
  // test reset), and the number of path slots allocated (paths grows by
  // doubling while the disk list is read).
  uint64_t labeled_sectors;
  int32_t thread_started;
  int32_t thread_stop;
  int32_t path_capacity;
};

struct pio_open_req_t {
  int32_t index;
  int32_t flags;           // PartTable flags
  int32_t num_disks;
  int32_t access;          // 0x1 read, 0x2 write
  int32_t multipath;
  uint64_t stripe_size;    // bytes
  const char* names;       // the PartTable entry's names block
  int32_t names_size;      // its size in bytes (0: num_disks * 256 + 1)
};

struct pio_desc_t {
  int32_t flags;
  int32_t num_disks;
  int32_t access;
  uint64_t stripe_size;
  int32_t sector_size;     // largest of its devices
  pthread_mutex_t mutex;
  pio_device_t** pdev;     // one per disk in Node order
  // Beyond the system's record: for each disk its label area rounded up to
  // this group's stripes (a device may serve a group in use while another
  // group's open aligns it to other stripes), fixed before the descriptor is
  // installed; a request uses it when force_stripe_alignment is set as it is
  // cut. Under the slot lock (pio_slots.cpp), the PioIO calls using it and
  // whether it is being taken out of its slot (new calls then wait for the
  // slot's next descriptor).
  uint64_t* vhsize_sa;
  int32_t users;
  int32_t retiring;
};

struct pio_req_t {
  pio_req_t* queue_next;
  pio_req_t* chain_next;
  uint64_t offset;         // within the device's data area
  uint64_t start_time;
  int32_t flags;
  void* buffer;
  int32_t length;
  int32_t done;            // -1 after a failed transfer
  int32_t pio_status;
  int32_t complete;
  int32_t path_index;
  int32_t paths_tried;
  int32_t retries;
  int32_t disk_index;
  pio_desc_t* desc;
  pio_device_t* device;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  // Beyond the system's record: whether the piece lies in the stripe-aligned
  // data area (force_stripe_alignment when the call was cut, or the
  // caller's choice for PioIO_placed).
  int32_t aligned;
};

struct pio_thread_node_t {
  pio_thread_node_t* next;
  pio_req_t req;
};
using pio_thread_t = pio_thread_node_t;

// Process-wide state.
extern pio_device_t* pio_devices;            // built once
extern pio_desc_t* pio_descs[PIO_OPEN_MAX];
extern int pio_open_count;
extern pthread_mutex_t pio_lock;
extern pthread_key_t pio_key;
extern int pio_stripe_mod64;
extern uint64_t hba_load[PIO_HBA_MAX];
extern int64_t pio_last_event_time;
extern uint64_t pio_last_hipri_write_usecs;

// ---- Start ----
// A start runs the configuration in force. A second PioInit in one process
// compares each open stripe group's descriptor (disks in order, stripe size,
// access, flags) with the PartTable entry of its index: one that matches
// stays open, in use; one that differs is taken out of use once the calls
// in flight on it have ended (calls arriving meanwhile wait) and is opened
// again with the new layout, as a first start would open it (Physio_init
// flags 0x2 and 0x8 apply); a group that is no longer configured, or that a
// first start would not open, is closed. When a changed group cannot be
// opened the start fails naming it ("Cannot open stripe group ..."), and the
// group stays closed. The device list is kept from the first start; each
// start sets every device's flags to what it asks for (0x1, 0x10), beside
// the local-device flag of discovery. A second Physio_init keeps the
// PioTable entries of the groups still open and opens the others.
//
// Physio_init, Physio_init_one and the loader never change a published
// PioTable: they fill a new one and publish it under disktable_lock held
// for writing (Physio_init also after a failure, with the groups it opened),
// then free the one it replaced, which no reader holds past its read lock.
int PioInit(char* message, unsigned flags);
int Physio_init(char* message, unsigned flags);
// The loader's reset of PioTable: null, unless stripe groups are open (the
// table is then kept for the threads that use them until the new tables are
// in place, see pio_table_follow_tables).
void pio_table_reset();
// The loader's step once new tables are in place (disktable_lock held for
// writing): a PioTable kept for open groups is replaced by one of NumParts
// entries, each the descriptor that serves that entry's group as configured
// (disks in order, stripe size, access, state) or -1, so that no entry names
// another group's descriptor or lies past the table. The next start opens
// the others.
void pio_table_follow_tables();
int Physio_init_one(int index, char* message, unsigned flags);
// PioTable's entry of stripe group index (read under disktable_lock, which
// the caller must not hold for reading), or -1 when there is no table or no
// such entry. The metadata code finds its groups' descriptors through it.
int pio_table_fd(int index);
int PioOpen(const pio_open_req_t* req, int check_size);
int PioClose(int pio_fd);
int PioSectorSize(int pio_fd);
uint32_t PioCalcStripeAlignment(const char* device, uint32_t vhsize, uint32_t stripe);
// One name-server record into a path of a device of list: a new device (the
// caller appends it), or null when the path joined an existing device, was
// skipped, or failed (message set).
pio_device_t* get_disks(const ns_disk_t* record, pio_device_t* list, char* message);
// Opens a path whose handle is -1: 0, or -1 with message set.
int pio_open_path(char* message, pio_path_t* path, pio_device_t* device);

// ---- Requests ----
// Every piece of one call lies in the data area force_stripe_alignment names
// when the call begins.
int PioIO(int pio_fd, uint64_t offset, void* buffer, int length, int flags);
// PioIO at the place named rather than the one force_stripe_alignment names:
// the data areas that start after the label area (PIO_PLACE_PLAIN) or after
// it rounded up to whole stripes (PIO_PLACE_ALIGNED). The info control block
// is read and written at both places without changing the flag that other
// threads' requests follow.
enum : int { PIO_PLACE_PLAIN = 0, PIO_PLACE_ALIGNED = 1 };
int PioIO_placed(int pio_fd, uint64_t offset, void* buffer, int length, int flags, int place);
int PioRW(int pio_fd, uint64_t offset, void* buffer, int length, int flags);
void Pio_thread_setup();
void Pio_thread_clear();
int PioRIOQuiescent();
void pio_stats_summary(int level, void (*print)(int level, const char* text));
void pio_set_stripe_mod64(int value);
// Statistics index of an I/O type, or -1.
int pio_type_index(int flags);
// Cuts the request at offset: its length, or -1 with errno set. The piece
// lies in the data area req->aligned names (the caller sets it).
int setupio(pio_desc_t* desc, pio_req_t* req, uint64_t offset, void* buffer, int length,
            int* disk_index);
// Chooses the request's path. After a failure (failed given), tried marks,
// one flag a path of the device, the paths the request has used: the choice
// is then among the others only.
void pickpath(pio_desc_t* desc, pio_req_t* req, pio_device_t* failed,
              const uint8_t* tried = nullptr);
void pio_directio(pio_req_t* req);

#ifdef XRFS_TESTING
// Replaces the clock of path quiescing and events (seconds) and the sleep of
// PioRIOQuiescent; null restores the real ones.
void pio_clock_for_tests(int64_t (*now_seconds)());
// Stops every device thread, closes every path and forgets devices,
// descriptors, counters and the thread-specific key's values.
void physio_reset_for_tests();
#endif
