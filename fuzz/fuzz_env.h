// A private installation root and host folder for one fuzz target's process:
// made under /dev/shm (where a flush costs nothing; /tmp when there is none)
// when the target starts, named by XRFSROOT and
// XRFS_HOST_DIR, and removed when the process ends. Header-only: each target
// is its own program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_env {

inline std::string& base_dir() {
  static std::string base;
  return base;
}

inline void remove_base() {
  std::error_code ec;
  std::filesystem::remove_all(base_dir(), ec);
}

// Makes <base>/root/config and <base>/host and points the environment at
// them (TIMEDWAIT_VALUE 1, so no exchange waits long); returns <base>.
inline const std::string& make_private_root() {
  struct stat st;
  char templ[64];
  snprintf(templ, sizeof templ, "%s/xrfs-fuzz-XXXXXX",
           stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
  const char* dir = mkdtemp(templ);
  if (!dir) abort();
  base_dir() = dir;
  atexit(remove_base);
  const std::string& base = base_dir();
  std::error_code ec;
  std::filesystem::create_directories(base + "/root/config", ec);
  std::filesystem::create_directories(base + "/host", ec);
  if (ec) abort();
  setenv("XRFSROOT", (base + "/root").c_str(), 1);
  setenv("XRFS_HOST_DIR", (base + "/host").c_str(), 1);
  setenv("TIMEDWAIT_VALUE", "1", 1);
  return base;
}

// Writes the bytes as the whole file; aborts when it cannot.
inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
}

// A message the library wrote must end within its buffer.
inline void check_terminated(const char* buffer, size_t size, const char* what) {
  for (size_t i = 0; i < size; ++i)
    if (buffer[i] == '\0') return;
  fprintf(stderr, "%s: message not terminated within its %zu bytes\n", what, size);
  abort();
}

}  // namespace fuzz_env
