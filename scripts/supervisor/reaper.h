// Waits for a run's script and ends the processes of the run: as PID 1 of
// the run's PID namespace (a signal to -1 reaches every other process of
// it, and the kernel ends what is left when PID 1 exits), as the child
// subreaper that every orphan of the run comes to (its processes found
// under it in /proc; what is left once the script has ended is killed), or
// for a run that must outlive nothing of its own making (its processes
// found under it, none ended once the script has).
#pragma once

#include <sys/types.h>

namespace supervisor {

enum class Scope { kNamespace, kSubreaper, kPlain };

class Reaper {
 public:
  Reaper(pid_t script, Scope scope) : script_(script), scope_(scope) {}

  // The run's first interruption: every process of the run gets TERM (HUP
  // for HUP: a program may tell a closed terminal from an order to end);
  // a later one changes nothing. Those still running after the grace time
  // get KILL, but in a plain run (its script's clean-up is its own).
  void interrupt(int sig);

  // Waits, taking signals from sfd (and, where given, signal numbers from
  // order_fd, whose end means that the process above the run is gone: the
  // run ends at once then, with 137), until the script has ended and, after an
  // interruption, every other process of the run too or the grace time has
  // passed. A subreaper then kills what is left and waits for it. Returns
  // the run's exit code: 128 + its first interruption, else the script's.
  int wait(int sfd, int order_fd);

 private:
  void signal_all(int sig);
  bool reap();  // whether processes of the run are left

  pid_t script_;
  Scope scope_;
  int first_ = 0;
  int status_ = 0;
  bool script_done_ = false;
  bool killed_ = false;
  long long deadline_ms_ = 0;
};

// Sends sig to every process under pid, deepest first; KILL after every one
// of them is stopped.
void signal_under(pid_t pid, int sig);

// The exit code a shell gives for a wait status.
int exit_code(int status);

}  // namespace supervisor
