// A process of its own that holds an exclusive flock on a file or folder, as
// another program (a stopped one, a tool run under flock) holds it.
#pragma once

#include <sys/types.h>

#include <string>

namespace xrfs_test {

class LockHolder {
 public:
  // Returns once the child holds the lock of host_path; it keeps the lock
  // for hold_ms milliseconds, or until it is killed (-1).
  explicit LockHolder(const std::string& host_path, int hold_ms = -1);
  // Kills the child (the kernel then drops its lock) and reaps it.
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Whether the child took the lock.
  bool holds() const { return holds_; }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace xrfs_test
