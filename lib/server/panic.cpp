// The server's panic sequence; see srvruntime.h.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/base/timing.h"
#include "server/srvruntime.h"
#include "server/srvruntime_private.h"

int panic_server_mode = 0;
int panic_skip_flush = 0;
void (*panic_flush_hook)() = nullptr;
void (*panic_stop_ha_hook)() = nullptr;
void (*panic_final_hook)() = nullptr;
pthread_mutex_t panic_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t panic_flush_cond = PTHREAD_COND_INITIALIZER;
int panic_count = 0;
uint64_t panic_start_usec = 0;
uint64_t panic_abort_usec = 0;

namespace {
// Milliseconds a panicking thread parks at a time when another thread
// already runs the sequence.
constexpr uint32_t kParkMs = 2147483000u;
}  // namespace

void panic_print(const char* text) {
  msg_hook_fn hook = lib_hooks.msg_hook;
  if (hook) hook(MSG_FATAL, text);
}

void panic_abort(int fatal) {
  core_wait_set_core_wanted();
  if (fatal == 0) _exit(1);
  // An abnormal end, so that the system records a crash dump. A handler may
  // catch the first signal; wait and try once more.
  raise(SIGABRT);
  srvruntime_sleep_ms(4000);
  raise(SIGABRT);
}

int PANIC(const char* prefix, const char* expression, int fatal, const char* source, int line) {
  // 1. Let the core-wait thread end the process should this sequence hang.
  if (panic_server_mode && core_wait_started()) core_wait_release();

  // 2. The panic line, cut to its buffer.
  char text[PANIC_LINE_SIZE];
  snprintf(text, sizeof text, "PANIC: %s %s\"%s\" file %s, line %d\n",
           lib_settings.program_name ? lib_settings.program_name : "",
           prefix ? prefix : "", expression ? expression : "", source ? source : "", line);
  panic_print(text);

  // 3. Only the first panicking thread runs the sequence; the others park.
  if (panic_server_mode) {
    pthread_mutex_lock(&panic_lock);
    if (panic_count != 0) {
      pthread_mutex_unlock(&panic_lock);
      for (;;) srvruntime_sleep_ms(kParkMs);
    }
    ++panic_count;
    pthread_mutex_unlock(&panic_lock);
  }

  // 4.
  panic_start_usec = usec_clock();
  if (panic_flush_hook) panic_flush_hook();

  // 5.
  lib_hooks.syslog_hook(SYSLOG_ALERT, "%s", text);
  event_report("SL_EVT_TASK_DIED", "%s", text);

  // 6. Give the journal a few seconds to flush what the hook asked for.
  if (panic_server_mode) {
    pthread_mutex_lock(&panic_lock);
    if (panic_server_mode && !panic_skip_flush && panic_flush_hook) {
      char wait_line[PANIC_LINE_SIZE];
      snprintf(wait_line, sizeof wait_line, "PANIC: wait %d secs for journal to flush\n", 3);
      panic_print(wait_line);
      abstime_t deadline;
      abstime_after(&deadline, 0, 1);
      deadline.tv_sec += 3;
      timespec ts = abstime_to_timespec(deadline);
      (void)pthread_cond_timedwait(&panic_flush_cond, &panic_lock, &ts);
    }
    pthread_mutex_unlock(&panic_lock);
    panic_print("PANIC: aborting threads now.\n");
  }

  // 7., 8.
  if (panic_stop_ha_hook) {
    panic_print("PANIC: Calling stop HA monitoring func.\n");
    panic_stop_ha_hook();
  }
  if (panic_final_hook) panic_final_hook();

  // 9., 10.
  panic_abort_usec = usec_clock();
  panic_abort(fatal);
  panic_print("PANIC: after to abort??\n");
  return 0;
}
