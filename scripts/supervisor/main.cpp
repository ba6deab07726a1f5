// The run supervisor: every script's run starts under it.
//
//   xrfs-supervisor [--name NAME] [--root] [--plain] -- COMMAND...
//
// Before anything else it blocks INT, TERM and HUP (HUP stays ignored when
// it was: nohup). It then removes what runs killed outright left under
// TMPDIR, makes the run's one scratch folder there (the run's TMPDIR and
// XDG_RUNTIME_DIR lie inside it), and starts COMMAND in a PID namespace of
// its own whose PID 1 is this program's init mode (--root: as root in a
// user namespace where one is needed). It writes each interruption down to
// PID 1, which passes it on to every process of the run, waits until the
// namespace is empty, removes the folder whole, says in one line how the
// run was interrupted, and exits 128 + the first interruption, or with
// COMMAND's code. Where the system refuses namespaces it says so once and
// ends every process of the run itself, as their child subreaper.
//
// --plain: a run whose processes outlive it by design (package installs,
// peers) gets only the signal handling and the exit code: no folder, no
// namespace, nothing of the run ended once COMMAND has.
//
//   xrfs-supervisor --bound PID -- COMMAND...
//
// Runs COMMAND with the parent-death signal SIGKILL, if process PID (the
// script that starts it) is still among its ancestors: a step of a run
// without a PID namespace ends with its script, however the script ends.
//
//   xrfs-supervisor --init FD -- COMMAND...
//
// PID 1 of a run's namespace: runs COMMAND, passes the run's first
// interruption on (from its own signals or from FD, whose end means the
// supervisor is gone, upon which it ends the run at once) and exits with
// the run's code, upon which the kernel ends what is left of the run.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "folder.h"
#include "reaper.h"
#include "signals.h"
#include "start.h"

namespace {

using namespace supervisor;

int usage() {
  fprintf(stderr,
          "usage: xrfs-supervisor [--name NAME] [--root] [--plain] -- COMMAND...\n"
          "       xrfs-supervisor --bound PID -- COMMAND...\n"
          "       xrfs-supervisor --init FD -- COMMAND...\n");
  return 2;
}

// One line for a run that an interruption ended (or whose script a signal
// killed: whichever process of the run the user signalled).
int report(const char* name, int code) {
  const int sig = code - 128;
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGKILL)
    fprintf(stderr, "%s: interrupted (SIG%s)\n", name, signal_name(sig));
  return code;
}

// The first interruption waiting, or 0.
int pending_interruption(int sfd) {
  for (int sig; (sig = take_signal(sfd)) != 0;)
    if (sig != SIGCHLD) return sig;
  return 0;
}

// The run's init: starts COMMAND, passes the run's first interruption on
// (from its own signals or from order_fd, whose end means the supervisor is
// gone, upon which it ends the run at once) and returns the run's code.
int init_main(int sfd, int order_fd, char** command, Scope scope) {
  fcntl(order_fd, F_SETFD, FD_CLOEXEC);
  fcntl(order_fd, F_SETFL, O_NONBLOCK);
  // What came before this process could take it: the run does not start.
  unsigned char order = 0;
  const ssize_t n = read(order_fd, &order, 1);
  if (n == 0) return 137;
  if (n == 1) return 128 + order;
  if (const int sig = pending_interruption(sfd)) return 128 + sig;
  const pid_t script = start_child(command, true);
  if (script < 0) return 126;
  Reaper reaper(script, scope);
  return reaper.wait(sfd, order_fd);
}

// What unshare runs, in the outer PID namespace: forks the namespace's PID
// 1 (the run's init, with a /proc of its own, as unshare --mount-proc
// mounts it), passes each signal it gets on to it, and exits as it does.
int namespace_main(int sfd, int order_fd, char** command) {
  const pid_t init = fork();
  if (init == 0) {
    // Should this process be gone already, the supervisor, the subreaper
    // it then comes to, kills it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NOEXEC | MS_NODEV, nullptr) != 0) {
      perror("mount /proc");
      _exit(126);
    }
    // The run's shared memory is a file system of its own, which the kernel
    // frees with the namespace: what a step keeps in /dev/shm (the tests'
    // synced scratch) cannot outlive the run, however it ends. Where it
    // cannot be mounted, /dev/shm stays the machine's.
    mount("xrfs-run-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    _exit(init_main(sfd, order_fd, command, Scope::kNamespace));
  }
  close(order_fd);
  if (init < 0) return 126;
  for (;;) {
    int status = 0;
    const pid_t p = waitpid(init, &status, WNOHANG);
    if (p == init || (p < 0 && errno != EINTR)) return p == init ? exit_code(status) : 126;
    pollfd pfd{sfd, POLLIN, 0};
    poll(&pfd, 1, -1);
    for (int sig; (sig = take_signal(sfd)) != 0;)
      if (sig != SIGCHLD) kill(init, sig);
  }
}

// Waits for every child (the run's top process, and what comes to this
// subreaper should it end first, which is killed then), writing each
// interruption down to the run's init. The status of child `run`.
int wait_run(int sfd, pid_t run, int order_w, int* first) {
  int status = 0;
  bool ended = false;
  for (;;) {
    for (;;) {
      int st = 0;
      const pid_t p = waitpid(-1, &st, WNOHANG);
      if (p == run) status = st, ended = true;
      if (p > 0 || (p < 0 && errno == EINTR)) continue;
      if (p < 0) return status;
      break;
    }
    if (ended) signal_under(getpid(), SIGKILL);
    pollfd pfd{sfd, POLLIN, 0};
    poll(&pfd, 1, -1);
    for (int sig; (sig = take_signal(sfd)) != 0;) {
      if (sig == SIGCHLD) continue;
      if (*first == 0) *first = sig;
      const unsigned char order = static_cast<unsigned char>(sig);
      if (write(order_w, &order, 1) != 1) {
      }
    }
  }
}

int run_main(int sfd, const char* name, bool root, bool plain, char** command) {
  if (plain) {
    if (const int sig = pending_interruption(sfd)) return report(name, 128 + sig);
    const pid_t script = start_child(command, true);
    if (script < 0) return 126;
    Reaper reaper(script, Scope::kPlain);
    return report(name, reaper.wait(sfd, -1));
  }
  const char* t = getenv("TMPDIR");
  const char* tmpdir = t != nullptr && *t != '\0' ? t : "/tmp";
  if (tmpdir[0] != '/') {
    fprintf(stderr, "%s: TMPDIR %s is not an absolute path\n", name, tmpdir);
    return 2;
  }
  clear_dead_runs(tmpdir);
  char folder[PATH_MAX];
  const int lock = make_run_folder(tmpdir, folder);
  if (lock < 0) {
    fprintf(stderr, "%s: cannot make the run's folder in %s: %s\n", name, tmpdir, strerror(errno));
    return 2;
  }
  char path[PATH_MAX + 16];
  snprintf(path, sizeof path, "%s/tmp", folder);
  setenv("TMPDIR", path, 1);
  snprintf(path, sizeof path, "%s/runtime", folder);
  setenv("XDG_RUNTIME_DIR", path, 1);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int first = pending_interruption(sfd);
  int code = 0;
  char why[512] = "";
  const char* const* options = first != 0 ? nullptr : namespace_options(root, why, sizeof why);
  if (first == 0) first = pending_interruption(sfd);
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  int order[2];
  if (first == 0 && len > 0 && pipe2(order, O_CLOEXEC) == 0) {
    self[len] = '\0';
    pid_t run = -1;
    if (options != nullptr) {
      run = start_in_namespace(options, self, order[0], command);
    } else {
      fprintf(stderr,
              "%s: no PID namespace of its own here (%s): the run's processes end with it all the same "
              "(it ends every one it leaves)\n",
              name, why);
      // The run's init, a child subreaper, is not bound to this process: it
      // ends every process of the run should this one be killed.
      setenv("XRFS_RUN_WITHOUT_NAMESPACE", "1", 1);
      run = fork();
      if (run == 0) {
        close(order[1]);
        close(lock);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        _exit(init_main(sfd, order[0], command, Scope::kSubreaper));
      }
    }
    close(order[0]);
    if (run > 0) code = exit_code(wait_run(sfd, run, order[1], &first));
    close(order[1]);
    if (run < 0) {
      fprintf(stderr, "%s: cannot start the run: %s\n", name, strerror(errno));
      code = 126;
    }
  } else if (first == 0) {
    fprintf(stderr, "%s: cannot start the run: %s\n", name, strerror(errno));
    code = 126;
  }
  remove_tree(folder);
  return report(name, first != 0 ? 128 + first : code);
}

}  // namespace

int main(int argc, char** argv) {
  const int sfd = block_signals();
  if (sfd < 0) {
    perror("signalfd");
    return 126;
  }
  const char* name = "xrfs-supervisor";
  bool root = false, plain = false;
  int order_fd = -1;
  pid_t bound = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else if (strcmp(argv[i], "--root") == 0) {
      root = true;
    } else if (strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (strcmp(argv[i], "--bound") == 0 && i + 1 < argc) {
      bound = static_cast<pid_t>(strtol(argv[++i], nullptr, 10));
      if (bound <= 0) return usage();
    } else if (strcmp(argv[i], "--init") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long fd = strtol(argv[++i], &end, 10);
      if (*end != '\0' || fd < 0 || fd > 1023) return usage();
      order_fd = static_cast<int>(fd);
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc) return usage();
  char** command = argv + i + 1;
  if (bound > 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!has_ancestor(bound)) return 137;
    reset_signals_for_exec();
    execvp(command[0], command);
    fprintf(stderr, "cannot run %s: %s\n", command[0], strerror(errno));
    return 127;
  }
  if (order_fd >= 0) return namespace_main(sfd, order_fd, command);
  return run_main(sfd, name, root, plain, command);
}
