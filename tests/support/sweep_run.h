// What the long-running checks (the journal's crash-point sweeps, the model
// checkers of the metadata structures) share: counts taken from the
// environment, whether the build is a sanitizer build (which runs them
// shorter), and the report of what a check did, printed and appended to the
// file named by XRFS_CRASH_SUMMARY, where a test run gathers them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sweep_run {

// The positive count in environment variable name, else fallback.
inline int env_count(const char* name, int fallback = 1) {
  const char* s = std::getenv(name);
  int n = s ? std::atoi(s) : fallback;
  return n > 0 ? n : fallback;
}

inline bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

inline void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (const char* f = std::getenv("XRFS_CRASH_SUMMARY")) {
    if (FILE* out = std::fopen(f, "a")) {
      std::fprintf(out, "%s\n", line.c_str());
      std::fclose(out);
    }
  }
}

}  // namespace sweep_run
