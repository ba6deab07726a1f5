// A program that loads libhyadmin.so and ends as programs do, for the tests
// of what the library does at a process's end and across its forks.
//
// Usage: hyadmin_process_end LIBRARY CHECKER MODE (XRFSROOT names the root).
//   exit         start the library and end with exit(), the library loaded.
//                In this program operator delete keeps every block it is
//                given (filled with a marker) instead of freeing it; CHECKER
//                is a library whose unload handler, which runs after
//                libhyadmin's, calls back a check for blocks written after
//                their delete (exit code 3).
//   fork-unload  start the library; one thread forks while another unloads
//                the library. A fork handler of this program (registered
//                after the load, so it runs first) holds the fork until the
//                unload has finished, so the unload lands between two fork
//                handlers.
// Exit code 0 when the process ended as it should.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// ---- blocks written after their delete ----

constexpr unsigned char kFreed = 0xA5;
constexpr int kKept = 4096;
bool g_keep = false;
struct Kept {
  unsigned char* block;
  size_t size;
} g_kept[kKept];
int g_kept_count = 0;

bool keep(void* p, size_t size) {
  if (!g_keep || !p || size == 0 || g_kept_count == kKept) return false;
  memset(p, kFreed, size);
  g_kept[g_kept_count++] = {static_cast<unsigned char*>(p), size};
  return true;
}

void check_kept_blocks() {
  for (int i = 0; i < g_kept_count; ++i)
    for (size_t j = 0; j < g_kept[i].size; ++j)
      if (g_kept[i].block[j] != kFreed) _exit(3);
}

// ---- a fork while another thread unloads ----

void* g_library = nullptr;
sem_t g_unload, g_unloaded;

void hold_fork_for_unload() {
  sem_post(&g_unload);
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  sem_timedwait(&g_unloaded, &until);
}

void* unloader(void*) {
  sem_wait(&g_unload);
  dlclose(g_library);
  sem_post(&g_unloaded);
  return nullptr;
}

int fork_while_unloading() {
  sem_init(&g_unload, 0, 0);
  sem_init(&g_unloaded, 0, 0);
  pthread_atfork(hold_fork_for_unload, nullptr, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, unloader, nullptr) != 0) return 12;
  pid_t child = fork();
  // The child only shows that the fork went through. It ends by the bare
  // system call: a sanitizer's exit check would otherwise count the copied-in
  // record of the unloader thread as a thread never joined.
  if (child == 0) syscall(SYS_exit_group, 0);
  if (child < 0) return 13;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 14;
  pthread_join(thread, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !getenv("XRFSROOT")) return 2;
  const std::string mode = argv[3];
  g_library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!g_library) return 10;
  auto init = reinterpret_cast<int (*)()>(dlsym(g_library, "HYAdmin_Init"));
  if (!init) return 11;
  if (mode == "exit") {
    void* checker = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!checker) return 12;
    auto hook = static_cast<void (**)()>(dlsym(checker, "exit_check_hook"));
    if (!hook) return 13;
    *hook = check_kept_blocks;
    g_keep = true;
    init();
    exit(0);
  }
  init();
  if (mode == "fork-unload") return fork_while_unloading();
  return 2;
}

// Sanitizer builds keep their own operator delete, which finds such a write
// itself.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XRFS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XRFS_SANITIZED 1
#endif
#ifndef XRFS_SANITIZED
void operator delete(void* p, size_t size) noexcept {
  if (!keep(p, size)) free(p);
}
void operator delete(void* p) noexcept { free(p); }
#endif
