// Shared state of the server run-time modules (panic sequence and core-wait
// thread); not for other subsystems.
#pragma once

#include <cstdint>

// Millisecond sleep of the run time (replaceable in tests), never alertable.
void srvruntime_sleep_ms(uint32_t ms);
// The core-wait thread's flags.
int core_wait_started();
void core_wait_set_core_wanted();
