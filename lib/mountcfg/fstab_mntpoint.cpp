// The Fstab store's rule for mount points: no two file systems' records
// mount where they would meet.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "mountcfg/fstab.h"
#include "mountcfg/fstab_private.h"
#include "mountcfg/regval.h"
#include "winsim/mountpaths.h"
#include "winsim/status.h"

namespace {

// Whether two mount points meet: the same drive letter or folder in any
// spelling, or one folder inside the other (a drive's root holds every
// folder on the drive). Of two file systems there, one mounted first leaves
// the other a folder that is not empty or not on NTFS: neither could count
// on mounting.
bool mount_points_meet(winsim::MountPointKeys* keys, std::string_view a, std::string_view b) {
  if (keys->key(a) == keys->key(b)) return true;
  std::string ca, cb;
  if (!keys->canonical(a, &ca) || !keys->canonical(b, &cb)) return false;
  // Whole names: both end with a backslash (a drive root already does).
  if (ca.back() != '\\') ca += '\\';
  if (cb.back() != '\\') cb += '\\';
  const std::string& shorter = ca.size() <= cb.size() ? ca : cb;
  const std::string& longer = ca.size() <= cb.size() ? cb : ca;
  return strncasecmp(shorter.c_str(), longer.c_str(), shorter.size()) == 0;
}

}  // namespace

int fstab_mount_point_holder(const MntArgs* record, const char* subkey, std::string* holder) {
  if (holder) holder->clear();
  const std::string mine(record->mntpoint, strnlen(record->mntpoint, MNT_TEXT_SIZE - 1));
  winsim::MountPointKeys keys;
  bool met = false;
  int rc = fstab_for_each_subkey([&](const char* name) {
    // The record's own subkey is the subkey owner test's to judge.
    if (subkey && strncasecmp(name, subkey, MNT_TEXT_SIZE) == 0) return true;
    // Another file system's record: its Fsname differs from this one's. A
    // subkey without one is no record; one whose values cannot be read
    // mounts nowhere this library would mount it.
    const std::string path = fstab_subkey_path(name);
    char fsname[MNT_TEXT_SIZE];
    if (RegReadString(REGROOT_HKLM, path.c_str(), "Fsname", sizeof fsname, fsname) != 0 ||
        strncasecmp(fsname, record->fsname, MNT_TEXT_SIZE) == 0)
      return true;
    char theirs[MNT_TEXT_SIZE];
    int st = RegReadString(REGROOT_HKLM, path.c_str(), "MntPoint", sizeof theirs, theirs);
    if (st == ERROR_FILE_NOT_FOUND)
      snprintf(theirs, sizeof theirs, "%s", name);  // as a read of the record takes it
    else if (st != 0)
      return true;
    if (!mount_points_meet(&keys, mine, theirs)) return true;
    if (holder) *holder = fsname;
    met = true;
    return false;
  });
  if (rc == ERROR_FILE_NOT_FOUND) return 0;  // no store: nothing configured
  if (rc != 0) return rc;
  return met ? W_EBUSY : 0;
}
