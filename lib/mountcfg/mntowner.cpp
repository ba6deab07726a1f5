// The built-in owner query of the mount-point checks: where a file system is
// mounted now, from the Fstab store and the host's volume table.
#include <cstdio>
#include <cstring>
#include <string>

#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

namespace {

// The volume whose NT device is the file system's, or "".
std::string find_volume(const char* fsname) {
  char target[300];
  snprintf(target, sizeof target, "\\Device\\HyfsDisk_%s", fsname);
  char name[272];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  if (find == INVALID_HANDLE_VALUE) return "";
  std::string found;
  do {
    // "\\?\Volume{...}\" answers QueryDosDevice as "Volume{...}".
    std::string dos(name);
    if (dos.size() > 5 && dos.compare(0, 4, "\\\\?\\") == 0 && dos.back() == '\\')
      dos = dos.substr(4, dos.size() - 5);
    char device[300];
    if (QueryDosDeviceA(dos.c_str(), device, sizeof device) != 0 && strcmp(device, target) == 0) {
      found = name;
      break;
    }
  } while (FindNextVolumeA(find, name, sizeof name));
  FindVolumeClose(find);
  return found;
}

// The volume name a configured file system's GUID gives its volume.
std::string guid_volume(const uint8_t* g) {
  char text[80];
  snprintf(text, sizeof text,
           "\\\\?\\Volume{%2.2x%2.2x%2.2x%2.2x-%2.2x%2.2x-%2.2x%2.2x-%2.2x%2.2x-"
           "%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x}\\",
           g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
           g[14], g[15]);
  return text;
}

}  // namespace

int MntOwnerQueryDefault(const char* fsname, MntOwnerStatus* out) {
  memset(out, 0, sizeof *out);
  if (!fsname) return W_EINVAL;
  MntArgs* record = nullptr;
  std::string volume = find_volume(fsname);
  if (FstabFindByFsname(fsname, &record) == 0) {
    out->configured = 1;
    snprintf(out->mntpoint, sizeof out->mntpoint, "%.*s", static_cast<int>(MNT_TEXT_SIZE - 1),
             record->mntpoint);
    if (volume.empty()) volume = guid_volume(record->client_guid);
    MntArgsFree(&record);
  }
  if (!volume.empty()) {
    DWORD needed = 0;
    if (!GetVolumePathNamesForVolumeNameA(volume.c_str(), out->mount_points,
                                          sizeof out->mount_points, &needed))
      memset(out->mount_points, 0, sizeof out->mount_points);
  }
  return 0;
}
