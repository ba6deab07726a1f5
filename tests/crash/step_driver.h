// Runs an operation in a child process under ptrace and kills it (SIGKILL)
// just before one of its steps: a step is a system call that changes what
// is on disk (an open that may create or truncate, a write other than to
// the standard streams, a flush, a truncate, a rename, a link, an unlink, a
// folder made or removed, a permission change). The writers are run as they
// are: no hook in them, no preloaded library (which would not mix with
// AddressSanitizer).
//
// The operation returns true when it succeeded; the child ends with _exit
// (status 0 for success), so no exit handler (leak check, test framework)
// runs in it. Not thread-safe; the operation must not start threads.
#pragma once

#include <functional>
#include <string>

namespace crash_test {

// Whether the driver can trace on this machine (architecture and ptrace).
bool tracing_available(std::string* why);

// Runs op in a traced child to its end; the number of steps it took, or -1
// (with *why) when the child did not end with success.
int count_steps(const std::function<bool()>& op, std::string* why);

// Runs op in a traced child and kills it before step n (from 1). True when
// the child was killed there; false (with *why) when it ended first or failed.
bool kill_before_step(const std::function<bool()>& op, int n, std::string* why);

// Runs op in a child to its end, untraced (the run after a crash). False with
// *why when the child did not end with status 0.
bool run_in_child(const std::function<bool()>& op, std::string* why);

}  // namespace crash_test
