// The event log: event sources and the events programs report through them.
//
// A program registers an event source by name on the local machine
// (RegisterEventSourceA), reports events through the handle (ReportEventA)
// and deregisters it (DeregisterEventSource). Reported events are kept in the
// host store's table "winsim_event_log", which a reboot keeps, so tests and
// tools of any process read them back with event_log_read. The message texts
// belong to the reporting program's message table; a record keeps the event
// id, its insertion strings and its data, as the original log does.
//
// Source handles are process-local objects in a table guarded by one mutex;
// the caller owns each handle until DeregisterEventSource. Calls return TRUE
// or FALSE (null for a registration) with the thread's last error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/types.h"
#include "winsim/winio.h"

// Event types of ReportEventA.
enum : WORD {
  EVENTLOG_SUCCESS = 0x0000,
  EVENTLOG_ERROR_TYPE = 0x0001,
  EVENTLOG_WARNING_TYPE = 0x0002,
  EVENTLOG_INFORMATION_TYPE = 0x0004,
};

// Local machine only: a server other than null, "" or "." fails with
// ERROR_INVALID_PARAMETER, as does an empty or missing source name.
HANDLE RegisterEventSourceA(const char* server, const char* source);
BOOL DeregisterEventSource(HANDLE source);
// Appends one event. strings holds num_strings texts (may be null when 0);
// data holds data_size bytes (may be null when 0). ERROR_INVALID_HANDLE for a
// handle that is not a registered source.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void* user_sid,
                  WORD num_strings, DWORD data_size, const char** strings, void* data);

namespace winsim {

// One reported event, oldest first.
struct EventLogRecord {
  int64_t record_number = 0;
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;
  std::vector<uint8_t> data;
};

// The events of source (all sources for null), in the order reported.
std::vector<EventLogRecord> event_log_read(const char* source);
// Empties the log. Returns 0 or the host store's Win32 error.
int event_log_clear();
// Event sources this process has registered and not yet deregistered.
int event_sources_registered();
// Makes the next registrations fail with error (0: they succeed again).
void event_log_set_register_error(DWORD error);

}  // namespace winsim
