// win_poll: the poll semantics of the protocol client, with the results a
// Windows Sockets select gives, built on poll(2). (Linux select indexes its
// sets by descriptor value, so a descriptor above 1023 would write past them.)
//
// Mapping of poll results to returned events, for the bits an entry wants:
//   POLLIN, or POLLHUP alone       -> 1 (a peer's close reads as readable, so
//                                        the receiver sees 0 bytes, as on Windows)
//   POLLOUT                        -> 2
//   POLLERR or POLLPRI             -> 3 (select's exception set: a failed
//                                        connect, out-of-band data)
//   POLLNVAL, or a negative fd     -> 0x20, and only such entries are counted
//                                        (select fails with "not a socket")
#include <poll.h>

#include <cerrno>

#include "common/log.h"
#include "common/poll.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// Marks every entry whose descriptor is invalid with WPOLL_NOTSOCK, clears
// the others, and returns the count of marked entries.
int mark_not_sockets(poll_entry_t* entries, int count, const pollfd* pfds, const int* slot) {
  int marked = 0;
  for (int i = 0; i < count; ++i) {
    poll_entry_t& e = entries[i];
    e.revents = 0;
    if ((e.events & WPOLL_EXCEPT) == 0) continue;
    if (e.fd < 0 || (slot[i] >= 0 && (pfds[slot[i]].revents & POLLNVAL))) {
      e.revents = WPOLL_NOTSOCK;
      ++marked;
    }
  }
  return marked;
}

}  // namespace

int win_poll(poll_entry_t* entries, int count, int milliseconds) {
  if (!entries || count < 0) {
    SetLastError(WSAEINVAL);
    return -1;
  }
  if (count > WIN_POLL_MAX) {
    assert_fail("ASSERT failed ", "nfds <= FD_SETSIZE", 1, "winpoll", 58);
    SetLastError(WSAEINVAL);
    return -1;
  }

  // One pollfd per distinct descriptor, asking for the union of what its
  // entries want; entries that want nothing are not waited on.
  pollfd pfds[WIN_POLL_MAX];
  int slot[WIN_POLL_MAX];
  int npfds = 0;
  bool negative = false;
  for (int i = 0; i < count; ++i) {
    poll_entry_t& e = entries[i];
    e.revents = 0;
    slot[i] = -1;
    int wanted = e.events & WPOLL_EXCEPT;
    if (!wanted) continue;
    if (e.fd < 0) {
      negative = true;
      continue;
    }
    int k = 0;
    while (k < npfds && pfds[k].fd != e.fd) ++k;
    if (k == npfds) pfds[npfds++] = pollfd{e.fd, POLLPRI, 0};
    if (wanted & WPOLL_READ) pfds[k].events |= POLLIN;
    if (wanted & WPOLL_WRITE) pfds[k].events |= POLLOUT;
    slot[i] = k;
  }

  // A descriptor that cannot be a socket fails the whole wait at once.
  int n = poll(pfds, static_cast<nfds_t>(npfds), negative ? 0 : milliseconds);
  if (n < 0) {
    SetLastError(static_cast<DWORD>(winsim::wsa_from_errno(errno)));
    return -1;
  }
  bool invalid = negative;
  for (int k = 0; k < npfds && !invalid; ++k)
    if (pfds[k].revents & POLLNVAL) invalid = true;
  if (invalid) return mark_not_sockets(entries, count, pfds, slot);

  int ready = 0;
  for (int i = 0; i < count; ++i) {
    if (slot[i] < 0) continue;
    poll_entry_t& e = entries[i];
    short r = pfds[slot[i]].revents;
    int out = 0;
    if ((e.events & WPOLL_READ) && (r & (POLLIN | POLLHUP))) out |= WPOLL_READ;
    if ((e.events & WPOLL_WRITE) && (r & POLLOUT)) out |= WPOLL_WRITE;
    if (r & (POLLERR | POLLPRI)) out |= WPOLL_EXCEPT;
    e.revents = out;
    if (out) ++ready;
  }
  return ready;
}
