// Mount-point folders on the host; see mntfolder.h.
#include "mountcfg/mntfolder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/base/log.h"
#include "mountcfg/regval.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/mountpaths.h"
#include "winsim/status.h"
#include "winsim/volumes.h"

namespace {

// Room for a volume GUID path.
constexpr DWORD kVolumeText = 300;

// The host folder of a mount point, or the error in *error.
bool host_of(const std::string& path, std::string* host, int* error) {
  if (winsim::mount_point_host_path(path, host)) return true;
  *error = static_cast<int>(GetLastError());
  return false;
}

int last_errno() { return winsim::win32_from_errno(errno); }

#ifdef XRFS_TESTING
std::atomic<void (*)(const std::string&)> g_remove_hook{nullptr};
#endif

}  // namespace

MntEntry mnt_folder_kind(const std::string& path, int* error) {
  *error = 0;
  std::string host;
  if (!host_of(path, &host, error)) return MntEntry::missing;
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) {
    *error = last_errno();
    return MntEntry::missing;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // A link to a folder, or a dead one, stands for a junction.
    if (stat(host.c_str(), &target) != 0 || S_ISDIR(target.st_mode)) return MntEntry::link;
    return MntEntry::file;
  }
  return S_ISDIR(st.st_mode) ? MntEntry::folder : MntEntry::file;
}

int mnt_folder_list(const std::string& path, int* error) {
  *error = 0;
  std::string host;
  if (!host_of(path, &host, error)) return -1;
  DIR* d = opendir(host.c_str());
  if (!d) {
    *error = last_errno();
    return -1;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) {
      if (errno != 0) {
        *error = last_errno();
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

int mnt_folder_hold_error(const std::string& path) {
  std::string host;
  int error = 0;
  if (!host_of(path, &host, &error)) return error;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    int e = last_errno();
    // The way to the folder is not there, as CreateDirectory says it.
    return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
  }
  return S_ISDIR(st.st_mode) ? 0 : ERROR_PATH_NOT_FOUND;
}

const char* const MNTFOLDER_NOTE_KEY =
    "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\MountFoldersMade";

int mnt_folder_make(const std::string& path) {
  std::string host;
  int error = 0;
  if (!host_of(path, &host, &error)) return error;
  if (mkdir(host.c_str(), 0777) != 0) return last_errno();
  // A note that cannot be written leaves the folder the user's: an unmount
  // then keeps it, which loses nothing.
  (void)RegWriteDword(REGROOT_HKLM, MNTFOLDER_NOTE_KEY, path.c_str(), 1);
  return 0;
}

int mnt_folder_remove(const std::string& path) {
  std::string host;
  int error = 0;
  if (!host_of(path, &host, &error)) return error;
  (void)RegDeleteTree(REGROOT_HKLM, MNTFOLDER_NOTE_KEY, path.c_str());
  return rmdir(host.c_str()) == 0 ? 0 : last_errno();
}

bool mnt_folder_made(const std::string& path) {
  DWORD noted = 0;
  return RegReadDword(REGROOT_HKLM, MNTFOLDER_NOTE_KEY, path.c_str(), &noted) == 0 && noted != 0;
}

int mnt_folder_unlink(const std::string& path) {
  std::string host;
  int error = 0;
  if (!host_of(path, &host, &error)) return error;
  return unlink(host.c_str()) == 0 ? 0 : last_errno();
}

std::string mnt_folder_parent(const std::string& canonical) {
  if (canonical.size() <= 3) return std::string();
  size_t cut = canonical.rfind('\\');
  return canonical.substr(0, cut == 2 ? 3 : cut);  // "C:\a" lies in "C:\"
}

std::string mnt_folder_deepest_existing(const std::string& canonical) {
  std::string p = canonical;
  while (p.size() > 3) {
    int error = 0;
    MntEntry kind = mnt_folder_kind(p, &error);
    // A link is passed over: a dead mount folder is replaced by a folder of
    // the preparation's making, and rmdir never removes a link.
    if (kind == MntEntry::folder || kind == MntEntry::file) return p;
    p = mnt_folder_parent(p);
  }
  return p;
}

void mnt_folder_remove_made(const std::string& canonical, const std::string& existed) {
  for (std::string p = canonical; p.size() > 3 && p.size() > existed.size();
       p = mnt_folder_parent(p)) {
    // A volume mounted there now makes the folder that volume's mount point.
    // The test and the removal hold the volume table's write lock, which an
    // attach takes for its own test and insert: a mount of another process
    // either shows here or finds the folder gone, never loses it mounted.
    winsim::HostTxn txn;
    if (!txn.ok()) return;
    char volume[kVolumeText];
    if (GetVolumeNameForVolumeMountPointA((p + "\\").c_str(), volume, sizeof volume) ||
        GetLastError() != ERROR_FILE_NOT_FOUND)
      return;  // mounted, or cannot tell: not ours to remove
#ifdef XRFS_TESTING
    if (auto hook = g_remove_hook.load()) hook(p);
#endif
    if (mnt_folder_remove(p) != 0) return;
    if (txn.commit() != 0) return;
  }
}

#ifdef XRFS_TESTING
void mnt_folder_remove_hook_for_tests(void (*hook)(const std::string& folder)) {
  g_remove_hook.store(hook);
}
#endif

void mnt_folder_log_off_drive(const char* action, const char* mount_point) {
  xr_msg(MSG_WARNING, "Mount point '%s' is not on a valid drive letter: %s leaves its folder alone.",
         mount_point ? mount_point : "", action);
}
