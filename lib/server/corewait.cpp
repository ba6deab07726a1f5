// The core-wait thread and the run time's sleeps; see srvruntime.h.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/base/log.h"
#include "winsim/errors.h"
#include "winsim/status.h"
#include "server/srvruntime.h"
#include "server/srvruntime_private.h"

namespace {

pthread_mutex_t g_core_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_core_cond = PTHREAD_COND_INITIALIZER;
// Guarded by g_core_mutex, except the core-wanted flag, which panic_abort
// sets from the panicking thread while the core-wait thread may be reading it.
int g_released = 0;
int g_started = 0;
int g_core_wanted = 0;

void (*g_sleep_hook)(uint32_t) = nullptr;

void* core_wait_thread(void*) {
  mutex_lock(&g_core_mutex);
  while (!g_released) THREAD_COND_WAIT(&g_core_cond, &g_core_mutex);
  mutex_unlock(&g_core_mutex);
  srvruntime_sleep_ms(5000);
  if (__atomic_load_n(&g_core_wanted, __ATOMIC_ACQUIRE)) {
    unsigned secs = core_wait_timeout_secs(getenv("COREWAITTIMEOUT"));
    srvruntime_sleep_ms(secs * 1000u);
  }
  // A panic is a failure: whoever restarts a failed server must not read it
  // as a clean stop. No exit handlers either: other threads may still be
  // using what they would tear down.
  _exit(CORE_WAIT_EXIT_CODE);
}

}  // namespace

void srvruntime_sleep_ms(uint32_t ms) {
  if (g_sleep_hook) {
    g_sleep_hook(ms);
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && winsim::crt_errno_from_linux(errno) == W_EINTR) {
  }
}

int core_wait_started() { return __atomic_load_n(&g_started, __ATOMIC_ACQUIRE); }

void core_wait_set_core_wanted() { __atomic_store_n(&g_core_wanted, 1, __ATOMIC_RELEASE); }

unsigned core_wait_timeout_secs(const char* text) {
  if (!text) return 120;
  // Leading decimal digits only, kept within the bound so that a long or
  // hostile value cannot overflow the millisecond count.
  unsigned value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > CORE_WAIT_TIMEOUT_MAX) return CORE_WAIT_TIMEOUT_MAX;
  }
  return value;
}

int core_wait_start(const pthread_attr_t* attributes) {
  // The mutex and condition are ready from process start; a second start in
  // one process keeps the thread already waiting on them (initialising them
  // again under it would lose its wake-up).
  if (core_wait_started()) return 0;
  pthread_t thread;
  int rc;
  do {
    rc = pthread_create(&thread, attributes, core_wait_thread, nullptr);
  } while (winsim::crt_errno_from_linux(rc) == W_EINTR);
  if (rc != 0) return -1;
  // A joinable attribute set would leave the thread unreaped; the thread is
  // never joined, so detach it in that case.
  int state = PTHREAD_CREATE_JOINABLE;
  if (!attributes || (pthread_attr_getdetachstate(attributes, &state) == 0 &&
                      state == PTHREAD_CREATE_JOINABLE))
    pthread_detach(thread);
  __atomic_store_n(&g_started, 1, __ATOMIC_RELEASE);
  return 0;
}

void core_wait_release() {
  mutex_lock(&g_core_mutex);
  g_released = 1;
  THREAD_COND_SIGNAL(&g_core_cond);
  mutex_unlock(&g_core_mutex);
}

#ifdef XRFS_TESTING
void srvruntime_sleep_for_tests(void (*sleep_ms)(uint32_t ms)) { g_sleep_hook = sleep_ms; }

void srvruntime_reset_for_tests() {
  panic_server_mode = 0;
  panic_skip_flush = 0;
  panic_flush_hook = nullptr;
  panic_stop_ha_hook = nullptr;
  panic_final_hook = nullptr;
  panic_count = 0;
  panic_start_usec = 0;
  panic_abort_usec = 0;
  g_released = 0;
  g_started = 0;
  g_core_wanted = 0;
  g_sleep_hook = nullptr;
}
#endif
