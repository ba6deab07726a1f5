// Framed message transport; see fsmcomm.h.
#include "common/proto/fsmcomm.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>

#include "common/proto/fsmio.h"
#include "common/net/poll.h"
#include "common/base/timing.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

std::atomic<uint32_t> g_sequence{0};

// Waits for fd to become readable. ms < 0 waits without limit. Returns 1
// readable, 0 time-out, -1 with the Windows Sockets number in *err. Any event
// other than readable (a closed descriptor, out-of-band data) fails with
// 10057 or 10038, so a peer that keeps urgent data pending cannot make a
// receive loop spin. used_as_socket: the caller has just sent or received on
// fd, so the wait needs no call of its own to tell it from a pipe or a file.
int wait_readable_ms(int fd, int ms, int* err, bool used_as_socket) {
  poll_entry_t entry{fd, WPOLL_READ, 0};
  int n = used_as_socket ? win_poll_sockets(&entry, 1, ms) : win_poll(&entry, 1, ms);
  if (n < 0) {
    *err = static_cast<int>(GetLastError());
    return -1;
  }
  if (n == 0) return 0;
  if (entry.revents == WPOLL_READ) return 1;
  *err = (entry.revents & WPOLL_NOTSOCK) ? WSAENOTSOCK : WSAENOTCONN;
  return -1;
}

// Milliseconds left until deadline_us (usec_clock), at least 0; -1 when there
// is no deadline (0).
int ms_left(uint64_t deadline_us) {
  if (deadline_us == 0) return -1;
  uint64_t now = usec_clock();
  if (now >= deadline_us) return 0;
  uint64_t ms = (deadline_us - now + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Receives at least min and at most max bytes before the deadline (0: none)
// and stores the count in *got. Returns 0, or the status: 10054 when the
// peer closed, 10060 when the deadline passed, the Windows Sockets number of
// a failed wait or receive. Interruptions retry. With wait_first the socket
// is waited on before the first receive (the bytes are not expected yet);
// otherwise, and after every receive, the receive is tried first and the
// wait comes only when nothing is there, so bytes already queued cost one
// call. used_as_socket: fd has just been sent on (see wait_readable_ms);
// every receive that returns shows it as well.
int recv_range(int fd, void* buffer, size_t min, size_t max, uint64_t deadline_us,
               bool wait_first, bool used_as_socket, size_t* got_out) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  bool must_wait = wait_first;
  *got_out = 0;
  while (got < min) {
    if (must_wait) {
      int err = 0;
      int left = ms_left(deadline_us);
      if (left == 0) return WSAETIMEDOUT;
      int w = wait_readable_ms(fd, left, &err, used_as_socket);
      if (w < 0) {
        if (err == WSAEINTR) continue;
        return err;
      }
      if (w == 0) return WSAETIMEDOUT;
    }
    ssize_t r = recv(fd, p + got, max - got, MSG_DONTWAIT);
    if (r == 0) return WSAECONNRESET;
    if (r < 0) {
      int wsa = winsim::wsa_from_errno(errno);
      if (wsa == WSAEINTR) continue;
      if (wsa != WSAEWOULDBLOCK) return wsa;
      used_as_socket = true;  // only a socket says it would block
      must_wait = true;
      continue;
    }
    got += static_cast<size_t>(r);
    *got_out = got;
    used_as_socket = true;
    must_wait = false;
  }
  return 0;
}

}  // namespace

int fsm_recv_range(int fd, void* buffer, size_t min, size_t max, uint64_t deadline_us,
                   bool wait_first, size_t* got_out) {
  return recv_range(fd, buffer, min, max, deadline_us, wait_first, false, got_out);
}

int fsm_recv_exact(int fd, void* buffer, size_t count, uint64_t deadline_us, bool wait_first) {
  size_t got = 0;
  return fsm_recv_range(fd, buffer, count, count, deadline_us, wait_first, &got);
}

int fsm_send_all(int fd, const void* data, size_t count, uint64_t deadline_us) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < count) {
    ssize_t r = send(fd, p + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    int wsa = winsim::wsa_from_errno(errno);
    if (wsa == WSAEINTR) continue;
    if (wsa != WSAEWOULDBLOCK) return wsa;
    int left = ms_left(deadline_us);
    if (left == 0) return WSAETIMEDOUT;
    poll_entry_t entries[POLL_FIXED_FDS];
    poll_set_t set;
    poll_set_fixed_init(&set, entries);
    poll_set_add(fd, WPOLL_WRITE, &set);
    int n = poll_set_wait(&set, left);
    if (n < 0 && GetLastError() != static_cast<DWORD>(WSAEINTR))
      return static_cast<int>(GetLastError());
  }
  return 0;
}

namespace {
thread_local uint64_t t_bound = 0;
}  // namespace

void fsm_thread_bound_set(uint64_t deadline_us) { t_bound = deadline_us; }
uint64_t fsm_thread_bound() { return t_bound; }

uint64_t fsm_bounded(uint64_t deadline_us) {
  if (t_bound != 0 && (deadline_us == 0 || t_bound < deadline_us)) return t_bound;
  return deadline_us;
}

uint64_t fsm_deadline_after(int seconds) {
  return fsm_bounded(usec_clock() + uint64_t(seconds) * 1000000u);
}

int fsm_timedwait_seconds() {
  const char* v = getenv("TIMEDWAIT_VALUE");
  if (!v) return FSM_DEFAULT_TIMEDWAIT;
  // Only a whole decimal number counts: "12abc" is not a number (30 s), not
  // 12 s. Blanks around it and a sign are allowed.
  while (isspace(static_cast<unsigned char>(*v))) ++v;
  bool negative = false;
  if (*v == '+' || *v == '-') negative = *v++ == '-';
  const size_t digits = strspn(v, "0123456789");
  const char* rest = v + digits;
  while (isspace(static_cast<unsigned char>(*rest))) ++rest;
  if (digits == 0 || *rest != '\0' || negative) return FSM_DEFAULT_TIMEDWAIT;
  while (*v == '0') ++v;
  const size_t significant = strspn(v, "0123456789");
  if (significant == 0) return FSM_DEFAULT_TIMEDWAIT;  // zero
  // Deadlines are 64-bit microseconds, so any positive int is a usable limit;
  // larger values are held at the largest (some 68 years).
  if (significant > 10) return INT_MAX;
  const long long n = strtoll(v, nullptr, 10);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

void fsm_stream_give_up(int socket) { shutdown(socket, SHUT_RDWR); }

int fsm_stream_check(int socket) {
  char probe;
  ssize_t r = recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) {
    // A reply sent twice, or one that came after its request gave up: read
    // as the next answer it would be another request's.
    fsm_stream_give_up(socket);
    return W_EINVAL;
  }
  if (r == 0) return WSAECONNRESET;  // the peer closed: no reply can come
  // Nothing waiting (or no socket at all: the send says so).
  return 0;
}

int FsmRequest(int socket, void* buffer, int length, int capacity, int* code, int timed) {
  uint8_t* buf = static_cast<uint8_t*>(buffer);
  *code = 0;
  if (!buf || length < FSM_MSG_HDR_SIZE || length > FSM_MSG_MAX_LENGTH || capacity < length) {
    *code = W_EINVAL;
    return -1;
  }
  // Each request on a connection takes the first reply after it: the stream
  // must be at a message boundary with nothing waiting.
  if (int stale = fsm_stream_check(socket); stale != 0) {
    *code = stale;
    return -1;
  }
  const uint8_t request_code = buf[FSM_HDR_CODE];
  fsm_put_be32(buf, FSM_HDR_MAGIC, FSM_MSG_MAGIC);
  fsm_put_be32(buf, FSM_HDR_FRAME, uint32_t{FSM_MSG_FRAME_MARK} << 24 | uint32_t(length));
  buf[FSM_HDR_ERROR_FLAG] = 0;
  fsm_put_be16(buf, FSM_HDR_ERROR_CODE, 0);

  for (int sent = 0; sent < length;) {
    ssize_t r = send(socket, buf + sent, size_t(length - sent), MSG_NOSIGNAL);
    if (r < 0) {
      int wsa = winsim::wsa_from_errno(errno);
      if (wsa == WSAEINTR) continue;  // nothing was sent: send the rest again
      *code = wsa;
      return -1;
    }
    sent += static_cast<int>(r);
  }

  // One deadline covers the whole reply, so a peer that trickles bytes cannot
  // hold the caller past the time-out.
  uint64_t deadline = 0;
  if (timed) deadline = fsm_deadline_after(fsm_timedwait_seconds());

  // One wait for the reply, then one receive normally takes all of it: the
  // peer sent header and body together, and nothing after them before our
  // next request, so reading up to the buffer's capacity reads this reply.
  // Whatever fails from here leaves the stream out of step (a reply cut
  // short, one still to come after the time-out, bytes of another message):
  // the connection is given up, so that no later request on it takes them
  // for its answer.
  auto out_of_step = [&](int status) {
    fsm_stream_give_up(socket);
    *code = status;
    return -1;
  };
  // The send above went through: the socket needs no check before the wait.
  // So a round trip makes four calls: the look for stale bytes, the send,
  // the wait and the receive.
  size_t got = 0;
  int status =
      recv_range(socket, buf, FSM_MSG_HDR_SIZE, size_t(capacity), deadline, true, true, &got);
  if (status != 0) return out_of_step(status);
  if (fsm_get_be32(buf, FSM_HDR_MAGIC) != FSM_MSG_MAGIC || buf[FSM_HDR_FRAME] != FSM_MSG_FRAME_MARK)
    return out_of_step(W_EINVAL);
  // A reply that names a request names this one. (Name-server replies and
  // peers that do not echo the code carry 0.)
  if (buf[FSM_HDR_CODE] != 0 && buf[FSM_HDR_CODE] != request_code) return out_of_step(W_EINVAL);
  uint32_t total = fsm_get_be32(buf, FSM_HDR_FRAME) & FSM_MSG_MAX_LENGTH;
  // Never written past the caller's buffer.
  if (total > uint32_t(capacity)) return out_of_step(W_EINVAL);
  // Bytes past the reply came with it: a second message after this one, so
  // this one may be an earlier request's answer that came late.
  if (got > std::max<size_t>(total, FSM_MSG_HDR_SIZE)) return out_of_step(W_EINVAL);
  if (got < total) {
    status = fsm_recv_exact(socket, buf + got, total - got, deadline, false);
    if (status != 0) return out_of_step(status);
  }
  if (buf[FSM_HDR_ERROR_FLAG] != 0) {
    *code = fsm_get_be16(buf, FSM_HDR_ERROR_CODE);
    return -1;
  }
  return 0;
}

int FsmRequestTimed(int socket, void* buffer, int length, int capacity, int* code) {
  return FsmRequest(socket, buffer, length, capacity, code, 1);
}

int FsmRecvAll(int socket, void* buffer, int count, int retry_interrupted) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  int remaining = count;
  while (remaining > 0) {
    ssize_t r = recv(socket, p + (count - remaining), size_t(remaining), 0);
    if (r > 0) {
      remaining -= static_cast<int>(r);
      continue;
    }
    if (r == 0) break;
    int wsa = winsim::set_last_wsa_error_from_errno(errno);
    if (wsa == WSAEINTR && retry_interrupted) continue;
    if (wsa != WSAEWOULDBLOCK) return -1;
    for (;;) {
      int err = 0;
      int w = wait_readable_ms(socket, -1, &err, true);
      if (w > 0) break;
      if (w < 0 && err == WSAEINTR && retry_interrupted) continue;
      SetLastError(static_cast<DWORD>(w < 0 ? err : WSAENOTCONN));
      return -1;
    }
  }
  return count - remaining;
}

void fsm_msg_header_fill(uint8_t* b, int msg_class, int request_code, int subcode) {
  b[FSM_HDR_CLASS] = static_cast<uint8_t>(msg_class);
  b[FSM_HDR_CODE] = static_cast<uint8_t>(request_code);
  b[10] = 0;
  b[FSM_HDR_ERROR_FLAG] = 0;
  fsm_put_be16(b, FSM_HDR_SUBCODE, static_cast<uint16_t>(subcode));
  fsm_put_be16(b, FSM_HDR_ERROR_CODE, 0);
  fsm_put_le32(b, FSM_HDR_SEQUENCE, g_sequence.fetch_add(1) + 1);
  fsm_put_be32(b, 20, 0);
}

void FsmMsgHeader(fsm_msg_hdr_t* header, int msg_class, int request_code, int subcode) {
  fsm_msg_header_fill(reinterpret_cast<uint8_t*>(header), msg_class, request_code, subcode);
}

void FsmAdminHeader(fsm_msg_hdr_t* header, int request_code, int subcode) {
  FsmMsgHeader(header, FSM_CLASS_ADMIN, request_code, subcode);
}

#ifdef XRFS_TESTING
void fsm_sequence_reset_for_tests(uint32_t value) { g_sequence.store(value); }
#endif
