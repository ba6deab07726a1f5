// Open, Collect and Close of the proxy performance extension; see pxperf.h.
#include "pxperf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ansi.h"
#include "le_bytes.h"
#include "perfrecords.h"
#include "pxevents.h"
#include "pxnic.h"
#include "pxquery.h"
#include "pxstate.h"
#include "regdword.h"
#include "winsim/errors.h"
#include "winsim/eventlog.h"
#include "winsim/registry.h"
#include "winsim/status.h"

static_assert(pxperf::IOCTL_PROXY_STATS == winsim::IOCTL_XRFS_PROXY_STATS);
static_assert(PXPERF_DEFINITION_LENGTH ==
              pxperf::OBJECT_TYPE_SIZE + pxperf::COUNTER_DEFINITION_SIZE * PXPERF_COUNTERS);
// The counter block ends inside its 80 bytes.
static_assert(8 + 4 * PXPERF_COUNTERS <= PXPERF_COUNTER_BLOCK_LENGTH);
// The room counted per instance holds the longest instance a record can give
// (a 48-character name without terminator).
static_assert(pxperf::instance_definition_length(pxperf::NIC_NAME_SIZE) +
                  PXPERF_COUNTER_BLOCK_LENGTH <=
              PXPERF_INSTANCE_ROOM);

namespace pxperf {

PxPerfState g_pxperf;

namespace {

// The counters that are instantaneous values; the others are rates.
bool is_raw_count(uint32_t i) { return i == 4 || i == 6 || i == 13 || i == 14; }

void build_template(uint8_t* t, uint32_t first_counter, uint32_t first_help) {
  memset(t, 0, PXPERF_DEFINITION_LENGTH);
  put_le32(t, OBJ_TOTAL_BYTE_LENGTH, PXPERF_DEFINITION_LENGTH + PXPERF_COUNTER_BLOCK_LENGTH);
  put_le32(t, OBJ_DEFINITION_LENGTH, PXPERF_DEFINITION_LENGTH);
  put_le32(t, OBJ_HEADER_LENGTH, OBJECT_TYPE_SIZE);
  put_le32(t, OBJ_NAME_TITLE_INDEX, first_counter);
  put_le32(t, OBJ_HELP_TITLE_INDEX, first_help);
  put_le32(t, OBJ_DETAIL_LEVEL, PERF_DETAIL_NOVICE);
  put_le32(t, OBJ_NUM_COUNTERS, PXPERF_COUNTERS);
  put_le32(t, OBJ_DEFAULT_COUNTER, 0);
  put_le32(t, OBJ_NUM_INSTANCES, static_cast<uint32_t>(-1));
  for (uint32_t i = 0; i < PXPERF_COUNTERS; ++i) {
    uint8_t* c = t + OBJECT_TYPE_SIZE + COUNTER_DEFINITION_SIZE * i;
    put_le32(c, CTR_BYTE_LENGTH, COUNTER_DEFINITION_SIZE);
    put_le32(c, CTR_NAME_TITLE_INDEX, first_counter + 2 + 2 * i);
    put_le32(c, CTR_HELP_TITLE_INDEX, first_help + 2 + 2 * i);
    put_le32(c, CTR_DEFAULT_SCALE, 0);
    put_le32(c, CTR_DETAIL_LEVEL, PERF_DETAIL_NOVICE);
    put_le32(c, CTR_COUNTER_TYPE, is_raw_count(i) ? PERF_COUNTER_RAWCOUNT : PERF_COUNTER_COUNTER);
    put_le32(c, CTR_COUNTER_SIZE, 4);
    put_le32(c, CTR_COUNTER_OFFSET, 8 + 4 * i);
  }
}

// The last counter's name and help indexes are the first ones + 2 + 2 x 14:
// a first index above this would wrap them onto other objects' indexes.
constexpr DWORD kMaxFirstIndex = UINT32_MAX - (2 + 2 * (PXPERF_COUNTERS - 1));

// Reads one of the Performance key's first indexes: ERROR_SUCCESS with
// *out, the registry's status, or ERROR_INVALID_DATA for a value that is not
// a 4-byte number or whose counters' indexes would wrap.
LONG read_first_index(HKEY key, const char* name, DWORD* out) {
  DWORD v = 0;
  LONG rc = read_registry_dword(key, name, &v);
  if (rc != ERROR_SUCCESS) return rc;
  if (v > kMaxFirstIndex) return ERROR_INVALID_DATA;
  *out = v;
  return ERROR_SUCCESS;
}

// Records of the exchange buffer the driver's answer holds whole: those its
// count word names, within the buffer and within the bytes it returned.
// Bytes past what it returned are an older answer's.
uint32_t records_answered(const uint8_t* buffer, uint32_t capacity, DWORD returned) {
  const uint64_t whole =
      returned >= NIC_RECORDS_OFF ? (uint64_t{returned} - NIC_RECORDS_OFF) / NIC_RECORD_SIZE : 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>({get_le32(buffer, NIC_COUNT_OFF), capacity, whole}));
}

void release_buffer() {
  free(g_pxperf.buffer);
  g_pxperf.buffer = nullptr;
  g_pxperf.buffer_size = 0;
  g_pxperf.capacity = 0;
}

void close_device() {
  if (g_pxperf.device) winsim::drv_close(g_pxperf.device);
  g_pxperf.device = nullptr;
}

// Nothing collected: no bytes, no objects, the data pointer where it was.
DWORD no_data(DWORD* total_bytes, DWORD* object_count, DWORD status) {
  *total_bytes = 0;
  *object_count = 0;
  return status;
}

// Steps 3 to 7 of the first open; 0 or the status, with the event reported.
DWORD first_open() {
  PxPerfState& s = g_pxperf;
  s.device = winsim::drv_open("\\\\.\\xrfs", 0, FILE_SHARE_READ);
  if (!s.device) {
    DWORD status = GetLastError();
    report_error(PXPERF_EVT_OPEN_DEVICE, status);
    return status;
  }

  // The card count: a count word of 0 in a 12-byte request.
  uint8_t ask[NIC_REQUEST_SIZE] = {};
  DWORD returned = 0;
  const bool asked = winsim::drv_io_control(s.device, IOCTL_PROXY_STATS, ask, sizeof ask, ask,
                                            sizeof ask, &returned);
  if (!asked || returned < NIC_COUNT_OFF + 4) {
    // An answer without its count word tells no number of cards (the word
    // still holds the 0 sent).
    DWORD status = asked ? static_cast<DWORD>(ERROR_INVALID_DATA) : GetLastError();
    report_error(PXPERF_EVT_NIC_COUNT, status);
    close_device();
    return status;
  }
  uint32_t n = get_le32(ask, NIC_COUNT_OFF);
  size_t size = nic_buffer_size(std::min(n, NIC_MAX_RECORDS));
  s.buffer = n <= NIC_MAX_RECORDS ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  if (!s.buffer) {
    report_error(PXPERF_EVT_NO_MEMORY, ERROR_OUTOFMEMORY);
    close_device();
    return ERROR_OUTOFMEMORY;
  }
  memset(s.buffer, 0, size);
  put_le32(s.buffer, NIC_COUNT_OFF, n);
  s.buffer_size = size;
  s.capacity = n;

  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, PXPERF_PERFORMANCE_KEY, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    report_error(PXPERF_EVT_OPEN_KEY, static_cast<DWORD>(rc));
    close_device();
    release_buffer();
    return static_cast<DWORD>(rc);
  }
  DWORD first_counter = 0, first_help = 0;
  DWORD event = 0;
  rc = read_first_index(key, "First Counter", &first_counter);
  if (rc != ERROR_SUCCESS) {
    event = PXPERF_EVT_FIRST_COUNTER;
  } else {
    rc = read_first_index(key, "First Help", &first_help);
    if (rc != ERROR_SUCCESS) event = PXPERF_EVT_FIRST_HELP;
  }
  RegCloseKey(key);
  if (event) {
    report_error(event, static_cast<DWORD>(rc));
    close_device();
    release_buffer();
    return static_cast<DWORD>(rc);
  }
  build_template(s.object_template, first_counter, first_help);
  return 0;
}

}  // namespace
}  // namespace pxperf

using namespace pxperf;

extern "C" DWORD OpenPxPerf(char16_t* device_names) {
  (void)device_names;
  PxPerfState& s = g_pxperf;
  if (s.open_count > 0) {
    ++s.open_count;
    return 0;
  }
  release_buffer();
  open_event_log();
  DWORD status = first_open();
  if (status != 0) {
    // The performance library does not close an open that failed: the
    // event source's reference is given back here (its event is reported).
    close_event_log();
    return status;
  }
  s.initialised = true;
  ++s.open_count;
  return 0;
}

extern "C" DWORD CollectPxPerf(char16_t* value_name, void** data, DWORD* total_bytes,
                               DWORD* object_count) {
  PxPerfState& s = g_pxperf;
  if (!data || !*data || !total_bytes || !object_count) return ERROR_INVALID_PARAMETER;
  if (!s.initialised || !s.buffer) return no_data(total_bytes, object_count, 0);

  switch (query_type_of(value_name)) {
    case QueryType::kForeign:
      return no_data(total_bytes, object_count, 0);
    case QueryType::kItems:
      if (!list_has_index(get_le32(s.object_template, OBJ_NAME_TITLE_INDEX), value_name))
        return no_data(total_bytes, object_count, 0);
      break;
    case QueryType::kGlobal:
    case QueryType::kCostly:
      break;
  }

  // Every request asks for as many records as the buffer holds. The answer's
  // count word is not sent back: a 0 there would turn the next request into
  // a card-count query and leave the records of an older answer in place.
  put_le32(s.buffer, NIC_COUNT_OFF, s.capacity);
  DWORD returned = 0;
  if (!winsim::drv_io_control(s.device, IOCTL_PROXY_STATS, s.buffer, NIC_REQUEST_SIZE, s.buffer,
                              static_cast<DWORD>(s.buffer_size), &returned)) {
    report_error(PXPERF_EVT_COLLECT, GetLastError());
    return no_data(total_bytes, object_count, 0);
  }
  // An answer without its count word is no answer: the word still holds
  // the capacity sent, and the records an older one.
  if (returned < NIC_COUNT_OFF + 4) {
    report_error(PXPERF_EVT_COLLECT, ERROR_INVALID_DATA);
    return no_data(total_bytes, object_count, 0);
  }
  const uint32_t k = records_answered(s.buffer, s.capacity, returned);

  uint64_t needed = PXPERF_DEFINITION_LENGTH + uint64_t{PXPERF_INSTANCE_ROOM} * std::max(k, 1u);
  needed = (needed + 7) & ~uint64_t{7};
  if (*total_bytes < needed) return no_data(total_bytes, object_count, ERROR_MORE_DATA);

  auto* start = static_cast<uint8_t*>(*data);
  memcpy(start, s.object_template, PXPERF_DEFINITION_LENGTH);
  uint8_t* p = start + PXPERF_DEFINITION_LENGTH;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t* rec = s.buffer + nic_record_off(i);
    char16_t name[256];
    size_t chars = ansi_to_utf16(reinterpret_cast<const char*>(rec + NIC_NAME_OFF), NIC_NAME_SIZE,
                                 name, 256);
    p = put_instance(p, name, chars);
    put_le32(p, BLOCK_BYTE_LENGTH, PXPERF_COUNTER_BLOCK_LENGTH);
    for (uint32_t c = 0; c < PXPERF_COUNTERS; ++c)
      put_le32(p, 8 + 4 * c, get_le32(rec, NIC_COUNTERS_OFF + 4 * c));
    p += PXPERF_COUNTER_BLOCK_LENGTH;
  }
  if (k == 0) {
    memset(p, 0, PXPERF_INSTANCE_ROOM);
    p += PXPERF_INSTANCE_ROOM;
  }
  auto length = static_cast<DWORD>(((p - start) + 7) & ~ptrdiff_t{7});
  put_le32(start, OBJ_TOTAL_BYTE_LENGTH, length);
  put_le32(start, OBJ_NUM_INSTANCES, k);
  *data = start + length;
  *total_bytes = length;
  *object_count = 1;
  return 0;
}

extern "C" DWORD ClosePxPerf(void) {
  PxPerfState& s = g_pxperf;
  if (s.open_count <= 0) return 0;
  if (--s.open_count > 0) return 0;
  close_device();
  release_buffer();
  s.initialised = false;
  close_event_log();
  return 0;
}

DWORD PxPerfSelfTest() {
  static uint8_t buffer[512 * 1024];
  DWORD status = OpenPxPerf(nullptr);
  if (status != 0) return status;
  for (int i = 0; i < 2 && status == 0; ++i) {
    void* data = buffer;
    DWORD bytes = sizeof buffer, objects = 0;
    char16_t global[] = u"Global";
    status = CollectPxPerf(global, &data, &bytes, &objects);
  }
  ClosePxPerf();
  return status;
}

#ifdef XRFS_TESTING
PxPerfStateView pxperf_state_for_tests() {
  const PxPerfState& s = g_pxperf;
  return {s.open_count,   s.initialised,        s.device != nullptr, s.buffer_size,
          s.event_source != nullptr, s.event_source_refs, s.event_log_level};
}

void pxperf_reset_for_tests() {
  PxPerfState& s = g_pxperf;
  close_device();
  release_buffer();
  if (s.event_source) DeregisterEventSource(s.event_source);
  s = PxPerfState{};
}
#endif
