// Sockets of the protocol client: the bounded blocking connect, accept, port
// range binding, addresses of a socket and datagram transfer.
//
// Every failure leaves its Windows Sockets number in the thread's last error,
// translated from errno right at the call.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/net/owned_sockets.h"
#include "common/net/peeraddr.h"
#include "common/base/timing.h"
#include "winsim/errors.h"
#include "winsim/status.h"

int tcp_connect_limit_ms = 21000;

namespace {

// State of a listening socket in the kernel's TCP tables.
constexpr unsigned kTcpListenState = 0x0A;

// Sets the last error from errno and returns the Windows Sockets number.
int fail_wsa() { return winsim::set_last_wsa_error_from_errno(errno); }

void fill_sin6(const peer_addr_t* a, int port, sockaddr_in6* sin6) {
  memset(sin6, 0, sizeof *sin6);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  memcpy(&sin6->sin6_addr, a->bytes, 16);
}

// IPv6 sockets serve IPv6 only, as on Windows, so that an IPv4 and an IPv6
// socket can share one port.
int set_v6only(int s) {
  int on = 1;
  return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

// Waits until a non-blocking connect has finished or the limit has passed.
// 0 and the connect's own result in *so_error, or an errno value.
int wait_connected(int s, int limit_ms, int* so_error) {
  uint64_t deadline = usec_clock() + static_cast<uint64_t>(limit_ms) * 1000;
  for (;;) {
    uint64_t now = usec_clock();
    if (now >= deadline) return ETIMEDOUT;
    int wait_ms = static_cast<int>((deadline - now + 999) / 1000);
    pollfd pfd{s, POLLOUT, 0};
    int n = poll(&pfd, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) continue;  // the deadline check above decides
    socklen_t len = sizeof *so_error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, so_error, &len) != 0) return errno;
    return 0;
  }
}

// A fresh socket of the same family, type, protocol and options as s, put in
// place of s under the same descriptor. 0, or -1 (last error set).
int recreate_socket(int* s, int family) {
  int type = SOCK_STREAM, protocol = 0, reuse = 0;
  socklen_t len = sizeof type;
  getsockopt(*s, SOL_SOCKET, SO_TYPE, &type, &len);
  len = sizeof protocol;
  getsockopt(*s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
  len = sizeof reuse;
  getsockopt(*s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  int status_flags = fcntl(*s, F_GETFL);
  int fd_flags = fcntl(*s, F_GETFD);

  int fresh = socket(family, type, protocol);
  if (fresh < 0) {
    fail_wsa();
    return -1;
  }
  if (reuse) setsockopt(fresh, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (family == AF_INET6) set_v6only(fresh);
  if (status_flags >= 0) fcntl(fresh, F_SETFL, status_flags);
  if (dup2(fresh, *s) >= 0) {
    close(fresh);
    fresh = *s;
  } else {
    close(*s);
    *s = fresh;
  }
  if (fd_flags >= 0) fcntl(*s, F_SETFD, fd_flags);
  return 0;
}

int bind_wildcard(int s, int family, int port) {
  if (family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(static_cast<uint16_t>(port));
  sin6.sin6_addr = in6addr_any;
  return bind(s, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
}

int set_int_option(int s, int level, int name, int value) {
  if (setsockopt(s, level, name, &value, sizeof value) != 0) {
    fail_wsa();
    return -1;
  }
  return 0;
}

bool is_stream_socket(int s) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// Whether the host's TCP connection tables hold a connection (any state but
// listening) on the local port: what a closed server leaves behind on its
// port (TIME_WAIT and the closing states, connections still open in another
// process). A socket that is only bound, or listening, is no such
// connection.
bool port_has_connections(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = fopen(table, "re");
    if (!f) continue;
    char line[512];
    bool found = false;
    if (fgets(line, sizeof line, f)) {  // the heading
      while (!found && fgets(line, sizeof line, f)) {
        // "  sl: LOCAL:PORT REMOTE:PORT ST ..." with the port and state in hexadecimal.
        char local[64], remote[64];
        unsigned state = 0;
        if (sscanf(line, " %*s %63s %63s %x", local, remote, &state) != 3) continue;
        const char* colon = strrchr(local, ':');
        if (!colon) continue;
        const long p = strtol(colon + 1, nullptr, 16);
        found = p == port && state != kTcpListenState;
      }
    }
    fclose(f);
    if (found) return true;
  }
  return false;
}

// Binds s to port for sock_bind_range. A single-port range of a stream
// socket may take over a port that only connections of an earlier server
// still hold (address reuse, which Linux grants only when those connections
// carried it too, so the socket gets it once bound); a port that any other
// socket holds, bound or listening, is never shared. Datagram sockets leave
// nothing behind them and never get address reuse (on Linux it would let two
// of them receive on one port). 0, or -1 with errno of the bind.
int bind_port(int s, int family, int port, bool single) {
  if (bind_wildcard(s, family, port) != 0) {
    const int e = errno;
    if (!single || e != EADDRINUSE || !is_stream_socket(s) || !port_has_connections(port)) {
      errno = e;
      return -1;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
    if (bind_wildcard(s, family, port) != 0) return -1;
    return 0;
  }
  if (single && is_stream_socket(s)) {
    // The connections this socket accepts carry the reuse, so that the next
    // server can take the port over from them.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  return 0;
}

int socket_address(int s, bool peer, peer_addr_t* address, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) {
    fail_wsa();
    return -1;
  }
  peer_addr_t a{};
  int p = 0;
  peer_from_sockaddr(reinterpret_cast<sockaddr*>(&ss), &a, &p);
  if (address) *address = a;
  if (port) *port = p;
  return 0;
}

}  // namespace

bool peer_from_sockaddr(const sockaddr* sa, peer_addr_t* address, int* port) {
  peer_addr_t a{};
  int p = 0;
  bool known = true;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a = addr_from_v4(reinterpret_cast<const uint8_t*>(&sin->sin_addr));
    p = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    memcpy(a.bytes, &sin6->sin6_addr, 16);
    p = ntohs(sin6->sin6_port);
  } else {
    known = false;
  }
  if (address) *address = a;
  if (port) *port = p;
  return known;
}

socklen_t peer_to_sockaddr(const peer_addr_t* address, int port, sockaddr_storage* ss) {
  memset(ss, 0, sizeof *ss);
  if (addr_is_v4_mapped(address)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&sin->sin_addr, address->bytes + 12, 4);
    return sizeof *sin;
  }
  fill_sin6(address, port, reinterpret_cast<sockaddr_in6*>(ss));
  return sizeof(sockaddr_in6);
}

// The connect is made non-blocking and waited for, so that a silent peer
// costs at most tcp_connect_limit_ms rather than the system's whole SYN retry
// time (about two minutes on Linux).
int tcp_connect_addr(const peer_addr_t* address, int port, int* error) {
  sockaddr_storage ss;
  socklen_t len = peer_to_sockaddr(address, port, &ss);
  int family = ss.ss_family;
  int s = sock_stream_owned(family, SOCK_NONBLOCK);
  if (s < 0) {
    int e = fail_wsa();
    if (error) *error = e;
    return -1;
  }
  if (family == AF_INET6) set_v6only(s);

  int err = 0;
  if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      int so_error = 0;
      err = wait_connected(s, tcp_connect_limit_ms, &so_error);
      if (err == 0) err = so_error;
    }
  }
  if (err == 0) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    close(s);
    int e = winsim::set_last_wsa_error_from_errno(err);
    if (error) *error = e;
    return -1;
  }
  if (error) *error = 0;
  return s;
}

int sock_accept(int listener, peer_addr_t* address, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int s;
  do {
    s = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) {
    fail_wsa();
    return -1;
  }
  peer_from_sockaddr(reinterpret_cast<sockaddr*>(&ss), address, port);
  return s;
}

int sock_bind_range(int* s4, int* s6, int low, int high) {
  bool has4 = s4 && *s4 != -1;
  bool has6 = s6 && *s6 != -1;
  if (!has4 && !has6) return 0;
  // The range is checked before any option is set or any bind is tried: a
  // port outside 0..65535 would be bound as its low 16 bits (-3 as 65533)
  // and then reported as no port at all, and a range that ends before it
  // begins is the caller's error, not a range whose ports are all taken.
  const bool exclusive = low != 0 || high != 0;
  if (low < 0 || low > 65535 || high < 0 || high > 65535) {
    SetLastError(WSAEINVAL);
    return -1;
  }
  if (has4 && has6) {
    if (low == 0) low = 49152;
    if (high == 0) high = 65535;
  } else if (low == 0) {
    high = 0;
  }
  if (low > high) {
    SetLastError(WSAEINVAL);
    return -1;
  }

  // Exclusive use: Linux binds are exclusive unless port sharing is asked
  // for, by either option, so make sure neither is. Address reuse for a
  // single port is granted by bind_port only where it shares with nothing
  // but the connections an earlier server left.
  if (exclusive) {
    for (int* s : {has4 ? s4 : nullptr, has6 ? s6 : nullptr}) {
      if (!s) continue;
      if (set_int_option(*s, SOL_SOCKET, SO_REUSEPORT, 0) != 0) return -1;
      if (set_int_option(*s, SOL_SOCKET, SO_REUSEADDR, 0) != 0) return -1;
    }
  }
  const bool single = low == high && low != 0;
  if (has6) set_v6only(*s6);

  int bound = -1;
  for (int port = low; port <= high; ++port) {
    if (has4 && has6) {
      if (bind_port(*s4, AF_INET, port, single) != 0) {
        fail_wsa();
        continue;
      }
      if (bind_port(*s6, AF_INET6, port, single) != 0) {
        fail_wsa();
        // The IPv4 socket holds the port: give it up for a fresh one.
        if (recreate_socket(s4, AF_INET) != 0) return -1;
        continue;
      }
    } else {
      int s = has4 ? *s4 : *s6;
      if (bind_port(s, has4 ? AF_INET : AF_INET6, port, single) != 0) {
        fail_wsa();
        continue;
      }
    }
    bound = port;
    break;
  }
  if (bound < 0) return 0;
  if (bound != 0) return bound;
  int chosen = 0;
  if (sock_local_addr(has4 ? *s4 : *s6, nullptr, &chosen) != 0) return -1;
  return chosen;
}

int sock_local_addr(int s, peer_addr_t* address, int* port) {
  return socket_address(s, false, address, port);
}

int sock_peer_addr(int s, peer_addr_t* address, int* port) {
  return socket_address(s, true, address, port);
}

long sock_recvfrom(int s, void* buffer, size_t size, int flags, peer_addr_t* address, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = recvfrom(s, buffer, size, flags, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    fail_wsa();
    return -1;
  }
  if (len == 0) ss.ss_family = AF_UNSPEC;
  peer_from_sockaddr(reinterpret_cast<sockaddr*>(&ss), address, port);
  return static_cast<long>(n);
}

long sock_sendto(int s4, int s6, const void* data, size_t length, int flags,
                 const peer_addr_t* address, int port) {
  bool mapped = addr_is_v4_mapped(address);
  sockaddr_storage ss;
  socklen_t len;
  int s;
  if (s6 == -1 || (mapped && s4 != -1)) {
    if (s4 == -1 || !mapped) {
      SetLastError(WSAEAFNOSUPPORT);
      return -1;
    }
    s = s4;
    len = peer_to_sockaddr(address, port, &ss);
  } else {
    s = s6;
    fill_sin6(address, port, reinterpret_cast<sockaddr_in6*>(&ss));
    len = sizeof(sockaddr_in6);
  }
  ssize_t n = sendto(s, data, length, flags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) {
    fail_wsa();
    return -1;
  }
  return static_cast<long>(n);
}

long sock_send(int s, const void* data, size_t length, int flags) {
  ssize_t n = send(s, data, length, flags | MSG_NOSIGNAL);
  if (n < 0) {
    fail_wsa();
    return -1;
  }
  return static_cast<long>(n);
}

long sock_recv(int s, void* buffer, size_t size, int flags) {
  ssize_t n = recv(s, buffer, size, flags);
  if (n < 0) {
    fail_wsa();
    return -1;
  }
  return static_cast<long>(n);
}
