// A run's one scratch folder under TMPDIR, "xrfs-run.<pid>.<start>.XXXXXX":
// named for the process that owns it (its pid and its start time, as /proc
// gives them, so that a pid given to another program since is not taken
// for it), mode 0700, holding tmp/ (the run's TMPDIR) and runtime/ (its
// XDG_RUNTIME_DIR). A run removes its folder whole when it ends; a run
// killed outright (SIGKILL) leaves it, and the next run under that TMPDIR
// removes it once its owner is gone.
#pragma once

#include <limits.h>
#include <sys/types.h>

namespace supervisor {

// The start time of process pid (clock ticks after boot), 0 when it is gone.
unsigned long long start_time(pid_t pid);

// Removes the folders of this user's runs under tmpdir whose owner is gone.
void clear_dead_runs(const char* tmpdir);

// Makes this process's folder under tmpdir, with its tmp/ and runtime/,
// into folder; false, with errno set, when it cannot.
bool make_run_folder(const char* tmpdir, char (&folder)[PATH_MAX]);

// Removes path and everything under it, never following a link, making
// folders writable where it must (a test may leave one read-only). Whether
// nothing of it is left.
bool remove_tree(const char* path);

}  // namespace supervisor
