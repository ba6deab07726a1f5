#include "folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace supervisor {

namespace {

constexpr char kPrefix[] = "xrfs-run.";

// Removes entry name of folder parent, and what it holds when it is a
// folder.
bool remove_at(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && fchmodat(parent, name, 0700, 0) == 0)
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  // Its entries can be removed only while it is writable.
  fchmod(fd, 0700);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  // Each pass removes what it reads; another pass finds what a listing cut
  // by the removals missed.
  for (bool again = true; again;) {
    again = false;
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (!remove_at(dirfd(d), e->d_name)) ok = false;
      else again = true;
    }
    if (!ok) break;
  }
  closedir(d);
  return (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

// The pid and start time a run folder's name carries.
bool owner_of(const char* name, pid_t* pid, unsigned long long* start) {
  char rest[8];
  int p = 0;
  int used = 0;
  if (sscanf(name, "xrfs-run.%d.%llu.%7s%n", &p, start, rest, &used) != 3) return false;
  if (static_cast<size_t>(used) != strlen(name) || strlen(rest) != 6 || p <= 0) return false;
  *pid = p;
  return true;
}

}  // namespace

unsigned long long start_time(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The fields after the command name, which may hold anything but ends at
  // the last ')': state is the third field, the start time the 22nd.
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  ++p;
  for (int field = 3; field < 22 && p != nullptr; ++field) p = strchr(p + 1, ' ');
  return p != nullptr ? strtoull(p + 1, nullptr, 10) : 0;
}

void clear_dead_runs(const char* tmpdir) {
  DIR* d = opendir(tmpdir);
  if (d == nullptr) return;
  for (bool again = true; again;) {
    again = false;
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
      pid_t pid = 0;
      unsigned long long start = 0;
      if (strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0 || !owner_of(e->d_name, &pid, &start)) continue;
      // Its owner holds a lock on it while it lives (in whatever PID
      // namespace): a folder this process can lock, whose owner is not
      // running here either, is a dead run's.
      if (start_time(pid) == start) continue;
      const int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
          remove_at(dirfd(d), e->d_name))
        again = true;
      close(fd);
    }
  }
  closedir(d);
}

int make_run_folder(const char* tmpdir, char (&folder)[PATH_MAX]) {
  const pid_t self = getpid();
  int lock = -1;
  for (;;) {
    const int n = snprintf(folder, sizeof folder, "%s/%s%d.%llu.XXXXXX", tmpdir, kPrefix, static_cast<int>(self),
                           start_time(self));
    if (n < 0 || static_cast<size_t>(n) + sizeof "/runtime" > sizeof folder) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (mkdtemp(folder) == nullptr) return -1;
    lock = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) return -1;
    // Another run that took it, unlocked, for a dead run's has removed it:
    // another name.
    struct stat st;
    if (flock(lock, LOCK_EX) == 0 && fstat(lock, &st) == 0 && st.st_nlink > 0) break;
    close(lock);
  }
  // The run's TMPDIR may be passed through by a step run as another user
  // (the tests of an ordinary user's start): the folder and tmp/ are
  // searchable, not listable, by others; what is made inside has names of
  // its own making. The runtime folder is the run's user's alone.
  struct Sub {
    const char* name;
    mode_t mode;
  };
  static const Sub kSubs[] = {{"", 0711}, {"/tmp", 0711}, {"/runtime", 0700}};
  for (const Sub& sub : kSubs) {
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s%s", folder, sub.name);
    if ((*sub.name != '\0' && mkdir(path, 0700) != 0) || chmod(path, sub.mode) != 0) {
      const int e = errno;
      remove_tree(folder);
      close(lock);
      errno = e;
      return -1;
    }
  }
  return lock;
}

bool remove_tree(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return remove_at(AT_FDCWD, path);
  char parent[PATH_MAX];
  snprintf(parent, sizeof parent, "%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
  const int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = remove_at(fd, slash + 1);
  close(fd);
  return ok;
}

}  // namespace supervisor
