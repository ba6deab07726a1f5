/*
 * Checks the library's global settings and hook table as a test under BaseTest sees them before
 * calling any setter, then two setters: the file-system name setter, which bounds and terminates
 * the stored copy, and the event-hook setter, which ties a marker to the hook.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base_fixture.h"
#include "common/base/log.h"
#include "common/base/settings.h"

namespace {

using base_test::BaseTest;

class SettingsTest : public BaseTest {};

TEST_F(SettingsTest, InitialValues) {
  EXPECT_STREQ(lib_settings.program_name, "libutil");
  EXPECT_STREQ(lib_settings.fs_name, "default");
  EXPECT_EQ(lib_settings.force_perfect_fit, 0);
  EXPECT_EQ(lib_settings.auth_enabled, 0);
  EXPECT_EQ(lib_settings.journal_debug, 0);
  EXPECT_EQ(lib_settings.no_multiple_paths, 0);
  EXPECT_EQ(lib_settings.privileged, 0);
  EXPECT_EQ(lib_settings.appliance_type, nullptr);
  EXPECT_EQ(lib_settings.appliance_model1, 0);
  EXPECT_EQ(lib_settings.appliance, 0);
  // 262144 bytes is 256 × 1024, a 256 KiB default stack per thread.
  EXPECT_EQ(lib_settings.thread_stack_size, 262144u);
  EXPECT_EQ(lib_settings.print_hook, nullptr);

  EXPECT_EQ(lib_hooks.alloc_hook, nullptr);
  EXPECT_EQ(lib_hooks.free_hook, nullptr);
  // Three hooks start at the library's own default functions rather than null, so logging and
  // panics work before any caller installs hooks.
  EXPECT_EQ(lib_hooks.syslog_hook, &syslog_preinit);
  EXPECT_EQ(lib_hooks.panic_hook, &panic_default);
  EXPECT_EQ(lib_hooks.panic_exit_code, 1);
  EXPECT_EQ(lib_hooks.msg_hook, nullptr);
  EXPECT_EQ(lib_hooks.trace_hook, &log_noop);
  EXPECT_EQ(lib_hooks.trace_hook_aux, &log_noop);
  EXPECT_EQ(lib_hooks.event_hook, nullptr);
  EXPECT_EQ(lib_hooks.event_hook_is_pm_sender, 0);
}

// fs_name keeps at most 255 characters plus its terminator: a 300-character name is cut to its
// first 255, a 255-character name fits exactly, and a null name leaves an empty string instead of
// keeping the previous "fs2".
TEST_F(SettingsTest, FsNameIsAlwaysTerminated) {
  std::string longname(300, 'n');
  set_fs_name(longname.c_str());
  EXPECT_EQ(strlen(lib_settings.fs_name), 255u);
  EXPECT_EQ(std::string(lib_settings.fs_name), longname.substr(0, 255));
  set_fs_name(std::string(255, 'm').c_str());
  EXPECT_EQ(strlen(lib_settings.fs_name), 255u);
  set_fs_name("fs2");
  EXPECT_STREQ(lib_settings.fs_name, "fs2");
  set_fs_name(nullptr);
  EXPECT_STREQ(lib_settings.fs_name, "");
}

// The marker passed as the second argument is kept only while a hook is set: clearing the hook
// with nullptr drops it to 0, even though 1 was passed.
TEST_F(SettingsTest, EventHookMarkerFollowsTheHook) {
  set_event_hook(base_test::record_event, 1);
  EXPECT_EQ(lib_hooks.event_hook, &base_test::record_event);
  EXPECT_EQ(lib_hooks.event_hook_is_pm_sender, 1);
  set_event_hook(nullptr, 1);
  EXPECT_EQ(lib_hooks.event_hook_is_pm_sender, 0);
}

}  // namespace
