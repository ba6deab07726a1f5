// Entry point of every test binary: gives the binary a private host folder and
// installation root before any test runs, so no test touches the machine's
// real ones, and removes them afterwards, or when INT, TERM or HUP ends it.
// They lie under TMPDIR (/tmp when unset), so that what a killed binary
// leaves lies where its caller clears up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace {
std::string g_base;
std::string g_root;

// What the signal handler needs, made before it is installed: it may only
// call async-signal-safe functions.
pid_t g_owner_pid = 0;
const char* g_rm_argv[] = {"rm", "-rf", "--", nullptr, nullptr};

// Removes the folders (by rm, in a child process), then ends the binary by
// the same signal (the disposition is back to its default on entry). A
// child a test forked without exec keeps the handler: it leaves the folders
// to the binary.
void remove_and_reraise(int sig) {
  if (getpid() == g_owner_pid) {
    const pid_t rm = fork();
    if (rm == 0) {
      execv("/bin/rm", const_cast<char* const*>(g_rm_argv));
      execvp("rm", const_cast<char* const*>(g_rm_argv));
      _exit(127);
    }
    if (rm > 0)
      while (waitpid(rm, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  raise(sig);
}

void remove_on_interruption() {
  g_owner_pid = getpid();
  g_rm_argv[3] = g_base.c_str();
  struct sigaction sa {};
  sa.sa_handler = remove_and_reraise;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the binary was started with ignored stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}
}  // namespace

namespace xrfs_test {
const std::string& base_dir() { return g_base; }
const std::string& install_root() { return g_root; }
}  // namespace xrfs_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests re-run the binary; "threadsafe" keeps them sound with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  // A death-test child re-runs this binary with the parent's environment: it
  // reuses the parent's folders and leaves their removal to the parent.
  const char* inherited = getenv("XRFS_TEST_BASE");
  bool owner = inherited == nullptr || *inherited == '\0';
  if (owner) {
    const char* tmp = getenv("TMPDIR");
    std::error_code ec;
    const std::string dir = std::filesystem::absolute(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", ec).string();
    std::string templ = (dir.empty() ? std::string("/tmp") : dir) + "/xrfs-test-XXXXXX";
    const char* made = mkdtemp(templ.data());
    if (!made) {
      perror(("mkdtemp " + templ).c_str());
      return 2;
    }
    g_base = made;
    if (!getenv("XRFS_KEEP_TEST_DIRS")) remove_on_interruption();
  } else {
    g_base = inherited;
  }
  std::string host = g_base + "/host";
  g_root = g_base + "/root";
  if (owner) {
    std::filesystem::create_directories(host);
    for (const char* sub : {"config", "bin", "debug", "data", "help"})
      std::filesystem::create_directories(g_root + "/" + sub);
    setenv("XRFS_TEST_BASE", g_base.c_str(), 1);
    setenv("XRFS_HOST_DIR", host.c_str(), 1);
    setenv("XRFSROOT", g_root.c_str(), 1);
  }

  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (owner && !getenv("XRFS_KEEP_TEST_DIRS")) std::filesystem::remove_all(g_base, ec);
  return rc;
}
