// Number parsing shared by the stand-in's scenario-line readers. Plain
// functions over caller-owned strings; no state, no locks.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace xrpeer {

// An unsigned number in C notation (decimal, 0x hex, 0 octal); no sign, no
// trailing text, no overflow.
inline bool to_u64(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// As to_u64, and at most max.
template <typename T>
bool to_num(const std::string& s, T* out, uint64_t max) {
  uint64_t v = 0;
  if (!to_u64(s, &v) || v > max) return false;
  *out = static_cast<T>(v);
  return true;
}

}  // namespace xrpeer
