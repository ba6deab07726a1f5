// Private to the services module: the two performance extensions.
#pragma once

struct PerfRow {
  int flag;                 // PERF_CLIENT or PERF_PROXY
  const char* service;      // pseudo-service name
  const char* key;          // Performance key under HKLM
  const char* display;
  const char* library;
  const char* open;
  const char* collect;
  const char* close;
  const char* install;      // counter command, run in the bin folder
  const char* remove;       // removal command
  const char* remove_key;   // key deleted on removal
};

// The row of a pseudo-service name, or null.
const PerfRow* perf_row_by_service(const char* name);
// The row of PERF_CLIENT or PERF_PROXY, or null.
const PerfRow* perf_row_by_flag(int flag);
