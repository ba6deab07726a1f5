#include "common/proto/auth_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "common/startup/root.h"
#include "winsim/paths.h"

namespace {
std::atomic<uint64_t> g_generation{0};
}

std::string auth_secret_path() { return std::string(get_install_root()) + "/config/.auth_secret"; }

uint64_t auth_secret_generation() { return g_generation.load(); }

int auth_secret_exists() {
  g_generation.fetch_add(1);
  std::string host = winsim::host_path(auth_secret_path());
  if (host.empty()) return 0;
  // Only a file counts: a folder cannot be opened as one, and a pipe or
  // device must neither be taken for the secret nor block the start.
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st;
  bool is_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return is_file ? 1 : 0;
}
