/*
 * Tells whether the auth secret under the install root opens for reading on the host, and counts
 * each check in a generation number.
 */
#include "common/auth_secret.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "common/root.h"
#include "winsim/paths.h"

namespace {
std::atomic<uint64_t> g_generation{0};
}

std::string auth_secret_path() { return std::string(get_install_root()) + "/config/.auth_secret"; }

uint64_t auth_secret_generation() { return g_generation.load(); }

int auth_secret_exists() {
  // The count goes up before any lookup, so even a failed check advances the generation.
  g_generation.fetch_add(1);
  std::string host = winsim::host_path(auth_secret_path());
  if (host.empty()) return 0;
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}
