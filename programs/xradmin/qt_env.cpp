// Real-time implementations of the console's environment.
#include "qt_env.h"

#include <chrono>
#include <thread>

// Steady-clock milliseconds: only differences between readings mean anything, and they never run
// backwards.
uint64_t SteadyConsoleClock::now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Blocks the calling thread, so a call on the GUI thread holds off events meanwhile.
void SteadyConsoleClock::sleep_ms(unsigned ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
