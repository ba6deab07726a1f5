// Counts of the calls a program makes into the kernel, per thread and in
// all, for the tests and benchmarks that bound the system calls of an
// operation: a count, unlike a time, is the same on every machine.
//
// A program that links this object library has its own definitions of the C
// library's socket, descriptor, wait, sleep and status functions (send,
// recv, poll, read, write, fstat, getsockopt, fcntl, syscall, ... as listed
// in callcount_fns.c). Each counts its call while a CallTally is alive, then
// calls the next definition of the function (the C library's, or a
// sanitizer's interceptor in front of it). Calls the C library makes inside
// itself are not seen, nor are the futex calls of contended locks.
//
// Thread-safety: counts are kept per thread and in atomic totals; a tally
// belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace callcount {

// The calls counted from its construction on: those of the thread that made
// it, and those of every other thread.
class CallTally {
 public:
  CallTally();
  ~CallTally();
  CallTally(const CallTally&) = delete;
  CallTally& operator=(const CallTally&) = delete;

  uint64_t own() const;     // this thread's calls
  uint64_t others() const;  // every other thread's calls
  // The same by function, for messages: "poll 1000, recv 2000, send 1000".
  std::string own_calls() const;
  std::string other_calls() const;

 private:
  std::vector<uint64_t> own_at_, all_at_;
};

}  // namespace callcount
