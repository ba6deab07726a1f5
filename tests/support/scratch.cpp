#include "support/scratch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {
// What the signal handler needs, made before it is installed: it may only
// call async-signal-safe functions.
pid_t g_owner_pid = 0;
std::string g_folder;
const char* g_rm_argv[] = {"rm", "-rf", "--", nullptr, nullptr};

// Removes the folder (by rm, in a child process), then ends the process by
// the same signal (the disposition is back to its default on entry). The
// child is made by _Fork, which is safe in a signal handler: fork runs the
// at-fork handlers, and a sanitizer's start a thread in the child, whose
// allocation inside the handler ThreadSanitizer reports.
void remove_and_reraise(int sig) {
  if (getpid() == g_owner_pid) {
    const pid_t rm = _Fork();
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
}  // namespace

namespace xrfs_test {

std::string make_scratch_folder(const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  std::error_code ec;
  std::string dir =
      std::filesystem::absolute(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", ec).string();
  if (dir.empty()) dir = "/tmp";
  std::string templ = dir + "/" + prefix + "XXXXXX";
  const char* made = mkdtemp(templ.data());
  if (!made) {
    perror(("mkdtemp " + templ).c_str());
    return {};
  }
  return made;
}

void remove_on_interruption(const std::string& folder) {
  if (getenv("XRFS_KEEP_TEST_DIRS")) return;
  g_owner_pid = getpid();
  g_folder = folder;
  g_rm_argv[3] = g_folder.c_str();
  struct sigaction sa {};
  sa.sa_handler = remove_and_reraise;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace xrfs_test
