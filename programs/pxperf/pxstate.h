// The extension's process-wide state (private to the extension).
//
// The performance library calls Open, Collect and Close one at a time, so the
// state takes no lock. The exchange buffer belongs to the state from the
// first open to the last close; the device and event-source handles too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/types.h"
#include "winsim/winio.h"
#include "winsim/xrfsdev.h"

#include "pxperf.h"

namespace pxperf {

struct PxPerfState {
  int open_count = 0;
  bool initialised = false;
  winsim::DrvHandle device = nullptr;
  uint8_t* buffer = nullptr;        // exchange buffer (pxnic.h), runtime allocator
  size_t buffer_size = 0;
  uint32_t capacity = 0;            // records the buffer holds (cards at the first open)
  HANDLE event_source = nullptr;
  int event_source_refs = 0;
  DWORD event_log_level = 0;        // 0: not read (or read as 0)
  uint8_t object_template[PXPERF_DEFINITION_LENGTH] = {};
};

extern PxPerfState g_pxperf;

}  // namespace pxperf
