// Checking mount records: option ranges, DLAN settings and the mount point
// against the machine; and importing a record from an options file.
//
// Every check writes its reason, in the words the client configuration
// program shows, into the caller's message buffer: the text always fits and
// the buffer's last byte is always a NUL. Results: 0, 3 not on a valid drive,
// 11 bad value in an options file, 12 out of memory, 16 drive letter in use,
// 22 invalid, 38 name too long, 41 folder not empty, 87 mount point is not a
// folder, or a Windows error as the system gave it.
//
// The mount-point checks need to know where the file system a record names
// is mounted now. They ask an owner query; the built-in one is the file
// system's status record (FsStatusQuery), and tests may install their own.
// The query pointer is process-wide and meant to be set at start-up, before
// threads use the checks. Nothing here locks; the checks read
// the machine at the moment of the call, and only MntPointPrepareDir in create
// mode changes it (it creates folders and removes a dead mount folder).
#pragma once

#include <cstdint>

#include "mountcfg/mntargs.h"

// Checks the rows selected by *mask (all rows when mask is null). Returns the
// number of failures; *mask (when given) receives the failed rows. The
// messages follow one another in the buffer.
int MntArgsValidate(const MntArgs* record, uint64_t* mask, char* buffer, int length);
// The DLAN checks: 0, or 22 with one message.
int MntArgsCheckDlan(const MntArgs* record, char* buffer, int length);
// The mount point is given and short enough, then MntPointCheckInUse.
int MntArgsCheckMntPoint(const MntArgs* record, char* buffer, int length);
// A drive letter must be free or this file system's own fixed drive (letters
// compared without case); a folder goes to MntPointPrepareDir in check mode.
int MntPointCheckInUse(const MntArgs* record, char* buffer, int length);
// Checks the mount folder; with create 1 also creates its missing folders
// (and removes a dead mount folder first), once the check has passed: a
// refused folder leaves nothing made, and a folder that cannot be made (its
// way passes through a dead mount folder) gives 3 with "Unexpected error
// trying to create ..." rather than success. A folder on a volume other than
// NTFS passes only where this file system's own volume is mounted. A path
// that is not on a drive (no letter, colon and backslash at its start, a
// forward slash, a climb above its drive's root, or a link to a folder
// outside the machine's drives) gives 3 before anything on the host is
// changed. Folders are compared in their canonical form (winsim/mountpaths.h):
// "C:\Mnt\.\a" is the folder "C:\Mnt\a", and so is "C:\L\a" while C:\L is a
// link to C:\Mnt.
int MntPointPrepareDir(const MntArgs* record, int create, char* buffer, int length);
// MntPointPrepareDir in create mode.
int MntPointCreateDir(const MntArgs* record, char* buffer, int length);
// Reads an options file (lines "name=value", '#' comments) into a new record
// (*out) and reports the rows given in *mask. On failure *out is none and
// *mask 0.
int MntArgsImport(const char* path, char* buffer, int length, uint64_t* mask, MntArgs** out);

// ---- Where a file system is mounted ----

// The longest mount folder the checks accept, in its canonical form (links
// followed, no trailing backslash): a record's mount point holds at most
// MNT_TEXT_SIZE - 1 characters, and through a link it may stand for a longer
// folder, which a volume's list of mount points must still hold whole.
constexpr size_t MNT_FOLDER_MAX = 1023;
// Bytes of a volume's mount-point list (a multi-string): every drive letter
// ("X:\") and three folders of MNT_FOLDER_MAX with their backslash, each with
// its NUL, and the list's closing NUL.
constexpr size_t MNT_MOUNT_POINTS_SIZE = 4096;
static_assert(26 * 4 + 3 * (MNT_FOLDER_MAX + 2) + 1 <= MNT_MOUNT_POINTS_SIZE);
// Bytes of a volume's GUID path ("\\?\Volume{...}\") as status records keep it.
constexpr size_t MNT_VOLUME_NAME_SIZE = 256;

// What the mount-point checks need of a file system's status.
struct MntOwnerStatus {
  // Where the platform has its volume mounted: a multi-string (each path ends
  // with a NUL, the list with one more); a drive letter appears as its root
  // ("D:\"). Empty when the volume is not mounted.
  char mount_points[MNT_MOUNT_POINTS_SIZE];
  // Its volume's GUID path, empty when it has none: a mount point is this
  // file system's when the platform's volume table has this volume there.
  char volume[MNT_VOLUME_NAME_SIZE];
  int configured;                // 1 when the Fstab store has its record
  char mntpoint[MNT_TEXT_SIZE];  // that record's mount point
};

// Fills *out for the file system named fsname; 0, or an error (the checks
// then treat the file system as holding nothing).
typedef int (*MntOwnerQueryFn)(const char* fsname, MntOwnerStatus* out);

// The built-in query: FsStatusOwnerQuery (the status record's mount points
// and, when configured, its Fstab record's mount point).
int MntOwnerQueryDefault(const char* fsname, MntOwnerStatus* out);
// Installs a query (null: the built-in one); returns the previous one.
MntOwnerQueryFn MntCheckSetOwnerQuery(MntOwnerQueryFn query);
