// File-system status records and the host's volume list.
//
// FsStatus is the system's view of one volume or one file system on this
// client: its name, the NT device behind it, its Fstab mount record (when it
// is configured here), where the platform has it mounted, its volume name and
// what the platform reports about the volume. FsStatusQuery builds one for a
// file system by name, VolGetInfo fills one from a volume. A VolList is a
// singly linked list of VolNode, each holding one status record: every volume
// and drive letter of the host, or every configured file system.
//
// Ownership: a list owns its nodes, a node its status record, a status record
// its mount record; the free calls take the address of the caller's pointer
// and clear it. Records are filled once when built; callers query again for
// fresh state. No locks: a record or list is used by one thread at a time.
//
// Results: 0; 2 not found; 8 or 12 out of memory, as each call says; or a
// platform error number unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/mntcheck.h"

struct winsim_hwnd;

// Field sizes hold what the layers below carry (common/base/name_table.h): a
// file-system name of a mount record (MNT_TEXT_SIZE - 1 characters) whole,
// its NT device with it, and a volume's every mount point the checks accept.
constexpr int FSSTATUS_NAME_SIZE = 256;
constexpr int FSSTATUS_DEVICE_SIZE = 17 + FSSTATUS_NAME_SIZE;  // "\Device\HyfsDisk_" and a name
constexpr int FSSTATUS_MOUNTS_SIZE = int(MNT_MOUNT_POINTS_SIZE);
constexpr int FSSTATUS_VOLUME_SIZE = int(MNT_VOLUME_NAME_SIZE);
constexpr int FSSTATUS_FSTYPE_SIZE = 64;
static_assert(FSSTATUS_NAME_SIZE == int(MNT_TEXT_SIZE));

// The NT device of a file system's volume: this prefix and its name.
extern const char* const HYFS_DEVICE_PREFIX;  // "\Device\HyfsDisk_"
// The device path of a mount point without a DOS device.
extern const char* const FSSTATUS_NOT_MAPPED;  // "_NOT_MAPPED_"

struct FsStatus {
  char name[FSSTATUS_NAME_SIZE];          // file-system name, else the volume label
  char device[FSSTATUS_DEVICE_SIZE];      // NT device path
  MntArgs* mntargs;                       // Fstab record, owned; null when not configured
  char mount_points[FSSTATUS_MOUNTS_SIZE];  // multi-string; drive letters as "X:\"; whole
                                            // entries only, always closed
  char volume[FSSTATUS_VOLUME_SIZE];      // "\\?\Volume{...}\"
  uint32_t drive_type;                    // of the first mount point
  uint32_t serial;
  uint32_t max_component;
  uint32_t fs_flags;
  char fs_type[FSSTATUS_FSTYPE_SIZE];     // "NTFS", "HYFS", ...
};

// Node flags.
enum : uint8_t {
  VOLNODE_NEW = 0x1,     // set at creation
  VOLNODE_BUSY = 0x2,    // a mount of this node is in progress
  VOLNODE_DONE = 0x4,    // mounted or unmounted by a pass
  VOLNODE_FAILED = 0x8,  // the pass failed for this node
  VOLNODE_NOTED = 0x10,  // already mounted, mounted with a recent error, or skipped as done
};

struct VolNode {
  VolNode* next;
  FsStatus* status;  // owned
  uint8_t flags;
  int32_t error;     // result of the last mount or unmount in a pass
};

struct VolList {
  VolNode* first;
  // The configured file systems whose mount record cannot be read
  // (VolListLoadConfigured): they have no node, and the callers say so.
  FstabUnreadable* unreadable;
  uint32_t unreadable_count;
};

// ---- status records ----

// A zeroed record: 0, or 12.
int FsStatusNew(FsStatus** out);
// Frees the record with its mount record (null accepted), clears the pointer.
void FsStatusFree(FsStatus** status);
// The record of the file system name: 0, 12, or 38 for a name longer than a
// mount record holds (output null). Lookups that fail leave their fields
// empty.
int FsStatusQuery(const char* name, FsStatus** out);
// Finds the volume of the record's file system (the volume whose NT device
// is "\Device\HyfsDisk_<name>", compared without case) and sets its volume
// name: 0 found; 2 not found (a configured file system then gets the volume name of
// its client GUID); or the error of the first volume enumeration call.
int FsStatusFindVolume(FsStatus* status);
// Fills the record from a volume GUID path. A list of mount points longer than
// the field keeps its first entries whole (drive letters come first).
void VolGetInfo(const char* volume_name, FsStatus* status);
// One text block describing the record, cut to size.
void FsStatusFormat(const FsStatus* status, int size, char* buffer);
// The volume name a client GUID gives ("\\?\Volume{...}\", lower case),
// written into out (at least 52 bytes).
void FsStatusGuidVolumeName(const uint8_t guid[16], char* out, int size);

// ---- many status records at once ----

class FsVolumeIndex;

// Status records of many file systems by name, each as FsStatusQuery builds
// it, from one walk of the Fstab store and one enumeration of the host's
// volumes made at construction (none for no names): what a query per name
// costs, for every name once. Used by one thread at a time.
class FsStatusBatch {
 public:
  explicit FsStatusBatch(const std::vector<std::string>& names);
  ~FsStatusBatch();
  FsStatusBatch(const FsStatusBatch&) = delete;
  FsStatusBatch& operator=(const FsStatusBatch&) = delete;
  // As FsStatusQuery(name, out), for a name among those given (any other
  // name's record is not looked up).
  int query(const char* name, FsStatus** out);
  // As FsStatusQuery(name, out) now, for a name among those given, at the
  // cost of one file system: the record is read again from the subkey the
  // batch found it in and the volume the batch found is asked whether it
  // still carries the file system's device (FsStatusRequery without a
  // search). For the passes that act on each file system in turn: what was
  // found for a name is checked right before the name's turn, so a record or
  // volume that is no longer the file system's is not taken for it.
  int fresh(const char* name, FsStatus** out);
  // query in the shape of a list's status query; context is the batch.
  static int Query(void* batch, const char* name, FsStatus** out);

 private:
  std::unordered_map<std::string, MntArgs*> records_;  // folded name -> record
  std::unique_ptr<FsVolumeIndex> volumes_;              // null when built for no names
};

// ---- the volume list ----

VolNode* VolNodeNew();
void VolNodeFree(VolNode** node);
VolList* VolListNew();
void VolListFree(VolList** list);
void VolListAppend(VolList* list, VolNode* node);

// The first node that has path as a mount point (its configured one when it
// has a mount record, else one of its volume's), compared as MntPointSame
// compares (mount.h): 0, or 2 with *out none. Each candidate's folder is
// canonicalised once and a drive letter read from no folder, so a lookup
// costs what the list holds.
int VolListFindByMountPoint(VolList* list, const char* path, VolNode** out);
int VolListFindByVolumeName(VolList* list, const char* volume_name, VolNode** out);
int VolListFindByFsname(VolList* list, const char* name, VolNode** out);

// Appends every volume and drive letter not yet in the list, then the drives
// other users have mapped: 0 or an error.
int VolListBuildAll(VolList* list);
// 0 or 12.
int VolListAddOtherUsersDrives(VolList* list);
// Every volume not yet in the list (no drive letters): 0 or an error.
int VolListAddVolumes(VolList* list);
// A new list with one node per configured file system whose mount record
// can be read; a record that cannot be read gets no node and is listed in
// the list's unreadable records instead. 0, 8, or the store's own error
// (output null on failure).
int VolListLoadConfigured(VolList** out);
// The unreadable record of the file system name (compared without case),
// or null.
const FstabUnreadable* VolListFindUnreadable(const VolList* list, const char* name);
// Shows every volume of the host in one message box: 0, 8, or an error.
int VolListShow(winsim_hwnd* owner);

// ---- paths ----

// Removes one trailing backslash; returns it, or NUL when there was none.
char PathStripSlash(char* path);
// Appends a backslash (the buffer must have room for it) unless the path is
// empty or already ends with one.
void PathAddSlash(char* path);

// ---- import check ----

// Whether an imported record may be written to the Fstab store: *write and
// *overwrite as decided; 0, 160, or the error of a step. A mount point in use
// counts as the record's own only when the record found there is of the
// same file system (names and mount points compared as the lookups do);
// another file system's gives 160.
int FstabImportConfig(const MntArgs* imported, int silent, int* write, int* overwrite);

// ---- the mount-point checks' owner query ----

// The owner query of the mount-point checks built on FsStatusQuery (the
// checks' built-in query).
int FsStatusOwnerQuery(const char* fsname, MntOwnerStatus* out);
