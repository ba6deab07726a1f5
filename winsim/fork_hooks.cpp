// The process's fork handlers; see fork_hooks.h.
#include "winsim/fork_hooks.h"

#include <pthread.h>

#include <atomic>

namespace winsim {
namespace {

using Handler = void (*)();

// One slot per part, written by fork_hooks_set and read by the fork handlers without a lock; each
// store is a release and each load an acquire.
struct Hooks {
  std::atomic<Handler> prepare{nullptr};
  std::atomic<Handler> parent{nullptr};
  std::atomic<Handler> child{nullptr};
};

// Constant-initialised: parts set their handlers from static constructors.
Hooks g_hooks[FORK_PARTS];
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// pthread_atfork's result, written once under g_once; every call of fork_hooks_set returns this
// same value.
int g_registered = 0;

void call(std::atomic<Handler>& handler) {
  if (Handler h = handler.load(std::memory_order_acquire)) h();
}

void on_prepare() {
  // Reverse of on_parent and on_child: with 13 parts, the prepare handlers run from index 12 down
  // to FORK_ROOT at 0.
  for (int i = FORK_PARTS - 1; i >= 0; --i) call(g_hooks[i].prepare);
}

void on_parent() {
  for (Hooks& h : g_hooks) call(h.parent);
}

void on_child() {
  for (Hooks& h : g_hooks) call(h.child);
}

// Only the first fork_hooks_set call reaches this, so the process gets one fork handler entry
// however many parts set theirs.
void register_once() { g_registered = pthread_atfork(on_prepare, on_parent, on_child); }

}  // namespace

int fork_hooks_set(ForkPart part, void (*prepare)(), void (*parent)(), void (*child)()) {
  Hooks& h = g_hooks[part];
  h.prepare.store(prepare, std::memory_order_release);
  h.parent.store(parent, std::memory_order_release);
  h.child.store(child, std::memory_order_release);
  pthread_once(&g_once, register_once);
  return g_registered;
}

}  // namespace winsim
