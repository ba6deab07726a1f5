// The hold a label change takes on its LUN; see lunlock.h.
#include "disks/lunlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "winsim/paths.h"

namespace {

// The held locks of this process by file: its descriptor and the holds;
// `taking` while a thread waits for the lock (outside the mutex), so that
// another thread that wants the same LUN waits for that one to end and then
// counts its hold.
struct Held {
  int fd = -1;
  int count = 0;
  bool taking = false;
};
std::mutex g_mutex;
std::condition_variable g_taken;
std::map<std::string, Held> g_held;

// The name of the record's LUN: its identity, or its device name when its
// serial identifies nothing.
std::string lun_key(const dvhinfo& d) {
  if (disk_same_lun(d, d))
    return "lun\n" + std::string(d.serial, strnlen(d.serial, sizeof d.serial)) + "\n" +
           std::string(d.inquiry, strnlen(d.inquiry, sizeof d.inquiry));
  return "path\n" + std::string(d.devname, strnlen(d.devname, sizeof d.devname));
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

int lun_label_hold::take(const dvhinfo& d) {
  release();
  const std::string path = lun_label_lock_path(d);
  std::unique_lock<std::mutex> g(g_mutex);
  g_taken.wait(g, [&] { return !g_held[path].taking; });
  if (g_held[path].count > 0) {
    ++g_held[path].count;
    key_ = path;
    return 0;
  }
  g_held[path].taking = true;
  g.unlock();
  int err = 0;
  for (const std::string& folder : {winsim::host_dir(), lock_folder()})
    if (!err && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) err = errno;
  int fd = err ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!err && fd < 0) err = errno;
  while (!err && ::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) err = errno;
  }
  if (err && fd >= 0) ::close(fd);
  g.lock();
  Held& h = g_held[path];
  h.taking = false;
  if (err) {
    g_held.erase(path);
  } else {
    h.fd = fd;
    h.count = 1;
    key_ = path;
  }
  g_taken.notify_all();
  return err;
}

void lun_label_hold::release() {
  if (key_.empty()) return;
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_held.find(key_);
  key_.clear();
  if (it == g_held.end() || --it->second.count > 0) return;
  ::close(it->second.fd);  // ends the lock
  g_held.erase(it);
}
