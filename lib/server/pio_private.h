// Internals shared by the physical I/O modules; not for other subsystems.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "server/physio.h"

struct disk_entry_t;
// The file a disk's DeviceName names (a local PHYSIO device).
std::string pio_local_path(const disk_entry_t& dk);

// Seconds of the time of day (replaceable in tests).
int64_t pio_now_seconds();
// Sets errno (runtime numbering) and the thread's last Windows error from it.
void pio_set_error(int crt_errno);
// Formats into a caller's message buffer of PIO_MSG_SIZE bytes.
void pio_message(char* message, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends a formatted line to the message hook at level (syslog when none).
void pio_msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads or writes length bytes at offset through an opened path. Returns 0
// or the Windows error; *done receives the bytes transferred. With
// interrupted given, a call the runtime reports as interrupted ends the
// transfer with *interrupted set (cleared for any other error); without it,
// such a call is repeated.
int pio_path_transfer(pio_path_t* path, bool write, void* buffer, uint32_t length,
                      uint64_t offset, uint32_t* done, bool* interrupted);
// The path's state as the device and caller threads see it: opens it when
// its handle is -1 (serialised by a private lock). 0 or -1 with message.
int pio_path_ready(char* message, pio_path_t* path, pio_device_t* device);
void pio_path_close(pio_path_t* path);

// The seek address of length bytes at offset of the data area of disk
// `disk` of a descriptor (which starts after the device's label area, or
// after it rounded up to the group's stripes when aligned, and holds the
// device's sectors less that rounding): true with *seek set when the whole
// range lies inside that area, false for a range that passes its end or
// whose address would pass 2^64.
bool pio_disk_span(const pio_desc_t* desc, int disk, int aligned, uint64_t offset,
                   uint64_t length, uint64_t* seek);

// A device's flags as the last start published them.
inline int32_t pio_dev_flags(const pio_device_t* dev) {
  return __atomic_load_n(&dev->flags, __ATOMIC_ACQUIRE);
}
// Whether the device's I/O thread runs (read from any thread).
inline bool pio_thread_running(const pio_device_t* dev) {
  return __atomic_load_n(&dev->thread_started, __ATOMIC_ACQUIRE) != 0;
}

// The I/O thread of a device.
void* pio_device_thread(void* device);
void pio_stats(pio_req_t* req, uint64_t elapsed);
// Resets a device's statistics under its stats lock (min to all ones, the
// rest to 0); maxq, guarded by the queue lock, is left to the caller.
void pio_stats_reset(pio_device_t* dev);

#ifdef XRFS_TESTING
// Frees the tables Physio_init made (no thread may use them any more).
void pio_table_free_for_tests();
#endif

// Creates pio_key once per process.
void pio_key_once();

// ---- Descriptor slots (pio_slots.cpp) ----
// PioIO holds the descriptor of its slot for the whole call, so a
// descriptor is freed only once no call uses it. hold returns the slot's
// descriptor with one more user (after waiting out a descriptor being taken
// out of the slot), or null when the slot is empty; release drops the use.
pio_desc_t* pio_desc_hold(int pio_fd);
void pio_desc_release(pio_desc_t* desc);
// Marks the slot's descriptor as leaving: new calls wait; returns once the
// calls using it have ended. Nothing when the slot is empty.
void pio_desc_retire(int pio_fd);
// Puts desc (null: none) into the slot, frees the descriptor it held and
// wakes the calls waiting for the slot; the open count follows.
void pio_desc_install(int pio_fd, pio_desc_t* desc);
// A descriptor for req, its devices' threads started, not installed: the
// descriptor, or null with errno and the Windows last error set (and the
// reason at message level 3).
pio_desc_t* pio_desc_build(const pio_open_req_t* req, int check_size);
void pio_desc_free(pio_desc_t* desc);
// The open request of PartTable entry i.
pio_open_req_t pio_group_request(int i);
// Whether an open descriptor has the layout and state req asks for (disks
// in order, stripe size, access, flags): it serves the group req describes.
bool pio_desc_serves(const pio_desc_t* desc, const pio_open_req_t* req);
// A second start's reconciliation of the open descriptors with PartTable
// (see PioInit). 0, or -1 with message set.
int pio_restart_groups(char* message, unsigned flags);
