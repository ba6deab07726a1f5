// Detaching mount points, locking volumes and unmounting; see mount.h.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mountcfg/fsstatus_private.h"
#include "mountcfg/mntfolder.h"
#include "mountcfg/mount.h"
#include "mountcfg/mount_private.h"
#include "mountcfg/msgbuf.h"
#include "winsim/errors.h"
#include "winsim/mountpaths.h"
#include "winsim/sleep.h"
#include "winsim/status.h"
#include "winsim/volumes.h"
#include "winsim/winio.h"
#include "winsim/xrfsdev.h"

namespace {

constexpr int kUnmountTries = 40;
constexpr DWORD kUnmountWaitMs = 250;
constexpr int kErrorNotAReparsePoint = 4390;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Results of the lock that mean there is no volume to lock.
bool no_volume(int rc) {
  return rc == 0 || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_NOT_READY;
}

#ifdef XRFS_TESTING
std::atomic<void (*)(const char*)> g_pass_hook{nullptr};
#endif

}  // namespace

int MntPointRemove(const char* mount_point, const char* device_path) {
  if (!mount_point) return W_EINVAL;
  // The whole text: a record's (255 characters) or a status list's entry
  // (a canonical folder, longer through a link), as the mount attached it: a
  // mount point cut shorter would be another folder, and the folder the
  // mount made would stay behind.
  std::string mp(mount_point, strnlen(mount_point, FSSTATUS_MOUNTS_SIZE));
  int rc = 0;
  if (MntPointIsDriveLetter(mp.c_str())) {
    char drive[3] = {upper(mp[0]), ':', '\0'};
    char root[4] = {upper(mp[0]), ':', '\\', '\0'};
    if (!DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH | DDD_EXACT_MATCH_ON_REMOVE,
                          drive, device_path ? device_path : "")) {
      int e = static_cast<int>(GetLastError());
      if (e != ERROR_FILE_NOT_FOUND) rc = e;
    }
    if (!DeleteVolumeMountPointA(root)) {
      int e = static_cast<int>(GetLastError());
      if (e != ERROR_FILE_NOT_FOUND && rc == 0) rc = e;
    }
  } else {
    std::string folder;
    if (!winsim::mount_point_canonical(mp, &folder)) {
      mnt_folder_log_off_drive("detaching", mp.c_str());
      return 0;
    }
    if (!DeleteVolumeMountPointA((folder.size() > 3 ? folder + "\\" : folder).c_str())) {
      int e = static_cast<int>(GetLastError());
      if (e != kErrorNotAReparsePoint && e != ERROR_FILE_NOT_FOUND) rc = e;
    } else if (folder.size() > 3 && mnt_folder_made(folder)) {
      // The folder a mount made goes with it; one the user made (a drive's
      // root never is a mount's) stays.
      rc = mnt_folder_remove(folder);
    }
  }
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) rc = 0;
  return rc;
}

int FsLockVolume(const char* name, const char* volume_name, int test_only) {
  std::string candidates[3];
  std::string volume(volume_name ? volume_name : "", volume_name ? strnlen(volume_name, 258) : 0);
  if (!volume.empty() && volume.back() == '\\') volume.pop_back();
  candidates[0] = volume;
  // The whole name: the device of a name cut shorter would be another's.
  const std::string whole(name ? name : "", name ? strnlen(name, FSSTATUS_NAME_SIZE) : 0);
  candidates[1] = "\\\\.\\Device\\HyfsDisk_" + whole;
  candidates[2] = "\\\\.\\HyfsDisk_" + whole;
  winsim::DrvHandle h = nullptr;
  int first_error = 0;
  for (const auto& c : candidates) {
    h = winsim::drv_open(c.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
    if (h) break;
    if (first_error == 0) first_error = static_cast<int>(GetLastError());
  }
  if (!h) return first_error;
  int rc = 0;
  bool locked = false;
  if (!winsim::drv_io_control(h, winsim::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr)) {
    rc = static_cast<int>(GetLastError());
  } else {
    locked = true;
    if (!test_only &&
        !winsim::drv_io_control(h, winsim::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, nullptr))
      rc = static_cast<int>(GetLastError());
    if (winsim::drv_io_control(h, winsim::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr)) {
      locked = false;
    } else if (rc == 0) {
      rc = static_cast<int>(GetLastError());
    }
  }
  (void)locked;  // closing the handle releases a lock still held
  winsim::drv_close(h);
  return rc;
}

namespace {

// Whether the volume a status found for the file system (volume) is gone:
// the wait asks that volume alone whether it still carries the file
// system's device. Without a volume name (the volumes could not be looked
// at) every volume is looked at.
bool volume_gone(FsStatus* st, const char* volume) {
  if (!volume[0]) return FsStatusFindVolume(st) != 0;
  return !FsStatusVolumeIsOwn(volume, st->name);
}

// FsUnmount from its status record on (st: built just now for name).
int unmount_status(const char* name, FsStatus* st) {
  int rc = 0;
  int result = 0;
  bool detached = false;
  // What this unmount detached, to be put back when it fails: the volume
  // goes back to the mount points it had, not to a part of them.
  std::vector<std::string> put_back;
  char volume[FSSTATUS_VOLUME_SIZE];
  snprintf(volume, sizeof volume, "%s", st->volume);
  do {
    if (!st->mntargs && st->fs_type[0] == '\0') break;  // nothing mounted
    rc = FsLockVolume(name, volume, 1);
    if (!no_volume(rc)) {
      result = rc;  // in use: nothing was changed
      break;
    }
    if (!st->mntargs && strcmp(st->fs_type, "HYFS") != 0) {
      result = W_ENOMEM;  // 12: the volume is not one of this system's
      break;
    }
    size_t off = 0;
    while (off < sizeof st->mount_points && st->mount_points[off] != '\0') {
      const char* entry = st->mount_points + off;
      size_t len = strnlen(entry, sizeof st->mount_points - off);
      if (off + len >= sizeof st->mount_points) break;
      rc = MntPointRemove(entry, st->device);
      if (rc == 0) {
        detached = true;
        put_back.emplace_back(entry, len);
      } else if (result == 0) {
        result = rc;
      }
      off += len + 1;
    }
    // The configured letter or folder is detached only when it is this file
    // system's: another volume that holds it now keeps it. A folder on no
    // drive was never attached; the unmount goes on without it.
    const char* configured = st->mntargs ? st->mntargs->mntpoint : nullptr;
    std::string folder;
    if (configured && !MntPointIsDriveLetter(configured) &&
        !winsim::mount_point_canonical(std::string(configured, strnlen(configured, MNT_TEXT_SIZE - 1)),
                                       &folder)) {
      mnt_folder_log_off_drive("unmounting", configured);
    } else if (configured) {
      MountPointHolder holder = mount_point_holder(configured, st->device, volume);
      rc = holder == MountPointHolder::kOther ? 0 : MntPointRemove(configured, st->device);
      if (rc == 0 && holder == MountPointHolder::kOwn) {
        // Put back only when it was this volume's: a letter or folder the
        // record names but the volume never had is not given to it.
        detached = true;
        bool listed = false;
        for (const std::string& p : put_back) listed = listed || MntPointSame(p.c_str(), configured);
        if (!listed) put_back.emplace_back(configured, strnlen(configured, MNT_TEXT_SIZE - 1));
      } else if (rc != 0 && rc != ERROR_FILE_NOT_FOUND && result == 0) {
        result = rc;
      }
    }
    rc = FsLockVolume(name, volume, 0);
    if (!no_volume(rc) && result == 0) result = rc;
    if (result == 0) {
      int tries = 0;
      for (; tries < kUnmountTries; ++tries) {
        if (volume_gone(st, volume)) break;
        Sleep(kUnmountWaitMs);
      }
      if (tries == kUnmountTries) result = ERROR_TIMEOUT;
    }
    if (result != 0 && detached) {
      // Folders first: attaching a folder takes the volume's drive letters
      // away, so the letters come after them.
      for (bool letters : {false, true})
        for (const std::string& p : put_back)
          if (MntPointIsDriveLetter(p.c_str()) == letters)
            (void)mount_point_add(name, p.c_str(), st->device, volume, st);
    }
  } while (false);
  return result;
}

}  // namespace

int FsUnmount(const char* name) {
  FsStatus* st = nullptr;
  int rc = FsStatusQuery(name, &st);
  if (rc != 0) return rc;
  rc = unmount_status(name, st);
  FsStatusFree(&st);
  return rc;
}

int VolListUnmountAll(VolList* list) {
  if (!list) return 0;
  // Every status comes from one walk of the store and one enumeration of
  // the volumes, made here; each file system's record and volume are read
  // again right before its unmount, so a record or volume that another
  // program changed meanwhile is not taken for it.
  FsStatusBatch statuses(pass_names(list));
  int first = 0;
  for (VolNode* n = list->first; n; n = n->next) {
    if (n->flags & VOLNODE_DONE) {
      n->flags |= VOLNODE_NOTED;
      continue;
    }
    char name[FSSTATUS_NAME_SIZE];
    snprintf(name, sizeof name, "%s", n->status ? n->status->name : "");
#ifdef XRFS_TESTING
    if (auto hook = g_pass_hook.load()) hook(name);
#endif
    FsStatus* st = nullptr;
    int rc = statuses.fresh(name, &st);
    if (rc == 0) rc = unmount_status(name, st);
    FsStatusFree(&st);
    n->flags |= rc ? VOLNODE_FAILED : VOLNODE_DONE;
    n->error = rc;
    if (rc && !first) first = rc;
  }
  return first;
}

#ifdef XRFS_TESTING
void unmount_pass_hook_for_tests(void (*hook)(const char* name)) { g_pass_hook.store(hook); }
#endif

namespace {

// The status of a file system shows a volume of it: mounted somewhere, or
// presented by the driver without a mount point.
bool shows_volume(const FsStatus* st) {
  return st->fs_type[0] != '\0' || st->mount_points[0] != '\0';
}

// A node for the file system name, whose record cannot be read: its volume
// is still found, and unmounted, by that name. 0 or 12.
int append_named_node(VolList* list, const char* name) {
  VolNode* found = nullptr;
  if (VolListFindByFsname(list, name, &found) == 0) return 0;
  FsStatus* s = nullptr;
  return vol_list_append_new(list, name, &s);
}

// A node for each volume of this file system type that no record names (its
// record removed while it was mounted): the drivers serve it all the same,
// so it is checked and unmounted by its name like the others. 0 or the
// volume walk's error.
int append_unrecorded_volumes(VolList* list) {
  VolList* volumes = VolListNew();
  if (!volumes) return W_ENOMEM;
  int rc = VolListAddVolumes(volumes);
  for (VolNode* n = rc == 0 ? volumes->first : nullptr; n && rc == 0; n = n->next) {
    const FsStatus* s = n->status;
    if (s && s->name[0] && strcmp(s->fs_type, "HYFS") == 0) rc = append_named_node(list, s->name);
  }
  VolListFree(&volumes);
  return rc;
}

}  // namespace

int unmount_configured_all_or_none(VolList** unmounted, char* err, int err_size) {
  if (unmounted) *unmounted = nullptr;
  msg_clear(err, err_size);
  VolList* list = nullptr;
  int rc = VolListLoadConfigured(&list);
  if (rc != 0) return rc;
  for (uint32_t i = 0; rc == 0 && i < list->unreadable_count; ++i)
    if (list->unreadable[i].fsname[0]) rc = append_named_node(list, list->unreadable[i].fsname);
  if (rc == 0) rc = append_unrecorded_volumes(list);
  // Every file system in use is found before any is unmounted: a busy one
  // ends the pass with nothing changed.
  FsStatusBatch statuses(pass_names(list));
  for (VolNode* n = rc == 0 ? list->first : nullptr; n; n = n->next) {
    FsStatus* st = nullptr;
    rc = statuses.fresh(n->status->name, &st);
    if (rc == 0 && shows_volume(st)) {
      int lock = FsLockVolume(n->status->name, st->volume, 1);
      if (!no_volume(lock)) rc = lock;
    }
    FsStatusFree(&st);
    if (rc != 0) break;
  }
  // Then each is unmounted; when one cannot be (a file opened since the
  // check, a volume that does not go), those this pass unmounted are
  // mounted again, so a failed pass leaves every file system as it was.
  for (VolNode* n = rc == 0 ? list->first : nullptr; n; n = n->next) {
    char name[FSSTATUS_NAME_SIZE];
    snprintf(name, sizeof name, "%s", n->status->name);
#ifdef XRFS_TESTING
    if (auto hook = g_pass_hook.load()) hook(name);
#endif
    FsStatus* st = nullptr;
    rc = statuses.fresh(name, &st);
    bool had_volume = rc == 0 && shows_volume(st);
    if (rc == 0) rc = unmount_status(name, st);
    FsStatusFree(&st);
    n->error = rc;
    if (rc != 0) {
      n->flags |= VOLNODE_FAILED;
      break;
    }
    if (had_volume) n->flags |= VOLNODE_DONE;
  }
  if (rc != 0) {
    (void)mount_back(list, err, err_size);
    VolListFree(&list);
    return rc;
  }
  if (unmounted)
    *unmounted = list;
  else
    VolListFree(&list);
  return 0;
}

int FsUnmountAllConfigured() { return unmount_configured_all_or_none(nullptr, nullptr, 0); }
