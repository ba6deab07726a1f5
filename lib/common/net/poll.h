// Poll sets: descriptors with wanted and returned events, and win_poll, the
// wait on them with the results the protocol client expects of a Windows
// Sockets select (readable 1, writable 2, exceptional 3, unreadable state
// 0x10, not a socket 0x20).
//
// A fixed set lives over an array of POLL_FIXED_FDS entries the caller owns
// (poll_set_fixed_init); a dynamic set owns an array from the allocation hook
// that grows by POLL_DYNAMIC_STEP entries and is released by poll_set_free.
// A set belongs to one thread; nothing here locks. Event values are 16-bit
// and are widened with their sign into the entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Event bits, wanted and returned.
enum : int16_t {
  WPOLL_READ = 0x1,
  WPOLL_WRITE = 0x2,
  WPOLL_EXCEPT = 0x3,   // returned only: exceptional condition (both bits)
  WPOLL_ERROR = 0x10,   // returned only: the descriptor's state cannot be read
  WPOLL_NOTSOCK = 0x20, // returned only: not a socket (closed descriptor)
};

// Set types.
enum : uint32_t { POLL_FIXED = 0, POLL_DYNAMIC = 1 };

constexpr uint32_t POLL_FIXED_FDS = 4;
constexpr uint32_t POLL_DYNAMIC_STEP = 64;
// Largest number of entries win_poll takes (the select set size).
constexpr int WIN_POLL_MAX = 128;

struct poll_entry_t {
  int32_t fd;
  int32_t events;   // wanted
  int32_t revents;  // returned
};
static_assert(sizeof(poll_entry_t) == 12);
static_assert(std::is_standard_layout_v<poll_entry_t>);

struct poll_set_t {
  uint32_t polltype;  // POLL_FIXED or POLL_DYNAMIC
  uint32_t maxfds;    // capacity of entries
  uint32_t nfds;      // entries in use
  poll_entry_t* entries;
};

// A fixed set {POLL_FIXED, 4, 0} over the caller's array of four entries.
inline void poll_set_fixed_init(poll_set_t* set, poll_entry_t* entries) {
  set->polltype = POLL_FIXED;
  set->maxfds = POLL_FIXED_FDS;
  set->nfds = 0;
  set->entries = entries;
}

// Makes an empty dynamic set of 64 entries: 0, or -1 when the array cannot be
// allocated.
int poll_set_init(poll_set_t* set);
// Releases a dynamic set's array; the set is left empty, without room.
poll_set_t* poll_set_free(poll_set_t* set);

poll_entry_t* poll_set_find(int fd, poll_set_t* set);
// Returned events of fd, 0 when absent; _clear also clears them.
int16_t poll_revents(int fd, poll_set_t* set);
int16_t poll_revents_clear(int fd, poll_set_t* set);

// Adds fd, or updates its wanted events and clears its returned events. A set
// without room is a broken assertion (the process ends).
poll_entry_t* poll_set_add(int fd, int16_t events, poll_set_t* set);
// The same, growing a full dynamic set by 64 entries: 0, or -1 when the larger
// array cannot be allocated (the set stays as it was).
int poll_set_add_dynamic(int fd, int16_t events, poll_set_t* set);
// Removes the first entry of fd, keeping the order of the others.
void poll_set_remove(int fd, poll_set_t* set);
// Sets the wanted events of every entry.
void poll_set_events(int16_t events, poll_set_t* set);
// win_poll over the set's entries.
int poll_set_wait(poll_set_t* set, int milliseconds);

// Waits at most milliseconds (negative: no limit) for the wanted events of
// count entries. Returns the number of entries with returned events, 0 on
// time-out, -1 with the Windows Sockets number in the last error (10022 for
// null entries, and at once, whatever the time limit, when no entry wants an
// event: there is nothing to wait for; 10004 when interrupted). A peer's close or reset is readable
// (and a reset also writable); a failed connect and out-of-band data are
// exceptional (WPOLL_EXCEPT). A descriptor that is no socket (closed, a pipe,
// a file) fails the wait at once, whatever the time limit: every entry
// is then probed and the result is the count of entries marked WPOLL_NOTSOCK
// or WPOLL_ERROR. More than 128 entries is a broken assertion.
int win_poll(poll_entry_t* entries, int count, int milliseconds);
// win_poll for descriptors the caller has just sent or received on (a send
// or receive that succeeded, or found the socket not ready, which a pipe or
// a file never does): the same wait and results without the system call per
// entry that tells a socket from a pipe or a file. A descriptor closed since
// still fails the wait (as not a socket).
int win_poll_sockets(poll_entry_t* entries, int count, int milliseconds);
