// The stand-in FSM's listener, connection threads and life; see fsm.h.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "standins/cluster/fsm_impl.h"

namespace xrpeer {

namespace {
constexpr int kSliceMs = 100;  // longest a blocked thread goes without checking stop
}

// ---- FsmConn ----

bool FsmConn::read_exact(void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    if (server_->stopping) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int rc = poll(&pfd, 1, kSliceMs);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    ssize_t r = recv(fd_, p + got, n - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += size_t(r);
  }
  return true;
}

bool FsmConn::write_all(const void* buf, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    if (server_->stopping) return false;
    ssize_t r = send(fd_, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool FsmConn::pause(int ms) {
  std::unique_lock<std::mutex> lock(server_->mu);
  return !server_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                               [this] { return server_->stopping.load(); });
}

void FsmConn::stall() {
  uint8_t sink[512];
  while (!server_->stopping) {
    pollfd pfd{fd_, POLLIN, 0};
    int rc = poll(&pfd, 1, kSliceMs);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// ---- Impl ----

void FsmServer::Impl::serve(int fd, uint64_t id) {
  FsmConn conn(this, fd, id);
  serve_fsm(conn);
}

void FsmServer::Impl::reap(bool all) {
  std::list<Worker> finished;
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

void FsmServer::Impl::accept_loop() {
  while (!stopping) {
    std::vector<pollfd> pfds;
    pfds.push_back({wake[0], POLLIN, 0});
    for (int fd : listener.fds()) pfds.push_back({fd, POLLIN, 0});
    int rc = poll(pfds.data(), pfds.size(), 200);
    reap(false);
    if (rc <= 0) continue;
    if (pfds[0].revents) {
      char drain[64];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      int fd = accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (stopping) {
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint64_t id = next_conn++;
      journal->add(id, Channel::Connection, port, "fsm " + fs_name);
      std::lock_guard<std::mutex> lock(workers_mu);
      workers.emplace_back();
      Worker& w = workers.back();
      w.fd = fd;
      w.thread = std::thread([this, fd, id, &w] {
        serve(fd, id);
        shutdown(fd, SHUT_RDWR);
        w.done = true;
      });
    }
  }
}

// ---- FsmServer ----

FsmServer::FsmServer(std::string fs_name, FsmData data, Journal* journal)
    : impl_(std::make_unique<Impl>()) {
  impl_->fs_name = std::move(fs_name);
  impl_->data = std::move(data);
  impl_->journal = journal ? journal : &impl_->own_journal;
}

FsmServer::~FsmServer() {
  stop();
  Impl& m = *impl_;
  for (int& fd : m.wake)
    if (fd >= 0) close(fd), fd = -1;
}

bool FsmServer::start(std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  Impl& m = *impl_;
  if (m.started) return true;
  if (m.wake[0] < 0 && pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (!m.listener.open(0, true, error)) {
    *error = "fsm " + m.fs_name + ": " + *error;
    return false;
  }
  m.port = m.listener.port();
  m.stopping = false;
  m.acceptor = std::thread([&m] { m.accept_loop(); });
  m.started = true;
  return true;
}

void FsmServer::stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.stopping = true;
    m.cv.notify_all();
  }
  if (write(m.wake[1], "x", 1) < 0) {
    // The acceptor wakes on its poll time-out anyway.
  }
  if (m.acceptor.joinable()) m.acceptor.join();
  m.listener.close_all();
  {
    std::lock_guard<std::mutex> lock(m.workers_mu);
    for (auto& w : m.workers) shutdown(w.fd, SHUT_RDWR);
  }
  m.reap(true);
  m.started = false;
}

bool FsmServer::running() const { return impl_->started; }
uint16_t FsmServer::port() const { return impl_->port; }
const std::string& FsmServer::fs_name() const { return impl_->fs_name; }
Journal& FsmServer::journal() { return *impl_->journal; }

FsmData FsmServer::data() const { return impl_->snapshot(); }

void FsmServer::set_data(const FsmData& data) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->data = data;
}

void FsmServer::update(const std::function<void(FsmData&)>& change) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  change(impl_->data);
}

uint64_t FsmServer::connections_accepted() const { return impl_->next_conn - 1; }

size_t FsmServer::connections_open() const {
  std::lock_guard<std::mutex> lock(impl_->workers_mu);
  size_t n = 0;
  for (const auto& w : impl_->workers)
    if (!w.done) ++n;
  return n;
}

}  // namespace xrpeer
