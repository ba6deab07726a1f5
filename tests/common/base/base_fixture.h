// Shared fixture of the base-module tests: every test starts from the
// library's initial settings and hooks, a clean allocator record, no
// de-duplication records and a test clock it can move.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"

namespace base_test {

extern int64_t g_now;
inline int64_t test_clock() { return g_now; }

// What the hooks below saw.
struct Seen {
  int level;
  std::string text;
};
extern std::vector<Seen> g_syslog;
extern std::vector<Seen> g_msgs;
struct Event {
  std::string name, line;
  uint32_t seconds, microseconds;
};
extern std::vector<Event> g_events;
extern int g_event_result;

void record_syslog(int level, const char* format, ...);
void record_msg(int level, const char* text);
int record_event(const char* name, const char* line, uint32_t seconds, uint32_t microseconds);

class BaseTest : public testing::Test {
 protected:
  void SetUp() override {
    lib_settings_reset_for_test();
    alloc_reset_for_test();
    ras_event_reset_for_test();
    g_now = 100000;
    xr_clock_set_for_test(test_clock);
    g_syslog.clear();
    g_msgs.clear();
    g_events.clear();
    g_event_result = 0;
  }
  void TearDown() override {
    ras_event_reset_for_test();
    xr_clock_set_for_test(nullptr);
    lib_settings_reset_for_test();
    alloc_reset_for_test();
  }
};

}  // namespace base_test
