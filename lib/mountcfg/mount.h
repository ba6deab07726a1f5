// Mounting and unmounting file systems through the client driver.
//
// A mount hands the file system's mount record to the client driver's
// control device (\\.\xrfs) in a MountControl request, attaches the
// configured mount point (a drive letter or an empty folder) to the volume
// the driver presents, and re-creates the server service's shares on that
// drive. An unmount detaches every mount point, locks and dismounts the
// volume and waits until it is gone. The passes mount or unmount every node
// of a volume list.
//
// The MountControl request (little-endian, offsets in bytes): version 5 at 0,
// a zero word at 4, the mount record's fixed part at 8 (every field at 8 plus
// its record offset; client_guid at 1012, nic_array at 1032 holding the
// address of the NIC blocks inside this request), the DLAN globals at 1040,
// numnicargs NIC blocks of 64 bytes at 1104, then 8 zero bytes: 1112 + 64 n
// bytes. The answer is 128 bytes: the NT device of a file system the driver
// already has mounted.
//
// A folder mount point must lie on a drive of this machine (see
// MntPointPrepareDir): a mount refuses any other with 3 and touches nothing;
// an unmount leaves such a configured folder alone and says so in the log. A
// mount that fails removes again every folder its preparation made, deepest
// first, and none that was there before.
//
// Results: 0, 2 not configured, 8 out of memory, 12 the volume is not this
// system's, 16 the drive letter is another volume's, 1460 the volume did not
// go, or the platform's error. Waits are bounded (40 x 250 ms for a volume to
// go) and use Sleep, which tests run on the virtual clock. No locks: the
// driver and the volume tables order the volume operations; these calls run
// on the caller's thread.
//
// Cost: a mount or an unmount of one file system walks the Fstab store and
// enumerates the host's volumes once (FsMountByName's list load, FsMount's and
// FsUnmount's status query); the passes over a list do so once for the whole
// pass, and each file system's steps then read again only its own record and
// volume, right before they act on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mountcfg/fsstatus.h"

constexpr uint32_t XRFS_IOCTL_SHUTDOWN = 0x13882858;
constexpr uint32_t XRFS_IOCTL_MOUNT = 0x1388285C;
constexpr uint32_t MOUNTCONTROL_VERSION = 5;
constexpr size_t MOUNTCONTROL_RECORD = 8;
constexpr size_t MOUNTCONTROL_DLAN = 1040;
constexpr size_t MOUNTCONTROL_NICS = 1104;
constexpr size_t MOUNTCONTROL_BASE_SIZE = 1112;
constexpr int MOUNTCONTROL_OUT_SIZE = 128;

// Bytes of the request for a record (0 for more than 10 NICs).
size_t MountControlSize(const MntArgs* record);
// Encodes the request for record into buffer (size bytes, at least
// MountControlSize); 0, or 22 for a record it cannot carry.
int MountControlEncode(const MntArgs* record, uint8_t* buffer, size_t size);

// One request on the client driver's control device: 0 or the error.
int XrfsIoctl(uint32_t code, void* in, int in_size, void* out, int out_size);

// True when the mount point is a drive: a letter and a colon, alone or with
// the root's backslash, in any spelling of that root ("E:\.", "E:\\"). A
// drive's root is attached as the drive letter, never as a folder.
bool MntPointIsDriveLetter(const char* mount_point);
// Whether two mount points name the same place: drive letters and folders
// compared in their canonical form, case ignored ("E:" is "e:\", "C:\Mnt\a"
// is "c:\mnt\.\A\"); a drive letter is told by its text and never equals
// a folder; texts on no drive match only their own spelling, case and one
// trailing backslash aside (winsim::mount_point_key).
bool MntPointSame(const char* a, const char* b);

// Whether a mount point is held by something other than this file system.
// A drive letter: a volume other than volume_name is mounted on its root, or,
// with none there, its DOS device points elsewhere than device_path. A
// folder: a volume other than volume_name is mounted there. A file system
// takes or gives up only a mount point that is free or its own.
bool MntPointHeldByOther(const char* mount_point, const char* device_path,
                         const char* volume_name);

// Mounts the node's file system. 0 means it is mounted and attached where
// its record says; err then holds a text only when a share on its drive
// could not be published again ("Failed to refresh CIFS shares ..."), a
// failure of that share that leaves the mount in place. Any other result
// is a mount that did not take, with its text in err.
int FsMount(VolNode* node, char* err, int err_size);
int FsMountByName(const char* name, char* err, int err_size);
// Mounts every node not yet done; always 0 (err: the last failure's text).
int VolListMountAll(VolList* list, char* err, int err_size);
// Attaches the volume at the mount point: 16 when a drive letter is held by
// something else, 3 for a folder on no drive (nothing is touched; noted in
// the log), else 0 or the platform's error.
int FsAddMountPoint(const char* name, const char* mount_point, const char* device_path,
                    const char* volume_name);
// Detaches one mount point and removes its folder when a mount made it
// (never one the user made, never a drive's root). A folder on no drive is
// skipped with a note in the log: 0.
int MntPointRemove(const char* mount_point, const char* device_path);
int FsLockVolume(const char* name, const char* volume_name, int test_only);
int FsUnmount(const char* name);
// Unmounts every node not yet done; the first error, else 0.
int VolListUnmountAll(VolList* list);
// Unmounts every configured file system, or none: a file system in use is
// found before any is unmounted (its lock's error is returned), and when
// one then cannot be unmounted those already unmounted are mounted again.
// A file system whose record cannot be read is unmounted by its name.
int FsUnmountAllConfigured();

#ifdef XRFS_TESTING
// Called by VolListUnmountAll with each file system's name right before its
// turn, before its status is read (null: none), so a test can change the
// store or the volumes between two file systems of a pass.
void unmount_pass_hook_for_tests(void (*hook)(const char* name));
#endif
