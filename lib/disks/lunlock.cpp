// The hold a label change takes on its LUN; see lunlock.h.
#include "disks/lunlock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/sysutil/filelock.h"
#include "winsim/paths.h"

namespace {

// The held locks of this process by file: its descriptor and the holds;
// `taking` while a thread waits for the lock (outside the mutex) on the
// descriptor it opened, so that another thread that wants the same LUN
// waits for that one to end and then counts its hold. Plain POSIX objects,
// so that a forked child can make its copy of them usable again (see the
// fork handlers below).
struct Held {
  int fd = -1;
  int count = 0;
  bool taking = false;
};
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_taken = PTHREAD_COND_INITIALIZER;
std::map<std::string, Held> g_held;

// Around fork: the table is copied while no thread changes it. In the child
// only the forking thread lives, so the marks of the threads that were
// waiting for a lock are cleared, and the child's copies of their
// descriptors closed: no thread of the child would ever clear such a mark
// (a take of that LUN would wait for it for good), and a copy would keep the
// lock its thread gets in the parent alive in the child. The condition
// variable, which may count waiters that are gone, is made anew. The holds
// stay: their locks are the parent's and the child's alike.
void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&g_mutex); }
void after_fork_child() {
  for (auto it = g_held.begin(); it != g_held.end();) {
    if (it->second.taking) {
      if (it->second.fd >= 0) ::close(it->second.fd);
      it = g_held.erase(it);
    } else {
      ++it;
    }
  }
  g_taken = PTHREAD_COND_INITIALIZER;
  pthread_mutex_unlock(&g_mutex);
}

void install_fork_handlers() {
  static const int installed = pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  (void)installed;
}

struct Locked {
  Locked() { pthread_mutex_lock(&g_mutex); }
  ~Locked() { pthread_mutex_unlock(&g_mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// The name of the record's LUN: its identity. Every LUN whose identity is
// not known shares one name: two paths of one such LUN are two devices with
// nothing to tell they meet, so only one hold for all of them keeps two
// writers through two paths apart.
std::string lun_key(const dvhinfo& d) {
  if (disk_same_lun(d, d))
    return "lun\n" + std::string(d.serial, strnlen(d.serial, sizeof d.serial)) + "\n" +
           std::string(d.inquiry, strnlen(d.inquiry, sizeof d.inquiry));
  return "unidentified";
}

// FNV-1a, 64 bits.
uint64_t hash_of(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string lock_folder() { return winsim::host_dir() + "/locks"; }

}  // namespace

std::string lun_label_lock_path(const dvhinfo& d) {
  char name[40];
  std::snprintf(name, sizeof name, "/lun-%016" PRIx64, hash_of(lun_key(d)));
  return lock_folder() + name;
}

std::string label_host_lock_path() { return lock_folder() + "/label-changes"; }

namespace {

// Waits (at most FILE_LOCK_WAIT_LUN_MS) for the lock of the file at path
// and counts a hold of it. 0, EBUSY when another process kept it the whole
// time, or the Linux error number (nothing held then).
int hold_lock(const std::string& path) {
  install_fork_handlers();
  int fd = -1;
  int err = 0;
  {
    Locked g;
    while (g_held[path].taking) pthread_cond_wait(&g_taken, &g_mutex);
    Held& h = g_held[path];
    if (h.count > 0) {
      ++h.count;
      return 0;
    }
    // Opened under the mutex, so that a fork finds the descriptor in the
    // table (and its child closes its copy).
    for (const std::string& folder : {winsim::host_dir(), lock_folder()})
      if (!err && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) err = errno;
    fd = err ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!err && fd < 0) err = errno;
    if (err) {
      g_held.erase(path);
      return err;
    }
    h.fd = fd;
    h.taking = true;
  }
  err = flock_exclusive_within(fd, FILE_LOCK_WAIT_LUN_MS);
  if (err == ETIMEDOUT) err = EBUSY;
  Locked g;
  Held& h = g_held[path];
  h.taking = false;
  if (err) {
    ::close(fd);
    g_held.erase(path);
  } else {
    h.count = 1;
  }
  pthread_cond_broadcast(&g_taken);
  return err;
}

// Ends one hold of the lock at path; the lock goes with the last.
void drop_lock(const std::string& path) {
  Locked g;
  auto it = g_held.find(path);
  if (it == g_held.end() || --it->second.count > 0) return;
  ::close(it->second.fd);  // ends the lock
  g_held.erase(it);
}

}  // namespace

#ifdef XRFS_TESTING
bool lun_lock_awaited_here(const std::string& path) {
  Locked g;
  const auto it = g_held.find(path);
  return it != g_held.end() && it->second.taking;
}
#endif

int lun_label_hold::take(const dvhinfo& d) {
  release();
  const std::string path = lun_label_lock_path(d);
  const int err = hold_lock(path);
  if (err == 0) key_ = path;
  return err;
}

void lun_label_hold::release() {
  if (key_.empty()) return;
  drop_lock(key_);
  key_.clear();
}

int label_change_hold::take(const dvhinfo& d) {
  release();
  if (const int err = lun_.take(d)) return err;
  const std::string path = label_host_lock_path();
  if (const int err = hold_lock(path)) {
    lun_.release();
    return err;
  }
  host_ = true;
  return 0;
}

void label_change_hold::release() {
  if (host_) drop_lock(label_host_lock_path());
  host_ = false;
  lun_.release();
}
