// The process's fork handlers. Each part that must be made ready for a fork
// (its locks taken) or put right after one sets its handlers here, and one
// registration calls them all: a library that carries these parts leaves
// the process's fork handler list with one entry, so a fork made while
// another thread unloads it never runs part of the parts' handlers.
#pragma once

namespace winsim {

// The parts, in the order their parent and child handlers run; prepare
// handlers run in the reverse order (the last part's first). The first
// parts are the shared code's process-wide locks, made anew in the child
// before any other part's child handler may take them.
enum ForkPart {
  FORK_ROOT,
  FORK_BRAND,
  FORK_THREAD_ATTRS,
  FORK_DBG_MODULES,
  FORK_RAS_EVENTS,
  FORK_ADAPTERS,
  FORK_PMAP_PORT,
  FORK_AUTH_KEY,
  FORK_HOST_NAMES,
  FORK_HOST_STORE,
  FORK_TRACE_LOG,
  FORK_ADMIN_STATE,
  FORK_SOCKETS,
  FORK_PARTS
};

// Sets part's handlers (any may be null); the first call registers the one
// fork handler. 0, or the registration's error.
int fork_hooks_set(ForkPart part, void (*prepare)(), void (*parent)(), void (*child)());

// A part whose only handler is its child's (a lock made anew, what it guarded
// read again): one static object of the part's file sets it.
struct ForkChildHandler {
  ForkChildHandler(ForkPart part, void (*child)()) { fork_hooks_set(part, nullptr, nullptr, child); }
};

}  // namespace winsim
