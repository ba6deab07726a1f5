// A process holding a file lock; see lock_holder.h.
#include "support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xrfs_test {

LockHolder::LockHolder(const std::string& host_path, int hold_ms) {
  int ready[2];
  // When the pipe cannot be made no child starts: pid_ stays -1 and holds_ false, so the
  // destructor does nothing.
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(host_path.c_str(), O_RDONLY);
    // Any failure to open or lock ends the child without writing a byte; the parent's read then
    // sees end-of-file and holds_ stays false.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // A negative hold_ms keeps the child, and so the lock, until the destructor's SIGKILL.
    if (hold_ms < 0)
      for (;;) pause();
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    _exit(0);
  }
  // The parent must close its own write end first; otherwise a child that fails would leave the
  // read blocked for good instead of ending at end-of-file.
  close(ready[1]);
  char c = 0;
  holds_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

LockHolder::~LockHolder() {
  if (pid_ <= 0) return;
  // SIGKILL is sent even when the child has already left after hold_ms; waitpid reaps it in either
  // case.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace xrfs_test
