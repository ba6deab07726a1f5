// The administration library's process-wide state: its flags, the table of
// connection slots behind every handle, the two library locks, and the slot
// access that every request goes through.
//
// Locks: con_list_lock guards the table (taking and releasing slots,
// reference counts, pins, the initialised flag) and is held only for such
// short steps: never across a network wait, and a thread holding it takes a
// slot's mutex only with trylock. One slot's mutex is held for one request
// on that slot's socket, or for the ping or network connect of a connect
// (con_list_lock is let go first: a connect pins its slot instead, so a slow
// host holds up no other connect, lookup, disconnect or teardown). A thread
// holding a slot's mutex may take con_list_lock. Nothing is traced while
// con_list_lock is held (the trace log's writer may rotate its file); a table
// call traces once it has let the lock go. parser_lock stands alone
// around the configuration-file wrappers. No library lock is held while this
// code waits on another library's lock, except that the protocol layer below
// may take its own private caches' locks.
// A slot's type and socket are atomics: the type changes only with both the
// table lock and the slot's mutex held, and may be read under either. A
// socket is taken out of its slot (for its close) only with con_list_lock
// held, so a teardown may shut down the socket of a request in progress
// without racing its close.
// A slot released while its mutex is held (a request in progress, a connect
// pinning it) is marked released: it is no longer found, and the thread that
// lets go of it last empties it. Nothing waits for it.
// A forked child owns none of the connections it inherited: its copies of
// their sockets, and of those a connect of the parent was making, are closed
// (common/net/owned_sockets.h; the parent's connections are untouched) and
// every lock is made anew, so nothing a parent's thread held holds the child.
// Its handles stay valid, with no connection until the next connect to
// their pair makes the child's own.
// Slot mutexes are created when a slot is first taken and kept for reuse;
// they are never destroyed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libhyadmin/hyadmin.h"

// Slot types.
enum : uint32_t { TYPE_FREE = 0, TYPE_NSCON = 1, TYPE_FSMCON = 2 };

constexpr int ADMIN_NAME_SIZE = 256;

struct AdminConnection {
  std::atomic<uint32_t> type{TYPE_FREE};
  std::atomic<int> socket{-1};     // -1 when the slot has no connection
  pthread_mutex_t mutex;           // valid once mutex_ready is set
  std::atomic<int> mutex_ready{0};
  char host[ADMIN_NAME_SIZE];      // NS: the host given; FSM: the address text
  char fsm_name[ADMIN_NAME_SIZE];  // FSM: the file-system name; NS: empty
  uint32_t priority;               // the FsmEntry's priority, kept
  int ref_count;                   // connects not yet matched by a disconnect
  int pending;                     // connects in progress that pin the slot
  // Released while its mutex was held: the last thread to let go empties it.
  std::atomic<int> released{0};
  uint32_t capabilities;           // FSM: the administration tap's word
  // FSM: the address and port of the FSM entry the slot was connected for
  // (port 0: none given; the host's name server is asked where it runs).
  uint8_t fsm_address[16];
  uint32_t fsm_port;
  // The status code of the last request on the slot that failed (0: none
  // since the slot was connected), so a caller can say why.
  std::atomic<int> last_failure{0};
};

extern AdminConnection admin_connections[ADMIN_MAX_CONNECTIONS];
extern pthread_mutex_t con_list_lock;
extern pthread_mutex_t parser_lock;

int admin_lib_initialised();
int admin_lib_privileged();
int admin_lib_ready();
// Whether a start of this copy of the library opened the trace log (its
// unload handler then closes it).
int admin_lib_opened_log();
void admin_once_init();

// The library's own diagnostics: one trace line at letter 'E'.
void admin_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether a name a caller gives (null counts as empty) has at most max
// characters, so the layer below carries it whole (common/base/name_table.h).
// Otherwise false: "<what> is too long (at most <max> characters)" goes to
// err (err_size bytes) when one is given, and to the trace log. A name cut to
// fit would be another name, so a caller refuses it with its error result.
bool admin_name_fits(const char* name, size_t max, const char* what, char* err, int err_size);

// Empties a slot (caller holds con_list_lock and, when it exists, the slot's
// mutex); the socket, if any, is closed first.
void admin_slot_clear(AdminConnection* slot);
// Releases a slot in use (caller holds con_list_lock, not its mutex): emptied
// now when no thread holds or pins it, else marked released for the last
// one to empty; with wake, a request in progress on it ends at once (its
// socket is shut down, not closed, so the number is not reused under it).
void admin_slot_give_up(AdminConnection* slot, bool wake);
// Takes the slot's socket out (-1 when it has none), under con_list_lock
// (which the caller must not hold); the caller closes it.
int admin_slot_take_socket(AdminConnection* slot);

// ---- connection table (hy_conn.cpp) ----

// Finds or makes the slot for (host, fsm_name) and makes sure it has a live
// connection: 0 with *handle, or a positive error number (22 not
// initialised, 23 table full, 113 connect failed, the mutex creation's
// error) with *handle -1. fsm_name null or empty: a name-server connection.
// entry (FSM connections only, may be null): the FSM entry to reach; the
// connection is made to its address and port, never to another FSM of the
// file system the host's name server would point at.
int admin_connect(const char* host, const char* fsm_name, int* handle, char* err, int err_size,
                  const FsmEntry* entry = nullptr);
int admin_conn_matches(const AdminConnection* slot, const char* host, const char* fsm_name);
// Caller holds con_list_lock. 0 with the first match, or 2 with index -1.
int admin_find_conn(const char* host, const char* fsm_name, AdminConnection** slot, int* index,
                    char* err, int err_size);
// Caller holds con_list_lock. -1 when not initialised or nothing matches.
int admin_ns_name2handle(const char* host);
int admin_fsm_name2handle(const char* fsm_name);

// ---- slot access for requests ----

// The type of the slot a handle names, 0 when the handle is out of range or
// the slot is free (a snapshot; the slot is checked again under its mutex).
uint32_t admin_handle_type(int handle);

// Locks the slot of handle when it is in range, in use (not released), of
// type `type` (0: any type in use) and has a socket. Returns the slot (its
// mutex held), or null (nothing held).
AdminConnection* admin_slot_acquire(int handle, uint32_t type);
// Unlocks a slot's mutex; a slot released meanwhile is emptied when no other
// thread pins it.
void admin_slot_release(AdminConnection* slot);

// Holds a slot's mutex for one scope.
class AdminSlotGuard {
 public:
  AdminSlotGuard(int handle, uint32_t type) : slot_(admin_slot_acquire(handle, type)) {}
  ~AdminSlotGuard() {
    if (slot_) admin_slot_release(slot_);
  }
  AdminSlotGuard(const AdminSlotGuard&) = delete;
  AdminSlotGuard& operator=(const AdminSlotGuard&) = delete;
  AdminConnection* slot() const { return slot_; }
  int socket() const { return slot_ ? slot_->socket.load() : -1; }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  AdminConnection* slot_;
};

// Monotonic microseconds, to time a request.
uint64_t admin_now_us();
// After a failed exchange on a slot whose mutex the caller holds: when the
// stream can no longer be trusted to be at a message boundary (the request
// ran into the time-out, so its reply may still come; bytes are left unread;
// the peer closed or the socket failed), the socket is closed and the slot
// keeps -1 until a connect to the same pair (or admin_slot_reconnect)
// reconnects it. A failure answered by a complete error reply leaves the
// socket as it is. code, the request's status code when known, is kept as
// the slot's last failure. True when the stream was found out of step (the
// connection is then given up): the request may have reached the peer with
// its answer lost.
bool admin_slot_after_failure(AdminConnection* slot, uint64_t started_us, int code = 0);
// Gives up the socket of a slot whose mutex the caller holds: the stream is
// out of step (a reply that answers another request), so nothing more read
// from it can be trusted. code is kept as the slot's last failure.
void admin_slot_drop(AdminConnection* slot, int code);

// Gives the slot of handle (of kind type) a connection again when an earlier
// failure gave its socket up, as the next connect to its pair would, without
// taking a reference. 0 when the slot has a socket
// afterwards (also when it kept its own); -1 with the connection's text in
// err (err_size bytes) when the slot is not in use or cannot be connected.
int admin_slot_reconnect(int handle, uint32_t type, char* err, int err_size);

// Why requests on handle fail, for a caller to show: "not connected" for a
// slot not in use; "the connection was lost (<reason>)" for one whose socket
// was given up; the last failure's text for a request refused on a live
// connection; empty when nothing failed. Written into out (size bytes).
void admin_failure_text(int handle, char* out, int size);

// ---- waits (hy_waits.cpp) ----

// The sleep of the waits, in microseconds (slept in whole milliseconds).
void admin_sleep_us(uint64_t microseconds);
// The clock of the waits' budgets, in monotonic microseconds: the real clock
// plus, on this thread, the time of sleeps a test's stand-in counted rather
// than slept.
uint64_t admin_wait_clock_us();

// A wait's budget as wall time: its deadline on the waits' clock. Each poll
// of a wait runs in an AdminPollScope: the walks of the name-server lists it
// makes stop asking once the poll's bound has passed, so a poll never runs
// on past the wait's end by more than the request under way. A poll's bound
// is the deadline; the last poll, made at the deadline, has a short grace to
// be answered in.
class AdminBudget {
 public:
  explicit AdminBudget(int seconds)
      : deadline_us_(admin_wait_clock_us() + uint64_t(seconds > 0 ? seconds : 0) * 1000000u) {}
  uint64_t deadline_us() const { return deadline_us_; }
  uint64_t remaining_us() const {
    const uint64_t now = admin_wait_clock_us();
    return now >= deadline_us_ ? 0 : deadline_us_ - now;
  }
  // Less than the sleep's granularity (a millisecond) is left.
  bool over() const { return remaining_us() < 1000u; }
  // Whole seconds left, rounded to the nearest.
  int seconds_left() const { return int((remaining_us() + 500000u) / 1000000u); }
  // Sleeps the interval, or what is left when that is less: the poll after
  // it is then made at the budget's end.
  void sleep_within(uint64_t interval_us) const {
    const uint64_t left = remaining_us();
    admin_sleep_us(left < interval_us ? left : interval_us);
  }

 private:
  uint64_t deadline_us_;
};

// Makes a poll of budget's wait the thread's current poll for a scope. Its
// bound also bounds every exchange the poll makes (the transport's thread
// bound, fsmcomm.h): a request under way when the wait's time runs out ends
// there, its answer counted as not come.
class AdminPollScope {
 public:
  explicit AdminPollScope(const AdminBudget& budget);
  ~AdminPollScope();
  AdminPollScope(const AdminPollScope&) = delete;
  AdminPollScope& operator=(const AdminPollScope&) = delete;

 private:
  uint64_t outer_;
  uint64_t outer_exchange_;
};
// Whether the thread's current poll has passed its bound (false outside a
// poll). A list walk that sees this ends as cut: its answer is incomplete.
bool admin_budget_over();

#ifdef XRFS_TESTING
// Releases every slot, clears the flags, so the next HYAdmin_Init starts anew.
void admin_reset_for_tests();
// Replaces the sleep of the waits (null: the real sleep).
void admin_sleep_set_for_tests(void (*sleep_ms)(int ms));
// Sets the most entries a local walk reads (0: the usual 32,768).
void admin_local_walk_bound_set_for_tests(int entries);
#endif
