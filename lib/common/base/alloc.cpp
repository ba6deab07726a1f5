// Aligned allocator with failure accounting, and bounded formatting.
//
// Block layout: the runtime block holds, in order, padding, one pointer-sized
// back pointer to the runtime block, and the aligned block handed out. The
// back pointer is a full pointer (alignment >= 8 always leaves room for it).
#include "common/base/alloc.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/log.h"

namespace {

// Failure statistics. Relaxed atomics: simultaneous failures must not be a
// data race; the report text may mix values of two failures, which is harmless.
std::atomic<int> g_failures{0};
std::atomic<size_t> g_last_size{0};
std::atomic<const char*> g_last_source{nullptr};
std::atomic<int> g_last_line{0};
std::atomic<int> g_reported_count{0};
std::atomic<int64_t> g_reported_at{0};

#ifdef XRFS_TESTING
std::atomic<int> g_fail_next{0};
#endif

void* runtime_alloc(size_t n) {
#ifdef XRFS_TESTING
  int pending = g_fail_next.load(std::memory_order_relaxed);
  while (pending > 0) {
    if (g_fail_next.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed))
      return nullptr;
  }
#endif
  return malloc(n);
}

constexpr int kReportWindow = 300;

void report_failures_if_due() {
  int failures = g_failures.load(std::memory_order_relaxed);
  if (failures == g_reported_count.load(std::memory_order_relaxed)) return;
  int64_t now = xr_clock_seconds();
  int64_t last = g_reported_at.load(std::memory_order_relaxed);
  if (!(static_cast<uint64_t>(last) + kReportWindow < static_cast<uint64_t>(now))) return;
  // One caller wins the window; others see the new time and stay quiet.
  if (!g_reported_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  g_reported_count.store(failures, std::memory_order_relaxed);
  const char* source = g_last_source.load(std::memory_order_relaxed);
  event_report("SL_EVT_SYS_RES_FAIL",
               "Memory allocation of %zu bytes failed: file '%s' line %d total memory failure "
               "count %d",
               g_last_size.load(std::memory_order_relaxed), source ? source : "",
               g_last_line.load(std::memory_order_relaxed), failures);
}

}  // namespace

void* alloc_aligned(size_t alignment, size_t size, const char* source, int line) {
  if (!(alignment >= MY_MINALIGN)) assert_fail("ASSERT failed ", "alignsize >= MY_MINALIGN", 1, "alloc", 215);
  XR_ASSERT((alignment & (alignment - 1)) == 0);

  // size + alignment + back pointer, refusing a total that would wrap.
  void* raw = nullptr;
  const size_t overhead = alignment + sizeof(void*);
  if (size <= SIZE_MAX - overhead) raw = runtime_alloc(size + overhead);

  void* block = nullptr;
  if (raw) {
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + sizeof(void*) + alignment - 1) & ~(uintptr_t)(alignment - 1);
    if (!(aligned - sizeof(void*) >= start)) assert_fail("ASSERT failed ", "ptr >= sptr", 1, "alloc", 263);
    block = reinterpret_cast<void*>(aligned);
    memcpy(reinterpret_cast<char*>(block) - sizeof(void*), &raw, sizeof(void*));
  } else if (size != 0) {
    g_failures.fetch_add(1, std::memory_order_relaxed);
    g_last_size.store(size, std::memory_order_relaxed);
    g_last_source.store(source, std::memory_order_relaxed);
    g_last_line.store(line, std::memory_order_relaxed);
  }
  report_failures_if_due();
  return block;
}

void alloc_free(void* block, const char*, int) {
  if (!block) return;
  void* raw;
  memcpy(&raw, reinterpret_cast<char*>(block) - sizeof(void*), sizeof(void*));
  free(raw);
}

void* alloc_page_zeroed(size_t size) {
  void* block = xr_alloc(4096, size, "alloc", 429);
  if (block) memset(block, 0, size);
  return block;
}

int xvsnprintf(char* buffer, size_t length, const char* format, va_list args) {
  if (!format) return -1;
  if (!buffer && length != 0) return -1;
  // C99 vsnprintf reports the full length and terminates within length.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(length ? buffer : nullptr, length, format, copy);
  va_end(copy);
  return n;
}

int xsnprintf(char* buffer, size_t length, const char* format, ...) {
  if (!format) return -1;
  va_list args;
  va_start(args, format);
  int n = xvsnprintf(buffer, length, format, args);
  va_end(args);
  return n;
}

void xstrcopy(char* out, size_t size, const char* text, size_t max_chars) {
  if (!out || size == 0) return;
  size_t n = strnlen(text, max_chars < size - 1 ? max_chars : size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

alloc_stats_t alloc_stats() {
  alloc_stats_t s;
  s.failures = g_failures.load(std::memory_order_relaxed);
  s.last_size = g_last_size.load(std::memory_order_relaxed);
  s.last_source = g_last_source.load(std::memory_order_relaxed);
  s.last_line = g_last_line.load(std::memory_order_relaxed);
  s.reported_count = g_reported_count.load(std::memory_order_relaxed);
  s.reported_at = g_reported_at.load(std::memory_order_relaxed);
  return s;
}

#ifdef XRFS_TESTING
void alloc_reset_for_test() {
  g_failures = 0;
  g_last_size = 0;
  g_last_source = nullptr;
  g_last_line = 0;
  g_reported_count = 0;
  g_reported_at = 0;
  g_fail_next = 0;
}

void alloc_fail_next_for_test(int count) { g_fail_next.store(count, std::memory_order_relaxed); }
#endif
