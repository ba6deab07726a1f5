// A run's one scratch folder under TMPDIR, "xrfs-run.<pid>.<start>.XXXXXX":
// named for the process that owns it (its pid and start time, as /proc
// gives them), mode 0700, holding tmp/ (the run's TMPDIR) and runtime/ (its
// XDG_RUNTIME_DIR), and locked (flock) by its owner while it lives, which
// the kernel undoes however it ends, in whatever PID namespace it runs. A
// run removes its folder whole when it ends; a run killed outright
// (SIGKILL) leaves it, and the next run under that TMPDIR removes it once
// its lock is free.
#pragma once

#include <limits.h>
#include <sys/types.h>

namespace supervisor {

// The start time of process pid (clock ticks after boot), 0 when it is gone.
unsigned long long start_time(pid_t pid);

// Removes the folders of this user's runs under tmpdir whose lock is free
// and whose owner (pid and start time) is not running here.
void clear_dead_runs(const char* tmpdir);

// Makes this process's folder under tmpdir, with its tmp/ and runtime/,
// into folder; its lock (a descriptor this process keeps for the run), or
// -1, with errno set, when it cannot.
int make_run_folder(const char* tmpdir, char (&folder)[PATH_MAX]);

// Removes path and everything under it, never following a link, making
// folders writable where it must (a test may leave one read-only). Whether
// nothing of it is left.
bool remove_tree(const char* path);

}  // namespace supervisor
