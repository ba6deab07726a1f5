// Allocation hooks and bounded formatting.
//
// alloc_aligned / alloc_free are the allocator both start routines install as
// lib_hooks.alloc_hook / free_hook. Each call names its source and line, so a
// failure can be reported with its origin: failures are counted and reported as
// the event "SL_EVT_SYS_RES_FAIL" at most once per 300 seconds. The caller owns
// a block until it hands it to the free hook. The statistics are relaxed
// atomics; no lock is taken.
//
// xsnprintf / xvsnprintf always terminate a non-empty buffer and return the
// length the whole text needs, so a result >= length means "cut".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/base/log.h"
#include "common/base/settings.h"

// Smallest alignment the allocator accepts.
constexpr size_t MY_MINALIGN = 8;

void* alloc_aligned(size_t alignment, size_t size, const char* source, int line);
void alloc_free(void* block, const char* source, int line);
// A zeroed block aligned to 4096 through the allocation hook, or null.
void* alloc_page_zeroed(size_t size);

// -1 for a null format or a null buffer with length != 0; otherwise the full
// length of the text (without terminator). length 0 writes nothing.
int xvsnprintf(char* buffer, size_t length, const char* format, va_list args);
int xsnprintf(char* buffer, size_t length, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Copies text, up to its NUL or max_chars characters, into out of size
// bytes, cut to size - 1 and terminated. Nothing for a null out or size 0.
void xstrcopy(char* out, size_t size, const char* text, size_t max_chars = SIZE_MAX);

// An object in static storage that is never destroyed: for lists that
// threads may still read while the process (or a library being unloaded)
// ends. Unlike one made with new, it is not a heap block, so unloading a
// library that holds an empty one leaves nothing for a leak check to find.
template <class T>
union kept_for_life {
  T value;
  kept_for_life() : value() {}
  ~kept_for_life() {}
};

// Failure statistics (for reports and tests).
struct alloc_stats_t {
  int failures;          // failed allocations of a non-zero size
  size_t last_size;      // size, source and line of the last failure
  const char* last_source;
  int last_line;
  int reported_count;    // failure count at the last report
  long long reported_at; // time of the last report (seconds)
};
alloc_stats_t alloc_stats();

#ifdef XRFS_TESTING
void alloc_reset_for_test();
// Makes the next `count` runtime allocations of alloc_aligned fail.
void alloc_fail_next_for_test(int count);
#endif

// Allocate through the hooks in the calling file's name and line. When no
// start routine has installed the hooks yet, the library's own allocator is
// used, so early callers do not jump through a null pointer.
inline void* xr_alloc(size_t alignment, size_t size, const char* source, int line) {
  alloc_hook_fn hook = lib_hooks.alloc_hook;
  return hook ? hook(alignment, size, source, line) : alloc_aligned(alignment, size, source, line);
}
inline void xr_free(void* block, const char* source, int line) {
  free_hook_fn hook = lib_hooks.free_hook;
  if (hook)
    hook(block, source, line);
  else
    alloc_free(block, source, line);
}

// 8-byte aligned block of size bytes, or null.
#define XR_ALLOC(size) xr_alloc(8, (size), XR_SOURCE_NAME, __LINE__)
// Block aligned to align (power of two >= 8), or null.
#define XR_ALLOC_ALIGNED(align, size) xr_alloc((align), (size), XR_SOURCE_NAME, __LINE__)
// The same with an explicit source name, where the system names its origin.
#define XR_ALLOC_AT(source, size) xr_alloc(8, (size), (source), __LINE__)
// Release through the free hook; null is a no-op.
#define XR_FREE(p) xr_free((p), XR_SOURCE_NAME, __LINE__)
