// win_poll: the poll semantics of the protocol client, with the results a
// Windows Sockets select gives, built on poll(2). (Linux select indexes its
// sets by descriptor value, so a descriptor above 1023 would write past them.)
//
// Mapping of poll results to returned events, for the bits an entry wants:
//   POLLIN, POLLHUP or POLLERR     -> 1 (a peer's close or reset reads as
//                                        readable: the receive then gives 0
//                                        bytes or 10054, as on Windows)
//   POLLOUT or POLLERR             -> 2 (the send then reports the error)
//   POLLPRI                        -> 3 (select's exception set: out-of-band
//                                        data)
//   POLLERR of a failed connect    -> 3 only (select's exception set)
//   no entry wanting an event      -> the wait fails at once with 10022, as
//                                        select does with three empty sets
//   a descriptor that is no socket -> the wait fails at once, as select does
//   (a pipe, a file, a closed or      with "not a socket"; each entry is then
//   negative one; or POLLNVAL)        probed and marked 0x20 (not a socket) or
//                                     0x10 (state unreadable), and only marked
//                                     entries are counted. (poll would report
//                                     a pipe or a file ready, which select
//                                     never does.)
// Telling a socket from a pipe or a file costs a system call per entry
// (fstat); win_poll_sockets leaves it out for descriptors the caller has
// just sent or received on, which only a socket allows.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

#include "common/base/log.h"
#include "common/net/poll.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// select failed with "not a socket": probe every entry with a socket option
// read, marking the ones that fail, and return the count of marked entries.
int mark_not_sockets(poll_entry_t* entries, int count) {
  int marked = 0;
  for (int i = 0; i < count; ++i) {
    poll_entry_t& e = entries[i];
    if (e.revents & (WPOLL_ERROR | WPOLL_NOTSOCK)) continue;
    int value = 0;
    socklen_t len = sizeof value;
    if (e.fd >= 0 && getsockopt(e.fd, SOL_SOCKET, SO_DEBUG, &value, &len) == 0) continue;
    int wsa = e.fd < 0 ? WSAENOTSOCK : winsim::wsa_from_errno(errno);
    e.revents = wsa == WSAENOTSOCK ? WPOLL_NOTSOCK : WPOLL_ERROR;
    ++marked;
  }
  return marked;
}

// True for a TCP socket whose connect failed before the connection was ever
// established: closed, and its receive space never set up (which happens when
// a connection is established, by connect or by accept). A connection reset
// after it was established is not one.
bool connect_failed(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  if (len < offsetof(tcp_info, tcpi_rcv_space) + sizeof info.tcpi_rcv_space) return false;
  return info.tcpi_state == TCP_CLOSE && info.tcpi_rcv_space == 0;
}

}  // namespace

namespace {

int wait_entries(poll_entry_t* entries, int count, int milliseconds, bool known_sockets) {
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
  bool not_socket = false;
  for (int i = 0; i < count; ++i) {
    poll_entry_t& e = entries[i];
    e.revents = 0;
    slot[i] = -1;
    int wanted = e.events & WPOLL_EXCEPT;
    if (!wanted) continue;
    struct stat st;
    if (e.fd < 0 || (!known_sockets && (fstat(e.fd, &st) != 0 || !S_ISSOCK(st.st_mode)))) {
      not_socket = true;
      continue;
    }
    int k = 0;
    while (k < npfds && pfds[k].fd != e.fd) ++k;
    if (k == npfds) pfds[npfds++] = pollfd{e.fd, POLLPRI, 0};
    if (wanted & WPOLL_READ) pfds[k].events |= POLLIN;
    if (wanted & WPOLL_WRITE) pfds[k].events |= POLLOUT;
    slot[i] = k;
  }

  // Nothing to wait for (no entries, or none that wants an event): select
  // with three empty sets fails at once with "invalid argument", whatever
  // the time limit. poll would sleep out the limit, or for ever without one.
  if (npfds == 0 && !not_socket) {
    SetLastError(WSAEINVAL);
    return -1;
  }

  // A descriptor that is no socket fails the whole wait at once; one closed
  // after the test above shows as POLLNVAL.
  bool invalid = not_socket;
  if (!invalid) {
    int n = poll(pfds, static_cast<nfds_t>(npfds), milliseconds);
    if (n < 0) {
      SetLastError(static_cast<DWORD>(winsim::wsa_from_errno(errno)));
      return -1;
    }
    for (int k = 0; k < npfds && !invalid; ++k)
      if (pfds[k].revents & POLLNVAL) invalid = true;
  }
  if (invalid) {
    int marked = mark_not_sockets(entries, count);
    if (marked > 0) return marked;
    SetLastError(WSAENOTSOCK);
    return -1;
  }

  int ready = 0;
  for (int i = 0; i < count; ++i) {
    if (slot[i] < 0) continue;
    poll_entry_t& e = entries[i];
    short r = pfds[slot[i]].revents;
    int out = 0;
    if ((r & POLLPRI) || ((r & POLLERR) && connect_failed(e.fd))) {
      out = WPOLL_EXCEPT;
    } else {
      if ((e.events & WPOLL_READ) && (r & (POLLIN | POLLHUP | POLLERR))) out |= WPOLL_READ;
      if ((e.events & WPOLL_WRITE) && (r & (POLLOUT | POLLERR))) out |= WPOLL_WRITE;
    }
    e.revents = out;
    if (out) ++ready;
  }
  return ready;
}

}  // namespace

int win_poll(poll_entry_t* entries, int count, int milliseconds) {
  return wait_entries(entries, count, milliseconds, false);
}

int win_poll_sockets(poll_entry_t* entries, int count, int milliseconds) {
  return wait_entries(entries, count, milliseconds, true);
}
