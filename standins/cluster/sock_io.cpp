// Socket waits and accept for the stand-in listeners; see sock_io.h.
#include "standins/cluster/sock_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace xrpeer {

namespace {

constexpr int kSliceMs = 100;  // longest a blocked thread goes without checking stop

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

// Receives at most n bytes into buf: the count, 0 when the client closed, or
// -1 on error, stop or when the deadline (-1 = none) passed.
ssize_t recv_some(int fd, void* buf, size_t n, int64_t deadline,
                  const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping) return -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return -1;
      if (left < kSliceMs) {
        // The socket's own receive limit is one slice: wait the rest here.
        pollfd pfd{fd, POLLIN, 0};
        int rc = poll(&pfd, 1, int(left));
        if (rc < 0 && errno != EINTR) return -1;
        if (rc <= 0) continue;
      }
    }
    // Connection sockets time out a blocking receive after one slice
    // (accept_ready), so the stop flag and the deadline are looked at again
    // at least that often; queued bytes cost one call.
    ssize_t r = recv(fd, buf, n, 0);
    if (r >= 0) return r;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

}  // namespace

bool SockReader::read_exact(void* buf, size_t n, int timeout_ms,
                            const std::atomic<bool>& stopping) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  while (n > 0) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      ssize_t r = recv_some(fd_, buf_, sizeof buf_, deadline, stopping);
      if (r <= 0) return false;
      end_ = size_t(r);
    }
    size_t take = std::min(n, end_ - pos_);
    std::memcpy(p, buf_ + pos_, take);
    pos_ += take;
    p += take;
    n -= take;
  }
  return true;
}

bool sock_write_all(int fd, const void* buf, size_t n, const std::atomic<bool>& stopping) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    if (stopping) return false;
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

void sock_stall(int fd, const std::atomic<bool>& stopping) {
  uint8_t sink[512];
  while (!stopping) {
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, kSliceMs);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    ssize_t r = recv(fd, sink, sizeof sink, 0);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

bool sock_pause(std::mutex& mu, std::condition_variable& cv, const std::atomic<bool>& stopping,
                int ms) {
  std::unique_lock<std::mutex> lock(mu);
  return !cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load(); });
}

bool sock_wait_thawed(std::mutex& mu, std::condition_variable& cv,
                      const std::atomic<bool>& stopping, const std::atomic<bool>& frozen) {
  // A request read after freeze() returned was sent after the flag was set
  // (the socket orders them), so the relaxed load sees it.
  if (!frozen.load(std::memory_order_relaxed)) return true;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return stopping.load() || !frozen.load(); });
  return !stopping.load();
}

void signal_stop(std::mutex& mu, std::condition_variable& cv, std::atomic<bool>& stopping,
                 int wake_fd) {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    cv.notify_all();
  }
  if (write(wake_fd, "x", 1) < 0) {
    // The acceptor wakes on its poll time-out anyway.
  }
}

void drain_wake(int fd) {
  char drain[64];
  while (read(fd, drain, sizeof drain) > 0) {
  }
}

int accept_ready(const pollfd& ready, const std::atomic<bool>& stopping) {
  if (!(ready.revents & POLLIN)) return -1;
  int fd = accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (stopping) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval slice{0, kSliceMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  return fd;
}

}  // namespace xrpeer
