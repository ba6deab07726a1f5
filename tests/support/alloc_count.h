// Allocations through operator new, counted per thread and in all while an
// AllocTally is alive, by the operator new of a test binary that uses an
// AllocTally (alloc_count.cpp is linked only into those). Sanitizer builds
// keep their own operator new (they match each allocation with its
// release): there nothing is counted and kAllocationsCounted is false.
#pragma once

#include <cstdint>

namespace alloc_count {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocationsCounted = false;
#else
constexpr bool kAllocationsCounted = true;
#endif

// The allocations made from its construction on: by the thread that made
// it, and by every other thread.
class AllocTally {
 public:
  AllocTally();
  ~AllocTally();
  AllocTally(const AllocTally&) = delete;
  AllocTally& operator=(const AllocTally&) = delete;
  uint64_t own() const;
  uint64_t others() const;

 private:
  uint64_t own_at_, all_at_;
};

}  // namespace alloc_count
