// How a run's script is started: in a PID namespace of its own through
// unshare (in a user namespace of the user's own where the system gives a
// PID namespace only there), whose PID 1 is this program's init mode; or,
// where the system refuses namespaces, as this process's child.
#pragma once

#include <sys/types.h>

namespace supervisor {

// unshare's options for the run's namespaces, found by trying them (root
// in the user namespace when root is set, else the user), null-terminated;
// null, with why (of size n) set, when the system refuses them.
const char* const* namespace_options(bool root, char* why, size_t n);

// Starts command under unshare with options, its PID 1 this program (init,
// its path) reading orders from order_fd, the reading end of a pipe whose
// writing end only this process holds. The child gets SIGKILL when this
// process dies (one that finds it dead already ends at once).
pid_t start_in_namespace(const char* const* options, const char* init, int order_fd, char* const* command);

// Starts command as this process's child; with bound, the child gets
// SIGKILL when this process dies (as start_in_namespace's does).
pid_t start_child(char* const* command, bool bound);

// Whether process pid is an ancestor of this one.
bool has_ancestor(pid_t pid);

}  // namespace supervisor
