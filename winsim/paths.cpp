// Host folder and path translation; see paths.h.
//
// The host folder is read from the environment once and cached; the cache is
// guarded by g_dir_mutex (the fast path reads an atomic flag). Translation is
// purely lexical: it neither creates nor looks at folders, so symbolic links
// below a drive folder are the host's business.
#include "winsim/paths.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "winsim/errors.h"
#include "winsim/status.h"

namespace winsim {
namespace {

constexpr const char* kDefaultHostDir = "/var/lib/xrfs-host";

std::mutex g_dir_mutex;
std::atomic<bool> g_dir_loaded{false};
std::string g_dir;

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool refuse(int code) {
  SetLastError(static_cast<DWORD>(code));
  return false;
}

}  // namespace

const std::string& host_dir() {
  if (g_dir_loaded.load(std::memory_order_acquire)) return g_dir;
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  if (!g_dir_loaded.load(std::memory_order_relaxed)) {
    const char* env = std::getenv("XRFS_HOST_DIR");
    std::string dir = (env && *env) ? env : kDefaultHostDir;
    // A relative folder is the one it names from where the process started
    // using it: a later change of the current folder (the counter
    // registration's) must not move the host to another store.
    if (dir[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Only named here: the host store makes the folder when it first writes
    // there, so a look or a refused command line leaves the machine alone.
    g_dir = std::move(dir);
    g_dir_loaded.store(true, std::memory_order_release);
  }
  return g_dir;
}

#ifdef XRFS_TESTING
void host_dir_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_dir_loaded.store(false, std::memory_order_release);
}
#endif

std::string backslashed(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

bool host_path(std::string_view p, std::string* out) {
  if (p.empty() || p.find('\0') != std::string_view::npos) return refuse(ERROR_INVALID_NAME);

  // "\\.\NAME" names a device and "\\?\..." is a raw name: neither is a file
  // path here. Other "\\server\share" paths would need a network file system.
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    if (p.size() >= 4 && (p[2] == '.' || p[2] == '?') && is_sep(p[3]))
      return refuse(ERROR_INVALID_NAME);
    return refuse(ERROR_BAD_NETPATH);
  }

  enum { kDrive, kAbsolute, kRelative } kind;
  std::string_view rest = p;
  char drive = 0;
  if (p.size() >= 2 && p[1] == ':') {
    if (!is_letter(p[0])) return refuse(ERROR_INVALID_NAME);
    kind = kDrive;
    drive = static_cast<char>(p[0] | 0x20);
    rest = p.substr(2);  // "X:a" has no per-drive current folder here: from the root
  } else if (is_sep(p[0])) {
    kind = kAbsolute;
  } else {
    kind = kRelative;
  }

  std::vector<std::string_view> parts;
  size_t leading_up = 0;  // ".." kept at the start of a relative path
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (kind == kRelative) {
        ++leading_up;
      } else {
        return refuse(ERROR_PATH_NOT_FOUND);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string r;
  if (kind == kDrive) {
    r = host_dir();
    r += "/drives/";
    r += drive;
  } else if (kind == kRelative) {
    for (size_t k = 0; k < leading_up; ++k) r += k ? "/.." : "..";
  }
  for (std::string_view part : parts) {
    if (!r.empty() || kind == kAbsolute) r += '/';
    r += part;
  }
  if (r.empty()) r.assign(1, kind == kAbsolute ? '/' : '.');
  *out = std::move(r);
  return true;
}

std::string host_path(std::string_view system_path) {
  std::string out;
  if (!host_path(system_path, &out)) out.clear();
  return out;
}

}  // namespace winsim
