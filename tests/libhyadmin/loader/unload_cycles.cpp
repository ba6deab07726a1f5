// A program that loads libhyadmin.so, starts it and unloads it again, as a
// program that uses the library now and then does: each cycle loads and
// starts it on a thread of its own, which ends before the unload. Prints the
// descriptors of this process still open on the library's trace log after
// the last unload ("log_fds=N"), and whether the library is still mapped.
//
// Usage: hyadmin_unload_cycles LIBRARY CYCLES (XRFSROOT names the root).
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3 || !getenv("XRFSROOT")) return 2;
  const std::string log = std::filesystem::weakly_canonical(
                              std::string(getenv("XRFSROOT")) + "/debug/hyadmin.log")
                              .string();
  const int cycles = atoi(argv[2]);
  auto open_fds = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const int fds_before = open_fds();
  for (int i = 0; i < cycles; ++i) {
    void* so = nullptr;
    std::thread([&] {
      so = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
      if (!so) return;
      auto init = reinterpret_cast<int (*)()>(dlsym(so, "HYAdmin_Init"));
      if (init) init();
    }).join();
    if (!so) {
      fprintf(stderr, "dlopen: %s\n", dlerror());
      return 3;
    }
    if (dlclose(so) != 0) return 4;
  }
  int log_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[PATH_MAX];
    ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (log == target) ++log_fds;
  }
  const int fds_left = open_fds() - fds_before;
  bool mapped = false;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libhyadmin.so") != std::string::npos) mapped = true;
  printf("log_fds=%d mapped=%d fds=%d\n", log_fds, mapped ? 1 : 0, fds_left);
  return 0;
}
