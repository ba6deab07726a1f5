// Socket waits and accept for the stand-in listeners; see sock_io.h.
#include "standins/cluster/sock_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace xrpeer {

namespace {

constexpr int kSliceMs = 100;  // longest a blocked thread goes without checking stop

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool sock_read_exact(int fd, void* buf, size_t n, int timeout_ms,
                     const std::atomic<bool>& stopping) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  size_t got = 0;
  while (got < n) {
    if (stopping) return false;
    int wait = kSliceMs;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return false;
      if (left < wait) wait = int(left);
    }
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, wait);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += size_t(r);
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
  return fd;
}

}  // namespace xrpeer
