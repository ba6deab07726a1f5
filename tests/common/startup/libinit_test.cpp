// Start routines in this process: the registry and environment lookups,
// thread priorities and attributes, privileges and the configuration reset.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/proto/auth_secret.h"
#include "common/startup/libinit.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "startup_fixture.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/status.h"

using namespace startup_test;

namespace {

// Lines captured from the syslog hook and, in the journal-debug test, from the message hook, each
// as "level: text" in call order.
std::vector<std::string> g_syslog;

// vsnprintf writes at most 512 bytes, so anything longer is cut off in the captured line.
void capture_syslog(int level, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_syslog.push_back(std::to_string(level) + ": " + buf);
}

class LibInitTest : public ::testing::Test {
 protected:
  // HYFS_NOMULTIPLEPATHS turns the lookup on even when it is empty, so a value left in the
  // environment would change later results.
  void SetUp() override {
    reset();
    unsetenv("HYFS_NOMULTIPLEPATHS");
  }
  // Removes the registry trees the tests create and turns privilege narrowing off, so no test sees
  // another test's keys or a narrowed privilege.
  void TearDown() override {
    reset();
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, XRFS_FSTAB_KEY);
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY);
    winsim::host_setting_set("privileges.narrow", "0");
    unsetenv("HYFS_NOMULTIPLEPATHS");
  }
  // Clears the library settings, the start state and the captured lines; the looping tests also
  // call it before each case.
  static void reset() {
    lib_settings_reset_for_test();
    libinit_reset_for_tests();
    g_syslog.clear();
  }
  // Opens the key under HKEY_LOCAL_MACHINE, creating it if needed; the caller must close the
  // handle.
  static HKEY create(const std::string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  static void set_sz(HKEY key, const char* name, const std::string& value) {
    // The size counts the terminating NUL, so a REG_SZ value holds the whole C string.
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  }
  static void set_dword(HKEY key, const char* name, DWORD v) {
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_SUCCESS);
  }
  // Writes one fstab entry as a subkey named sub, holding Fsname and, when force is set, a
  // ForcePerfectFit value of 0.
  static void fstab_entry(const std::string& sub, const std::string& fsname, bool force) {
    HKEY key = create(std::string(XRFS_FSTAB_KEY) + "\\" + sub);
    set_sz(key, "Fsname", fsname);
    if (force) set_dword(key, "ForcePerfectFit", 0);  // presence counts, not content
    RegCloseKey(key);
  }
};

TEST_F(LibInitTest, ForcePerfectFitLookup) {
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, XRFS_FSTAB_KEY);
  // With the fstab tree gone the lookup returns 0, and the open below shows that the lookup has
  // created the key.
  EXPECT_EQ(force_perfect_fit_lookup(), 0);
  HKEY created = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, XRFS_FSTAB_KEY, 0, KEY_READ, &created), ERROR_SUCCESS);
  RegCloseKey(created);

  // Subkeys that are not one letter and a colon ("default", "GG:", "1:") are passed over, E: names
  // another file system and F: has no ForcePerfectFit value, so with the name left by reset
  // nothing counts and the lookup returns 0.
  fstab_entry("default", "default", true);  // not a drive name
  fstab_entry("GG:", "default", true);
  fstab_entry("1:", "default", true);
  fstab_entry("E:", "other", true);
  fstab_entry("F:", "default", false);
  EXPECT_EQ(force_perfect_fit_lookup(), 0);
  set_fs_name("other");
  EXPECT_EQ(force_perfect_fit_lookup(), 1);
  set_fs_name("default");
  // A lower-case drive letter counts as well: "h:" with the current name gives 1.
  fstab_entry("h:", "default", true);
  EXPECT_EQ(force_perfect_fit_lookup(), 1);
}

TEST_F(LibInitTest, NoMultiplePathsLookup) {
  winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY);
  EXPECT_EQ(no_multiple_paths_lookup(), 0);
  setenv("HYFS_NOMULTIPLEPATHS", "", 1);
  EXPECT_EQ(no_multiple_paths_lookup(), 1);
  unsetenv("HYFS_NOMULTIPLEPATHS");
  HKEY key = create(XRFS_PRODUCT_KEY);
  // A DWORD of 0 still gives 1, which shows the lookup tests only that the value exists.
  set_dword(key, "NoMultiplePaths", 0);
  EXPECT_EQ(no_multiple_paths_lookup(), 1);
  // Its presence counts, whatever its type and size.
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* what;
    DWORD type;
    std::string data;
  } values[] = {
      {"a text", REG_SZ, std::string("true", 5)},
      {"a longer text", REG_SZ, std::string("yes please", 11)},
      {"a QWORD", 11 /* REG_QWORD */, std::string(reinterpret_cast<const char*>(eight), 8)},
      {"binary", REG_BINARY, std::string(reinterpret_cast<const char*>(eight), 8)},
      {"empty binary", REG_BINARY, std::string()},
  };
  // Each call replaces the same value with a new type and new data, and the lookup must still
  // answer 1 every time.
  for (const auto& v : values) {
    SCOPED_TRACE(v.what);
    ASSERT_EQ(RegSetValueExA(key, "NoMultiplePaths", 0, v.type,
                             reinterpret_cast<const BYTE*>(v.data.data()),
                             static_cast<DWORD>(v.data.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(no_multiple_paths_lookup(), 1);
  }
  RegCloseKey(key);
}

TEST_F(LibInitTest, ThreadPriorityTable) {
  lib_hooks.syslog_hook = capture_syslog;
  int policy = 0, prio = 0;
  // Before thrpri_init every class is ignored.
  ThreadPriority(5);
  ASSERT_EQ(thread_priority_get(&policy, &prio), 0);
  EXPECT_EQ(prio, 0);
  EXPECT_EQ(thread_priority_table.policy, -1);

  ASSERT_EQ(thrpri_init(), 0);
  EXPECT_EQ(thread_priority_lowest, -2);
  EXPECT_EQ(thread_priority_highest, 2);
  struct {
    int cls;
    int expect;
  } steps[] = {{5, 2}, {5, 2}, {0, 2}, {6, 2}, {1, 0}, {2, -1}, {1, -2}, {1, -2}, {4, -1}, {3, -1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cls);
    ThreadPriority(s.cls);
    ASSERT_EQ(thread_priority_get(&policy, &prio), 0);
    EXPECT_EQ(prio, s.expect);
  }
  EXPECT_TRUE(g_syslog.empty());

  // Each thread has its own priority.
  int other = 99;
  // A new thread starts without the -1 the main thread now has, and class 4 gives it 1.
  std::thread([&] {
    int pol;
    ThreadPriority(4);
    thread_priority_get(&pol, &other);
  }).join();
  EXPECT_EQ(other, 1);
  // Puts the main thread back to SCHED_OTHER priority 0, so later tests do not run at a lowered
  // priority.
  thread_priority_set(SCHED_OTHER, 0);
}

TEST_F(LibInitTest, ThreadPriorityFailuresAreLogged) {
  lib_hooks.syslog_hook = capture_syslog;
  // The first argument makes the get-parameters step fail with that error and the second makes the
  // set step fail, as the three logged lines at the end show.
  thread_priority_fail_for_tests(22, 0);
  // A failed thrpri_init returns the error and leaves both bounds at 0 and the policy at -1.
  EXPECT_EQ(thrpri_init(), 22);
  EXPECT_EQ(thread_priority_lowest, 0);
  EXPECT_EQ(thread_priority_highest, 0);
  EXPECT_EQ(thread_priority_table.policy, -1);
  ThreadPriority(5);  // table not prepared: nothing, not even a log line
  // Clears the injected failures so thrpri_init can prepare the table before the set and get
  // failures are tried.
  thread_priority_fail_for_tests(0, 0);
  ASSERT_EQ(thrpri_init(), 0);
  thread_priority_fail_for_tests(0, 13);
  ThreadPriority(5);
  thread_priority_fail_for_tests(9, 0);
  ThreadPriority(5);
  thread_priority_fail_for_tests(0, 0);
  EXPECT_EQ(g_syslog, (std::vector<std::string>{
                          "4: thrpri_init: THREAD_GETSCHEDPARAM Failed/22\n",
                          "4: ThreadPriority: THREAD_SETSCHEDPARAM Failed/13\n",
                          "4: ThreadPriority: THREAD_GETSCHEDPARAM Failed/9\n"}));
}

TEST_F(LibInitTest, ThreadAttributes) {
  pthread_attr_t saved;
  // The process default attributes are saved here and put back after the loop, so other tests keep
  // the system's stack size.
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  size_t saved_size = 0;
  pthread_attr_getstacksize(&saved, &saved_size);

  struct {
    size_t system_default;
    uint32_t setting;
    // The result is twice the setting when the system default is not smaller than the setting,
    // otherwise the setting itself. For example, 393216 is below 524288, so the result is 524288.
    size_t expect;
  } cases[] = {
      {8u << 20, 262144, 524288},   // default above the setting: twice the setting
      {262144, 262144, 524288},     // equal: twice as well
      {131072 * 3, 524288, 524288}, // smaller: the setting itself
      {262144, 131072, 262144},     // an appliance's stack size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system_default);
    pthread_attr_t def;
    pthread_attr_init(&def);
    pthread_attr_setstacksize(&def, c.system_default);
    ASSERT_EQ(pthread_setattr_default_np(&def), 0);
    pthread_attr_destroy(&def);
    // thread_attr_init reads this setting and the process default when it is called, so both must
    // be set first.
    lib_settings.thread_stack_size = c.setting;
    ASSERT_EQ(thread_attr_init(), 0);
    size_t d = 0, j = 0;
    int ds = -1, js = -1;
    pthread_attr_getstacksize(thread_attr_detached(), &d);
    pthread_attr_getstacksize(thread_attr_joinable(), &j);
    pthread_attr_getdetachstate(thread_attr_detached(), &ds);
    pthread_attr_getdetachstate(thread_attr_joinable(), &js);
    EXPECT_EQ(d, c.expect);
    EXPECT_EQ(j, c.expect);
    EXPECT_EQ(ds, PTHREAD_CREATE_DETACHED);
    EXPECT_EQ(js, PTHREAD_CREATE_JOINABLE);
  }
  pthread_attr_t restore;
  pthread_attr_init(&restore);
  pthread_attr_setstacksize(&restore, saved_size);
  pthread_setattr_default_np(&restore);
  pthread_attr_destroy(&restore);
  pthread_attr_destroy(&saved);

  lib_settings.thread_stack_size = 262144;
  ASSERT_EQ(thread_attr_init(), 0);
  pthread_t th;
  int ran = 0;
  // Starting and joining a real thread with the joinable object shows that the object can be used;
  // ran changes only if the thread ran.
  ASSERT_EQ(pthread_create(&th, thread_attr_joinable(),
                           [](void* p) -> void* {
                             *static_cast<int*>(p) = 1;
                             return nullptr;
                           },
                           &ran),
            0);
  pthread_join(th, nullptr);
  EXPECT_EQ(ran, 1);
}

TEST_F(LibInitTest, PrivilegeCanOnlyBeNarrowed) {
  // Running as root counts as privileged; for other users the function's own first answer is the
  // baseline.
  int real = (geteuid() == 0) ? 1 : has_admin_privilege();
  EXPECT_EQ(has_admin_privilege(), real);
  winsim::host_setting_set("privileges.narrow", "1");
  EXPECT_EQ(has_admin_privilege(), 0);
  winsim::host_setting_set("privileges.narrow", "0");
  EXPECT_EQ(has_admin_privilege(), real);
}

// A global, because the hook lambda below captures nothing.
int g_reset_calls;
TEST_F(LibInitTest, ConfigGlobalDefaults) {
  g_reset_calls = 0;
  lib_settings.force_perfect_fit = 1;
  config_global_defaults();
  EXPECT_EQ(lib_settings.force_perfect_fit, 0);
  config_global_defaults_set_hook([] { ++g_reset_calls; });
  lib_settings.force_perfect_fit = 1;
  // With the hook installed, one call runs it once and still resets force_perfect_fit; after the
  // hook is cleared it is not called again.
  config_global_defaults();
  config_global_defaults_set_hook(nullptr);
  EXPECT_EQ(g_reset_calls, 1);
  EXPECT_EQ(lib_settings.force_perfect_fit, 0);
  int rows = 0;
  // The table ends at a row with a null keyword, and 39 rows come before it.
  for (const auto* r = config_global_default_values; r->keyword; ++r) ++rows;
  EXPECT_EQ(rows, 39);
  // 33554432 is 32 × 1024 × 1024.
  EXPECT_EQ(config_global_default_values[4].value, 33554432);  // BufferCacheSize
}

TEST_F(LibInitTest, RefreshAuthFollowsTheSecretFile) {
  std::string secret = std::string(get_install_root()) + "/config/.auth_secret";
  std::remove(secret.c_str());
  // The generation is read before the first refresh, so the check at the end covers exactly the
  // calls in between.
  uint64_t gen = auth_secret_generation();
  EXPECT_EQ(libutil_refresh_auth(), 0);
  write_file(secret, "abc\n");
  EXPECT_EQ(libutil_refresh_auth(), 1);
  EXPECT_EQ(lib_settings.auth_enabled, 1);
  // libutil_init_light also returns 1 while the secret file is present.
  EXPECT_EQ(libutil_init_light(), 1);
  std::remove(secret.c_str());
  EXPECT_EQ(libutil_refresh_auth(), 0);
  EXPECT_EQ(auth_secret_generation(), gen + 4);

  // Whatever is there turns authentication on (a secret that cannot be read
  // fails the connects that need it); a pipe does not block the test.
  std::filesystem::create_directories(secret);
  // A directory where the secret file should be still turns authentication on; so does the FIFO
  // below.
  EXPECT_EQ(libutil_refresh_auth(), 1);
  std::filesystem::remove(secret);
  ASSERT_EQ(mkfifo(secret.c_str(), 0600), 0);
  EXPECT_EQ(libutil_refresh_auth(), 1);
  std::filesystem::remove(secret);
  EXPECT_EQ(libutil_refresh_auth(), 0);
}

TEST_F(LibInitTest, FullStartInProcessTwice) {
  std::string root = xrfs_test::install_root();
  // The file a program checks for before the start is the one the start
  // loads, where the installation puts it.
  EXPECT_EQ(syslog_library_file(root.c_str()), root + "\\bin\\syslog.so");
  EXPECT_EQ(winsim::host_path(syslog_library_file(root.c_str())), root + "/bin/syslog.so");
  // Put in place as an installer does, by a rename: the library of an
  // earlier start in this process may still be mapped from the old file.
  std::filesystem::copy_file(XRFS_SYSLOG_SO, root + "/bin/syslog.so.new",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(root + "/bin/syslog.so.new", root + "/bin/syslog.so");
  // XRFS_SYSLOG_FILE sends the log output to a file in a fresh directory so the exact lines can be
  // checked.
  std::string logfile = fresh_dir("syslogfile") + "/out";
  setenv("XRFS_SYSLOG_FILE", logfile.c_str(), 1);
  ASSERT_EQ(libutil_init("first"), 0);
  ASSERT_EQ(libutil_init("second"), 0);  // a repeated start repeats every step
  EXPECT_STREQ(lib_settings.program_name, "second");
  // After the start the syslog hook is no longer syslog_preinit and allocation goes through
  // alloc_aligned.
  EXPECT_NE(lib_hooks.syslog_hook, syslog_preinit);
  EXPECT_EQ(lib_hooks.alloc_hook, alloc_aligned);
  lib_hooks.syslog_hook(3, "%s %d", "count", 5);
  // "100%d" is an argument and not the format, so it is logged as it stands.
  xr_syslog(4, "%s", "100%d");
  // A text of several lines (a line break in a name it carries, say) makes
  // no line without its level.
  xr_syslog(6, "name '%s' refused\n", "fs\n3: forged");
  unsetenv("XRFS_SYSLOG_FILE");
  EXPECT_EQ(read_file(logfile), "3: count 5\n4: 100%d\n6: name 'fs\n6: 3: forged' refused\n");
}

// Every full start begins from the initial values: a setting the
// environment no longer asks for goes back, and so do the thread attribute
// objects' stack size.
TEST_F(LibInitTest, ASecondStartResetsWhatTheFirstSet) {
  const struct {
    const char* first;
    const char* second;
    uint32_t stack;
    int model1, appliance;
  } cases[] = {
      {"ostrel", nullptr, 262144, 0, 0},
      {"ostrel", "vimara", 131072, 0, 1},
      {"vimara", "", 262144, 0, 0},
      {"vimara", "ostrel", 131072, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + (c.second ? c.second : "unset"));
    // Without this reset the first start of a case would begin from the state the last case left.
    reset();
    setenv("APPLIANCE_TYPE", c.first, 1);
    ASSERT_EQ(libutil_init_nosyslog("first"), 0);
    ASSERT_EQ(lib_settings.thread_stack_size, 131072u);
    if (c.second)
      setenv("APPLIANCE_TYPE", c.second, 1);
    else
      unsetenv("APPLIANCE_TYPE");
    ASSERT_EQ(libutil_init_nosyslog("second"), 0);
    EXPECT_EQ(lib_settings.thread_stack_size, c.stack);
    EXPECT_EQ(lib_settings.appliance_model1, c.model1);
    EXPECT_EQ(lib_settings.appliance, c.appliance);
    // An unset type gives a null appliance_type, while an empty one gives "".
    EXPECT_STREQ(lib_settings.appliance_type, c.second);
    // The attribute objects carry the stack size in force now (twice it
    // when the system default is not smaller).
    pthread_attr_t def;
    size_t system_default = 0;
    ASSERT_EQ(pthread_getattr_default_np(&def), 0);
    pthread_attr_getstacksize(&def, &system_default);
    pthread_attr_destroy(&def);
    // For example, an 8 MiB system default with a 262144 setting gives 524288 in both objects.
    const size_t want = system_default >= c.stack ? 2 * size_t(c.stack) : c.stack;
    size_t d = 0, j = 0;
    pthread_attr_getstacksize(thread_attr_detached(), &d);
    pthread_attr_getstacksize(thread_attr_joinable(), &j);
    EXPECT_EQ(d, want);
    EXPECT_EQ(j, want);
  }
  unsetenv("APPLIANCE_TYPE");
}

// XRFS_JOURNAL_DEBUG is taken whole or not at all: a number beyond the
// setting's range, or digits followed by other text, counts as 0 and is
// reported naming the text as set.
TEST_F(LibInitTest, JournalDebugIsWholeOrRefused) {
  const struct {
    const char* value;
    int taken;
    bool refused;
  } cases[] = {
      {nullptr, 0, false},        {"", 0, false},        {"3", 3, false},
      {" 12 ", 12, false},        {"-7", -7, false},     {"2147483647", 2147483647, false},
      {"4294967297", 0, true},    {"2147483648", 0, true}, {"7x", 0, true},
      {"0x10", 0, true},          {"abc", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    reset();
    // The hook captures nothing, so it writes to the global g_syslog.
    lib_hooks.msg_hook = [](int level, const char* text) {
      g_syslog.push_back(std::to_string(level) + ": " + text);
    };
    if (c.value)
      setenv("XRFS_JOURNAL_DEBUG", c.value, 1);
    else
      unsetenv("XRFS_JOURNAL_DEBUG");
    ASSERT_EQ(libutil_init_nosyslog("probe"), 0);
    EXPECT_EQ(lib_settings.journal_debug, c.taken);
    std::vector<std::string> want;
    if (c.refused)
      want.push_back(std::string("2: XRFS_JOURNAL_DEBUG: Invalid value (") + c.value +
                     ") - ignored.\n");
    EXPECT_EQ(g_syslog, want);
  }
  unsetenv("XRFS_JOURNAL_DEBUG");
}

TEST_F(LibInitTest, MissingLibraryEndsTheStart) {
  // The root made here has no syslog library, so loading it at the start fails.
  std::string empty_root = make_root(nullptr);
  // EXPECT_EXIT runs the block in a child process, so setenv and the root reset there do not
  // change this process. The message must name the backslash path and error 126, and the exit code
  // must be 1.
  EXPECT_EXIT(
      {
        setenv("XRFSROOT", empty_root.c_str(), 1);
        install_root_reset_for_tests();
        libutil_init("x");
      },
      testing::ExitedWithCode(1), "Cannot load .*\\\\bin\\\\syslog \\(error 126\\)!");
}

}  // namespace
