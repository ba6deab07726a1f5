// The extension's event reports: its message table, the event source "xrperf"
// shared by its opens, and the logging level from the Perflib key's
// EventLogLevel. Works on the process-wide state (pxstate.h), without locks.
#pragma once

#include "winsim/types.h"

namespace pxperf {

// Event ids of the message table; every event is an error whose 4 data bytes
// are the Windows status.
enum : DWORD {
  PXPERF_EVT_OPEN_KEY = 0xC0000834,
  PXPERF_EVT_FIRST_COUNTER = 0xC0000835,
  PXPERF_EVT_FIRST_HELP = 0xC0000836,
  PXPERF_EVT_COLLECT = 0xC0000837,
  PXPERF_EVT_NO_MEMORY = 0xC0000838,
  PXPERF_EVT_OPEN_DEVICE = 0xC0000839,
  PXPERF_EVT_NIC_COUNT = 0xC000083A,
};

// The event source the extension registers.
constexpr const char* PXPERF_EVENT_SOURCE = "xrperf";

// The message table's US English text of an event id, or null.
const char* message_text(DWORD event_id);

// Reads the logging level when it is 0, registers the event source when none
// is registered, and counts one reference to a registered source.
void open_event_log();
// Drops one reference; the last one deregisters the source.
void close_event_log();
// Reports an error event with the status as data, while the level is not 0
// and a source is registered.
void report_error(DWORD event_id, DWORD status);

}  // namespace pxperf
