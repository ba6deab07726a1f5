// The virtual clock and the queue of device requests that fall due on it.
//
// Both are guarded by devsim_mutex(). A request is completed exactly once:
// when the clock reaches its due time, when a test completes it, or never
// (dropped). Completion runs the request's transfer and then fills its
// OVERLAPPED record, so a caller that gave up keeps its block out of use
// until then.
#include "winsim/vclock.h"

#include <algorithm>

#include "winsim/devsim.h"
#include "winsim/status.h"

namespace winsim {
namespace {

uint64_t g_now = 0;
std::vector<PendingRequest> g_queue;

void run(PendingRequest& r) {
  int result = 0;
  DWORD done = 0;
  if (r.work) r.work(&result, &done);
  complete_overlapped(r.ov, r.event.get(), result, done);
}

}  // namespace

uint64_t vclock_now_locked() { return g_now; }

void vclock_set_locked(uint64_t t) { g_now = std::max(g_now, t); }

uint64_t vclock_now_ms() {
  std::lock_guard<std::mutex> g(devsim_mutex());
  return g_now;
}

void vclock_advance(uint64_t ms) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  vclock_set_locked(g_now + ms);
  devsim_fire_due(g_now);
}

void devsim_queue(PendingRequest r) { g_queue.push_back(std::move(r)); }

size_t devsim_fire_due(uint64_t now) {
  size_t n = 0;
  for (;;) {
    // Earliest first, so completions keep their order.
    auto it = std::min_element(g_queue.begin(), g_queue.end(),
                               [](const PendingRequest& a, const PendingRequest& b) {
                                 return a.due_ms < b.due_ms;
                               });
    if (it == g_queue.end() || it->due_ms > now || it->due_ms == UINT64_MAX) return n;
    PendingRequest r = std::move(*it);
    g_queue.erase(it);
    run(r);
    ++n;
  }
}

size_t devsim_cancel(HANDLE handle, const OVERLAPPED* ov, size_t* found) {
  *found = 0;
  size_t n = 0;
  for (auto it = g_queue.begin(); it != g_queue.end();) {
    if (it->handle != handle || (ov && it->ov != ov)) {
      ++it;
      continue;
    }
    ++*found;
    if (!it->cancelable) {
      ++it;
      continue;
    }
    PendingRequest r = std::move(*it);
    it = g_queue.erase(it);
    complete_overlapped(r.ov, r.event.get(), ERROR_OPERATION_ABORTED, 0);
    ++n;
  }
  return n;
}

bool devsim_pending_for_event(const EventObj* event, uint64_t* earliest_due) {
  bool any = false;
  *earliest_due = UINT64_MAX;
  for (auto& r : g_queue) {
    if (r.event.get() != event) continue;
    any = true;
    *earliest_due = std::min(*earliest_due, r.due_ms);
  }
  return any;
}

void complete_overlapped(OVERLAPPED* ov, EventObj* event, int result, DWORD done) {
  if (ov) {
    ov->InternalHigh = done;
    ov->Internal = result ? (kInternalErrorMark | static_cast<ULONG_PTR>(result)) : 0;
  }
  if (event) event_signal(event);
}

size_t devmap_pending_count() {
  std::lock_guard<std::mutex> g(devsim_mutex());
  return g_queue.size();
}

size_t devmap_complete_pending() {
  std::lock_guard<std::mutex> g(devsim_mutex());
  std::vector<PendingRequest> q = std::move(g_queue);
  g_queue.clear();
  std::stable_sort(q.begin(), q.end(), [](const PendingRequest& a, const PendingRequest& b) {
    return a.due_ms < b.due_ms;
  });
  for (auto& r : q) run(r);
  return q.size();
}

void devmap_drop_pending() {
  std::lock_guard<std::mutex> g(devsim_mutex());
  g_queue.clear();
}

}  // namespace winsim
