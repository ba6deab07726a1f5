// The host's volume list, the configured file systems and the import check;
// see fsstatus.h.
#include "mountcfg/fsstatus.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/base/alloc.h"
#include "mountcfg/errbox.h"
#include "mountcfg/fsstatus_private.h"
#include "mountcfg/fstab.h"
#include "mountcfg/fstab_private.h"
#include "mountcfg/mount.h"
#include "mountcfg/msgbuf.h"
#include "mountcfg/regval.h"
#include "winsim/errors.h"
#include "winsim/mountpaths.h"
#include "winsim/msgbox.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

namespace {

constexpr DWORD kBuildVolumeName = 256;
// Room for the longest key name the registry holds (255 characters): a
// user's key or a share under Network with a long name neither hides the
// keys after it nor ends the walk. Only a value's name can be longer; values
// come after every subkey and are passed over.
constexpr DWORD kKeyName = 257;
constexpr int kShowText = 8000;
constexpr int kShowReserve = 80;
constexpr const char* kOtherUsers = "Offline or Mapped by Other Users";
constexpr int kErrorDeviceInUse = 160;  // the import's mount point is taken

// Whether a node has the mount point whose key (winsim::mount_point_key) is
// given. The keys of one lookup's pass list each folder once, and a drive
// letter is compared by its text, without reading any folder.
bool node_has_mount_point(const VolNode* n, const std::string& key, bool drive,
                          winsim::MountPointKeys* keys) {
  // A drive letter is only ever a drive letter: other candidates are passed
  // over by their text.
  auto same = [&](std::string_view candidate) {
    if (drive && !winsim::mount_point_is_drive_root(candidate)) return false;
    return keys->key(candidate) == key;
  };
  const FsStatus* s = n->status;
  if (s->mntargs)
    return same(std::string_view(s->mntargs->mntpoint,
                                 strnlen(s->mntargs->mntpoint, MNT_TEXT_SIZE - 1)));
  size_t off = 0;
  while (off < sizeof s->mount_points && s->mount_points[off] != '\0') {
    size_t len = strnlen(s->mount_points + off, sizeof s->mount_points - off);
    if (off + len >= sizeof s->mount_points) return false;
    if (same(std::string_view(s->mount_points + off, len))) return true;
    off += len + 1;
  }
  return false;
}

const char* drive_type_name(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE: return "Removable Drive";
    case DRIVE_FIXED: return "Local Drive";
    case DRIVE_REMOTE: return "Network Drive";
    case DRIVE_CDROM: return "CD ROM";
    case DRIVE_RAMDISK: return "RAM Disk";
    default: return "Unknown";
  }
}

// Appends a node for a bare mount point: 0 or 12.
int append_mount_point_node(VolList* list, const char* mount_point, const char* name,
                            uint32_t drive_type) {
  FsStatus* s = nullptr;
  if (vol_list_append_new(list, name, &s) != 0) return W_ENOMEM;
  snprintf(s->mount_points, sizeof s->mount_points - 1, "%s", mount_point);
  s->drive_type = drive_type;
  return 0;
}

// Appends every volume not yet listed; node_first says whether the node is
// made before the status record.
int add_volumes(VolList* list, bool node_first) {
  char name[kBuildVolumeName];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  if (find == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  // The volume names listed so far (as VolListFindByVolumeName compares
  // them) and the tail, taken once: a search of the list and a walk to its
  // tail for every volume cost the square of the volumes. A volume added
  // here carries no volume name, so only the nodes there before count.
  std::unordered_set<std::string> listed;
  VolNode** tail = &list->first;
  for (; *tail; tail = &(*tail)->next)
    if ((*tail)->status && (*tail)->status->volume[0])
      listed.insert(fsstatus_folded(std::string(
          (*tail)->status->volume, strnlen((*tail)->status->volume, FSSTATUS_VOLUME_SIZE))));
  int rc = 0;
  for (;;) {
    if (!listed.count(fsstatus_folded(std::string(name, strnlen(name, sizeof name))))) {
      VolNode* n = node_first ? VolNodeNew() : nullptr;
      FsStatus* s = nullptr;
      if ((node_first && !n) || FsStatusNew(&s) != 0 || (!node_first && !(n = VolNodeNew()))) {
        VolNodeFree(&n);
        FsStatusFree(&s);
        rc = W_ENOMEM;
        break;
      }
      VolGetInfo(name, s);
      n->status = s;
      n->next = nullptr;
      *tail = n;
      tail = &n->next;
    }
    if (!FindNextVolumeA(find, name, sizeof name)) {
      DWORD e = GetLastError();
      if (e != ERROR_NO_MORE_FILES) rc = static_cast<int>(e);
      break;
    }
  }
  FindVolumeClose(find);
  return rc;
}

}  // namespace

VolNode* VolNodeNew() {
  auto* n = static_cast<VolNode*>(XR_ALLOC(sizeof(VolNode)));
  if (!n) return nullptr;
  memset(n, 0, sizeof *n);
  n->flags = VOLNODE_NEW;
  return n;
}

void VolNodeFree(VolNode** node) {
  if (!node || !*node) return;
  VolNode* n = *node;
  *node = nullptr;
  FsStatusFree(&n->status);
  XR_FREE(n);
}

int vol_list_append_new(VolList* list, const char* name, FsStatus** status) {
  *status = nullptr;
  FsStatus* s = nullptr;
  if (FsStatusNew(&s) != 0) return W_ENOMEM;
  VolNode* n = VolNodeNew();
  if (!n) {
    FsStatusFree(&s);
    return W_ENOMEM;
  }
  snprintf(s->name, sizeof s->name, "%.*s", FSSTATUS_NAME_SIZE - 1, name);
  n->status = s;
  VolListAppend(list, n);
  *status = s;
  return 0;
}

VolList* VolListNew() {
  auto* l = static_cast<VolList*>(XR_ALLOC(sizeof(VolList)));
  if (l) *l = VolList{nullptr, nullptr, 0};
  return l;
}

void VolListFree(VolList** list) {
  if (!list || !*list) return;
  VolList* l = *list;
  *list = nullptr;
  while (l->first) {
    VolNode* n = l->first;
    l->first = n->next;
    VolNodeFree(&n);
  }
  if (l->unreadable) XR_FREE(l->unreadable);
  XR_FREE(l);
}

void VolListAppend(VolList* list, VolNode* node) {
  if (!list || !node) return;
  node->next = nullptr;
  VolNode** tail = &list->first;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
}

int VolListFindByMountPoint(VolList* list, const char* path, VolNode** out) {
  if (out) *out = nullptr;
  if (!list || !path || !out) return ERROR_FILE_NOT_FOUND;
  winsim::MountPointKeys keys;
  const std::string key = keys.key(path);
  const bool drive = winsim::mount_point_is_drive_root(path);
  for (VolNode* n = list->first; n; n = n->next) {
    if (!n->status) continue;
    if (node_has_mount_point(n, key, drive, &keys)) {
      *out = n;
      return 0;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

int VolListFindByVolumeName(VolList* list, const char* volume_name, VolNode** out) {
  if (out) *out = nullptr;
  if (!list || !volume_name || !out) return ERROR_FILE_NOT_FOUND;
  for (VolNode* n = list->first; n; n = n->next) {
    if (!n->status) continue;
    if (strncasecmp(n->status->volume, volume_name, FSSTATUS_VOLUME_SIZE) == 0) {
      *out = n;
      return 0;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

int VolListFindByFsname(VolList* list, const char* name, VolNode** out) {
  if (out) *out = nullptr;
  if (!list || !name || !out) return ERROR_FILE_NOT_FOUND;
  for (VolNode* n = list->first; n; n = n->next) {
    if (!n->status || !n->status->mntargs) continue;
    if (strncasecmp(n->status->mntargs->fsname, name, FSSTATUS_VOLUME_SIZE) == 0) {
      *out = n;
      return 0;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

int VolListAddVolumes(VolList* list) {
  if (!list) return W_EINVAL;
  return add_volumes(list, true);
}

int VolListBuildAll(VolList* list) {
  if (!list) return W_EINVAL;
  int rc = add_volumes(list, false);
  if (rc) return rc;
  DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(drives & (1u << i))) continue;
    char root[] = "*:\\";
    root[0] = static_cast<char>('A' + i);
    VolNode* found = nullptr;
    if (VolListFindByMountPoint(list, root, &found) == 0) continue;
    UINT type = GetDriveTypeA(root);
    if ((rc = append_mount_point_node(list, root, drive_type_name(type), type)) != 0) return rc;
  }
  return VolListAddOtherUsersDrives(list);
}

int VolListAddOtherUsersDrives(VolList* list) {
  if (!list) return W_EINVAL;
  char user[kKeyName];
  int kind = 0;
  RegEnum* users = nullptr;
  int rc = RegEnumOpen(&users, REGROOT_HKU, "", sizeof user, user, &kind);
  int result = 0;
  while (rc == 0 && result == 0) {
    if (kind == REGENUM_SUBKEY) {
      std::string key = std::string(user) + "\\Network";
      char drive[kKeyName];
      int dkind = 0;
      RegEnum* net = nullptr;
      int nrc = RegEnumOpen(&net, REGROOT_HKU, key.c_str(), sizeof drive, drive, &dkind);
      while (nrc == 0) {
        if (dkind == REGENUM_SUBKEY && drive[0] >= 'A' && drive[0] <= 'Z' && drive[1] == '\0') {
          char mp[3] = {drive[0], ':', '\0'};
          VolNode* found = nullptr;
          if (VolListFindByMountPoint(list, mp, &found) != 0 &&
              (result = append_mount_point_node(list, mp, kOtherUsers, 0)) != 0)
            break;
        }
        do nrc = RegEnumNext(net, sizeof drive, drive, &dkind);
        while (nrc == ERROR_BUFFER_OVERFLOW);
      }
      RegEnumClose(&net);
    }
    if (result) break;
    do rc = RegEnumNext(users, sizeof user, user, &kind);
    while (rc == ERROR_BUFFER_OVERFLOW);
  }
  RegEnumClose(&users);
  return result;
}

int VolListLoadConfigured(VolList** out) {
  if (!out) return W_EINVAL;
  *out = nullptr;
  VolList* list = VolListNew();
  if (!list) return ERROR_NOT_ENOUGH_MEMORY;
  std::vector<MntArgs*> records;
  std::vector<FstabUnreadable> unreadable;
  int rc = fstab_load_all(&records, &unreadable);
  if (rc == 0 && !unreadable.empty()) {
    list->unreadable =
        static_cast<FstabUnreadable*>(XR_ALLOC(unreadable.size() * sizeof(FstabUnreadable)));
    if (list->unreadable) {
      memcpy(list->unreadable, unreadable.data(), unreadable.size() * sizeof(FstabUnreadable));
      list->unreadable_count = static_cast<uint32_t>(unreadable.size());
    } else {
      rc = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  // Each status is built from the record the walk read, its volume found in
  // one enumeration of the host's volumes, and its node linked at the tail
  // kept here: a query by name per record read the store and the volumes
  // again for each, and an append walked the list, each costing the square
  // of the file systems.
  std::optional<FsVolumeIndex> volumes;
  if (rc == 0 && !records.empty()) volumes.emplace();
  VolNode** tail = &list->first;
  for (MntArgs*& record : records) {
    if (rc != 0) break;
    VolNode* n = VolNodeNew();
    if (!n) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    rc = FsStatusFromRecord(&record, *volumes, &n->status);
    if (rc != 0) {
      VolNodeFree(&n);
      break;
    }
    *tail = n;
    tail = &n->next;
  }
  for (MntArgs*& record : records) MntArgsFree(&record);
  if (rc != 0) {
    VolListFree(&list);
    return rc;
  }
  *out = list;
  return 0;
}

const FstabUnreadable* VolListFindUnreadable(const VolList* list, const char* name) {
  if (!list || !name) return nullptr;
  for (uint32_t i = 0; i < list->unreadable_count; ++i)
    if (list->unreadable[i].fsname[0] &&
        strncasecmp(list->unreadable[i].fsname, name, MNT_TEXT_SIZE) == 0)
      return &list->unreadable[i];
  return nullptr;
}

int VolListShow(winsim_hwnd* owner) {
  auto* text = static_cast<char*>(XR_ALLOC(kShowText));
  if (!text) return ERROR_NOT_ENOUGH_MEMORY;
  auto* block = static_cast<char*>(XR_ALLOC(kShowText));
  if (!block) {
    XR_FREE(text);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  text[0] = '\n';
  text[1] = '\0';
  char name[kBuildVolumeName];
  int rc = 0;
  bool shown = false;
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  if (find == INVALID_HANDLE_VALUE) {
    rc = static_cast<int>(GetLastError());
  } else {
    FsStatus scratch;
    for (;;) {
      int left = kShowText - 1 - static_cast<int>(strlen(text));
      if (left < kShowReserve) {
        msg_append(text, kShowText, "%s", "<ERROR: BUFFER OVERFLOW>");
        MessageBoxA(owner, text, "Halcyra Volume List", MB_OK);
        shown = true;
        break;
      }
      memset(&scratch, 0, sizeof scratch);
      VolGetInfo(name, &scratch);
      snprintf(scratch.volume, sizeof scratch.volume, "%s", name);
      FsStatusFormat(&scratch, left + 1, block);
      msg_append(text, kShowText, "%s\n", block);
      if (!FindNextVolumeA(find, name, sizeof name)) {
        DWORD e = GetLastError();
        if (e != ERROR_NO_MORE_FILES) rc = static_cast<int>(e);
        break;
      }
    }
    FindVolumeClose(find);
  }
  if (rc == 0 && !shown) MessageBoxA(owner, text, "Halcyra Volume List", MB_OK);
  XR_FREE(block);
  XR_FREE(text);
  return rc;
}

// An import over the file system's record on another mount point replaces
// that record with the imported one itself (see the overwrite branch below);
// the caller's write of the record then finds it in place.
int FstabImportConfig(const MntArgs* imported, int silent, int* write, int* overwrite) {
  if (write) *write = 0;
  if (overwrite) *overwrite = 0;
  if (!imported || !write || !overwrite) return W_EINVAL;
  VolList* list = nullptr;
  int rc = VolListLoadConfigured(&list);
  if (rc != 0) {
    if (!silent)
      ReportError(ERRBOX_STOP, rc, "Internal Error\nUnable load list of \nconfigured file systems.");
    return rc;
  }
  rc = VolListAddVolumes(list);
  if (rc != 0) {
    if (!silent)
      ReportError(ERRBOX_STOP, rc, "Internal Error\nUnable load list of \nmounted file systems.");
    VolListFree(&list);
    return rc;
  }
  char mntpoint[MNT_TEXT_SIZE];
  char fsname[MNT_TEXT_SIZE];
  snprintf(mntpoint, sizeof mntpoint, "%.*s", static_cast<int>(MNT_TEXT_SIZE - 1), imported->mntpoint);
  snprintf(fsname, sizeof fsname, "%.*s", static_cast<int>(MNT_TEXT_SIZE - 1), imported->fsname);

  auto ask = [silent](const char* format, const char* name) {
    if (silent) return true;
    return ReportErrorAsk(ERRBOX_INFO, 0, 0, format, name) == 1;
  };

  VolNode* node = nullptr;
  VolNode* configured = nullptr;
  bool in_use = VolListFindByMountPoint(list, mntpoint, &node) == 0;
  bool is_configured = VolListFindByFsname(list, fsname, &configured) == 0;
  int result = 0;
  if (in_use) {
    const MntArgs* theirs = node->status ? node->status->mntargs : nullptr;
    uint64_t mask = 0;
    bool identical = theirs && MntArgsDiff(imported, theirs, &mask) == 0;
    // The same mount point as the lookup found it (compared as every lookup
    // compares them), and this file system's own record there: another
    // file system's record is never overwritten by an import.
    char theirs_mp[MNT_TEXT_SIZE];
    if (theirs)
      snprintf(theirs_mp, sizeof theirs_mp, "%.*s", static_cast<int>(MNT_TEXT_SIZE - 1),
               theirs->mntpoint);
    bool same_mount_point = theirs && MntPointSame(theirs_mp, mntpoint) &&
                            strncasecmp(theirs->fsname, imported->fsname, MNT_TEXT_SIZE) == 0;
    if (identical) {
      // Nothing to do.
    } else if (same_mount_point) {
      if (ask("File system '%s' is already configured, but with\ndifferent options than the "
              "import configuration file.\n\nPress 'Yes' to overwrite existing configuration.\n"
              "Press 'No' to skip the import configuration file.\n\nOverwrite existing "
              "configuration?",
              fsname)) {
        *write = 1;
        *overwrite = 1;
      }
    } else if (silent) {
      result = kErrorDeviceInUse;
    } else {
      ReportError(ERRBOX_STOP, 0,
                  "The mount point '%s' is already in use.\n\nFile system '%s' cannot be imported",
                  mntpoint, fsname);
    }
  } else if (is_configured) {
    if (ask("File system '%s' is already configured, but with a \ndifferent mount point than the "
            "import configuration file.\n\nPress 'Yes' to overwrite existing configuration.\n"
            "Press 'No' to skip the import configuration file.\n\nOverwrite existing "
            "configuration?",
            fsname)) {
      // The old record goes and the imported one comes in one registry
      // transaction, made only while the store still holds the record this
      // decision read: no moment (no kill) leaves the file system without a
      // record, and a record another program changed meanwhile stays. The
      // values written are those that differ from the defaults in either.
      const MntArgs* old = configured->status->mntargs;
      char key[sizeof(MntArgs::fstab_key) + 1];
      snprintf(key, sizeof key, "%.*s", static_cast<int>(sizeof old->fstab_key), old->fstab_key);
      std::string path = std::string(FSTAB_KEY) + "\\" + key;
      MntArgs* copy = MntArgsDup(imported);
      MntArgs* defaults = MntArgsNew();
      int del = W_ENOMEM;
      if (copy && defaults) {
        uint64_t mask = 0, old_mask = 0;
        MntArgsDiff(copy, defaults, &mask);
        MntArgsDiff(old, defaults, &old_mask);
        mask |= old_mask;
        del = key[0] ? FstabReplaceMntArgs(old, copy, &mask) : W_EINVAL;
      }
      MntArgsFree(&copy);
      MntArgsFree(&defaults);
      if (del != 0) {
        if (!silent)
          ReportError(ERRBOX_STOP, del,
                      "Unable to remove registry entry:\n'%s'\n\nFile system '%s' cannot be "
                      "imported",
                      path.c_str(), fsname);
        result = del;
      } else {
        *write = 1;
        *overwrite = 1;
      }
    }
  } else {
    *write = 1;
  }
  VolListFree(&list);
  return result;
}
