// The counter tools as the counter removal and installation run them: a
// tool that outlives its wait, or that cannot be run at all, is a failure
// the caller hears of, and changes nothing behind the caller's back.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "mountcfg/regval.h"
#include "mountcfg/services.h"
#include "support/fresh_host.h"
#include "support/test_env.h"
#include "winsim/hoststore.h"

namespace {

constexpr const char* kClientPerfKey = "System\\CurrentControlSet\\Services\\Xrfs\\Performance";
constexpr const char* kProxyPerfKey = "System\\CurrentControlSet\\Services\\xrpxperf\\Performance";

// Children of this process that have not ended yet (zombies count as ended).
int live_children() {
  int n = 0;
  const std::string self = std::to_string(getpid());
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (std::to_string(ppid) == self && state != 'Z') ++n;
  }
  closedir(d);
  return n;
}

class CounterToolRuns : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    ASSERT_EQ(winsim::host_setting_set("process.path", COUNTERTOOLS_DIR), 0);
    std::ofstream ini(xrfs_test::install_root() + "/bin/xrperf.ini");
    ini << "[info]\r\ndrivername=xrfs\r\n[text]\r\nREADS_009_NAME=Reads\r\n"
           "WRITES_009_NAME=Writes\r\n";
    std::ofstream proxy_ini(xrfs_test::install_root() + "/bin/xrpxperf.ini");
    proxy_ini << "[info]\r\ndrivername=xrpxperf\r\n[text]\r\nSENDS_009_NAME=Sends\r\n";
  }
  void TearDown() override {
    RunCommandSetTimeoutForTests(0);
    for (int i = 0; i < 200 && live_children() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FreshHostTest::TearDown();
  }
  static bool counters_registered(const char* key = kClientPerfKey) {
    DWORD first = 0;
    return RegReadDword(REGROOT_HKLM, key, "First Counter", &first) == 0 && first != 0;
  }
};

// The removal of the client counters times out, the counters are installed
// again (reported done), and the timed-out removal, still running, must not
// take them away afterwards.
TEST_F(CounterToolRuns, TimedOutRemovalDoesNotUndoALaterInstall) {
  char msg[512];
  ASSERT_EQ(PerfCountersInstall(PERF_CLIENT, msg, sizeof msg), 0) << msg;
  ASSERT_TRUE(counters_registered());

  // The removal's tool hangs past the wait: the caller is told it failed.
  ASSERT_EQ(winsim::host_setting_set("unlodctr.hang_ms", "3000"), 0);
  RunCommandSetTimeoutForTests(100);
  EXPECT_NE(PerfCountersRemove(PERF_CLIENT, msg, sizeof msg), 0);
  EXPECT_NE(std::string(msg).find("timed out"), std::string::npos) << msg;

  // The administrator installs the counters again, and is told it worked.
  ASSERT_EQ(winsim::host_setting_set("unlodctr.hang_ms", "0"), 0);
  RunCommandSetTimeoutForTests(0);
  ASSERT_EQ(PerfCountersInstall(PERF_CLIENT, msg, sizeof msg), 0) << msg;
  ASSERT_TRUE(counters_registered());

  // Once every tool this process started has ended, the counters reported
  // installed are still installed.
  for (int i = 0; i < 200 && live_children() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(live_children(), 0);
  EXPECT_TRUE(counters_registered())
      << "a counter removal reported as timed out ran on and removed the counters installed "
         "after it";
}

// The removal tool cannot be started (it is on no folder the system looks
// in): the removal has not been made, so it is not reported done, and the
// counters' registration is left for a removal that can run.
TEST_F(CounterToolRuns, RemovalWhoseToolCannotStartIsNotDone) {
  char msg[512];
  ASSERT_EQ(PerfCountersInstall(PERF_CLIENT, msg, sizeof msg), 0) << msg;
  ASSERT_TRUE(counters_registered());

  const std::string empty = host() + "/no-tools";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  ASSERT_EQ(winsim::host_setting_set("process.path", empty), 0);
  EXPECT_NE(PerfCountersRemove(PERF_CLIENT, msg, sizeof msg), 0)
      << "a removal whose tool could not be started was reported as done";
  EXPECT_TRUE(counters_registered());
}

// Every call that runs a counter tool, with the tool hanging past the wait
// or not to be found: the call fails, no tool of it runs on once it has
// returned, and the counters stay as they were, whether the call meant to
// install or to remove them.
TEST_F(CounterToolRuns, AToolThatTimesOutOrCannotStartChangesNothing) {
  const std::string no_tools = host() + "/no-tools";
  ASSERT_EQ(mkdir(no_tools.c_str(), 0755), 0);
  const struct {
    const char* name;
    int installed;      // the counters (PERF_ flags) registered before the call
    const char* tool;   // the tool the call runs
    const char* key;    // the registration the call would change
    int (*call)(char* msg, int size);
  } calls[] = {
      {"remove client", PERF_CLIENT, "unlodctr", kClientPerfKey,
       [](char* m, int n) { return PerfCountersRemove(PERF_CLIENT, m, n); }},
      {"remove proxy", PERF_PROXY, "unlodctr", kProxyPerfKey,
       [](char* m, int n) { return PerfCountersRemove(PERF_PROXY, m, n); }},
      {"install client", 0, "lodctr", kClientPerfKey,
       [](char* m, int n) { return PerfCountersInstall(PERF_CLIENT, m, n); }},
      {"install proxy", 0, "lodctr", kProxyPerfKey,
       [](char* m, int n) { return PerfCountersInstall(PERF_PROXY, m, n); }},
      {"stop all, deleting", PERF_PROXY, "unlodctr", kProxyPerfKey, [](char* m, int n) {
         int reboot = 0;
         return HyfsWinSvcStopAll(&reboot, WINSVC_DELETE, m, n);
       }},
  };
  for (const auto& c : calls) {
    for (bool hangs : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (hangs ? ": the tool hangs" : ": no tool to start"));
      char msg[1024];
      ASSERT_EQ(winsim::host_setting_set("process.path", COUNTERTOOLS_DIR), 0);
      ASSERT_EQ(PerfCountersRemove(PERF_CLIENT | PERF_PROXY, msg, sizeof msg), 0) << msg;
      if (c.installed) {
        ASSERT_EQ(PerfCountersInstall(c.installed, msg, sizeof msg), 0) << msg;
      }
      const bool before = counters_registered(c.key);
      ASSERT_EQ(before, c.installed != 0);

      if (hangs) {
        ASSERT_EQ(winsim::host_setting_set(std::string(c.tool) + ".hang_ms", "1500"), 0);
        RunCommandSetTimeoutForTests(100);
      } else {
        ASSERT_EQ(winsim::host_setting_set("process.path", no_tools), 0);
      }
      EXPECT_NE(c.call(msg, sizeof msg), 0) << "a counter tool that did not run was taken as done";
      EXPECT_EQ(live_children(), 0) << "a counter tool runs on after the call returned";
      RunCommandSetTimeoutForTests(0);
      ASSERT_EQ(winsim::host_setting_set(std::string(c.tool) + ".hang_ms", "0"), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(hangs ? 1600 : 0));
      EXPECT_EQ(counters_registered(c.key), before);
    }
  }
}

}  // namespace
