// The shared-secret file; see auth_secret.h.
#include "common/proto/auth_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/startup/root.h"
#include "winsim/paths.h"

namespace {

std::atomic<uint64_t> g_generation{0};

// What a path that is no regular file is, in words.
const char* kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a pipe";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  return "it is not a regular file";
}

std::string error_text(int e) {
  if (e == EACCES || e == EPERM) return "permission denied";
  std::string text = strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string auth_secret_path() { return std::string(get_install_root()) + "/config/.auth_secret"; }

uint64_t auth_secret_generation() { return g_generation.load(); }

bool auth_secret_present() {
  // Only a path that is certainly not there leaves authentication off: a
  // root this host cannot reach (a network share, ".." above a drive) may
  // well hold a secret.
  std::string host;
  if (!winsim::host_path(auth_secret_path(), &host)) return true;
  struct stat st;
  if (lstat(host.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

int auth_secret_exists() {
  g_generation.fetch_add(1);
  return auth_secret_present() ? 1 : 0;
}

int auth_secret_open(AuthSecretRefusal* refusal, std::string* why) {
  std::string host;
  if (!winsim::host_path(auth_secret_path(), &host)) {
    *refusal = AUTH_SECRET_UNREACHABLE;
    *why = "no such path on this host";
    return -1;
  }
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) {
    const int e = errno;
    *refusal = e == ENOENT || e == ENOTDIR ? AUTH_SECRET_MISSING : AUTH_SECRET_UNREADABLE;
    *why = *refusal == AUTH_SECRET_MISSING ? "it is not there" : error_text(e);
    return -1;
  }
  if (S_ISLNK(st.st_mode) && stat(host.c_str(), &st) != 0) {
    *refusal = AUTH_SECRET_NOT_FILE;
    *why = errno == ENOENT || errno == ELOOP ? "it is a link that leads nowhere" : error_text(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *refusal = AUTH_SECRET_NOT_FILE;
    *why = kind_text(st.st_mode);
    return -1;
  }
  // Replaced by a pipe meanwhile, it must not hold the open: no waiting, and
  // what was opened is looked at again.
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *refusal = AUTH_SECRET_UNREADABLE;
    *why = error_text(errno);
    return -1;
  }
  int flags = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = fcntl(fd, F_GETFL)) < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *refusal = AUTH_SECRET_NOT_FILE;
    *why = S_ISREG(st.st_mode) ? error_text(errno) : kind_text(st.st_mode);
    close(fd);
    return -1;
  }
  return fd;
}
