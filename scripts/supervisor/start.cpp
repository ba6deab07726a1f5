#include "start.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signals.h"

namespace supervisor {

namespace {

// unshare makes the namespaces and runs this program's init in them, which
// forks the namespace's PID 1 itself (so that no process of the run is one
// that drops the signals a user sends it, as unshare --fork does).
const char* const kAlone[] = {"--pid", "--mount", nullptr};
const char* const kUserRoot[] = {"--user", "--map-root-user", "--pid", "--mount", nullptr};
const char* const kUserSelf[] = {"--user", "--map-current-user", "--pid", "--mount", nullptr};
constexpr int kMaxWords = 256;

[[noreturn]] void exec_or_die(const char* const* argv) {
  execvp(argv[0], const_cast<char* const*>(argv));
  fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

// "unshare OPTIONS..." and then the words given, into argv (null when they
// do not fit).
const char** unshare_argv(const char** argv, const char* const* options, const char* const* more,
                          char* const* command) {
  int n = 0;
  argv[n++] = "unshare";
  for (const char* const* o = options; *o != nullptr; ++o) argv[n++] = *o;
  for (const char* const* m = more; *m != nullptr; ++m) argv[n++] = *m;
  for (char* const* c = command; c != nullptr && *c != nullptr; ++c) {
    if (n >= kMaxWords - 1) return nullptr;
    argv[n++] = *c;
  }
  argv[n] = nullptr;
  return argv;
}

// Whether "unshare OPTIONS --fork --mount-proc true" works (a PID 1 with
// its own /proc); what unshare said when not.
bool try_unshare(const char* const* options, char* said, size_t size) {
  said[0] = '\0';
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  const char* argv[kMaxWords];
  const char* const more[] = {"--fork", "--mount-proc", "true", nullptr};
  unshare_argv(argv, options, more, nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The signals stay blocked: an interruption now is this process's to take.
    dup2(err[1], 2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    exec_or_die(argv);
  }
  close(err[1]);
  size_t used = 0;
  for (ssize_t n; (n = read(err[0], said + used, size - 1 - used)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    used += static_cast<size_t>(n);
    if (used == size - 1) break;
  }
  said[used] = '\0';
  close(err[0]);
  int status = 1;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (used > 0 && (said[used - 1] == '\n' || said[used - 1] == '\r')) said[--used] = '\0';
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const char* const* namespace_options(bool root, char* why, size_t n) {
  char said[512];
  if (try_unshare(kAlone, said, sizeof said)) return kAlone;
  const char* const* user = root ? kUserRoot : kUserSelf;
  if (try_unshare(user, said, sizeof said)) return user;
  // unshare's own words, less its name.
  const char* at = said;
  for (const char* p; (p = strstr(at, "unshare: ")) != nullptr;) at = p + strlen("unshare: ");
  snprintf(why, n, "%s", *at != '\0' ? at : "unshare failed");
  return nullptr;
}

pid_t start_in_namespace(const char* const* options, const char* init, int order_fd, char* const* command) {
  char fd[16];
  snprintf(fd, sizeof fd, "%d", order_fd);
  const char* const more[] = {init, "--init", fd, "--", nullptr};
  const char* argv[kMaxWords];
  if (unshare_argv(argv, options, more, command) == nullptr) {
    errno = E2BIG;
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(137);
    fcntl(order_fd, F_SETFD, 0);
    reset_signals_for_exec();
    exec_or_die(argv);
  }
  return pid;
}

pid_t start_child(char* const* command, bool bound) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (bound) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(137);
    }
    reset_signals_for_exec();
    exec_or_die(command);
  }
  return pid;
}

bool has_ancestor(pid_t pid) {
  for (pid_t p = getppid(); p > 1;) {
    if (p == pid) return true;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(p));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last ')'.
    const char* after = strrchr(buf, ')');
    int ppid = 0;
    if (after == nullptr || sscanf(after + 1, " %*c %d", &ppid) != 1) return false;
    p = ppid;
  }
  return false;
}

}  // namespace supervisor
