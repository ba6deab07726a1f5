// Sockets over the loopback: connect, accept, port-range binding, addresses,
// transfers and the Windows Sockets numbers of failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/net/peeraddr.h"
#include "net_fakes.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

using net_test::addr;
using net_test::text;

// A descriptor closed at the end of the scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  operator int() const { return fd; }
};

bool have_ipv6_loopback() {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
  close(s);
  return ok;
}

// A listening socket on the loopback of the family of `a`, on a port the
// system picks.
int listen_on(const peer_addr_t& a, int* port, int backlog = 8) {
  sockaddr_storage ss;
  socklen_t len = peer_to_sockaddr(&a, 0, &ss);
  int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(s, 0);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(listen(s, backlog), 0);
  EXPECT_EQ(sock_local_addr(s, nullptr, port), 0);
  return s;
}

// A port that was free a moment ago (bound, then released).
int free_port() {
  int port = 0;
  Fd s(listen_on(addr("127.0.0.1"), &port));
  return port;
}

int socket_type(int s) {
  int type = -1;
  socklen_t len = sizeof type;
  getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len);
  return type;
}

class SocketsTest : public ::testing::Test {
 protected:
  void TearDown() override { tcp_connect_limit_ms = 21000; }
};

TEST_F(SocketsTest, ConnectAcceptAndTransfer) {
  std::vector<const char*> loopbacks = {"127.0.0.1"};
  if (have_ipv6_loopback()) loopbacks.push_back("::1");
  for (const char* lo : loopbacks) {
    SCOPED_TRACE(lo);
    int port = 0;
    Fd listener(listen_on(addr(lo), &port));
    int error = -1;
    peer_addr_t target = addr(lo);
    Fd client(tcp_connect_addr(&target, port, &error));
    ASSERT_GE(client.fd, 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0);  // handed back blocking

    peer_addr_t peer{};
    int peer_port = 0;
    Fd server(sock_accept(listener, &peer, &peer_port));
    ASSERT_GE(server.fd, 0);
    EXPECT_EQ(text(peer), lo);

    peer_addr_t local{}, remote{};
    int local_port = 0, remote_port = 0;
    ASSERT_EQ(sock_local_addr(client, &local, &local_port), 0);
    ASSERT_EQ(sock_peer_addr(client, &remote, &remote_port), 0);
    EXPECT_EQ(text(local), lo);
    EXPECT_EQ(local_port, peer_port);
    EXPECT_EQ(text(remote), lo);
    EXPECT_EQ(remote_port, port);

    const char msg[] = "hello";
    EXPECT_EQ(sock_send(client, msg, sizeof msg, 0), long(sizeof msg));
    char buf[16] = {};
    EXPECT_EQ(sock_recv(server, buf, sizeof msg, MSG_WAITALL), long(sizeof msg));
    EXPECT_STREQ(buf, "hello");
  }
}

TEST_F(SocketsTest, RefusedConnectGivesItsNumber) {
  int port = free_port();
  peer_addr_t target = addr("127.0.0.1");
  int error = 0;
  SetLastError(0);
  EXPECT_EQ(tcp_connect_addr(&target, port, &error), -1);
  EXPECT_EQ(error, WSAECONNREFUSED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
}

TEST_F(SocketsTest, ConnectToASilentPeerIsBounded) {
  // A listener whose accept queue is full drops further SYNs: the connect
  // would wait for the system's whole retry time.
  int port = 0;
  Fd listener(listen_on(addr("127.0.0.1"), &port, 0));
  peer_addr_t target = addr("127.0.0.1");
  int error = 0;
  Fd first(tcp_connect_addr(&target, port, &error));
  ASSERT_GE(first.fd, 0);

  tcp_connect_limit_ms = 200;
  auto start = std::chrono::steady_clock::now();
  int s = -1;
  for (int i = 0; i < 4 && s < 0; ++i) {
    s = tcp_connect_addr(&target, port, &error);
    if (s >= 0) {  // the queue had room after all: fill it further
      close(s);
      s = -1;
      error = 0;
      continue;
    }
    break;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  EXPECT_EQ(s, -1);
  EXPECT_EQ(error, WSAETIMEDOUT);
  EXPECT_LT(ms, 3000);
}

TEST_F(SocketsTest, ResetConnectionGivesItsNumber) {
  int port = 0;
  Fd listener(listen_on(addr("127.0.0.1"), &port));
  peer_addr_t target = addr("127.0.0.1");
  int error = 0;
  Fd client(tcp_connect_addr(&target, port, &error));
  ASSERT_GE(client.fd, 0);
  int server = sock_accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  linger lg{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(server);  // sends a reset

  char buf[8];
  SetLastError(0);
  EXPECT_EQ(sock_recv(client, buf, sizeof buf, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
  // Sending on the dead connection fails without raising SIGPIPE.
  for (int i = 0; i < 3; ++i) sock_send(client, "x", 1, 0);
  EXPECT_EQ(sock_send(client, "x", 1, 0), -1);
}

TEST_F(SocketsTest, SendtoChoosesTheSocketOfTheAddress) {
  Fd s4(socket(AF_INET, SOCK_DGRAM, 0));
  Fd s6(socket(AF_INET6, SOCK_DGRAM, 0));
  Fd r4(socket(AF_INET, SOCK_DGRAM, 0));
  int rport = 0;
  rport = sock_bind_range(&r4.fd, nullptr, 0, 0);
  ASSERT_GT(rport, 0);

  peer_addr_t v4 = addr("127.0.0.1"), v6 = addr("::1");
  // Without a socket for the family: 10047.
  SetLastError(0);
  EXPECT_EQ(sock_sendto(s4, -1, "a", 1, 0, &v6, rport), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEAFNOSUPPORT));
  SetLastError(0);
  EXPECT_EQ(sock_sendto(-1, -1, "a", 1, 0, &v4, rport), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEAFNOSUPPORT));

  // A mapped address goes through the IPv4 socket when there is one.
  EXPECT_EQ(sock_sendto(s4, s6, "ping", 4, 0, &v4, rport), 4);
  char buf[16] = {};
  peer_addr_t from{};
  int from_port = 0;
  EXPECT_EQ(sock_recvfrom(r4, buf, sizeof buf, 0, &from, &from_port), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(text(from), "127.0.0.1");
  int s4_port = 0;
  sock_local_addr(s4, nullptr, &s4_port);
  EXPECT_EQ(from_port, s4_port);

  // With only an IPv6 socket, a mapped address goes through it; an IPv6-only
  // socket cannot reach an IPv4 peer, which is a send failure, not 10047.
  SetLastError(0);
  int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  Fd only6(fd6);
  EXPECT_EQ(sock_sendto(-1, only6, "a", 1, 0, &v4, rport), -1);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(WSAEAFNOSUPPORT));
  EXPECT_NE(GetLastError(), 0u);
}

TEST_F(SocketsTest, BindRangeBindsBothFamiliesOnOnePort) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Fd s4(socket(AF_INET, SOCK_STREAM, 0));
  Fd s6(socket(AF_INET6, SOCK_STREAM, 0));
  int port = sock_bind_range(&s4.fd, &s6.fd, 0, 0);
  ASSERT_GE(port, 49152);
  ASSERT_LE(port, 65535);
  int p4 = 0, p6 = 0;
  peer_addr_t a4{}, a6{};
  sock_local_addr(s4, &a4, &p4);
  sock_local_addr(s6, &a6, &p6);
  EXPECT_EQ(p4, port);
  EXPECT_EQ(p6, port);
  EXPECT_EQ(text(a4), "0.0.0.0");
  EXPECT_EQ(text(a6), "::");
  EXPECT_EQ(listen(s4, 1), 0);
  EXPECT_EQ(listen(s6, 1), 0);
}

TEST_F(SocketsTest, BindRangeSkipsAPortHalfTakenAndKeepsTheSocketKind) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // Datagram sockets: a replaced IPv4 socket must stay a datagram socket
  // under the caller's descriptor.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int low = free_port();
    if (low > 65000) continue;
    Fd taken6(socket(AF_INET6, SOCK_DGRAM, 0));
    int on = 1;
    setsockopt(taken6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    int lowv6 = low;
    if (sock_bind_range(nullptr, &taken6.fd, lowv6, lowv6) != low) continue;

    Fd s4(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    Fd s6(socket(AF_INET6, SOCK_DGRAM, 0));
    int fd4 = s4.fd;
    int port = sock_bind_range(&s4.fd, &s6.fd, low, low + 20);
    ASSERT_GT(port, low);
    ASSERT_LE(port, low + 20);
    EXPECT_EQ(s4.fd, fd4);
    EXPECT_EQ(socket_type(s4), SOCK_DGRAM);
    EXPECT_NE(fcntl(s4, F_GETFL) & O_NONBLOCK, 0);
    int p4 = 0;
    sock_local_addr(s4, nullptr, &p4);
    EXPECT_EQ(p4, port);

    // Both halves receive on the shared port.
    Fd tx(socket(AF_INET, SOCK_DGRAM, 0));
    peer_addr_t lo4 = addr("127.0.0.1");
    EXPECT_EQ(sock_sendto(tx, -1, "v4", 2, 0, &lo4, port), 2);
    char buf[4];
    peer_addr_t from{};
    int from_port = 0;
    pollfd pfd{s4, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    EXPECT_EQ(sock_recvfrom(s4, buf, sizeof buf, 0, &from, &from_port), 2);
    return;
  }
  GTEST_SKIP() << "no free pair of ports found";
}

TEST_F(SocketsTest, BindRangeUsesPortsExclusively) {
  int port = 0;
  Fd holder(listen_on(addr("0.0.0.0"), &port));
  Fd s4(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_bind_range(&s4.fd, nullptr, port, port), 0);  // only that port, and it is taken
  int got = sock_bind_range(&s4.fd, nullptr, port, port + 10);
  EXPECT_NE(got, port);
  if (got != 0) {
    EXPECT_LE(got, port + 10);
  }
}

TEST_F(SocketsTest, BindRangeReusesAPortWhenLowEqualsHigh) {
  // A server bound through a single-port range closes its connection first,
  // which leaves the port in TIME_WAIT: a plain bind is refused, the same
  // single-port range binds it again.
  int port = free_port();
  Fd listener(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(sock_bind_range(&listener.fd, nullptr, port, port), port);
  ASSERT_EQ(listen(listener, 1), 0);
  peer_addr_t lo = addr("127.0.0.1");
  int error = 0;
  int client = tcp_connect_addr(&lo, port, &error);
  ASSERT_GE(client, 0);
  int server = sock_accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  close(listener.fd);
  listener.fd = -1;
  close(server);
  char c;
  EXPECT_EQ(sock_recv(client, &c, 1, 0), 0);
  close(client);

  Fd plain(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_storage ss;
  peer_addr_t any = addr("0.0.0.0");
  socklen_t len = peer_to_sockaddr(&any, port, &ss);
  EXPECT_NE(bind(plain, reinterpret_cast<sockaddr*>(&ss), len), 0);

  Fd s4(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_bind_range(&s4.fd, nullptr, port, port), port);
}

TEST_F(SocketsTest, BindRangeEdgeCases) {
  int none4 = -1, none6 = -1;
  EXPECT_EQ(sock_bind_range(&none4, &none6, 1000, 2000), 0);
  EXPECT_EQ(sock_bind_range(nullptr, nullptr, 0, 0), 0);

  // One socket and no low port: the system picks the port.
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  int port = sock_bind_range(&s.fd, nullptr, 0, 5);
  EXPECT_GT(port, 0);

  // A range that holds no port is refused before anything is bound: a port
  // outside 0..65535 would otherwise be bound as its low 16 bits (-3 as
  // 65533) and reported as none, leaving the socket bound.
  const struct {
    int low, high;
    bool both;
  } bad[] = {{-3, -1, false}, {-3, -1, true}, {-1, 5000, false}, {70000, 70001, false},
             {5000, 65536, true}, {6001, 6000, false}, {6001, 6000, true}, {5000, 0, false}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::to_string(b.low) + ".." + std::to_string(b.high) + (b.both ? " both" : ""));
    Fd v4(socket(AF_INET, SOCK_STREAM, 0));
    Fd v6(socket(AF_INET6, SOCK_STREAM, 0));
    SetLastError(0);
    EXPECT_EQ(sock_bind_range(&v4.fd, b.both ? &v6.fd : nullptr, b.low, b.high), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL));
    int bound = -1;
    ASSERT_EQ(sock_local_addr(v4, nullptr, &bound), 0);
    EXPECT_EQ(bound, 0) << "the socket was bound";
    ASSERT_EQ(sock_local_addr(v6, nullptr, &bound), 0);
    EXPECT_EQ(bound, 0) << "the socket was bound";
  }

  // A descriptor that is no socket is an error.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  SetLastError(0);
  EXPECT_EQ(sock_bind_range(&r.fd, nullptr, 6000, 6001), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTSOCK));
}

}  // namespace
