// This binary's operator new, which counts; see alloc_count.h.
#include "support/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloc_count {

namespace {
// The number of live AllocTally objects. Allocations are counted only while it is above zero.
std::atomic<int> g_tallies{0};
// Counted allocations from every thread; others() subtracts the calling thread's share from this.
std::atomic<uint64_t> g_all{0};
thread_local uint64_t t_own = 0;
}  // namespace

// The constructor registers first and then takes its snapshots, so counting is already on from the
// moment the baselines are read.
AllocTally::AllocTally() {
  g_tallies.fetch_add(1);
  own_at_ = t_own;
  all_at_ = g_all.load();
}
AllocTally::~AllocTally() { g_tallies.fetch_sub(1); }
// Reads the counter of the thread that calls it.
uint64_t AllocTally::own() const { return t_own - own_at_; }
uint64_t AllocTally::others() const { return g_all.load() - all_at_ - own(); }

}  // namespace alloc_count

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(std::size_t n) {
  // A relaxed load is enough here: all that matters is whether a tally lives, not ordering with
  // other memory.
  if (alloc_count::g_tallies.load(std::memory_order_relaxed) != 0) {
    ++alloc_count::t_own;
    alloc_count::g_all.fetch_add(1, std::memory_order_relaxed);
  }
  // A zero-byte request is turned into a one-byte request, so each call still gets back a pointer
  // of its own.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array form goes through the counting operator new, so each new[] is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// Every delete form matches the malloc in operator new by calling free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
