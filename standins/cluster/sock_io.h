// Socket waits, accept and worker reaping shared by the stand-in peer's and
// the stand-in FSM's listeners. Every wait checks the caller's stop flag at
// least every 100 ms, so no connection thread outlives its server's stop().
// The helpers own nothing: descriptors stay the caller's; reap_workers takes
// the caller's workers lock while it moves finished entries out.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace xrpeer {

// The reading side of one connection: a receive takes whatever the client
// has sent, up to the buffer, so a message's header and body cost one call;
// bytes not asked for yet wait here for the next read. Used by the one
// thread that serves the connection.
class SockReader {
 public:
  explicit SockReader(int fd) : fd_(fd) {}
  SockReader(const SockReader&) = delete;
  SockReader& operator=(const SockReader&) = delete;
  // Reads exactly n bytes; false on close, error, stop or when timeout_ms
  // (< 0 = no limit) runs out.
  bool read_exact(void* buf, size_t n, int timeout_ms, const std::atomic<bool>& stopping);

 private:
  int fd_;
  size_t pos_ = 0, end_ = 0;  // unread bytes are buf_[pos_, end_)
  uint8_t buf_[8192];
};
// Writes all n bytes; false on error or stop.
bool sock_write_all(int fd, const void* buf, size_t n, const std::atomic<bool>& stopping);
// Reads and drops whatever arrives until the client closes or stop is set.
void sock_stall(int fd, const std::atomic<bool>& stopping);
// Waits ms milliseconds on cv; false when stopping was set meanwhile.
bool sock_pause(std::mutex& mu, std::condition_variable& cv, const std::atomic<bool>& stopping,
                int ms);
// Waits while frozen is set (it is set and cleared under mu, with cv
// notified); false when stopping was set while it waited. While not frozen,
// one atomic load and no lock (a stop is then seen by the next read or
// write).
bool sock_wait_thawed(std::mutex& mu, std::condition_variable& cv,
                      const std::atomic<bool>& stopping, const std::atomic<bool>& frozen);
// Sets stopping under mu, wakes every waiter on cv and the acceptor polling
// the read end of the self-pipe whose write end is wake_fd.
void signal_stop(std::mutex& mu, std::condition_variable& cv, std::atomic<bool>& stopping,
                 int wake_fd);
// Empties the acceptor's self-pipe.
void drain_wake(int fd);
// Accepts the connection waiting on a polled listening socket, with
// TCP_NODELAY set and a blocking receive limited to 100 ms (SO_RCVTIMEO), so
// that a connection thread blocked in recv looks at its stop flag at least
// that often. Returns -1 when none is ready or the server is stopping
// (a connection accepted then is closed at once).
int accept_ready(const pollfd& ready, const std::atomic<bool>& stopping);

// Shuts every connection down so that its thread's next wait ends.
template <class W>
void shutdown_workers(std::mutex& workers_mu, std::list<W>& workers) {
  std::lock_guard<std::mutex> lock(workers_mu);
  for (auto& w : workers) shutdown(w.fd, SHUT_RDWR);
}

// Joins and closes the connection threads that are done (all of them when
// `all`). W has `thread`, `fd` and an atomic `done`.
template <class W>
void reap_workers(std::mutex& workers_mu, std::list<W>& workers, bool all) {
  std::list<W> finished;
  {
    std::lock_guard<std::mutex> lock(workers_mu);
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), workers, it);
      it = next;
    }
  }
  for (auto& w : finished) {
    if (w.thread.joinable()) w.thread.join();
    close(w.fd);
  }
}

}  // namespace xrpeer
