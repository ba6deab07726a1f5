// Waiting for an advisory file lock with an end; see filelock.h.
#include "common/sysutil/filelock.h"

#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

#ifdef XRFS_TESTING
// A negative limit leaves the callers' bounds as they are; the value is atomic because a test may
// set it while another thread waits.
std::atomic<int> g_limit_ms{-1};
#endif

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Monotonic milliseconds, so a change of the wall clock neither stretches nor cuts a wait.
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, long(ms % 1000) * 1000000L};
  // nanosleep leaves the time still to sleep in t, so a signal resumes with the rest.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

int flock_exclusive_within(int fd, int ms) {
#ifdef XRFS_TESTING
  const int limit = g_limit_ms.load();
  if (limit >= 0) ms = std::min(ms, limit);
#endif
  int64_t deadline = -1;
  int pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const int64_t now = now_ms();
    // The clock is read only once the lock is found busy; a negative ms counts as 0, one try.
    if (deadline < 0) deadline = now + std::max(ms, 0);
    if (now >= deadline) return ETIMEDOUT;
    sleep_ms(int(std::min<int64_t>(pause, deadline - now)));
    // Sleeps run 1, 2, 4, 8, 16, 32, then 50 ms, the last cut to what remains.
    pause = std::min(pause * 2, 50);
  }
}

#ifdef XRFS_TESTING
void flock_wait_limit_for_tests(int ms) { g_limit_ms.store(ms); }
#endif
