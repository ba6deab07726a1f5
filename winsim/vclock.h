// The virtual clock of the device layer.
//
// Overlapped requests of the disk stand-in fall due at a virtual time, and a
// wait on an event whose requests are still pending moves this clock forward
// instead of sleeping; a test can also move it. The clock starts at 0 and
// only moves forward. It is process-wide and safe from any thread.
#pragma once

#include <cstdint>

namespace winsim {

// Virtual milliseconds since the process started using the device layer.
uint64_t vclock_now_ms();

// Moves the clock forward by ms and completes every pending device request
// that falls due up to the new time (its event is signalled).
void vclock_advance(uint64_t ms);

}  // namespace winsim
