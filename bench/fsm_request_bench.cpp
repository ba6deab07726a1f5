// Round trip of one 1024-byte framed request and its 1024-byte reply through
// FsmRequest and the stand-in name server, against a bare TCP ping-pong of the
// same sizes on the same loopback, measured in one run. Prints both times per
// round trip and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/fsmcomm.h"
#include "common/peeraddr.h"
#include "standins/cluster/peer.h"

namespace {

// Both the request and its reply are this many bytes, and the echo thread's buffer is sized by it
// too.
constexpr int kSize = 1024;

// Loops until all n bytes have moved, since one send or recv may move fewer; returns false on an
// error or when the peer has closed (recv returns 0). MSG_NOSIGNAL turns a send to a closed peer
// into an error instead of SIGPIPE.
bool io_exact(int fd, void* buf, size_t n, bool sending) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = sending ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Turns off Nagle's delay so each 1024-byte message leaves at once rather than waiting on an
// acknowledgement, which would inflate every round trip; a failure here is ignored.
void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bare ping-pong: an echo thread answers every 1024 bytes with 1024 bytes.
double bare_round_trips(int rounds) {
  int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lst, 1);
  // The zeroed sin_port made bind pick a free port; this reads that port back into a, so connect
  // below reaches it.
  getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  // Serves exactly one connection and echoes until a recv fails, which happens once the client
  // closes its socket.
  std::thread echo([lst] {
    int fd = accept(lst, nullptr, nullptr);
    nodelay(fd);
    uint8_t buf[kSize];
    while (io_exact(fd, buf, kSize, false) && io_exact(fd, buf, kSize, true)) {
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  nodelay(fd);
  uint8_t buf[kSize] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!io_exact(fd, buf, kSize, true) || !io_exact(fd, buf, kSize, false)) abort();
  double s = seconds_since(t0);
  close(fd);
  // The join only returns because close(fd) above made the echo thread's recv see the end of the
  // stream.
  echo.join();
  close(lst);
  // Time per round trip: for example 0.4 s over 20000 rounds gives 20 us.
  return s / rounds;
}

double framed_round_trips(int rounds, uint16_t ns_port) {
  int err = 0;
  int fd = tcp_connect_addr(&PEER_LOOPBACK_V4, ns_port, &err);
  if (fd < 0) {
    fprintf(stderr, "connect failed: %d\n", err);
    exit(1);
  }
  nodelay(fd);
  uint8_t buf[kSize];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (auto& b : buf) b = 0;
    fsm_put_be16(buf, 24, 11);  // ping
    int code = 0;
    if (FsmRequest(fd, buf, kSize, kSize, &code, 1) != 0) {
      fprintf(stderr, "request failed: %d\n", code);
      exit(1);
    }
  }
  double s = seconds_since(t0);
  close(fd);
  return s / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, non-numeric or non-positive argument falls back to 20000 rounds.
  int rounds = argc > 1 ? atoi(argv[1]) : 20000;
  if (rounds <= 0) rounds = 20000;
  xrpeer::ClusterPeer peer(xrpeer::PeerOptions{});
  std::string error;
  if (!peer.start(&error)) {
    fprintf(stderr, "stand-in: %s\n", error.c_str());
    return 1;
  }
  // Warm both paths, then measure.
  framed_round_trips(rounds / 10 + 1, peer.ns_port());
  bare_round_trips(rounds / 10 + 1);
  double framed = framed_round_trips(rounds, peer.ns_port());
  double bare = bare_round_trips(rounds);
  printf("round trips: %d of %d bytes each way\n", rounds, kSize);
  printf("bare TCP ping-pong:      %8.2f us\n", bare * 1e6);
  printf("FsmRequest + stand-in:   %8.2f us\n", framed * 1e6);
  printf("ratio framed/bare:       %8.2f\n", framed / bare);
  peer.stop();
  return 0;
}
