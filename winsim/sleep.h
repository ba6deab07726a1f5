// Sleep and the stand-ins' notion of "now".
//
// The system waits with Sleep between polls of a service, a volume or a
// process. In a program Sleep sleeps for real. A test switches the process to
// the virtual clock (winsim/vclock.h): Sleep then moves that clock forward
// instead of sleeping, so a wait of 40 x 500 ms ends at once while every
// stand-in that changes state at a due time (a service that takes a while to
// stop, a volume that goes some time after its dismount) sees the time pass.
// sim_now_ms is the clock those stand-ins keep their due times on: the
// virtual clock in virtual mode, else the host's monotonic clock.
// The mode flag is process-wide and atomic; any thread may call.
#pragma once

#include <cstdint>

#include "winsim/types.h"

void Sleep(DWORD ms);

namespace winsim {

// Milliseconds of the stand-ins' clock (see above).
uint64_t sim_now_ms();

// Switches Sleep between real sleeping (false, the default) and advancing the
// virtual clock (true).
void sleep_set_virtual(bool on);
bool sleep_is_virtual();

}  // namespace winsim
