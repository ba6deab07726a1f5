// Fuzz target of the stand-in name server's side of shared-secret
// authentication, over loopback TCP: the input is what a client sends. With
// the first byte's low bit set the client asks whether authentication is
// required, answers the challenge as the client library does and then flips
// the bits the next 40 input bytes give, so right, nearly right and wrong
// responses all come in; the rest of the input follows as further records.
// The peer must accept exactly the responses that answer its own nonce with
// the right digest (the client library's check is the oracle), answer the
// client's nonce rightly when it accepts, and end every connection without
// hanging. Otherwise the input goes to the name server as it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/proto/auth.h"
#include "common/proto/fsmcomm.h"
#include "fuzz_env.h"
#include "standins/cluster/peer.h"

namespace {

std::unique_ptr<xrpeer::ClusterPeer> g_peer;

// A connection to the stand-in's name server. A connect that a signal
// interrupts (libFuzzer's timer) completes in the background; one refused
// for want of a local port or a free place in the listen queue (connections
// come fast) is tried again for up to a minute.
int connect_peer() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_peer->ns_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 6000; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) abort();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    int e = errno;
    if (e == EINTR || e == EINPROGRESS) {
      pollfd pf{fd, POLLOUT, 0};
      while (poll(&pf, 1, 60000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof e;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e == 0) return fd;
    }
    close(fd);
    if (e != EADDRNOTAVAIL && e != ECONNREFUSED && e != EAGAIN && e != ETIMEDOUT) {
      fprintf(stderr, "connect to the stand-in: %s\n", strerror(e));
      abort();
    }
    usleep(10000);
  }
  fprintf(stderr, "the stand-in took no connection for a minute\n");
  abort();
}

void send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return;  // the peer closed: it may
    p += r;
    n -= size_t(r);
  }
}

// Reads exactly n bytes; false when the peer closed first. The peer waits
// at most 10 s for a client's bytes; one that neither answers nor closes
// within a minute (room for a loaded machine) has hung. The wait goes on
// through signals (libFuzzer's timer interrupts it every second).
bool read_exact(int fd, uint8_t* p, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int rc = left.count() > 0 ? poll(&pf, 1, int(left.count())) : 0;
    if (rc < 0 && errno == EINTR) continue;  // libFuzzer's own timer signal
    if (rc <= 0) {
      fprintf(stderr, "the stand-in neither answered nor closed\n");
      abort();
    }
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Reads to the peer's close, so its thread is done with this input.
void drain(int fd) {
  uint8_t sink[4096];
  while (read_exact(fd, sink, 1)) {
    ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    (void)r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& base = fuzz_env::make_private_root();
  const char secret[] = "FuzzSecret9\n";
  fuzz_env::write_file(base + "/root/config/.auth_secret",
                       reinterpret_cast<const uint8_t*>(secret), sizeof secret - 1);
  xrpeer::PeerOptions opt;
  opt.root = base + "/root";
  opt.scenario.auth = xrpeer::AuthMode::Required;
  g_peer = std::make_unique<xrpeer::ClusterPeer>(opt);
  std::string error;
  if (!g_peer->start(&error)) {
    fprintf(stderr, "stand-in: %s\n", error.c_str());
    abort();
  }
  atexit([] { g_peer.reset(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16 * 1024) return 0;
  g_peer->journal().clear();
  int fd = connect_peer();
  if (!(data[0] & 1)) {
    send_all(fd, data + 1, size - 1);
    shutdown(fd, SHUT_WR);
    drain(fd);
    close(fd);
    return 0;
  }

  uint8_t rec[1024] = {};
  fsm_put_be16(rec, 24, 19);  // is authentication required (bare record)
  send_all(fd, rec, sizeof rec);
  bool ok = read_exact(fd, rec, sizeof rec) && fsm_get_be16(rec, 28) == 0;
  auth_chal_t chal;
  if (!ok || !read_exact(fd, chal.bytes, sizeof chal.bytes)) abort();  // the peer requires it
  const uint64_t server_nonce = fsm_get_be64(chal.bytes, 8);

  // The client library's response, then the input's bit flips.
  auth_chal_t resp = chal;
  if (auth_answer_challenge(&resp) != 0) abort();
  const uint64_t client_nonce = auth_client_nonce();
  fsm_put_be32(resp.bytes, 0, 1);
  fsm_put_be64(resp.bytes, 8, client_nonce);
  size_t flips = size - 1 < 40 ? size - 1 : 40;
  for (size_t i = 0; i < flips; ++i) resp.bytes[i] ^= data[1 + i];
  const bool good = auth_check_response(&resp, server_nonce) == 1;
  send_all(fd, resp.bytes, sizeof resp.bytes);

  auth_chal_t back;
  bool answered = read_exact(fd, back.bytes, sizeof back.bytes);
  if (answered != good) {
    fprintf(stderr, "the stand-in %s a response the client library %s\n",
            answered ? "accepted" : "refused", good ? "accepts" : "refuses");
    abort();
  }
  if (answered && auth_check_response(&back, fsm_get_be64(resp.bytes, 8)) != 1) {
    fprintf(stderr, "the stand-in's answer to the client's nonce does not check\n");
    abort();
  }
  if (size > 41) send_all(fd, data + 41, size - 41);
  shutdown(fd, SHUT_WR);
  drain(fd);
  close(fd);
  return 0;
}
