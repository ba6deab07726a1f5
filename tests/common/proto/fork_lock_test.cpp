// A process that forks while another of its threads holds one of the
// protocol client's process-wide locks: the child's own call must not wait
// for a thread it does not have.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/base/settings.h"
#include "common/proto/auth.h"
#include "common/proto/auth_secret.h"
#include "common/proto/pmap.h"
#include "proto_env.h"
#include "support/test_env.h"

namespace {

// The hooks a report goes through, held in the process that set them until
// the test lets them go; a forked child passes at once.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_inside = false;
bool g_released = false;
pid_t g_owner = 0;

void hold() {
  if (getpid() != g_owner) return;
  std::unique_lock<std::mutex> lock(g_mu);
  g_inside = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return g_released; });
}
void held_syslog(int, const char*, ...) { hold(); }
void held_msg(int, const char*) { hold(); }

// True when pid ended by itself with exit code 0 within seconds; killed
// otherwise.
bool child_ends_well(pid_t pid, int seconds, std::string* what) {
  int status = 0;
  for (int i = 0; i < seconds * 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      *what = "ended badly";
      return false;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  *what = "still waiting after " + std::to_string(seconds) + " s";
  return false;
}

std::string config_file(const char* name) { return xrfs_test::install_root() + "/config/" + name; }

class ForkLockTest : public proto_test::ProtoTest {};

// Each call reports through the hooks while it holds its lock: the key
// block's load (a missing secret file) and the port lookup (a refused line
// of config/fsports).
TEST_F(ForkLockTest, ChildForkedWhileAnotherThreadHoldsALockGoesOn) {
  struct Case {
    const char* name;
    void (*prepare)();
    void (*call)();
  };
  const Case cases[] = {
      {"key block load",
       [] {
         std::filesystem::remove(config_file(".auth_secret"));
         auth_secret_exists();  // marks the loaded block stale
       },
       [] { auth_load_secret(); }},
      {"port mapper's port",
       [] {
         std::ofstream(config_file("fsports"), std::ios::trunc) << "nosuchdirective 1\n";
         fsm_pmap_port_reset_for_tests();
       },
       [] { fsm_pmap_port(); }},
  };
  const std::string fsports = config_file("fsports");
  const bool had_fsports = std::filesystem::exists(fsports);
  std::stringstream kept;
  if (had_fsports) kept << std::ifstream(fsports).rdbuf();
  const syslog_hook_fn syslog_before = lib_hooks.syslog_hook;
  const msg_hook_fn msg_before = lib_hooks.msg_hook;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    g_owner = getpid();
    g_inside = g_released = false;
    lib_hooks.syslog_hook = held_syslog;
    lib_hooks.msg_hook = held_msg;
    std::thread holder(c.call);
    {
      std::unique_lock<std::mutex> lock(g_mu);
      g_cv.wait(lock, [] { return g_inside; });
    }
    pid_t pid = fork();
    if (pid == 0) {
      c.call();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    std::string what;
    const bool ok = child_ends_well(pid, 10, &what);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_released = true;
      g_cv.notify_all();
    }
    holder.join();
    lib_hooks.syslog_hook = syslog_before;
    lib_hooks.msg_hook = msg_before;
    EXPECT_TRUE(ok) << "the child's call: " << what;
  }
  if (had_fsports)
    std::ofstream(fsports, std::ios::trunc) << kept.str();
  else
    std::filesystem::remove(fsports);
  fsm_pmap_port_reset_for_tests();
}

}  // namespace
