/*
 * Defines the test clock value and the records that the recording hooks append to, so a test can
 * inspect every hook call after it is made.
 */
#include "base_fixture.h"

#include <cstdarg>
#include <cstdio>

namespace base_test {

int64_t g_now = 0;
std::vector<Seen> g_syslog;
std::vector<Seen> g_msgs;
std::vector<Event> g_events;
int g_event_result = 0;

void record_syslog(int level, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  // Output longer than 4095 characters is cut, plus the terminator, before it is recorded.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_syslog.push_back({level, text});
}

void record_msg(int level, const char* text) { g_msgs.push_back({level, text}); }

int record_event(const char* name, const char* line, uint32_t seconds, uint32_t microseconds) {
  g_events.push_back({name, line, seconds, microseconds});
  return g_event_result;
}

}  // namespace base_test
