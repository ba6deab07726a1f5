// The file system's drivers as the system sees them: the client driver's
// control device "\\.\xrfs", the filter driver's "\\.\xrfilter", and the
// volumes the client driver presents.
//
// Requests are answered in process against the host store; no code reaches a
// Linux ioctl. The client driver's device exists while the "xrfs" service
// runs (winsim/services.h) and until it is shut down; the filter's while
// "xrfsfilter" runs, likewise. A driver that has been shut down accepts a
// stop of its service; starting the service loads it again.
//  - Mount (IOCTL_XRFS_MOUNT): the request record is decoded by offset
//    (version 5, the mount record's fixed part at 8, the DLAN globals at
//    1040, n NIC blocks at 1104, n = numnicargs <= 10, total 1112 + 64 n, and
//    nic_array the address of the NIC blocks inside the request). A file
//    system not yet mounted gets a volume "\\?\Volume{<client GUID>}\" with
//    the NT device "\Device\HyfsDisk_<fsname>", its name as label and file
//    system "HYFS"; one already mounted answers 183 with its NT device name
//    in the output. Every request is kept in a log for tests.
//  - Shutdown (IOCTL_XRFS_SHUTDOWN) on either device; a knob may refuse it.
//  - Proxy statistics (IOCTL_XRFS_PROXY_STATS): the LAN proxy client's
//    per-card counters, a knob of the stand-in.
// Volumes open by their GUID path without the trailing backslash, or, for
// this system's volumes, as "\\.\Device\HyfsDisk_<name>" or
// "\\.\HyfsDisk_<name>". FSCTL_LOCK_VOLUME fails with 170 while files are
// open on the volume (a knob) and with 5 while another handle of any process
// holds the lock (the lock of a process that ended without releasing it is
// no one's);
// FSCTL_DISMOUNT_VOLUME makes a volume of this system go, at once or after a
// set time (sim_now_ms, winsim/sleep.h), or never.
//
// Handles are process-local objects in a table guarded by one mutex; the
// caller owns each handle and closes it with drv_close. Calls return TRUE or
// FALSE with the thread's last error, as DeviceIoControl does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/types.h"

struct winsim_drv_handle;

namespace winsim {

// Control codes.
enum : DWORD {
  IOCTL_XRFS_SHUTDOWN = 0x13882858,    // device 0x1388, function 0xA16, buffered
  IOCTL_XRFS_MOUNT = 0x1388285C,       // device 0x1388, function 0xA17, buffered
  IOCTL_XRFS_PROXY_STATS = 0x800C2D8B, // device 0x800C, function 0xB62, neither
  FSCTL_LOCK_VOLUME = 0x00090018,
  FSCTL_UNLOCK_VOLUME = 0x0009001C,
  FSCTL_DISMOUNT_VOLUME = 0x00090020,
};

// Layout of the mount request (little-endian, offsets in bytes).
enum : DWORD {
  XRFS_MOUNT_VERSION = 5,
  XRFS_MOUNT_OFF_VERSION = 0,
  XRFS_MOUNT_OFF_RECORD = 8,       // the mount record's fixed part
  XRFS_MOUNT_OFF_DLAN = 1040,      // DLAN global block, 64 bytes
  XRFS_MOUNT_OFF_NICS = 1104,      // NIC blocks, 64 bytes each
  XRFS_MOUNT_BASE_SIZE = 1112,     // without NIC blocks
  XRFS_MOUNT_OUT_SIZE = 128,       // the answer: NT device name of a mounted file system
};

using DrvHandle = winsim_drv_handle*;

// Opens a control device or a volume; null with the last error set (2 for a
// device whose driver is not loaded or an unknown volume, 123 for other names).
DrvHandle drv_open(const char* name, DWORD access, DWORD share);
// One control request. returned (may be null) receives the bytes answered.
BOOL drv_io_control(DrvHandle handle, DWORD code, const void* in, DWORD in_size, void* out,
                    DWORD out_size, DWORD* returned);
BOOL drv_close(DrvHandle handle);

// ---- what the services stand-in asks ----

// True while the service's driver has a control device that has not been
// shut down (its service then refuses a stop).
bool driver_device_serving(const char* service);
// The service's driver was (re)started: its device serves again.
void driver_loaded(const char* service);

// ---- stand-in knobs and records for tests ----

// "xrfs" or "xrfilter": the shutdown control fails with error (0: accepted).
int xrfs_set_shutdown_error(const char* device, int error);
// Mounts of fsname ("" for every file system) fail with error (0: clear).
int xrfs_set_mount_error(const char* fsname, int error);
// How long a dismounted volume of this system stays: 0 it goes at once, ms
// later, or -1 never.
int xrfs_set_volume_linger(int ms);
// Files open on a volume (by GUID path): its lock fails while not 0.
int volume_set_open_files(const char* volume, int count);

// One mount request as the driver decoded it.
struct XrfsMountLogEntry {
  std::string fsname;
  std::string mntpoint;
  uint16_t syslog = 0;
  uint64_t mntoptions = 0;
  uint8_t client_guid[16] = {};
  uint32_t numnicargs = 0;
  std::vector<uint8_t> request;  // the bytes as sent
  int result = 0;
};
std::vector<XrfsMountLogEntry> xrfs_mount_log();
void xrfs_clear_mount_log();

// The cards the LAN proxy client reports, with their 15 counters. Cards and
// answer limit are the machine's (kept in the host store), as a driver's
// state is: every process and every loaded copy of winsim sees them.
struct ProxyNic {
  std::string name;  // at most 47 characters are sent
  uint32_t counters[15] = {};
};
void xrfs_set_proxy_nics(const std::vector<ProxyNic>& nics);
// A driver out of step with its own answer: every proxy statistics answer
// stops after `bytes` bytes (its count word, when the answer still holds
// it, keeps the number it would have had); -1 answers whole again.
void xrfs_set_proxy_answer_limit(long bytes);

// Removes the dismounted volumes whose time has come (Sleep calls it).
void xrfsdev_apply_due();

}  // namespace winsim
