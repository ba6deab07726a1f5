// Mounting a file system and attaching its mount point; see mount.h.
#include "mountcfg/mount.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "mountcfg/fsstatus_private.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mntfolder.h"
#include "mountcfg/mount_private.h"
#include "mountcfg/msgbuf.h"
#include "mountcfg/ntshares.h"
#include "mountcfg/regval.h"
#include "winsim/errors.h"
#include "winsim/mountpaths.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

namespace {

// Room for a volume GUID path or a DOS device's target.
constexpr DWORD kVolumeText = 300;
constexpr DWORD kErrorNotAReparsePoint = 4390;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string bounded(const char* text, size_t max_chars) {
  return text ? std::string(text, strnlen(text, max_chars)) : std::string();
}

}  // namespace

bool MntPointIsDriveLetter(const char* p) {
  return p && winsim::mount_point_is_drive_root(bounded(p, MNT_TEXT_SIZE - 1));
}

bool MntPointSame(const char* a, const char* b) {
  return winsim::mount_point_same(a ? a : "", b ? b : "");
}

MountPointHolder mount_point_holder(const char* mount_point, const char* device_path,
                                    const char* volume_name) {
  if (!mount_point) return MountPointHolder::kNone;
  auto own = [](bool same) { return same ? MountPointHolder::kOwn : MountPointHolder::kOther; };
  if (!MntPointIsDriveLetter(mount_point)) {
    // The whole text a record holds, as FsAddMountPoint and MntPointRemove
    // take it: a shorter cut would name another folder.
    std::string folder = bounded(mount_point, MNT_TEXT_SIZE - 1);
    if (folder.empty() || folder.back() != '\\') folder.push_back('\\');
    char there[kVolumeText];
    if (GetVolumeNameForVolumeMountPointA(folder.c_str(), there, sizeof there))
      return own(strcasecmp(there, volume_name ? volume_name : "") == 0);
    // No volume is mounted there (or there is no such folder): nothing to take.
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == kErrorNotAReparsePoint
               ? MountPointHolder::kNone
               : MountPointHolder::kOther;
  }
  char root[4] = {upper(mount_point[0]), ':', '\\', '\0'};
  char drive[3] = {upper(mount_point[0]), ':', '\0'};
  char there[kVolumeText];
  if (GetVolumeNameForVolumeMountPointA(root, there, sizeof there))
    return own(strcasecmp(there, volume_name ? volume_name : "") == 0);
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return MountPointHolder::kOther;  // cannot tell
  char target[kVolumeText];
  if (QueryDosDeviceA(drive, target, sizeof target) != 0)
    return own(strcasecmp(target, device_path ? device_path : "") == 0);
  return GetLastError() == ERROR_FILE_NOT_FOUND ? MountPointHolder::kNone
                                                : MountPointHolder::kOther;
}

bool MntPointHeldByOther(const char* mount_point, const char* device_path,
                         const char* volume_name) {
  return mount_point_holder(mount_point, device_path, volume_name) == MountPointHolder::kOther;
}

int FsAddMountPoint(const char* name, const char* mount_point, const char* device_path,
                    const char* volume_name) {
  return mount_point_add(name, mount_point, device_path, volume_name, nullptr);
}

int mount_point_add(const char* name, const char* mount_point, const char* device_path,
                    const char* volume_name, const FsStatus* known) {
  if (!name || !mount_point || !device_path || !volume_name) return W_EINVAL;
  std::string mp = bounded(mount_point, MNT_TEXT_SIZE - 1);
  if (MntPointIsDriveLetter(mp.c_str())) {
    char root[4] = {upper(mp[0]), ':', '\\', '\0'};
    char drive[3] = {upper(mp[0]), ':', '\0'};
    // Another volume's letter stays that volume's: neither its mount point
    // nor its DOS device is taken over.
    if (MntPointHeldByOther(root, device_path, volume_name)) return W_EBUSY;
    char there[kVolumeText];
    bool attached = GetVolumeNameForVolumeMountPointA(root, there, sizeof there) &&
                    strcasecmp(there, volume_name) == 0;
    if (!attached && !SetVolumeMountPointA(root, volume_name))
      return static_cast<int>(GetLastError());
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, drive, device_path))
      return static_cast<int>(GetLastError());
    return 0;
  }
  std::string folder;
  if (!winsim::mount_point_canonical(mp, &folder)) {
    mnt_folder_log_off_drive("attaching", mp.c_str());
    return ERROR_PATH_NOT_FOUND;
  }
  FsStatus* st = nullptr;
  int rc = FsStatusRequery(name, known, 1, &st);
  if (rc != 0) return rc;
  // A drive's root is no folder to make.
  if (folder.size() > 3) {
    rc = mnt_folder_make(folder);
    if (rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS) rc = 0;  // an existing folder is fine
    folder.push_back('\\');
  }
  if (rc == 0 && !SetVolumeMountPointA(folder.c_str(), volume_name))
    rc = static_cast<int>(GetLastError());
  if (rc == 0) {
    // A file system mounted on a folder gives up its drive letters.
    size_t off = 0;
    while (off < sizeof st->mount_points && st->mount_points[off] != '\0') {
      const char* entry = st->mount_points + off;
      size_t len = strnlen(entry, sizeof st->mount_points - off);
      if (off + len >= sizeof st->mount_points) break;
      if (MntPointIsDriveLetter(entry)) {
        char root[4] = {upper(entry[0]), ':', '\\', '\0'};
        char drive[3] = {upper(entry[0]), ':', '\0'};
        if (!DeleteVolumeMountPointA(root)) {
          rc = static_cast<int>(GetLastError());
          break;
        }
        (void)DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH | DDD_EXACT_MATCH_ON_REMOVE,
                               drive, st->device);
      }
      off += len + 1;
    }
  }
  FsStatusFree(&st);
  return rc;
}

namespace {

// FsMount with the first status built by query (FsStatusQuery's shape;
// context passed through): a pass or a mount by name hands over what it
// found for the file system.
using StatusQuery = int (*)(void* context, const char* name, FsStatus** out);

int query_whole(void*, const char* name, FsStatus** out) { return FsStatusQuery(name, out); }

int mount_node(VolNode* node, StatusQuery query, void* context, char* err, int err_size) {
  msg_clear(err, err_size);
  if (!node) return W_EINVAL;
  char name[FSSTATUS_NAME_SIZE];
  snprintf(name, sizeof name, "%s", node->status ? node->status->name : "");
  node->flags |= VOLNODE_BUSY;

  FsStatus* st = nullptr;
  uint8_t* request = nullptr;
  std::string folder;   // the mount folder, canonical, when this mount prepared it
  std::string existed;  // the deepest folder of its path that was there before
  char answer[MOUNTCONTROL_OUT_SIZE];
  memset(answer, 0, sizeof answer);
  int rc = query(context, name, &st);
  if (rc != 0) {
    msg_set(err, err_size, "Error getting volume information for '%s' (%d/0x%X)", name, rc,
            static_cast<unsigned>(rc));
    goto done;
  }
  if (!st->mntargs) {
    rc = ERROR_FILE_NOT_FOUND;
    msg_set(err, err_size, "Internal Error: No mount arguments for '%s' (%d/0x%X)", name, rc,
            static_cast<unsigned>(rc));
    goto done;
  }
  if (!MntPointIsDriveLetter(st->mntargs->mntpoint)) {
    // Only folders this mount creates are removed again when it fails; the
    // preparation may make them and still refuse the folder (on a volume
    // that is not NTFS). A folder on no drive is refused before anything is
    // made, so there is nothing to remember.
    if (winsim::mount_point_canonical(bounded(st->mntargs->mntpoint, MNT_TEXT_SIZE - 1), &folder))
      existed = mnt_folder_deepest_existing(folder);
    rc = MntPointCreateDir(st->mntargs, err, err_size);
    if (rc != 0) goto done;
  } else if (MntPointHeldByOther(st->mntargs->mntpoint, st->device, st->volume)) {
    // Another volume's letter: refused before the driver is asked, which
    // would otherwise present the volume with no mount point to show it.
    rc = W_EBUSY;
    msg_set(err, err_size, "Failed to add mount point for '%s' (%d/0x%X)", name, rc,
            static_cast<unsigned>(rc));
    goto done;
  }
  st->mntargs->syslog = MntArgsSysLogLevel();
  st->mntargs->mntoptions |= MNTOPT_ALWAYS;
  if (FstabRecentMountError(st->mntargs)) {
    st->mntargs->mntoptions |= MNTOPT_RECENT_MOUNT_ERROR;
    node->flags |= VOLNODE_NOTED;
  } else {
    st->mntargs->mntoptions &= ~MNTOPT_RECENT_MOUNT_ERROR;
    node->flags &= static_cast<uint8_t>(~VOLNODE_NOTED);
  }
  {
    size_t length = MountControlSize(st->mntargs);
    request = length ? static_cast<uint8_t*>(XR_ALLOC(length)) : nullptr;
    if (!request) {
      rc = length ? static_cast<int>(ERROR_NOT_ENOUGH_MEMORY) : static_cast<int>(W_EINVAL);
      msg_set(err, err_size, length ? "Out of memory for '%s' (%d/0x%X)"
                                    : "Mount control request failed for '%s' (%d/0x%X)",
              name, rc, static_cast<unsigned>(rc));
      goto done;
    }
    MountControlEncode(st->mntargs, request, length);
    rc = XrfsIoctl(XRFS_IOCTL_MOUNT, request, static_cast<int>(length), answer, sizeof answer);
  }
  answer[sizeof answer - 1] = '\0';
  if (rc == ERROR_ALREADY_EXISTS || rc == ERROR_BUSY) {
    if (!st->device[0]) snprintf(st->device, sizeof st->device, "%s", answer);
    node->flags |= VOLNODE_NOTED;
    rc = 0;
  } else if (rc != 0) {
    msg_set(err, err_size, "Mount control request failed for '%s' (%d/0x%X)", name, rc,
            static_cast<unsigned>(rc));
    goto done;
  }
  {
    // The record and the volume are those the first status found, read
    // again; a volume the driver presented under another name is looked for.
    FsStatus* before = st;
    st = nullptr;
    rc = FsStatusRequery(name, before, 1, &st);
    FsStatusFree(&before);
  }
  if (rc != 0) {
    msg_set(err, err_size, "Status query failed for '%s' after mount (%d/0x%X)", name, rc,
            static_cast<unsigned>(rc));
    goto done;
  }
  if (!st->mntargs) {
    // The configuration went away while mounting.
    rc = ERROR_FILE_NOT_FOUND;
    msg_set(err, err_size, "Internal Error: No mount arguments for '%s' (%d/0x%X)", name, rc,
            static_cast<unsigned>(rc));
    goto done;
  }
  if (!st->device[0]) snprintf(st->device, sizeof st->device, "%s", answer);
  rc = mount_point_add(name, st->mntargs->mntpoint, st->device, st->volume, st);
  if (rc != 0) {
    msg_set(err, err_size, "Failed to add mount point for '%s' (%d/0x%X)", name, rc,
            static_cast<unsigned>(rc));
    goto done;
  }
  {
    // The file system is mounted where its record says: a share on its
    // drive that cannot be published again (its folder gone) is that
    // share's failure, not the mount's. It is said in err and in the log,
    // and the share's definition stays for the server service's next start.
    int shares = NtSharesRefresh(name, st->mntargs->mntpoint);
    if (shares != 0) {
      char text[FSSTATUS_NAME_SIZE + 64];
      snprintf(text, sizeof text, "Failed to refresh CIFS shares for '%s' (%d/0x%X)", name, shares,
               static_cast<unsigned>(shares));
      msg_set(err, err_size, "%s", text);
      xr_msg(MSG_WARNING, "%s", text);
    }
  }

done:
  if (rc != 0 && !folder.empty()) mnt_folder_remove_made(folder, existed);
  if (st && st->mntargs) FstabSetLastErr(st->mntargs, rc);
  if (request) XR_FREE(request);
  FsStatusFree(&st);
  node->flags &= static_cast<uint8_t>(~VOLNODE_BUSY);
  return rc;
}

// The node's own status, a moment old, read again.
int query_node(void* node, const char* name, FsStatus** out) {
  return FsStatusRequery(name, static_cast<VolNode*>(node)->status, 0, out);
}

int query_batch(void* batch, const char* name, FsStatus** out) {
  return static_cast<FsStatusBatch*>(batch)->fresh(name, out);
}

}  // namespace

namespace {

// The status names of the nodes with (done) or without the VOLNODE_DONE
// mark, in list order.
std::vector<std::string> names_by_done(const VolList* list, bool done) {
  std::vector<std::string> names;
  for (const VolNode* n = list->first; n; n = n->next)
    if (((n->flags & VOLNODE_DONE) != 0) == done)
      names.emplace_back(n->status ? n->status->name : "",
                         n->status ? strnlen(n->status->name, FSSTATUS_NAME_SIZE - 1) : 0);
  return names;
}

std::vector<std::string> pass_names_done(const VolList* list) { return names_by_done(list, true); }

}  // namespace

std::vector<std::string> pass_names(const VolList* list) { return names_by_done(list, false); }

int FsMount(VolNode* node, char* err, int err_size) {
  return mount_node(node, &query_whole, nullptr, err, err_size);
}

int FsMountByName(const char* name, char* err, int err_size) {
  msg_clear(err, err_size);
  const char* n = name ? name : "";
  VolList* list = nullptr;
  int rc = VolListLoadConfigured(&list);
  if (rc != 0) {
    msg_set(err, err_size, "Internal Error: Could not load\nRegistry information for '%s' (%d/0x%X)",
            n, rc, static_cast<unsigned>(rc));
    return rc;
  }
  VolNode* node = nullptr;
  rc = VolListFindByFsname(list, n, &node);
  const FstabUnreadable* broken = rc != 0 ? VolListFindUnreadable(list, n) : nullptr;
  if (broken) {
    // Its own record is there but cannot be read: that is its error.
    rc = broken->status;
    msg_set(err, err_size, "Internal Error: Could not load\nRegistry information for '%s' (%d/0x%X)",
            n, rc, static_cast<unsigned>(rc));
  } else if (rc != 0) {
    msg_set(err, err_size, "Internal Error: '%s' not found in list (%d/0x%X)", n, rc,
            static_cast<unsigned>(rc));
  } else {
    // The list was loaded just now: its status of the file system is what
    // a query finds, and is only read again.
    rc = mount_node(node, &query_node, node, err, err_size);
  }
  VolListFree(&list);
  return rc;
}

int VolListMountAll(VolList* list, char* err, int err_size) {
  msg_clear(err, err_size);
  if (!list) return 0;
  // Every status comes from one walk of the store and one enumeration of
  // the volumes, made here; each file system's record and volume are read
  // again right before its mount.
  FsStatusBatch statuses(pass_names(list));
  char text[512];
  for (VolNode* n = list->first; n; n = n->next) {
    if (n->flags & VOLNODE_DONE) {
      n->flags |= VOLNODE_NOTED;
      continue;
    }
    int rc = mount_node(n, &query_batch, &statuses, text, sizeof text);
    n->flags |= rc ? VOLNODE_FAILED : VOLNODE_DONE;
    n->error = rc;
    if (rc) msg_set(err, err_size, "%s", text);
  }
  return 0;
}

int mount_back(VolList* list, char* err, int err_size) {
  msg_clear(err, err_size);
  if (!list) return 0;
  FsStatusBatch statuses(pass_names_done(list));
  int first = 0;
  char text[512];
  for (VolNode* n = list->first; n; n = n->next) {
    if (!(n->flags & VOLNODE_DONE)) continue;
    n->flags &= static_cast<uint8_t>(~VOLNODE_DONE);
    int rc = mount_node(n, &query_batch, &statuses, text, sizeof text);
    n->error = rc;
    if (rc != 0) {
      n->flags |= VOLNODE_FAILED;
      if (!first) first = rc;
      msg_set(err, err_size, "%s", text);
    }
  }
  return first;
}
