// Mount-point checks: a drive letter must be free or this file system's own;
// a mount folder must be empty (or this file system's) and lie on NTFS (or be
// where this file system's own volume is mounted).
//
// A mount folder whose volume is gone shows on the host as a dangling
// symbolic link, the counterpart of a dead junction: it cannot be listed.
// Preparing the folder for a mount removes it so the folder can be made
// again; a check leaves it, since the mount will replace it.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "mountcfg/mntcheck.h"
#include "mountcfg/msgbuf.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

namespace {

constexpr size_t kPathChars = 255;
// Room for a volume GUID path or a mount point.
constexpr size_t MAX_VOLUME_TEXT = 272;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_drive_letter(const char* p) {
  return is_letter(p[0]) && p[1] == ':' && (p[2] == '\0' || (p[2] == '\\' && p[3] == '\0'));
}

std::string strip_one_slash(std::string s) {
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// Drive letters name the same drive whatever their case.
bool same_drive(const char* a, const char* b) {
  return is_drive_letter(a) && is_drive_letter(b) &&
         toupper(static_cast<unsigned char>(a[0])) == toupper(static_cast<unsigned char>(b[0]));
}

// Whether a drive path climbs above its drive's root ("C:\..\x"): such a
// folder is not on its drive at all.
bool climbs_out(const std::string& path) {
  size_t i = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  int depth = 0;
  while (i < path.size()) {
    while (i < path.size() && (path[i] == '\\' || path[i] == '/')) ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '\\' && path[j] != '/') ++j;
    std::string part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return true;
    } else {
      ++depth;
    }
  }
  return false;
}

// The first entry of a multi-string, or "".
std::string first_mount_point(const MntOwnerStatus& st) {
  return std::string(st.mount_points, strnlen(st.mount_points, sizeof st.mount_points));
}

bool query_owner(const char* fsname, MntOwnerStatus* st);

// Two paths name the same place: case ignored, one trailing backslash each.
bool same_path(const std::string& a, const std::string& b) {
  std::string x = strip_one_slash(a), y = strip_one_slash(b);
  return x.size() == y.size() && strncasecmp(x.c_str(), y.c_str(), x.size()) == 0;
}

// Whether the file system's own volume is mounted at path.
bool owner_mounted_at(const char* fsname, const std::string& path) {
  MntOwnerStatus st;
  if (!query_owner(fsname, &st)) return false;
  size_t off = 0;
  while (off < sizeof st.mount_points && st.mount_points[off] != '\0') {
    const char* mp = st.mount_points + off;
    size_t n = strnlen(mp, sizeof st.mount_points - off);
    if (same_path(std::string(mp, n), path)) return true;
    off += n + 1;
  }
  return false;
}

// What an entry on the host is.
enum class Kind { missing, folder, file, link };

Kind entry_kind(const std::string& system_path, int* error) {
  *error = 0;
  std::string host;
  // A trailing separator would make lstat look through a link.
  std::string path = system_path.size() > 3 ? strip_one_slash(system_path) : system_path;
  if (!winsim::host_path(path, &host)) {
    *error = static_cast<int>(GetLastError());
    return Kind::missing;
  }
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) {
    *error = winsim::win32_from_errno(errno);
    return Kind::missing;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // A link to a folder, or a dead one, stands for a junction.
    if (stat(host.c_str(), &target) != 0 || S_ISDIR(target.st_mode)) return Kind::link;
    return Kind::file;
  }
  return S_ISDIR(st.st_mode) ? Kind::folder : Kind::file;
}

// The volume check of a mount folder (or of its deepest existing ancestor).
int check_volume(const MntArgs* r, const std::string& mount, const std::string& path, char* buffer,
                 int length) {
  char root[MAX_VOLUME_TEXT];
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
  if (same_path(root, mount) && owner_mounted_at(r->fsname, mount)) return 0;
  msg_set(buffer, length, "Mount Point '%s' is \nnot a NTFS file system.", mount.c_str());
  return W_EINVAL;
}

// Lists the mount folder: 0 empty, 1 not empty, or the error (set in *e).
int list_folder(const std::string& path, int* e) {
  *e = 0;
  std::string host;
  if (!winsim::host_path(path, &host)) {
    *e = static_cast<int>(GetLastError());
    return -1;
  }
  DIR* d = opendir(host.c_str());
  if (!d) {
    *e = winsim::win32_from_errno(errno);
    return -1;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) {
      if (errno != 0) {
        *e = winsim::win32_from_errno(errno);
        result = -2;
      }
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    result = 1;
    break;
  }
  closedir(d);
  return result;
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
  if (!is_drive_letter(r->mntpoint)) return MntPointPrepareDir(r, 0, buffer, length);

  char root[4] = {r->mntpoint[0], ':', '\\', '\0'};
  UINT type = GetDriveTypeA(root);
  if (type == DRIVE_NO_ROOT_DIR) return 0;

  MntOwnerStatus st;
  bool held = false;
  if (query_owner(r->fsname, &st)) {
    std::string first = first_mount_point(st);
    if (!first.empty())
      held = strncasecmp(first.c_str(), root, 8) == 0;
    else
      held = st.configured && (same_drive(st.mntpoint, r->mntpoint) ||
                               strncmp(st.mntpoint, r->mntpoint, MNT_TEXT_SIZE) == 0);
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
  const std::string mount(r->mntpoint, strnlen(r->mntpoint, kPathChars));
  if (climbs_out(mount)) {
    msg_set(buffer, length, "'%s' is not on a valid drive letter.", mount.c_str());
    return ERROR_PATH_NOT_FOUND;
  }

restart:
  std::string work = mount;
  bool found = false;
  bool drive_root = false;
  Kind kind = Kind::missing;
  for (;;) {
    if (is_drive_letter(work.c_str())) {
      work = work.substr(0, 2) + "\\";
      int e = 0;
      // A drive with a volume on it, or a drive folder on the host.
      kind = entry_kind(work, &e);
      found = GetDriveTypeA(work.c_str()) != DRIVE_NO_ROOT_DIR || kind == Kind::folder ||
              kind == Kind::link;
      drive_root = true;
      break;
    }
    int e = 0;
    kind = entry_kind(work, &e);
    if (kind != Kind::missing) {
      found = true;
      break;
    }
    if (create) {
      std::string host;
      int made = static_cast<int>(ERROR_PATH_NOT_FOUND);
      if (!winsim::host_path(work, &host))
        made = static_cast<int>(GetLastError());
      else
        made = mkdir(host.c_str(), 0777) == 0 ? 0 : winsim::win32_from_errno(errno);
      if (made == 0) goto restart;
      if (made != ERROR_PATH_NOT_FOUND && made != ERROR_FILE_NOT_FOUND) {
        msg_set(buffer, length, "Unexpected error trying to create '%s' (%d/0x%X).", work.c_str(),
                made, static_cast<unsigned>(made));
        return made;
      }
    }
    std::string trimmed = strip_one_slash(work);
    size_t cut = trimmed.rfind('\\');
    if (cut == std::string::npos || cut == 0) break;
    work = trimmed.substr(0, cut);
  }
  if (!found) {
    msg_set(buffer, length, "'%s' is not on a valid drive letter.", mount.c_str());
    return ERROR_PATH_NOT_FOUND;
  }
  if (!drive_root && kind == Kind::file) {
    msg_set(buffer, length, "'%s' must be on a mounted on an empty directory.", work.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  if (drive_root || strip_one_slash(work) != strip_one_slash(mount)) {
    // Only an ancestor exists: the folder will be made on its volume.
    return check_volume(r, mount, work, buffer, length);
  }

  int e = 0;
  int listed = list_folder(work, &e);
  if (listed == -1) {
    // A check changes nothing: the mount that follows replaces the dead
    // folder, so it counts as a folder still to be made on its volume.
    if (kind == Kind::link && !create) return check_volume(r, mount, work, buffer, length);
    if (kind == Kind::link) {
      std::string host = winsim::host_path(work);
      if (host.empty() || unlink(strip_one_slash(host).c_str()) != 0) {
        int rm = host.empty() ? static_cast<int>(GetLastError()) : winsim::win32_from_errno(errno);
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
    MntOwnerStatus st;
    if (query_owner(r->fsname, &st) && st.configured && same_path(first_mount_point(st), mount))
      return 0;
    msg_set(buffer, length, "Mount point directory '%s' is not empty.", mount.c_str());
    return W_ENOTEMPTY;
  }
  return check_volume(r, mount, work, buffer, length);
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
  st->mntpoint[sizeof st->mntpoint - 1] = '\0';
  return true;
}
}  // namespace

MntOwnerQueryFn MntCheckSetOwnerQuery(MntOwnerQueryFn query) {
  MntOwnerQueryFn previous = g_owner_query;
  g_owner_query = query;
  return previous ? previous : MntOwnerQueryDefault;
}
