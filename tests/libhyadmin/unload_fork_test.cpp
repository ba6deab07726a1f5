// A program that unloads the library in one thread while another of its
// threads forks: the fork goes on and both processes carry on.
//
// The program's own fork handler (registered after the load, so it runs
// first) holds the fork until the other thread's unload has finished: the
// unload then lands exactly between two fork handlers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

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

// Exit code 0 when the fork and the unload both went through.
void fork_while_another_thread_unloads() {
  sem_init(&g_unload, 0, 0);
  sem_init(&g_unloaded, 0, 0);
  g_library = dlopen(HYADMIN_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!g_library) _exit(10);
  auto init = reinterpret_cast<int (*)()>(dlsym(g_library, "HYAdmin_Init"));
  if (!init) _exit(11);
  init();
  pthread_atfork(hold_fork_for_unload, nullptr, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, unloader, nullptr) != 0) _exit(12);
  pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0) _exit(13);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    _exit(14);
  pthread_join(thread, nullptr);
  _exit(0);
}

TEST(UnloadForkTest, ForkWhileAnotherThreadUnloadsTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_another_thread_unloads(), testing::ExitedWithCode(0), "");
}

}  // namespace
