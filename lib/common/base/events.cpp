// Event reports and their de-duplication.
//
// De-duplication records live in two lists (index 0 and 1) guarded by
// g_ras_lock; records are never removed while the process runs.
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/list.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "winsim/fork_hooks.h"

namespace {

// One de-duplication record: a fixed-size key and when it was last reported. Its node links it
// into one of the two lists.
struct ras_record_t {
  unsigned char key[RAS_KEY_SIZE];
  uint32_t last_report;  // seconds; 0 when never reported
  list_node_t node;
};

// Seconds a key stays quiet after a report: a key reported at 1000 reports again only once now is
// past 4600.
constexpr int kRasWindow = 3600;

pthread_mutex_t g_ras_lock = PTHREAD_MUTEX_INITIALIZER;
list_t g_ras_lists[2] = {{nullptr, nullptr}, {nullptr, nullptr}};

// A child forked while another thread held the lock makes it anew and starts
// empty lists (the parent's may be half linked; its records are left).
void fork_child() {
  pthread_mutex_init(&g_ras_lock, nullptr);
  g_ras_lists[0] = list_t{nullptr, nullptr};
  g_ras_lists[1] = list_t{nullptr, nullptr};
}

winsim::ForkChildHandler g_fork_handler(winsim::FORK_RAS_EVENTS, fork_child);

const char* program_base_name() {
  const char* name = lib_settings.program_name;
  if (!name) return "";
  const char* slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

}  // namespace

// Without an event hook the formatted text goes to stderr. Otherwise it is prefixed with the
// program's base name and PID, plus the fs name when the hook is the pm sender and fs_name is not
// "none", and handed to the hook with the time.
int event_report(const char* event_name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  event_hook_fn hook = lib_hooks.event_hook;
  if (!hook) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return 0;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint32_t seconds = static_cast<uint32_t>(tv.tv_sec);
  // Cut to whole milliseconds: 123456 becomes 123000.
  uint32_t microseconds = static_cast<uint32_t>(tv.tv_usec / 1000) * 1000;

  char text[512];
  // A formatting error leaves an empty text; a long text is cut to 511 characters and terminated.
  if (xvsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);

  char line[512];
  if (lib_hooks.event_hook_is_pm_sender && strcmp(lib_settings.fs_name, "none") != 0)
    xsnprintf(line, sizeof line, "%s[PID=%d]: fs '%s': %s", program_base_name(), (int)getpid(),
              lib_settings.fs_name, text);
  else
    xsnprintf(line, sizeof line, "%s[PID=%d]: %s", program_base_name(), (int)getpid(), text);
  return hook(event_name, line, seconds, microseconds);
}

// Returns 1 when the key should be reported now: on its first sight, once its window has passed,
// or when no record can be allocated, so a report is not lost to memory. Otherwise it returns 0.
// Keys compare as raw bytes.
int ras_event_once(int index, const unsigned char key[RAS_KEY_SIZE]) {
  XR_ASSERT(index == 0 || index == 1);
  int64_t now = xr_clock_seconds();
  mutex_lock(&g_ras_lock);
  list_t* list = &g_ras_lists[index];
  ras_record_t* rec = nullptr;
  for (list_node_t* n = list->first; n; n = n->next) {
    auto* r = static_cast<ras_record_t*>(n->object);
    if (r && memcmp(r->key, key, RAS_KEY_SIZE) == 0) {
      rec = r;
      break;
    }
  }
  if (!rec) {
    rec = static_cast<ras_record_t*>(xr_alloc(8, sizeof(ras_record_t), "xrras", 173));
    if (rec) {
      memcpy(rec->key, key, RAS_KEY_SIZE);
      rec->last_report = 0;
      list_node_init(&rec->node, rec);
      list_append(list, &rec->node);
    }
  }
  int result = 0;
  if (!rec) {
    result = 1;
  } else if (static_cast<int64_t>(rec->last_report) + kRasWindow < now) {
    rec->last_report = static_cast<uint32_t>(now);
    result = 1;
  }
  mutex_unlock(&g_ras_lock);
  return result;
}

#ifdef XRFS_TESTING
// Frees every record and leaves both lists empty.
void ras_event_reset_for_test() {
  mutex_lock(&g_ras_lock);
  for (list_t& list : g_ras_lists)
    while (void* rec = list_pop(&list)) xr_free(rec, "xrras", 0);
  mutex_unlock(&g_ras_lock);
}
#endif
