// Mount-point checks: a drive letter must be free or this file system's own;
// a mount folder must be empty (or this file system's) and lie on NTFS (or be
// where this file system's own volume is mounted).
//
// A mount folder whose volume is gone shows on the host as a dangling
// symbolic link, the counterpart of a dead junction: it cannot be listed.
// Preparing the folder for a mount removes it so the folder can be made
// again; a check leaves it, since the mount will replace it.

#include <strings.h>

#include <cstring>
#include <string>

#include "mountcfg/mntcheck.h"
#include "mountcfg/mntfolder.h"
#include "mountcfg/mount.h"
#include "mountcfg/msgbuf.h"
#include "winsim/errors.h"
#include "winsim/mountpaths.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

namespace {

constexpr size_t kPathChars = 255;
// Room for a volume GUID path or a mount point.
constexpr size_t MAX_VOLUME_TEXT = 272;

bool query_owner(const char* fsname, MntOwnerStatus* st);

// The GUID path of the volume mounted at a mount point ("X:\\" or a folder,
// given with its trailing backslash), or "" when none is.
std::string volume_at(const std::string& mount_point) {
  char volume[MAX_VOLUME_TEXT];
  if (!GetVolumeNameForVolumeMountPointA(mount_point.c_str(), volume, sizeof volume)) return "";
  return volume;
}

// Whether volume (a GUID path) is the file system's own: asked of the
// platform's volume table through the owner's volume name, not of a list of
// its mount points, which could not be complete.
bool owner_volume_is(const MntOwnerStatus& st, const std::string& volume) {
  return st.volume[0] != '\0' && !volume.empty() && strcasecmp(st.volume, volume.c_str()) == 0;
}

// The volume check of a mount folder (or of its deepest existing ancestor).
int check_volume(const MntArgs* r, const std::string& mount, const std::string& path, char* buffer,
                 int length) {
  char root[MNT_FOLDER_MAX + 2];  // a folder the checks accept, its backslash and NUL
  if (!GetVolumePathNameA(path.c_str(), root, sizeof root)) {
    int e = static_cast<int>(GetLastError());
    msg_set(buffer, length, "INTERNAL ERROR: GetVolumePathName returned %d for '%s'.", e,
            path.c_str());
    return e;
  }
  char volume[MAX_VOLUME_TEXT];
  if (!GetVolumeNameForVolumeMountPointA(root, volume, sizeof volume)) {
    int e = static_cast<int>(GetLastError());
    msg_set(buffer, length,
            "INTERNAL ERROR: GetVolumeNameForVolumeMountPoint returned %d for '%s'.", e, root);
    return e;
  }
  char fs_type[65];
  if (!GetVolumeInformationA(volume, nullptr, 0, nullptr, nullptr, nullptr, fs_type,
                             sizeof fs_type)) {
    int e = static_cast<int>(GetLastError());
    msg_set(buffer, length, "INTERNAL ERROR: GetVolumeInformation returned\n%d for '%s'.", e,
            path.c_str());
    return e;
  }
  if (strcmp(fs_type, "NTFS") == 0) return 0;
  // The mount point itself, where this file system's own volume is mounted
  // (its volumes report their own type, "HYFS"): the folder is already its.
  MntOwnerStatus st;
  if (MntPointSame(root, mount.c_str()) && query_owner(r->fsname, &st) &&
      owner_volume_is(st, volume))
    return 0;
  msg_set(buffer, length, "Mount Point '%s' is \nnot a NTFS file system.", mount.c_str());
  return W_EINVAL;
}

}  // namespace

int MntArgsCheckMntPoint(const MntArgs* r, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!r) return W_EINVAL;
  size_t n = strnlen(r->mntpoint, MNT_TEXT_SIZE);
  if (n == 0) {
    msg_set(buffer, length, "No Mount Point specified.");
    return W_EINVAL;
  }
  if (n >= MNT_TEXT_SIZE) {
    msg_set(buffer, length, "Mount point name is too long:\n'%.*s'",
            static_cast<int>(MNT_TEXT_SIZE), r->mntpoint);
    return W_ENAMETOOLONG;
  }
  return MntPointCheckInUse(r, buffer, length);
}

int MntPointCheckInUse(const MntArgs* r, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!r || strnlen(r->mntpoint, MNT_TEXT_SIZE) >= MNT_TEXT_SIZE) return W_EINVAL;
  if (!MntPointIsDriveLetter(r->mntpoint)) return MntPointPrepareDir(r, 0, buffer, length);

  char root[4] = {r->mntpoint[0], ':', '\\', '\0'};
  UINT type = GetDriveTypeA(root);
  if (type == DRIVE_NO_ROOT_DIR) return 0;

  // The letter is this file system's when the volume table has its volume
  // there; when its volume is mounted nowhere, when its record names it.
  MntOwnerStatus st;
  bool held = false;
  if (query_owner(r->fsname, &st)) {
    if (owner_volume_is(st, volume_at(root)))
      held = true;
    else if (st.mount_points[0] == '\0')
      held = st.configured && MntPointSame(st.mntpoint, r->mntpoint);
  }
  if (!held) {
    msg_set(buffer, length, "Mount point '%s' is already in use.", r->mntpoint);
    return W_EBUSY;
  }
  if (type != DRIVE_FIXED) {
    msg_set(buffer, length, "Mount point '%s' is already in use\nor the wrong type (%d).\n\n",
            r->mntpoint, static_cast<int>(type));
    return W_EINVAL;
  }
  return 0;
}

int MntPointPrepareDir(const MntArgs* r, int create, char* buffer, int length) {
  msg_clear(buffer, length);
  if (!r) return W_EINVAL;
  // A mount point without its terminator in the record's field would be
  // checked cut, as another folder.
  if (strnlen(r->mntpoint, MNT_TEXT_SIZE) >= MNT_TEXT_SIZE) {
    msg_set(buffer, length, "Mount point name is too long:\n'%.*s'", static_cast<int>(MNT_TEXT_SIZE),
            r->mntpoint);
    return W_ENAMETOOLONG;
  }
  const std::string mount(r->mntpoint, strnlen(r->mntpoint, kPathChars));
  // Only a folder on a drive of this machine is a mount point: a rooted or
  // relative path, a forward slash, a climb above the root or a link off the
  // machine's drives is refused before anything on the host is changed. The
  // walk goes over the canonical form, so every spelling of a folder (links
  // included) finds the same folder and volume.
  std::string canon;
  if (!winsim::mount_point_canonical(mount, &canon)) {
    msg_set(buffer, length, "'%s' is not on a valid drive letter.", mount.c_str());
    return ERROR_PATH_NOT_FOUND;
  }
  // The folder a volume will list as its mount point must fit its list.
  if (canon.size() > MNT_FOLDER_MAX) {
    msg_set(buffer, length, "Mount point name is too long:\n'%s'", mount.c_str());
    return W_ENAMETOOLONG;
  }
  // A folder that is a drive's root (through a link) is that drive, which is
  // never an empty folder: the volume there, or the drive itself, holds it.
  if (canon.size() == 3 && !MntPointIsDriveLetter(mount.c_str())) {
    msg_set(buffer, length, "Mount point directory '%s' is not empty.", mount.c_str());
    return W_ENOTEMPTY;
  }
  // Nothing is made before the folder is known to be usable: a folder that
  // the check refuses (in another file system's folder, on a volume that is
  // not NTFS) would otherwise be left in what is not this mount's.
  if (create) {
    int rc = MntPointPrepareDir(r, 0, buffer, length);
    if (rc != 0) return rc;
  }

restart:
  std::string work = canon;
  bool found = false;
  bool drive_root = false;
  MntEntry kind = MntEntry::missing;
  // In create mode: the last folder that could not be made because what
  // should hold it could not take it (a dead mount folder on the way).
  int make_error = 0;
  std::string make_path;
  for (;;) {
    int e = 0;
    kind = mnt_folder_kind(work, &e);
    if (work.size() == 3) {
      // A drive with a volume on it, or a drive folder on the host.
      found = GetDriveTypeA(work.c_str()) != DRIVE_NO_ROOT_DIR || kind == MntEntry::folder ||
              kind == MntEntry::link;
      drive_root = true;
      break;
    }
    if (kind != MntEntry::missing) {
      found = true;
      break;
    }
    if (create) {
      int made = mnt_folder_make(work);
      if (made == 0) goto restart;
      if (made != ERROR_PATH_NOT_FOUND && made != ERROR_FILE_NOT_FOUND) {
        msg_set(buffer, length, "Unexpected error trying to create '%s' (%d/0x%X).", work.c_str(),
                made, static_cast<unsigned>(made));
        return made;
      }
      make_error = ERROR_PATH_NOT_FOUND;  // the way to the folder is not there, as CreateDirectory says
      make_path = work;
    }
    work = mnt_folder_parent(work);
  }
  if (!found) {
    msg_set(buffer, length, "'%s' is not on a valid drive letter.", mount.c_str());
    return ERROR_PATH_NOT_FOUND;
  }
  if (!drive_root && kind == MntEntry::file) {
    msg_set(buffer, length, "'%s' must be on a mounted on an empty directory.", work.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  if (!create && work != canon) {
    // The folder would be made on the volume of what exists above it, which
    // must be NTFS: a volume of another type (this file system's own, which
    // keeps no folder on the host) is refused for that, before anything is
    // asked of its folders.
    int volume = check_volume(r, mount, work, buffer, length);
    if (volume != 0) return volume;
    // The first missing folder is made in what exists above it: a link
    // there that leads nowhere or loops, or a drive without its folder,
    // cannot hold it, and the mount would fail making it. The check says
    // so with the mount's own code and words.
    int hold = mnt_folder_hold_error(work);
    if (hold != 0) {
      const std::string next = canon.substr(0, canon.find('\\', drive_root ? 3 : work.size() + 1));
      msg_set(buffer, length, "Unexpected error trying to create '%s' (%d/0x%X).", next.c_str(), hold,
              static_cast<unsigned>(hold));
      return hold;
    }
    return 0;
  }
  if (create && work != canon) {
    // An existing folder above could not hold the next one: the mount folder
    // is not there, which a mount must not be told otherwise.
    if (make_error == 0) make_error = ERROR_PATH_NOT_FOUND;
    msg_set(buffer, length, "Unexpected error trying to create '%s' (%d/0x%X).",
            make_path.empty() ? canon.c_str() : make_path.c_str(), make_error,
            static_cast<unsigned>(make_error));
    return make_error;
  }
  if (drive_root || work != canon) {
    // Only an ancestor exists: the folder will be made on its volume.
    return check_volume(r, mount, work, buffer, length);
  }

  int e = 0;
  int listed = mnt_folder_list(work, &e);
  if (listed == -1) {
    // A check changes nothing: the mount that follows replaces the dead
    // folder, so it counts as a folder still to be made on its volume.
    if (kind == MntEntry::link && !create) return check_volume(r, mount, work, buffer, length);
    if (kind == MntEntry::link) {
      int rm = mnt_folder_unlink(work);
      if (rm != 0) {
        msg_set(buffer, length, "Unexpected error.  RemoveDirectory('%s') returned %d.",
                work.c_str(), rm);
        return rm;
      }
      goto restart;
    }
    msg_set(buffer, length, "Unexpected error.  FindFirstFile('%s') returned %d.", work.c_str(), e);
    return e;
  }
  if (listed == -2) {
    msg_set(buffer, length, "INTERNAL ERROR: FindNextFile returned %d for '%s'.", e,
            mount.c_str());
    return e;
  }
  if (listed == 1) {
    // Its files, where this configured file system's volume is mounted.
    MntOwnerStatus st;
    if (query_owner(r->fsname, &st) && st.configured && owner_volume_is(st, volume_at(canon + "\\")))
      return 0;
    msg_set(buffer, length, "Mount point directory '%s' is not empty.", mount.c_str());
    return W_ENOTEMPTY;
  }
  int rc = check_volume(r, mount, work, buffer, length);
  if (rc != 0) return rc;
  // An empty folder where another volume is mounted is that volume's root,
  // not a folder to take: the mount would attach over it only after the
  // driver had presented the volume.
  const std::string there = volume_at(canon + "\\");
  MntOwnerStatus st;
  if (!there.empty() && !(query_owner(r->fsname, &st) && owner_volume_is(st, there))) {
    msg_set(buffer, length, "Mount point directory '%s' is not empty.", mount.c_str());
    return W_ENOTEMPTY;
  }
  return 0;
}

int MntPointCreateDir(const MntArgs* r, char* buffer, int length) {
  return MntPointPrepareDir(r, 1, buffer, length);
}

// ---- The owner query ----

namespace {
MntOwnerQueryFn g_owner_query = nullptr;

bool query_owner(const char* fsname, MntOwnerStatus* st) {
  memset(st, 0, sizeof *st);
  MntOwnerQueryFn q = g_owner_query ? g_owner_query : MntOwnerQueryDefault;
  if (q(fsname, st) != 0) return false;
  st->mount_points[sizeof st->mount_points - 1] = '\0';
  st->mount_points[sizeof st->mount_points - 2] = '\0';
  st->volume[sizeof st->volume - 1] = '\0';
  st->mntpoint[sizeof st->mntpoint - 1] = '\0';
  return true;
}
}  // namespace

MntOwnerQueryFn MntCheckSetOwnerQuery(MntOwnerQueryFn query) {
  MntOwnerQueryFn previous = g_owner_query;
  g_owner_query = query;
  return previous ? previous : MntOwnerQueryDefault;
}
