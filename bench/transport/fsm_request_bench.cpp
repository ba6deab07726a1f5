// Round trip of one 1024-byte framed request and its 1024-byte reply through
// FsmRequest and the stand-in name server, against a bare TCP ping-pong of
// the same sizes on the same loopback (an echo thread), interleaved in one
// run. Both connections are opened once; each round times a run of round
// trips on each. Every thread of the run (the caller, the stand-in's and the
// echo thread) is held to one processor: a round trip takes microseconds,
// and whether the scheduler puts the two ends of a connection on one core
// or on two (and wakes an idle one) would otherwise weigh more than the
// code, differently for the two connections and from run to run. Beside the
// row: the system calls the client makes per round trip on each connection,
// counted (standins/callcount) in an untimed run of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/harness/bench_table.h"
#include "common/proto/fsmcomm.h"
#include "common/net/peeraddr.h"
#include "standins/callcount/callcount.h"
#include "standins/cluster/peer.h"

namespace {

constexpr int kSize = 1024;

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

void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A loopback connection to a thread that answers every 1024 bytes with 1024
// bytes.
class EchoPair {
 public:
  EchoPair() {
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lst < 0 || bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(lst, 1) != 0 || getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("echo listener");
      std::exit(1);
    }
    echo_ = std::thread([lst] {
      int fd = accept(lst, nullptr, nullptr);
      close(lst);
      nodelay(fd);
      uint8_t buf[kSize];
      while (io_exact(fd, buf, kSize, false) && io_exact(fd, buf, kSize, true)) {
      }
      close(fd);
    });
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("echo connect");
      std::exit(1);
    }
    nodelay(fd_);
  }
  ~EchoPair() {
    close(fd_);
    echo_.join();
  }
  // Seconds per round trip over rounds.
  double run(int rounds) {
    uint8_t buf[kSize] = {};
    const double t0 = xrbench::now_seconds();
    for (int i = 0; i < rounds; ++i)
      if (!io_exact(fd_, buf, kSize, true) || !io_exact(fd_, buf, kSize, false)) std::abort();
    return (xrbench::now_seconds() - t0) / rounds;
  }

 private:
  int fd_ = -1;
  std::thread echo_;
};

// Seconds per framed ping (name-server message 11) over rounds.
double framed(int fd, int rounds) {
  uint8_t buf[kSize];
  const double t0 = xrbench::now_seconds();
  for (int i = 0; i < rounds; ++i) {
    for (auto& b : buf) b = 0;
    fsm_put_be16(buf, 24, 11);
    int code = 0;
    if (FsmRequest(fd, buf, kSize, kSize, &code, 1) != 0) {
      std::fprintf(stderr, "request failed: %d\n", code);
      std::exit(1);
    }
  }
  return (xrbench::now_seconds() - t0) / rounds;
}

// Holds the calling thread, and every thread it starts from now on, to the
// processor it runs on (one it may run on). False when the system refuses.
bool hold_to_one_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
    cpu = -1;
    for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i)
      if (CPU_ISSET(i, &allowed)) cpu = i;
  }
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  // Before any thread is started, so that all of them share the processor.
  if (!hold_to_one_processor()) std::perror("processor affinity (the ratio may swing)");
  const int rounds = args.smoke ? 10 : 20000;
  xrpeer::ClusterPeer peer(xrpeer::PeerOptions{});
  std::string error;
  if (!peer.start(&error)) {
    std::fprintf(stderr, "stand-in: %s\n", error.c_str());
    return 1;
  }
  int err = 0;
  int fd = tcp_connect_addr(&PEER_LOOPBACK_V4, peer.ns_port(), &err);
  if (fd < 0) {
    std::fprintf(stderr, "connect failed: %d\n", err);
    return 1;
  }
  nodelay(fd);
  {
    EchoPair bare;
    framed(fd, rounds / 10 + 1);  // warm both paths
    bare.run(rounds / 10 + 1);
    // Calls per round trip on the client side of each connection.
    const int counted = args.smoke ? 10 : 1000;
    double framed_calls = 0, bare_calls = 0;
    {
      callcount::CallTally tally;
      framed(fd, counted);
      framed_calls = double(tally.own()) / counted;
    }
    {
      callcount::CallTally tally;
      bare.run(counted);
      bare_calls = double(tally.own()) / counted;
    }
    // The framed path makes calls the bare one does not: the look for stale
    // bytes before the send and the wait bounded by the time-out; and the
    // stand-in does its own work on the request.
    xrbench::Row row{"framed request round trip, 1 KiB each way (FsmRequest, stand-in) vs bare TCP",
                     "us", xrbench::Goal::AtMost, 1.35, {}, {}};
    // Round trips take microseconds and the machine's load drifts over
    // seconds: each round alternates short runs of both and sums them.
    const int slices = args.smoke ? 1 : 40;
    const int per_slice = rounds / slices;
    for (int r = 0; r < args.reps; ++r) {
      double f = 0, b = 0;
      for (int i = 0; i < slices; ++i) {
        if ((r + i) % 2 == 0) {
          f += framed(fd, per_slice);
          b += bare.run(per_slice);
        } else {
          b += bare.run(per_slice);
          f += framed(fd, per_slice);
        }
      }
      row.ours.push_back(f / slices * 1e6);
      row.anchor.push_back(b / slices * 1e6);
    }
    char calls[96];
    std::snprintf(calls, sizeof calls, "%.1f client calls a round trip (bare %.1f)", framed_calls,
                  bare_calls);
    xrbench::print_row(row, calls);
  }
  close(fd);
  peer.stop();
  return 0;
}
