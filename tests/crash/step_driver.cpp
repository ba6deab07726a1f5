// The ptrace step driver; see step_driver.h.
#include "step_driver.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crash_test {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
// Only these two architectures have a register reader in read_call; on any other,
// tracing_available reports false before it forks.
constexpr bool kSupported = true;
#else
constexpr bool kSupported = false;
#endif

// The traced child's exit status when the system refuses to trace it.
constexpr int kTraceRefused = 4;

// One system call as seen at its entry stop: the call number and its first four arguments, which
// is all that is_step looks at.
struct Call {
  long number = -1;
  unsigned long arg[4] = {};
};

// Runs at a syscall-entry stop. On x86_64 the number is taken from orig_rax, because rax at that
// stop no longer holds it, and the fourth argument is in r10 under the syscall convention. On
// aarch64, which has no PTRACE_GETREGS, the registers come through PTRACE_GETREGSET: x8 holds the
// number and x0 to x3 the arguments.
bool read_call(pid_t pid, Call* c) {
#if defined(__x86_64__)
  user_regs_struct r;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0) return false;
  c->number = long(r.orig_rax);
  c->arg[0] = r.rdi;
  c->arg[1] = r.rsi;
  c->arg[2] = r.rdx;
  c->arg[3] = r.r10;
  return true;
#elif defined(__aarch64__)
  user_pt_regs r;
  iovec io{&r, sizeof r};
  if (ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void*>(NT_PRSTATUS), &io) != 0) return false;
  c->number = long(r.regs[8]);
  for (int i = 0; i < 4; ++i) c->arg[i] = r.regs[i];
  return true;
#else
  (void)pid;
  (void)c;
  return false;
#endif
}

// O_RDONLY is zero, so an open counts only with write access, creation or truncation:
// O_RDONLY|O_CLOEXEC gives 0 and is no step.
bool opens_for_change(unsigned long flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

// Whether the call changes what is on disk.
bool is_step(const Call& c) {
  // The legacy calls inside #ifdef exist only on some architectures; aarch64 has only the *at
  // forms. The flags of openat are its third argument because the first is the folder descriptor.
  switch (c.number) {
#ifdef SYS_open
    case SYS_open:
      return opens_for_change(c.arg[1]);
#endif
#ifdef SYS_creat
    case SYS_creat:
      return true;
#endif
    case SYS_openat:
      return opens_for_change(c.arg[2]);
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_pwritev2:
      // Descriptors 0 to 2 carry the test's own output, so a write to fd 1 is no step while a
      // write to fd 3 is.
      return c.arg[0] > 2;  // not the standard streams
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_sync_file_range:
    case SYS_syncfs:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_fallocate:
#ifdef SYS_rename
    case SYS_rename:
#endif
    case SYS_renameat:
    case SYS_renameat2:
#ifdef SYS_link
    case SYS_link:
#endif
    case SYS_linkat:
#ifdef SYS_unlink
    case SYS_unlink:
#endif
    case SYS_unlinkat:
#ifdef SYS_mkdir
    case SYS_mkdir:
#endif
    case SYS_mkdirat:
#ifdef SYS_rmdir
    case SYS_rmdir:
#endif
    case SYS_fchmod:
    case SYS_fchmodat:
      return true;
    default:
      return false;
  }
}

// Forks a child that stops itself for the tracer and then runs op.
pid_t start_traced(const std::function<bool()>& op) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child stops itself before op runs, so the tracer can set its options before any step.
  // Status 4 lets trace tell a refused trace from a failed operation.
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kTraceRefused);
  raise(SIGSTOP);
  // _exit skips exit handlers in the forked copy; status 3 marks op reporting failure.
  _exit(op() ? 0 : 3);
}

// Steps the child from syscall to syscall; kills it before step kill_at
// (0: never). Returns the steps seen, or -1 with *why when tracing failed or
// the child did not end with success (unless it was killed).
int trace(pid_t pid, int kill_at, bool* killed, std::string* why) {
  *killed = false;
  int status = 0;
  // The first stop must be the child's own SIGSTOP; anything else means tracing never started.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    *why = WIFEXITED(status) && WEXITSTATUS(status) == kTraceRefused
               ? "ptrace refused (PTRACE_TRACEME failed in the child)"
               : "the child did not stop for the tracer";
    return -1;
  }
  // TRACESYSGOOD makes syscall stops report SIGTRAP|0x80, so they can be told from real traps;
  // EXITKILL kills the child if the tracer dies.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int steps = 0;
  // Syscall stops come in pairs, entry then exit; this flag tells which one the current stop is.
  bool in_call = false;
  // The signal to hand back on the next resume. It starts at 0, so the first resume swallows the
  // startup SIGSTOP.
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(deliver))) != 0) {
      *why = std::string("ptrace: ") + strerror(errno);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) {
      *why = "waitpid failed";
      return -1;
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) != 0) {
        *why = "the operation failed (status " + std::to_string(WEXITSTATUS(status)) + ")";
        return -1;
      }
      return steps;
    }
    if (WIFSIGNALED(status)) {
      *why = "the child died of signal " + std::to_string(WTERMSIG(status));
      return -1;
    }
    if (!WIFSTOPPED(status)) continue;
    // A signal-delivery stop: the signal is passed on at the next resume instead of being dropped.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of the child's own
      continue;
    }
    in_call = !in_call;
    // Only entry stops are examined; killing at an entry means the step itself never runs.
    if (!in_call) continue;  // the call's return
    Call c;
    if (!read_call(pid, &c)) {
      *why = "cannot read the child's registers";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    if (!is_step(c)) continue;
    ++steps;
    // Steps are numbered from 1, so kill_at 0 never matches. With kill_at 3 the child dies at the
    // entry of its third disk-changing call, after the first two have completed.
    if (steps == kill_at) {
      kill(pid, SIGKILL);
      // Reaps the killed child so it leaves no zombie.
      waitpid(pid, &status, 0);
      *killed = true;
      return steps;
    }
  }
}

}  // namespace

bool tracing_available(std::string* why) {
  if (!kSupported) {
    *why = "no register reader for this architecture";
    return false;
  }
  bool killed = false;
  // An operation that does nothing, run through the full tracing path, shows whether the system
  // lets this process trace at all.
  pid_t pid = start_traced([] { return true; });
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  return trace(pid, 0, &killed, why) >= 0;
}

int count_steps(const std::function<bool()>& op, std::string* why) {
  bool killed = false;
  pid_t pid = start_traced(op);
  if (pid < 0) {
    *why = "fork failed";
    return -1;
  }
  return trace(pid, 0, &killed, why);
}

bool kill_before_step(const std::function<bool()>& op, int n, std::string* why) {
  bool killed = false;
  pid_t pid = start_traced(op);
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  // If n is past the last step, the child ends normally and trace returns the count with killed
  // still false. When trace fails, *why is already set.
  int seen = trace(pid, n, &killed, why);
  if (seen >= 0 && !killed) *why = "the operation ended after " + std::to_string(seen) + " steps";
  return killed;
}

bool run_in_child(const std::function<bool()>& op, std::string* why) {
  // Unlike the others, this run is untraced. The operation still runs in a separate process, so
  // its in-memory state never reaches the test process.
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) _exit(op() ? 0 : 3);
  int status = 0;
  // Death by a signal, a failed wait and a nonzero status all count as failure.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "the run after the crash failed";
    return false;
  }
  return true;
}

}  // namespace crash_test
