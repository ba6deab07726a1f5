// Mount-point paths; see mountpaths.h.
#include "winsim/mountpaths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace winsim {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string_view strip_one_slash(std::string_view s) {
  if (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

// The form of a path by its text alone: names as spelled, "." and empty
// names dropped, ".." taking away the name before it. False for a path on
// no drive.
bool lexical(std::string_view path, std::string* out) {
  if (path.size() < 2 || !is_letter(path[0]) || path[1] != ':') return false;
  if (path.find('/') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  std::string_view rest = path.substr(2);
  // "C:x" is relative to the drive's current folder, which a mount point has not.
  if (!rest.empty() && rest[0] != '\\') return false;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;  // above the drive's root
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string r(path.substr(0, 2));
  r += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) r += '\\';
    r += parts[k];
  }
  *out = std::move(r);
  return true;
}

// Case-folded name -> the entry's own name, the first in byte order of the
// entries equal to it ignoring case.
using FolderIndex = std::unordered_map<std::string, std::string>;

// Lists folder into an index; false when it cannot be listed.
bool list_folder(const std::string& folder, FolderIndex* index) {
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string folded = e->d_name;
    for (char& c : folded) c = fold(c);
    auto [it, added] = index->emplace(std::move(folded), e->d_name);
    if (!added && strcmp(e->d_name, it->second.c_str()) < 0) it->second = e->d_name;
  }
  closedir(d);
  return true;
}

}  // namespace

// The folders a pass of comparisons has listed, each once.
struct MountPointKeys::Listings {
  struct Folder {
    bool listed = false;
    FolderIndex index;
  };
  std::unordered_map<std::string, Folder> folders;
};

namespace {

// The entry of folder whose name equals part ignoring case (the first in
// byte order when several do). False when there is none or the folder
// cannot be listed. With listings, each folder is listed once for them all.
bool find_entry(const std::string& folder, std::string_view part, std::string* name,
                MountPointKeys::Listings* listings) {
  if (listings) {
    auto [it, added] = listings->folders.try_emplace(folder);
    if (added) it->second.listed = list_folder(folder, &it->second.index);
    if (!it->second.listed) return false;
    std::string folded(part);
    for (char& c : folded) c = fold(c);
    auto found = it->second.index.find(folded);
    if (found == it->second.index.end()) return false;
    *name = found->second;
    return true;
  }
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  std::string best;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!equal_nocase(e->d_name, part)) continue;
    if (!found || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    found = true;
  }
  closedir(d);
  if (found) *name = std::move(best);
  return found;
}

// The drive path ("E:\\a\\b") of a host folder given without links, or false
// when the folder lies outside every drive's folder of the host folder.
bool drive_path_of(const std::string& real, std::string* out) {
  char* drives = realpath((host_dir() + "/drives").c_str(), nullptr);
  if (!drives) return false;
  std::string base = std::string(drives) + "/";
  free(drives);
  if (real.compare(0, base.size(), base) != 0) return false;
  std::string_view rest = std::string_view(real).substr(base.size());
  // A drive's folder is named by its lower-case letter (paths.h).
  if (rest.empty() || rest[0] < 'a' || rest[0] > 'z' || (rest.size() > 1 && rest[1] != '/'))
    return false;
  std::string r = {fold(rest[0]), ':', '\\'};
  rest.remove_prefix(std::min<size_t>(rest.size(), 2));
  // A host name holding a backslash would read back as two names.
  if (rest.find('\\') != std::string_view::npos) return false;
  for (char c : rest) r += c == '/' ? '\\' : c;
  *out = std::move(r);
  return true;
}

// Walks a lexical form over the host: every name that exists is looked up
// as the platform looks names up (mapper's rule), and a name that is a link
// to a folder stands for that folder, on whichever drive it lies. canon
// receives the form with the links so replaced, host the folder on the host.
// False when a link leads to a folder outside the machine's drives.
bool walk(const std::string& lex, std::string* canon, std::string* host,
          MountPointKeys::Listings* listings = nullptr) {
  std::string h;
  if (!host_path(std::string_view(lex).substr(0, 3), &h)) return false;  // the drive's folder
  std::string c = lex.substr(0, 3);
  std::string_view rest = std::string_view(lex).substr(3);
  bool listed = true;  // the folder so far exists, so its entries can be looked at
  while (!rest.empty()) {
    size_t j = rest.find('\\');
    std::string_view part = rest.substr(0, j);
    rest = j == std::string_view::npos ? std::string_view() : rest.substr(j + 1);
    std::string name(part);
    if (listed) listed = find_entry(h, part, &name, listings);
    std::string next = h + '/' + name;
    struct stat st, target;
    if (listed && lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        stat(next.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      // A link to nothing (a dead mount folder) is a name of its own.
      char* real = realpath(next.c_str(), nullptr);
      bool on_machine = real && drive_path_of(real, &c);
      if (on_machine) h = real;
      free(real);
      if (!on_machine) return false;
      continue;
    }
    if (c.back() != '\\') c += '\\';
    c += part;
    h = std::move(next);
  }
  if (canon) *canon = std::move(c);
  if (host) *host = std::move(h);
  return true;
}

// The canonical form without touching the last error.
bool canonical(std::string_view path, std::string* out) {
  std::string lex;
  return lexical(path, &lex) && walk(lex, out, nullptr);
}

}  // namespace

bool mount_point_canonical(std::string_view path, std::string* out) {
  if (canonical(path, out)) return true;
  SetLastError(ERROR_PATH_NOT_FOUND);
  return false;
}

MountPointKeys::MountPointKeys() : listings_(std::make_unique<Listings>()) {}
MountPointKeys::~MountPointKeys() = default;

bool MountPointKeys::canonical(std::string_view path, std::string* out) {
  std::string lex;
  return lexical(path, &lex) && walk(lex, out, nullptr, listings_.get());
}

std::string MountPointKeys::key(std::string_view path) {
  std::string lex, key;
  const bool on_drive = lexical(path, &lex);
  if (on_drive && lex.size() == 3) {
    // A drive's root, by its text alone: no folder is read.
    key = "R";
    key += fold(lex[0]);
    return key;
  }
  std::string canon;
  if (on_drive && walk(lex, &canon, nullptr, listings_.get())) {
    key = "F" + canon;
  } else {
    key = "T";
    key += strip_one_slash(path);
  }
  for (char& c : key) c = fold(c);
  return key;
}

std::string mount_point_key(std::string_view path) { return MountPointKeys().key(path); }

bool mount_point_same(std::string_view a, std::string_view b) {
  MountPointKeys keys;
  return keys.key(a) == keys.key(b);
}

bool mount_point_contains(std::string_view mount_point, std::string_view path) {
  std::string m, p;
  if (!canonical(mount_point, &m) || !canonical(path, &p)) return false;
  // Whole names: both end with a backslash (a drive root already does).
  if (m.back() != '\\') m += '\\';
  if (p.back() != '\\') p += '\\';
  return p.size() >= m.size() && equal_nocase(std::string_view(p).substr(0, m.size()), m);
}

bool mount_point_host_path(std::string_view path, std::string* out) {
  std::string lex, host;
  if (!lexical(path, &lex) || !walk(lex, nullptr, &host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  *out = std::move(host);
  return true;
}

bool mount_point_is_drive_root(std::string_view path) {
  std::string lex;
  return lexical(path, &lex) && lex.size() == 3;
}

}  // namespace winsim
