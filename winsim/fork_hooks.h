// The process's fork handlers. Each part that must be made ready for a fork
// (its locks taken) or put right after one sets its handlers here, and one
// registration calls them all: a library that carries these parts leaves
// the process's fork handler list with one entry, so a fork made while
// another thread unloads it never runs part of the parts' handlers.
#pragma once

namespace winsim {

// The parts, in the order their parent and child handlers run; prepare
// handlers run in the reverse order (the last part's first).
enum ForkPart { FORK_HOST_STORE, FORK_TRACE_LOG, FORK_ADMIN_STATE, FORK_SOCKETS, FORK_PARTS };

// Sets part's handlers (any may be null); the first call registers the one
// fork handler. 0, or the registration's error.
int fork_hooks_set(ForkPart part, void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace winsim
