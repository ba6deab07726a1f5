// The LAN proxy client's performance extension (xrpxperf).
//
// The performance library loads the extension and calls its three routines
// one at a time: OpenPxPerf when a consumer starts, CollectPxPerf for every
// sample, ClosePxPerf when the consumer is done. The extension publishes one
// performance object with 15 counters and one instance per network card that
// the client driver ("\\.\xrfs") reported at the first open; its figures come
// from the driver's proxy statistics request. The counter names and help
// texts are registered by the client configuration program ("xrpxperf.ini"
// through lodctr), which gives the Performance key below its "First Counter"
// and "First Help" values.
//
// Ownership: the extension owns its device handle and exchange buffer from
// the first open to the last close; Collect writes into the caller's buffer
// and allocates nothing. No locks: the performance library serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/types.h"

// Where the performance library finds the extension and its indexes.
constexpr const char* PXPERF_PERFORMANCE_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\xrpxperf\\Performance";
// Where the performance library keeps its own settings (EventLogLevel).
constexpr const char* PXPERF_PERFLIB_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";

// The object: a 64-byte object type record and 15 counter definitions of 40
// bytes; each instance's counter block is 80 bytes with the counters at 8 + 4i.
constexpr uint32_t PXPERF_COUNTERS = 15;
constexpr uint32_t PXPERF_DEFINITION_LENGTH = 64 + 40 * PXPERF_COUNTERS;  // 664
constexpr uint32_t PXPERF_COUNTER_BLOCK_LENGTH = 80;
// Room counted for one instance (and written as zeros when there is none).
constexpr uint32_t PXPERF_INSTANCE_ROOM = 360;

extern "C" {

// device_names is ignored. Returns 0 or the Windows status of the failure
// (14 when the exchange buffer cannot be allocated; 13 when an index of the
// Performance key is not a 4-byte REG_DWORD or is so large that the last
// counter's index would wrap past 2^32 - 1, or when the driver's answer to
// the card-count request does not hold its count word), its event reported;
// an open that failed keeps nothing open, the event source included.
DWORD OpenPxPerf(char16_t* device_names);

// value_name: the query (null, "Global", "Costly", "Foreign" or a list of
// object indexes). *data: where to write, advanced past the data written;
// *total_bytes: in the room, out the bytes written; *object_count: out the
// objects written. 0, or ERROR_MORE_DATA (234) with 0 bytes and 0 objects
// when the room is too small. The instances are the records the driver's
// answer holds whole: no more than its count word says, nor than the bytes
// it returned hold.
DWORD CollectPxPerf(char16_t* value_name, void** data, DWORD* total_bytes, DWORD* object_count);

// Drops one open; the last releases the device and the buffer. Always 0.
DWORD ClosePxPerf(void);

}  // extern "C"

// Opens, collects twice (global query) into a static 512 KiB buffer and
// closes; returns the first failing status or 0. Not exported, not called:
// kept for running the extension under a debugger.
DWORD PxPerfSelfTest();

#ifdef XRFS_TESTING
// What tests look at of the process-wide state.
struct PxPerfStateView {
  int open_count;
  bool initialised;
  bool device_open;
  size_t buffer_size;
  bool event_source;
  int event_source_refs;
  DWORD event_log_level;
};
PxPerfStateView pxperf_state_for_tests();
// Closes whatever is open and puts the state back to its initial values.
void pxperf_reset_for_tests();
#endif
