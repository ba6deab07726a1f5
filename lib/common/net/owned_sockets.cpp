// The registry of the protocol client's sockets; see owned_sockets.h.
#include "common/net/owned_sockets.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "winsim/fork_hooks.h"

namespace {

// One descriptor number's socket; ino 0: none registered.
struct Owned {
  uint64_t dev;
  uint64_t ino;
};

// Indexed by descriptor number, grown as higher numbers come. The block is
// given back, under the lock, when the code is unloaded or the process ends;
// a fork after that has nothing to close.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Owned* g_owned;
size_t g_size;

// Room for number fd (the lock held). False when there is no memory.
bool make_room(int fd) {
  if (size_t(fd) < g_size) return true;
  size_t size = g_size ? g_size : 64;
  while (size <= size_t(fd)) size *= 2;
  Owned* grown = static_cast<Owned*>(realloc(g_owned, size * sizeof(Owned)));
  if (!grown) return false;
  for (size_t i = g_size; i < size; ++i) grown[i] = Owned{0, 0};
  g_owned = grown;
  g_size = size;
  return true;
}

void fork_prepare() { pthread_mutex_lock(&g_lock); }
void fork_parent() { pthread_mutex_unlock(&g_lock); }

void fork_child() {
  // Only the forking thread lives here: a socket still under its number is
  // the parent's connection (or one the parent is making), not the child's.
  for (size_t fd = 0; fd < g_size; ++fd) {
    if (g_owned[fd].ino == 0) continue;
    struct stat st;
    if (fstat(int(fd), &st) == 0 && uint64_t(st.st_dev) == g_owned[fd].dev &&
        uint64_t(st.st_ino) == g_owned[fd].ino)
      close(int(fd));
    g_owned[fd] = Owned{0, 0};
  }
  pthread_mutex_unlock(&g_lock);
}

struct Registry {
  Registry() { winsim::fork_hooks_set(winsim::FORK_SOCKETS, fork_prepare, fork_parent, fork_child); }
  ~Registry() {
    pthread_mutex_lock(&g_lock);
    free(g_owned);
    g_owned = nullptr;
    g_size = 0;
    pthread_mutex_unlock(&g_lock);
  }
} g_registry;

}  // namespace

int sock_stream_owned(int family, int type_flags) {
  pthread_mutex_lock(&g_lock);
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
  struct stat st;
  if (s >= 0 && (fstat(s, &st) != 0 || !make_room(s))) {
    // A socket that cannot be registered is not handed out.
    const int e = errno;
    close(s);
    s = -1;
    errno = e;
  }
  if (s >= 0) g_owned[s] = Owned{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  const int e = errno;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return s;
}
