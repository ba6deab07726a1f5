// Installation root lookup: environment, then registry, then the default.
#include "common/startup/root.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "winsim/fork_hooks.h"
#include "winsim/registry.h"
#include "winsim/status.h"

const char* const XRFS_PRODUCT_KEY = "Software\\Bexa\\Xerith File System\\1";
const char* const XRFS_DEFAULT_ROOT = "C:\\Program Files\\Halcyra";

namespace {

// The root is computed once; the mutex only guards the first lookup (and the
// test reset), the text itself never changes afterwards.
std::mutex g_root_lock;
std::string g_root;
bool g_root_set = false;

// A child forked during another thread's first lookup makes the lock anew and
// looks the root up again, in a new text (the old one may be half written and
// is left as it is).
void fork_child() {
  new (&g_root_lock) std::mutex;
  if (!g_root_set) new (&g_root) std::string;
}

winsim::ForkChildHandler g_fork_handler(winsim::FORK_ROOT, fork_child);

// The registry value XrfsRoot, read whole whatever its length: a root cut
// to a buffer, or given up for the default root because it did not fit one,
// would be another folder, another installation.
bool read_registry_root(std::string* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  std::string buf;
  DWORD type = 0;
  LONG rc = ERROR_MORE_DATA;
  // The value may grow between asking for its size and reading it.
  for (int tries = 0; tries < 4 && rc == ERROR_MORE_DATA; ++tries) {
    DWORD size = 0;
    rc = RegQueryValueExA(key, "XrfsRoot", nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    buf.assign(size_t(size) + 1, '\0');  // room for a terminator the data may lack
    DWORD got = size + 1;
    rc = RegQueryValueExA(key, "XrfsRoot", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                          &got);
    if (rc == ERROR_SUCCESS) buf.resize(got);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The text ends at its first terminator, if it has one.
  buf.resize(strnlen(buf.data(), buf.size()));
  if (!buf.empty() && (buf.back() == '\\' || buf.back() == '/')) buf.pop_back();
  *out = buf;
  return true;
}

bool separator(char c) { return c == '\\' || c == '/'; }

// A root named relative to the current folder ("inst", "..\inst"), as the
// folder it names now: prefixed with the current folder, so that a later
// change of the current folder (the performance-counter install makes one
// while it runs) cannot move the installation somewhere else. A drive path
// ("C:..."), a rooted one and a network path stay as they are, and so does
// the text when the current folder cannot be read.
std::string fixed_root(const std::string& root) {
  if (root.size() >= 2 && root[1] == ':') return root;
  if (separator(root[0])) return root;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return root;
  std::string fixed = cwd;
  if (fixed.back() != '/') fixed += '/';
  return fixed + root;
}

}  // namespace

const char* get_install_root() {
  std::lock_guard<std::mutex> guard(g_root_lock);
  if (g_root_set) return g_root.c_str();
  // secure_getenv: a set-id program must not take its root (and with it the
  // code it loads) from the environment of whoever started it. An empty text
  // names no folder: taken as the root, every file of the installation would
  // be looked for at the top of the machine.
  const char* env = secure_getenv("XRFSROOT");
  if (env && *env) {
    g_root = env;
  } else if (!read_registry_root(&g_root) || g_root.empty()) {
    g_root = XRFS_DEFAULT_ROOT;
  }
  g_root = fixed_root(g_root);
  g_root_set = true;
  return g_root.c_str();
}

#ifdef XRFS_TESTING
void install_root_reset_for_tests() {
  std::lock_guard<std::mutex> guard(g_root_lock);
  g_root_set = false;
  // The old text stays valid until the next lookup replaces it.
}
#endif
