// Volumes, mount points and DOS devices of the host, as the system sees them.
//
// Three volatile tables in the host store (emptied by host_reboot):
//  - volumes: the volume GUID path ("\\?\Volume{...}\"), its NT device
//    ("\Device\HyfsDisk_<name>" for the file system's volumes), label,
//    file-system type, serial number, maximum component length, flags and
//    drive type;
//  - mount points: a drive root ("D:\") or a folder ("C:\mnt\fs1\") attached
//    to a volume;
//  - DOS devices: a name ("X:") defined with DefineDosDevice and its target.
// The system volume (fixed, NTFS, mounted on "C:\") is always present: every
// call puts it back when missing, and its folder <host>/drives/c exists.
// A volume's drive letter answers QueryDosDevice with the volume's NT device,
// as does the volume's own "Volume{...}" name.
//
// Paths are the system's texts; names are matched without regard to case.
// A folder mount point is matched in its canonical form (mountpaths.h): every
// spelling of a folder ("C:\Mnt\.\a", "c:\Mnt\\a\") names the one mount
// point, which the table keeps in that form; its host folder is found through
// mount_point_host_path, so it never lies outside the machine.
// Calls return Windows results and set the thread's last error on failure.
// The tables are guarded by the host store's transactions; any thread may call.
// volume_add and volume_remove stand in for the drivers that create volumes.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"
#include "winsim/winio.h"

// Drive types of GetDriveTypeA.
enum : UINT {
  DRIVE_UNKNOWN = 0,
  DRIVE_NO_ROOT_DIR = 1,
  DRIVE_REMOVABLE = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
  DRIVE_RAMDISK = 6,
};

// Flags of DefineDosDeviceA.
enum : DWORD {
  DDD_RAW_TARGET_PATH = 0x1,
  DDD_REMOVE_DEFINITION = 0x2,
  DDD_EXACT_MATCH_ON_REMOVE = 0x4,
  DDD_NO_BROADCAST_SYSTEM = 0x8,
};

// The type of the drive whose root is given ("D:\", "D:" or a folder mount
// point): the volume's drive type, or DRIVE_NO_ROOT_DIR when nothing is
// mounted there.
UINT GetDriveTypeA(const char* root);

// The mount point (with its trailing backslash) of the volume that holds
// path: the longest mount point the path lies under, by whole names, in the
// path's own canonical spelling; a drive path under no mount point gives its
// drive root, as the platform does. ERROR_FILE_NOT_FOUND for a path that is
// on no drive.
BOOL GetVolumePathNameA(const char* path, char* out, DWORD length);

// The GUID path of the volume mounted at mount_point, which must end with a
// backslash (ERROR_INVALID_NAME otherwise; ERROR_FILE_NOT_FOUND when nothing
// is mounted there; ERROR_FILENAME_EXCED_RANGE when out is too short).
BOOL GetVolumeNameForVolumeMountPointA(const char* mount_point, char* out, DWORD length);

// Label, serial number, maximum component length, flags and file-system type
// of the volume named by its GUID path or by one of its mount points. Every
// out argument may be null; texts are cut to their buffers (ERROR_MORE_DATA
// when one does not fit).
BOOL GetVolumeInformationA(const char* root, char* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component, DWORD* flags, char* fs_name,
                           DWORD fs_name_length);

// The mount points of a volume as a multi-string (drive roots first, then
// folders, each ending with a NUL and the list with one more). needed (may be
// null) receives the characters the list takes; ERROR_MORE_DATA when it does
// not fit.
BOOL GetVolumePathNamesForVolumeNameA(const char* volume, char* out, DWORD length,
                                      DWORD* needed);

// Attaches a volume to a drive root or to an existing empty folder (both
// given with a trailing backslash). ERROR_FILE_NOT_FOUND for an unknown
// volume, ERROR_INVALID_NAME for a folder on no drive, ERROR_DIR_NOT_EMPTY
// when the mount point is taken or the folder is not empty,
// ERROR_PATH_NOT_FOUND when the folder does not exist.
BOOL SetVolumeMountPointA(const char* mount_point, const char* volume);
// Detaches whatever is mounted at mount_point, however either was spelled
// (ERROR_FILE_NOT_FOUND when nothing is).
BOOL DeleteVolumeMountPointA(const char* mount_point);

// The target of a DOS device name ("D:", "Volume{...}") as a multi-string;
// returns the characters stored (terminators included), or 0 with
// ERROR_FILE_NOT_FOUND or ERROR_INSUFFICIENT_BUFFER.
DWORD QueryDosDeviceA(const char* name, char* out, DWORD length);
// Defines (or with DDD_REMOVE_DEFINITION removes) a DOS device name.
BOOL DefineDosDeviceA(DWORD flags, const char* name, const char* target);

// Bit n set when drive letter 'A' + n has a volume or a DOS device.
DWORD GetLogicalDrives();

// Volume enumeration in the order the volumes were added (the system volume
// first). FindNextVolumeA fails with ERROR_NO_MORE_FILES at the end.
HANDLE FindFirstVolumeA(char* name, DWORD length);
BOOL FindNextVolumeA(HANDLE find, char* name, DWORD length);
BOOL FindVolumeClose(HANDLE find);

namespace winsim {

// One volume of the host.
struct VolumeSpec {
  std::string name;       // "\\?\Volume{...}\"
  std::string nt_device;  // "\Device\..."
  std::string label;
  std::string fs_type;    // "NTFS", "HYFS", ...
  DWORD serial = 0;
  DWORD max_component = 255;
  DWORD fs_flags = 0;
  UINT drive_type = DRIVE_FIXED;
};

// Adds (or replaces) a volume. Returns a Win32 status.
int volume_add(const VolumeSpec& spec);
// Removes a volume with its mount points; ERROR_FILE_NOT_FOUND when unknown.
int volume_remove(std::string_view name);
// The GUID path of the first volume, in enumeration order, whose own NT
// device (what QueryDosDevice of its "Volume{...}" name answers) is device,
// compared without regard to ASCII case; "" when none. One lookup, as a
// driver finds the volume it presents for a device.
std::string volume_by_nt_device(std::string_view device);

// The GUID path of the system volume mounted on "C:\".
extern const char* const SYSTEM_VOLUME_NAME;

}  // namespace winsim
