// Event reports of the extension; see pxevents.h.
#include "pxevents.h"

#include "le_bytes.h"
#include "pxstate.h"
#include "regdword.h"
#include "winsim/eventlog.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace pxperf {
namespace {

// Pairs an event id with its US English text for message_text.
struct Message {
  DWORD id;
  const char* text;
};

constexpr Message kMessages[] = {
    {PXPERF_EVT_OPEN_KEY,
     "Unable open \"Performance\" key of proxy driver in registry. Status code is returned in "
     "data.\r\n"},
    {PXPERF_EVT_FIRST_COUNTER,
     "Unable to read the \"First Counter\" value under the xrpxperf\\Performance Key. Status "
     "codes returned in data.\r\n"},
    {PXPERF_EVT_FIRST_HELP,
     "Unable to read the \"First Help\" value under the xrpxperf\\Performance Key. Status codes "
     "returned in data.\r\n"},
    {PXPERF_EVT_COLLECT, "Unable to obtain performance information from the XRFS proxy.\r\n"},
    {PXPERF_EVT_NO_MEMORY, "Unable to allocate memory to hold proxy performance information\r\n"},
    {PXPERF_EVT_OPEN_DEVICE, "Unable to open XRFS FSD\r\n"},
    {PXPERF_EVT_NIC_COUNT, "Unable to query XRFS proxy for the number of nics.\r\n"},
};

// The level from the registry: the value, or 1 when it cannot be read.
DWORD read_event_log_level() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PXPERF_PERFLIB_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 1;
  // Any failure, in opening the key or reading the value, yields level 1; a stored 0 comes back as
  // 0.
  DWORD value = 0;
  LONG rc = read_registry_dword(key, "EventLogLevel", &value);
  // The key is closed before the read's status is checked, so both outcomes release it.
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? value : 1;
}

}  // namespace

// Linear search of kMessages; an id not in the table gives null.
const char* message_text(DWORD event_id) {
  for (const Message& m : kMessages)
    if (m.id == event_id) return m.text;
  return nullptr;
}

void open_event_log() {
  PxPerfState& s = g_pxperf;
  // A level of 0 is read again at each open, so a stored 0 is looked up every time and keeps
  // reports off.
  if (s.event_log_level == 0) s.event_log_level = read_event_log_level();
  if (!s.event_source) s.event_source = RegisterEventSourceA(nullptr, PXPERF_EVENT_SOURCE);
  // A reference is counted only when a source is registered; a failed registration adds none and
  // is tried again at the next open.
  if (s.event_source) ++s.event_source_refs;
}

void close_event_log() {
  PxPerfState& s = g_pxperf;
  if (!s.event_source) return;
  if (--s.event_source_refs <= 0) {
    DeregisterEventSource(s.event_source);
    s.event_source = nullptr;
    // Resetting to 0 keeps an extra close from leaving a negative count.
    s.event_source_refs = 0;
  }
}

void report_error(DWORD event_id, DWORD status) {
  PxPerfState& s = g_pxperf;
  if (s.event_log_level == 0 || !s.event_source) return;
  uint8_t data[4];
  // The status is the event's only data, as 4 little-endian bytes; no insertion strings are
  // passed.
  put_le32(data, 0, status);
  ReportEventA(s.event_source, EVENTLOG_ERROR_TYPE, 0, event_id, nullptr, 0, sizeof data, nullptr,
               data);
}

}  // namespace pxperf
