// Mount-point paths; see mountpaths.h.
#include "winsim/mountpaths.h"

#include <dirent.h>

#include <cstring>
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

// The canonical form without touching the last error.
bool canonical(std::string_view path, std::string* out) {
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

// The entry of folder whose name equals part ignoring case (the first in
// byte order when several do). False when there is none or the folder
// cannot be listed.
bool find_entry(const std::string& folder, std::string_view part, std::string* name) {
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

}  // namespace

bool mount_point_canonical(std::string_view path, std::string* out) {
  if (canonical(path, out)) return true;
  SetLastError(ERROR_PATH_NOT_FOUND);
  return false;
}

bool mount_point_same(std::string_view a, std::string_view b) {
  std::string x, y;
  bool on_drive_a = canonical(a, &x), on_drive_b = canonical(b, &y);
  if (on_drive_a && on_drive_b) return equal_nocase(x, y);
  if (on_drive_a || on_drive_b) return false;
  return equal_nocase(strip_one_slash(a), strip_one_slash(b));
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
  std::string canon;
  if (!mount_point_canonical(path, &canon)) return false;
  std::string host;
  if (!host_path(std::string_view(canon).substr(0, 3), &host)) return false;  // the drive's folder
  std::string_view rest = std::string_view(canon).substr(3);
  bool listed = true;  // the folder so far exists, so its entries can be looked at
  while (!rest.empty()) {
    size_t j = rest.find('\\');
    std::string_view part = rest.substr(0, j);
    rest = j == std::string_view::npos ? std::string_view() : rest.substr(j + 1);
    std::string name(part);
    if (listed) listed = find_entry(host, part, &name);
    host += '/';
    host += name;
  }
  *out = std::move(host);
  return true;
}

}  // namespace winsim
