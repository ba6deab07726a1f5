// Sleep over the real or the virtual clock; see sleep.h.
#include "winsim/sleep.h"

#include <time.h>

#include <cerrno>

#include <atomic>

#include "winsim/vclock.h"
#include "winsim/xrfsdev.h"

namespace winsim {
namespace {
std::atomic<bool> g_virtual{false};

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

uint64_t sim_now_ms() { return g_virtual.load() ? vclock_now_ms() : monotonic_ms(); }

void sleep_set_virtual(bool on) { g_virtual.store(on); }

bool sleep_is_virtual() { return g_virtual.load(); }

}  // namespace winsim

void Sleep(DWORD ms) {
  if (winsim::sleep_is_virtual()) {
    winsim::vclock_advance(ms);
  } else {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Interrupted sleeps go on with the time left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  // Volumes that were due to go meanwhile go now.
  winsim::xrfsdev_apply_due();
}
