// Folder listings; see fileutil.h.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mountcfg/fileutil.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

// Snapshot of one folder taken by DirOpen: later changes to the folder are not seen by the
// listing. next indexes names and is advanced by each DirNext call until it reaches names.size().
struct DirHandle {
  std::string folder;              // host path of the folder
  std::vector<std::string> names;  // ".", "..", then the entries in name order
  size_t next = 0;
};

namespace {

// Both "." and ".." stat the listed folder itself, so ".." reports that folder, not its parent.
// When stat fails, the entry is reported as a file of size 0 rather than as an error.
void entry_info(const DirHandle& d, const std::string& name, FileInfo* info) {
  if (!info) return;
  struct stat st;
  std::string path = (name == "." || name == "..") ? d.folder : d.folder + "/" + name;
  if (stat(path.c_str(), &st) != 0) {
    info->size = 0;
    info->kind = FILE_KIND_FILE;
    return;
  }
  // Keeps only the low 32 bits of the size: a 5368709120-byte file reports 1073741824.
  info->size = static_cast<int>(static_cast<uint32_t>(st.st_size));
  info->kind = S_ISDIR(st.st_mode) ? FILE_KIND_DIR : FILE_KIND_FILE;
}

void copy_name(const std::string& name, int size, char* out) {
  if (!out || size < 1) return;
  // Cuts the name to size-1 bytes and always terminates it: with size 4, "readme" becomes "rea".
  size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
  memcpy(out, name.data(), n);
  out[n] = '\0';
}

}  // namespace

int DirOpen(const char* path, int name_size, char* name, FileInfo* info, DirHandle** out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // The name is cleared first, so on any failure the caller sees an empty string.
  if (name && name_size > 0) name[0] = '\0';
  std::string host;
  if (!path || !*path) return ERROR_FILE_NOT_FOUND;
  if (!winsim::host_path(path, &host)) return static_cast<int>(GetLastError());
  auto* d = new (std::nothrow) DirHandle;
  if (!d) return FILE_STATUS_NO_MEMORY;
  d->folder = host;
  DIR* dir = opendir(host.c_str());
  if (!dir) {
    int e = winsim::win32_from_errno(errno);
    delete d;
    return e;
  }
  std::vector<std::string> entries;
  // readdir's own "." and ".." are dropped because they are put at the front at the end of
  // DirOpen.
  while (dirent* ent = readdir(dir))
    if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0)
      entries.emplace_back(ent->d_name);
  closedir(dir);
  // Sorts ignoring case and breaks ties by byte order, so "A" comes before "a" and the order is
  // fixed for equal-ignoring-case names.
  std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  d->names = {".", ".."};
  d->names.insert(d->names.end(), entries.begin(), entries.end());
  // Hands out the first entry ("."), leaving next at 1; on a nonzero result the handle is freed
  // and *out stays null.
  int rc = DirNext(d, name_size, name, info);
  if (rc != 0) {
    delete d;
    return rc;
  }
  *out = d;
  return 0;
}

int DirNext(DirHandle* d, int name_size, char* name, FileInfo* info) {
  if (!d) return ERROR_INVALID_HANDLE;
  if (d->next >= d->names.size()) return FILE_STATUS_NOT_FOUND;
  const std::string& n = d->names[d->next++];
  copy_name(n, name_size, name);
  entry_info(*d, n, info);
  return 0;
}

// Does nothing for a null pointer; otherwise frees the handle and clears the caller's pointer.
void DirClose(DirHandle** handle) {
  if (!handle || !*handle) return;
  delete *handle;
  *handle = nullptr;
}
