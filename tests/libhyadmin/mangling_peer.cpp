// A peer that misbehaves with the order of its replies; see mangling_peer.h.
#include "mangling_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/log.h"
#include "libhyadmin/hy_state.h"

namespace hy_test {

namespace {

constexpr size_t kHeader = 24;
constexpr size_t kBareRecord = 1024;
constexpr size_t kMaxMessage = 1 << 20;

// Loops over short reads and retries on EINTR; any error or the peer's close (recv returning 0),
// even partway through, returns false.
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
bool send_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

bool framed(const uint8_t* b) {
  return b[0] == 0xC0 && b[1] == 0xC1 && b[2] == 0xC2 && b[3] == 0xC3 && b[4] == 0xC4;
}

// One message: a frame (its header's length; a length below the header reads
// none more), or a bare record when the first bytes are no frame's (bare
// says whether it was).
bool read_message(int fd, std::vector<uint8_t>* out, bool* bare) {
  out->assign(kHeader, 0);
  if (!read_exact(fd, out->data(), kHeader)) return false;
  *bare = !framed(out->data());
  // A frame's total length is the 24-bit big-endian value in bytes 5 to 7 and includes the header.
  // For example, 0x00 0x01 0x00 gives 256, so 232 more bytes are read. A bare record is 1024 bytes
  // in all.
  size_t total = *bare ? kBareRecord
                       : (size_t((*out)[5]) << 16 | size_t((*out)[6]) << 8 | size_t((*out)[7]));
  // A length such as 10 is raised to 24, so only the header is read and nothing more.
  if (total < kHeader) total = kHeader;
  // A 24-bit length can reach 16777215; anything over 1 MiB ends the read as a failure, which ends
  // that connection.
  if (total > kMaxMessage) return false;
  out->resize(total);
  return read_exact(fd, out->data() + kHeader, total - kHeader);
}

// Waits at most ms for fd to have something to read (or to be closed).
void readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // The result is ignored: the wait ends on data, a hangup or the timeout.
  poll(&p, 1, ms);
}

}  // namespace

ManglingPeer::ManglingPeer(std::string listen_host, uint16_t listen_port, uint16_t upstream_port)
    : listen_host_(std::move(listen_host)), listen_port_(listen_port), upstream_port_(upstream_port) {}

// The acceptor is joined before sockets_ and threads_ are touched, so neither list grows
// afterwards. Shutting the sockets down wakes serve threads blocked in recv. Descriptors are
// closed only after those threads are joined, so none is reused while a thread still uses it.
ManglingPeer::~ManglingPeer() {
  stopping_.store(true);
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) close(listener_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int s : sockets_) shutdown(s, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int s : sockets_) close(s);
}

bool ManglingPeer::start(std::string* error) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(listen_port_);
  inet_pton(AF_INET, listen_host_.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  // With listen_port_ 0 the kernel picks the port, and getsockname reads it back into port_.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    *error = "cannot listen on " + listen_host_ + ":" + std::to_string(listen_port_) + ": " +
             strerror(errno);
    return false;
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// The plan is one FIFO shared by every connection. Each request that arrives takes the next entry,
// whichever client sent it.
void ManglingPeer::next(Mangle how) {
  std::lock_guard<std::mutex> lock(mu_);
  plan_.push_back(how);
}

void ManglingPeer::edit(std::function<void(std::vector<uint8_t>&)> change) {
  std::lock_guard<std::mutex> lock(mu_);
  edit_ = std::move(change);
}

Mangle ManglingPeer::take_next() {
  std::lock_guard<std::mutex> lock(mu_);
  // Once the plan is empty, replies pass through unchanged.
  if (plan_.empty()) return Mangle::None;
  Mangle m = plan_.front();
  plan_.pop_front();
  return m;
}

void ManglingPeer::accept_loop() {
  while (!stopping_.load()) {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The lock guards sockets_ and threads_ against serve threads adding their upstream sockets.
    // An accept error after the listener's shutdown ends the loop.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) {
      close(client);
      return;
    }
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void ManglingPeer::serve(int client) {
  int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(upstream_port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The upstream socket is recorded before connecting, so the destructor shuts it down and
    // closes it even when the connect fails.
    sockets_.push_back(upstream);
  }
  if (connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    shutdown(client, SHUT_RDWR);
    return;
  }
  std::vector<uint8_t> request, reply, last_reply, copy_due;
  bool bare = false;
  while (!stopping_.load() && read_message(client, &request, &bare)) {
    // The mangle is taken when the request arrives, before the upstream reply is read.
    const Mangle how = take_next();
    bool upstream_bare = false;
    if (!send_all(upstream, request) || !read_message(upstream, &reply, &upstream_bare)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The edit runs under mu_ so edit() cannot replace it mid-call; it changes the reply that is
      // also kept as last_reply.
      if (edit_) edit_(reply);
    }
    // A copy due from the reply before goes out first, in the same send.
    std::vector<uint8_t> out = copy_due;
    copy_due.clear();
    switch (how) {
      case Mangle::None:
        out.insert(out.end(), reply.begin(), reply.end());
        break;
      case Mangle::Double:
        out.insert(out.end(), reply.begin(), reply.end());
        out.insert(out.end(), reply.begin(), reply.end());
        break;
      case Mangle::Swap: {
        // Swap sends the previous reply in place of this one. For example, with Swap on the second
        // request the client gets the first reply twice, and the second reply is never sent. On a
        // connection's first reply there is no earlier one, so the reply itself goes out.
        const std::vector<uint8_t>& other = last_reply.empty() ? reply : last_reply;
        out.insert(out.end(), other.begin(), other.end());
        break;
      }
      case Mangle::Late:
        // Nothing until the caller has given up waiting (or sent its next
        // request); then the reply.
        readable_within(client, late_ms_.load());
        out.insert(out.end(), reply.begin(), reply.end());
        break;
      case Mangle::CopyLater:
        out.insert(out.end(), reply.begin(), reply.end());
        // The client gets this reply now and again in front of the next reply.
        copy_due = reply;
        break;
    }
    last_reply = reply;
    if (!out.empty() && !send_all(client, out)) break;
  }
  shutdown(client, SHUT_RDWR);
  shutdown(upstream, SHUT_RDWR);
}

// Connects normally to get a slot, then swaps that slot's socket for one connected through the
// peer and closes the direct one. Later calls on the handle go through the peer.
int ns_handle_through(const ManglingPeer& in_between) {
  char err[ADMIN_CONNECT_TEXT_SIZE] = "";
  int h = HYAdmin_NSConnect("localhost", err);
  EXPECT_GE(h, 0) << err;
  if (h < 0) return -1;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(in_between.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  AdminConnection& slot = admin_connections[h];
  // The list lock is taken before the slot's own mutex, both held across the exchange.
  mutex_lock(&con_list_lock);
  mutex_lock(&slot.mutex);
  int old = slot.socket.exchange(s);
  if (old >= 0) close(old);
  mutex_unlock(&slot.mutex);
  mutex_unlock(&con_list_lock);
  return h;
}

}  // namespace hy_test
