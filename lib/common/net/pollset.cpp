// Poll sets: fixed and dynamic arrays of wanted and returned events.
//
// Allocation and assertion reports carry the source name "pollutil" and the
// line numbers under which the system has always reported them.
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/net/poll.h"

namespace {

constexpr const char* kSource = "pollutil";

poll_entry_t* alloc_entries(uint32_t n, int line) {
  return static_cast<poll_entry_t*>(xr_alloc(8, n * sizeof(poll_entry_t), kSource, line));
}

// Updates an existing entry of fd; false when fd is not in the set.
bool update_existing(int fd, int16_t events, poll_set_t* set) {
  poll_entry_t* e = poll_set_find(fd, set);
  if (!e) return false;
  e->events = events;
  e->revents = 0;
  return true;
}

poll_entry_t* append(int fd, int16_t events, poll_set_t* set) {
  poll_entry_t* e = &set->entries[set->nfds++];
  e->fd = fd;
  e->events = events;
  e->revents = 0;
  return e;
}

}  // namespace

int poll_set_init(poll_set_t* set) {
  poll_entry_t* entries = alloc_entries(POLL_DYNAMIC_STEP, 46);
  if (!entries) return -1;
  memset(entries, 0, POLL_DYNAMIC_STEP * sizeof(poll_entry_t));
  set->polltype = POLL_DYNAMIC;
  set->maxfds = POLL_DYNAMIC_STEP;
  set->nfds = 0;
  set->entries = entries;
  return 0;
}

// Only a dynamic set owns its array; a fixed set's array is the caller's. The
// freed set keeps no capacity, so a later add cannot write through null.
poll_set_t* poll_set_free(poll_set_t* set) {
  if (set->polltype == POLL_DYNAMIC && set->entries) xr_free(set->entries, kSource, 69);
  set->entries = nullptr;
  set->maxfds = 0;
  set->nfds = 0;
  return set;
}

poll_entry_t* poll_set_find(int fd, poll_set_t* set) {
  for (uint32_t i = 0; i < set->nfds; ++i)
    if (set->entries[i].fd == fd) return &set->entries[i];
  return nullptr;
}

int16_t poll_revents(int fd, poll_set_t* set) {
  poll_entry_t* e = poll_set_find(fd, set);
  return e ? static_cast<int16_t>(e->revents) : 0;
}

int16_t poll_revents_clear(int fd, poll_set_t* set) {
  poll_entry_t* e = poll_set_find(fd, set);
  if (!e) return 0;
  int16_t r = static_cast<int16_t>(e->revents);
  e->revents = 0;
  return r;
}

poll_entry_t* poll_set_add(int fd, int16_t events, poll_set_t* set) {
  if (update_existing(fd, events, set)) return poll_set_find(fd, set);
  if (set->nfds >= set->maxfds) {
    // Ends the process; should a test's panic hook return, nothing is written.
    assert_fail("ASSERT failed ", "q->d.nfds < q->d.maxfds", 1, kSource, 187);
    return nullptr;
  }
  return append(fd, events, set);
}

int poll_set_add_dynamic(int fd, int16_t events, poll_set_t* set) {
  if (update_existing(fd, events, set)) return 0;
  if (set->nfds >= set->maxfds) {
    if (set->polltype != POLL_DYNAMIC) {
      assert_fail("ASSERT failed ", "d->polltype == POLL_DYNAMIC", 1, kSource, 139);
      return -1;
    }
    uint32_t grown = set->maxfds + POLL_DYNAMIC_STEP;
    poll_entry_t* entries = alloc_entries(grown, 141);
    if (!entries) return -1;
    if (set->maxfds) memcpy(entries, set->entries, set->maxfds * sizeof(poll_entry_t));
    memset(entries + set->maxfds, 0, POLL_DYNAMIC_STEP * sizeof(poll_entry_t));
    if (set->entries) xr_free(set->entries, kSource, 156);
    set->entries = entries;
    set->maxfds = grown;
  }
  append(fd, events, set);
  return 0;
}

void poll_set_remove(int fd, poll_set_t* set) {
  for (uint32_t i = 0; i < set->nfds; ++i) {
    if (set->entries[i].fd != fd) continue;
    memmove(&set->entries[i], &set->entries[i + 1], (set->nfds - i - 1) * sizeof(poll_entry_t));
    --set->nfds;
    set->entries[set->nfds].events = 0;
    set->entries[set->nfds].revents = 0;
    return;
  }
}

void poll_set_events(int16_t events, poll_set_t* set) {
  for (uint32_t i = 0; i < set->nfds; ++i) set->entries[i].events = events;
}

int poll_set_wait(poll_set_t* set, int milliseconds) {
  return win_poll(set->entries, static_cast<int>(set->nfds), milliseconds);
}
