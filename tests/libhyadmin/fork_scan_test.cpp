// A program that forks while another of its threads is inside the library:
// the child must go on with its own connections, whatever the parent's
// thread was doing at the moment of the fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fstream>
#include <sstream>

#include "common/base/settings.h"
#include "common/net/adapters.h"
#include "common/proto/pmap.h"
#include "support/test_env.h"
#include "hy_env.h"
#include "libhyadmin/hyadmin.h"

namespace {

using hy_test::HyTest;

// The host's adapters as a scan sees them; in the process that installed it,
// a scan waits until the test lets it go, so the test can fork while the
// scan is under way. Any other process (a forked child) gets its answer at
// once.
class HeldScan : public AdapterSource {
 public:
  HeldScan() : owner_(getpid()) {}
  int adapters(std::vector<adapter_source_entry_t>* out) override {
    out->clear();
    adapter_source_entry_t card;
    card.name = "eth0";
    card.description = "card";
    card.oper_status = ADAPTER_OPER_UP;
    card.hwaddr = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    adapter_source_addr_t a{AF_INET, {10, 213, 7, 9}};
    card.addrs.push_back(a);
    out->push_back(card);
    if (getpid() != owner_) return 0;
    std::unique_lock<std::mutex> lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return 0;
  }
  int64_t permanent_mac(const char*) override { return -1; }
  void wait_inside() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inside_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool released_ = false;
};

// Waits up to seconds for pid; kills it when it has not ended. True when it
// ended by itself with exit code 0.
bool child_ends_well(pid_t pid, int seconds, std::string* what) {
  int status = 0;
  for (int i = 0; i < seconds * 100; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      *what = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
      return false;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  *what = "still waiting after " + std::to_string(seconds) + " s";
  return false;
}

// A connect scans the host's adapters (to tell its own addresses); a fork
// made while another thread's connect is scanning them must leave the child
// able to connect.
TEST_F(HyTest, ChildForkedDuringAnotherThreadsAdapterScanCanConnect) {
  HeldScan scan;
  AdapterSource* before = adapter_source_set(&scan);
  adapter_cache_reset_for_test();

  std::atomic<int> parent_handle{-100};
  std::thread connecting([&] {
    char err[ADMIN_CONNECT_TEXT_SIZE] = "";
    parent_handle = HYAdmin_NSConnect("127.0.0.1", err);
  });
  scan.wait_inside();

  pid_t pid = fork();
  if (pid == 0) {
    char err[ADMIN_CONNECT_TEXT_SIZE] = "";
    int h = HYAdmin_NSConnect("127.0.0.1", err);
    _exit(h >= 0 ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  std::string what;
  const bool ok = child_ends_well(pid, 10, &what);

  scan.release();
  connecting.join();
  adapter_source_set(before);
  adapter_cache_reset_for_test();
  EXPECT_GE(parent_handle.load(), 0);
  if (parent_handle.load() >= 0) HYAdmin_NSDisconnect(parent_handle.load());
  EXPECT_TRUE(ok) << "the child's connect: " << what;
}

// The message hook, held in the process that set it while the test forks.
std::mutex g_hook_mu;
std::condition_variable g_hook_cv;
bool g_hook_inside = false;
bool g_hook_released = false;
pid_t g_hook_owner = 0;

void held_hook(int, const char*) {
  if (getpid() != g_hook_owner) return;
  std::unique_lock<std::mutex> lock(g_hook_mu);
  g_hook_inside = true;
  g_hook_cv.notify_all();
  g_hook_cv.wait(lock, [] { return g_hook_released; });
}

// The first connect of a process reads config/fsports for the port mapper's
// port, and a line it refuses is reported through the message hook (the
// trace log, whose writer may wait for another process's rotation). A fork
// made while another thread's first connect is at that step must leave the
// child able to connect.
TEST_F(HyTest, ChildForkedDuringAnotherThreadsPortLookupCanConnect) {
  const std::string path = xrfs_test::install_root() + "/config/fsports";
  std::stringstream kept;
  kept << std::ifstream(path).rdbuf();
  std::ofstream(path, std::ios::trunc) << "nosuchdirective 1\n" << kept.str();
  g_hook_owner = getpid();
  const msg_hook_fn before = lib_hooks.msg_hook;
  lib_hooks.msg_hook = held_hook;
  fsm_pmap_port_reset_for_tests();

  std::atomic<int> parent_handle{-100};
  std::thread connecting([&] {
    char err[ADMIN_CONNECT_TEXT_SIZE] = "";
    parent_handle = HYAdmin_NSConnect("127.0.0.1", err);
  });
  {
    std::unique_lock<std::mutex> lock(g_hook_mu);
    g_hook_cv.wait(lock, [] { return g_hook_inside; });
  }

  pid_t pid = fork();
  if (pid == 0) {
    char err[ADMIN_CONNECT_TEXT_SIZE] = "";
    int h = HYAdmin_NSConnect("127.0.0.1", err);
    _exit(h >= 0 ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  std::string what;
  const bool ok = child_ends_well(pid, 10, &what);

  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    g_hook_released = true;
    g_hook_cv.notify_all();
  }
  connecting.join();
  lib_hooks.msg_hook = before;
  std::ofstream(path, std::ios::trunc) << kept.str();
  EXPECT_GE(parent_handle.load(), 0);
  if (parent_handle.load() >= 0) HYAdmin_NSDisconnect(parent_handle.load());
  EXPECT_TRUE(ok) << "the child's connect: " << what;
}

}  // namespace
