// What another process sees of an advisory lock (the LUN holds of
// disks/lunlock.h): whether it could take the lock now, and whether some
// process waits for it. Each looks once, without waiting.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "disks/lunlock.h"

namespace lock_probe {

// Whether another process could take the lock of the file at path now (a
// child that tries without waiting).
inline bool free_for_another_process(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Whether some process waits for the lock of the file at path now: a
// thread of this one waiting for a LUN hold (whose wait tries the lock
// again and again), or a blocked request in /proc/locks.
inline bool waited_for(const std::string& path) {
  if (lun_lock_awaited_here(path)) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

}  // namespace lock_probe
