// The connection table is not held while the library's trace log is
// rotated: a rotation that waits for another process (which holds the log
// folder's lock while it renumbers its rotated files) must not stop the
// other threads' connects, disconnects and look-ups.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/base/settings.h"
#include "common/base/tracelog.h"
#include "hy_env.h"
#include "libhyadmin/hy_state.h"
#include "support/lock_holder.h"
#include "winsim/paths.h"

namespace hy_test {
namespace {

bool staging_file_in(const std::string& folder, const std::string& leaf) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  const std::string head = leaf + ".rotating.";
  while (dirent* e = readdir(dir))
    if (strncmp(e->d_name, head.c_str(), head.size()) == 0) found = true;
  closedir(dir);
  return found;
}

bool wait_until(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class LogRotationWait : public HyTest {};

TEST_F(LogRotationWait, TableCallsGoOnWhileATracedCallWaitsToRotateTheLog) {
  // The library's own trace log, made small enough that one traced refusal
  // rotates it.
  int opened = 0;
  const char* configured = nullptr;
  log_file_settings(&opened, nullptr, &configured, nullptr, nullptr);
  ASSERT_TRUE(opened && configured);
  const std::string path = configured;
  const std::string host = winsim::host_path(path);
  ASSERT_FALSE(host.empty());
  const std::string folder = host.substr(0, host.rfind('/'));
  const std::string leaf = host.substr(host.rfind('/') + 1);
  const trace_hook_fn saved = lib_hooks.trace_hook;
  lib_hooks.trace_hook = log_to_file;
  ASSERT_EQ(log_file_open(path.c_str(), 16, 10), 1);

  // Another program of this host is renumbering the same log's rotated
  // files: it holds the folder's lock until told.
  std::optional<xrfs_test::LockHolder> holder(std::in_place, folder);
  ASSERT_TRUE(holder->holds());

  // One thread's disconnect of a handle out of range is traced; the trace
  // crosses the limit, and the rotation waits for the folder lock.
  std::thread refused([] { EXPECT_EQ(HYAdmin_NSDisconnect(ADMIN_MAX_CONNECTIONS + 5), -2); });
  ASSERT_TRUE(wait_until([&] { return staging_file_in(folder, leaf); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Another thread looks a connection up: nothing of its own waits.
  std::atomic<int> looked{0};
  std::thread lookup([&] {
    EXPECT_EQ(HYAdmin_NSName2Handle("no-such-host"), -1);
    looked.store(1);
  });
  const bool returned = wait_until([&] { return looked.load() == 1; }, 3000);

  holder.reset();
  refused.join();
  lookup.join();
  lib_hooks.trace_hook = saved;
  log_file_open(path.c_str(), 1048576, 10000);
  EXPECT_TRUE(returned)
      << "a look-up waited on the table lock, held by a call waiting to rotate the trace log";
}

// Every table call that traces a refusal writes its trace line with the
// table lock let go: a trace hook that takes its time (here one that waits
// until told) holds up no other thread's connects, disconnects or look-ups.
std::atomic<int> g_in_hook{0};
std::atomic<bool> g_hook_release{false};

void waiting_hook(int, const char*, ...) {
  g_in_hook.fetch_add(1);
  while (!g_hook_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(LogRotationWait, NoTracedTableCallHoldsTheTableLockWhileItTraces) {
  const std::string long_name(300, 'h');
  struct Row {
    const char* what;
    std::function<void()> call;
  } rows[] = {
      {"a disconnect of a handle out of range",
       [] { EXPECT_EQ(HYAdmin_NSDisconnect(ADMIN_MAX_CONNECTIONS + 5), -2); }},
      {"a name-server disconnect of a free slot", [] { EXPECT_EQ(HYAdmin_NSDisconnect(7), -3); }},
      {"a connect with a host name too long",
       [&long_name] {
         char err[ADMIN_CONNECT_TEXT_SIZE] = "";
         EXPECT_LT(HYAdmin_NSConnect(long_name.c_str(), err), 0);
       }},
      {"an FSM connect without an entry", [] { EXPECT_LT(HYAdmin_FSMConnect(0, nullptr), 0); }},
      {"a disconnect after the library's teardown",
       [] {
         HYAdmin_Teardown();
         EXPECT_EQ(HYAdmin_NSDisconnect(3), -1);
       }},
  };
  const trace_hook_fn saved = lib_hooks.trace_hook;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HYAdmin_Init();
    g_in_hook.store(0);
    g_hook_release.store(false);
    lib_hooks.trace_hook = waiting_hook;
    std::thread traced(row.call);
    const bool tracing = wait_until([] { return g_in_hook.load() > 0; }, 3000);
    std::atomic<int> looked{0};
    std::thread lookup([&] {
      HYAdmin_NSName2Handle("no-such-host");
      HYAdmin_FSMName2Handle("no-such-fs");
      looked.store(1);
    });
    const bool returned = wait_until([&] { return looked.load() == 1; }, 3000);
    g_hook_release.store(true);
    traced.join();
    lookup.join();
    lib_hooks.trace_hook = saved;
    EXPECT_TRUE(tracing) << "the call traced nothing";
    EXPECT_TRUE(returned) << "a look-up waited for the table lock while a call traced";
  }
  HYAdmin_Init();
}

}  // namespace
}  // namespace hy_test
