// Temporary files beside a replaced file; see tempfiles.h.
#include "common/sysutil/tempfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/sysutil/durable_write.h"

namespace {

#ifdef XRFS_TESTING
std::atomic<TempTestHook> g_test_hook{nullptr};
std::atomic<bool> g_force_named{false};
#endif

bool force_named() {
#ifdef XRFS_TESTING
  return g_force_named.load();
#else
  return false;
#endif
}

constexpr char kRandomChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// prefix followed by TEMP_RANDOM_CHARS random letters and digits; empty when
// the system gives no random bytes.
std::string temp_random_name(const std::string& prefix) {
  unsigned char rnd[TEMP_RANDOM_CHARS];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return std::string();
  std::string name = prefix;
  for (unsigned char r : rnd) name += kRandomChars[r % (sizeof kRandomChars - 1)];
  return name;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name in dfd still names the open file fd.
bool names(int dfd, const char* name, int fd) {
  struct stat by_name, held;
  return fstatat(dfd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         same_file(by_name, held);
}

// A named file made and then locked: the name exists for an instant before
// the lock, so another writer's sweep may take it then. A file the writer
// cannot lock, or whose name is gone once it holds it, is left to that sweep
// and the next name is tried.
int create_named(const std::string& folder, const std::function<std::string(int)>& name_at,
                 unsigned mode, std::string* name) {
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  for (int i = 0;; ++i) {
    std::string candidate = name_at(i);
    if (candidate.empty()) break;
    int fd = dur_openat(dfd, candidate.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      int e = errno;
      close(dfd);
      errno = e;
      return -1;
    }
    temp_test_point(TEMP_AT_NAMED, folder + "/" + candidate);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      close(fd);
      if (e == EWOULDBLOCK) continue;
      close(dfd);
      errno = e;
      return -1;
    }
    if (!names(dfd, candidate.c_str(), fd)) {
      close(fd);
      continue;
    }
    close(dfd);
    *name = candidate;
    return fd;
  }
  close(dfd);
  errno = EEXIST;
  return -1;
}

}  // namespace

int temp_create(const std::string& host_folder, const std::function<std::string(int)>& name_at,
                unsigned mode, std::string* name) {
  // An unnamed file, locked and then given its name: a sweep never sees it
  // unheld. File systems without unnamed files take the named way.
  int fd =
      force_named() ? -1 : dur_open(host_folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return create_named(host_folder, name_at, mode, name);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (int i = 0;; ++i) {
    std::string candidate = name_at(i);
    if (candidate.empty()) break;
    std::string path = host_folder + "/" + candidate;
    if (dur_linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *name = candidate;
      return fd;
    }
    if (errno == EEXIST) continue;
    int e = errno;
    close(fd);
    // Without /proc the unnamed file cannot be named: the named way.
    if (e == ENOENT) return create_named(host_folder, name_at, mode, name);
    errno = e;
    return -1;
  }
  close(fd);
  errno = EEXIST;
  return -1;
}

int temp_create_random(const std::string& host_folder, const std::string& prefix, unsigned mode,
                       std::string* name) {
  return temp_create(
      host_folder,
      [&](int i) { return i < TEMP_NAME_ATTEMPTS ? temp_random_name(prefix) : std::string(); },
      mode, name);
}

bool temp_is_random_name(const char* name, const std::string& prefix) {
  if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* rest = name + prefix.size();
  if (strlen(rest) != TEMP_RANDOM_CHARS) return false;
  for (const char* p = rest; *p; ++p)
    if (!strchr(kRandomChars, *p)) return false;
  return true;
}

void temp_sweep(const std::string& host_folder, const std::function<bool(const char*)>& is_temp) {
  DIR* dir = opendir(host_folder.c_str());
  if (!dir) return;
  int dfd = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    // The folder's own entries are no temporaries; other names that begin
    // with a dot may be (earlier wizards hid theirs that way).
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || !is_temp(e->d_name))
      continue;
    int fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    temp_test_point(TEMP_AT_SWEEP_LOCK, host_folder + "/" + e->d_name);
    struct stat st;
    // Held by its writer: still in use. Only plain files are removed, and
    // only while the name still names the file locked: between the open and
    // the lock its writer may have renamed it into place, and a writer that
    // reuses names (as earlier versions did) made its next temporary under it.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        names(dfd, e->d_name, fd))
      dur_unlinkat(dfd, e->d_name, 0);
    close(fd);
  }
  closedir(dir);
}

#ifdef XRFS_TESTING
void temp_set_test_hook(TempTestHook hook) { g_test_hook.store(hook); }

void temp_force_named_for_tests(bool on) { g_force_named.store(on); }

void temp_test_point(int moment, const std::string& host_path, int failed) {
  if (TempTestHook hook = g_test_hook.load()) hook(moment, host_path.c_str(), failed);
}
#endif
