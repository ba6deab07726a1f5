// The stand-in FSM's listener, connection threads and life; see fsm.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "standins/cluster/fsm_impl.h"
#include "standins/cluster/sock_io.h"

namespace xrpeer {

// ---- FsmConn ----

bool FsmConn::read_exact(void* buf, size_t n) {
  // Each of these wrappers hands the server's shared stop flag to the socket helpers (pause and
  // wait_thawed also get its mutex and condition variable), so the one signal_stop in stop()
  // reaches every connection thread.
  return reader_.read_exact(buf, n, -1, server_->stopping);
}

bool FsmConn::write_all(const void* buf, size_t n) {
  return sock_write_all(fd_, buf, n, server_->stopping);
}

bool FsmConn::pause(int ms) {
  return sock_pause(server_->mu, server_->cv, server_->stopping, ms);
}

void FsmConn::stall() { sock_stall(fd_, server_->stopping); }

// freeze() changes frozen under the same mutex and notifies the same condition variable, which is
// what wakes this wait.
bool FsmConn::wait_thawed() {
  return sock_wait_thawed(server_->mu, server_->cv, server_->stopping, server_->frozen);
}

// ---- Impl ----

void FsmServer::Impl::serve(int fd, uint64_t id) {
  FsmConn conn(this, fd, id);
  serve_fsm(conn);
}

// The accept loop calls this with false on every pass; stop() calls it with true only after
// shutdown_workers.
void FsmServer::Impl::reap(bool all) { reap_workers(workers_mu, workers, all); }

// The poll set is rebuilt on every pass with the wake pipe at index 0, so pfds[i] for i >= 1 are
// listener sockets. The 200 ms timeout makes the loop recheck stopping and reap finished workers
// at least that often.
void FsmServer::Impl::accept_loop() {
  while (!stopping) {
    std::vector<pollfd> pfds;
    pfds.push_back({wake[0], POLLIN, 0});
    for (int fd : listener.fds()) pfds.push_back({fd, POLLIN, 0});
    int rc = poll(pfds.data(), pfds.size(), 200);
    reap(false);
    // Zero is a timeout and a negative value is a poll failure; both just loop back to the
    // stopping check.
    if (rc <= 0) continue;
    if (pfds[0].revents) drain_wake(wake[0]);
    for (size_t i = 1; i < pfds.size(); ++i) {
      int fd = accept_ready(pfds[i], stopping);
      if (fd < 0) continue;
      uint64_t id = next_conn++;
      journal->add(id, Channel::Connection, port, "fsm " + fs_name);
      // The worker is added and its thread started under workers_mu, so connections_open and reap
      // never see a half-built entry.
      std::lock_guard<std::mutex> lock(workers_mu);
      workers.emplace_back();
      Worker& w = workers.back();
      w.fd = fd;
      // w is captured by reference, so the worker's entry must stay at the same address until its
      // thread has finished.
      w.thread = std::thread([this, fd, id, &w] {
        serve(fd, id);
        // done is set only after the socket is shut down, so a connection still counts as open
        // until its peer can see the end.
        shutdown(fd, SHUT_RDWR);
        w.done = true;
      });
    }
  }
}

// ---- FsmServer ----

FsmServer::FsmServer(std::string fs_name, FsmData data, Journal* journal,
                     std::vector<NsAddress> listen)
    : impl_(std::make_unique<Impl>()) {
  impl_->fs_name = std::move(fs_name);
  impl_->listen = std::move(listen);
  impl_->data = std::move(data);
  impl_->knobs_changed();
  // With no journal given, entries go to the server's own journal.
  impl_->journal = journal ? journal : &impl_->own_journal;
}

// The wake pipe outlives stop(); start() reuses it when wake[0] is already open.
FsmServer::~FsmServer() {
  stop();
  Impl& m = *impl_;
  for (int& fd : m.wake)
    if (fd >= 0) close(fd), fd = -1;
}

// Calling this again while started returns true. A null error is redirected to a local string, so
// the failure paths can always write one.
bool FsmServer::start(std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  Impl& m = *impl_;
  if (m.started) return true;
  if (m.wake[0] < 0 && pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (!m.listener.open(0, true, error, m.listen)) {
    *error = "fsm " + m.fs_name + ": " + *error;
    return false;
  }
  // This reads back the port the listener actually bound.
  m.port = m.listener.port();
  // Reset before the acceptor starts, so a restart after stop() does not exit at once.
  m.stopping = false;
  m.acceptor = std::thread([&m] { m.accept_loop(); });
  m.started = true;
  return true;
}

// Order matters: the acceptor is joined before the listeners close, so no new worker appears while
// the workers are shut down and reaped.
void FsmServer::stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  signal_stop(m.mu, m.cv, m.stopping, m.wake[1]);
  if (m.acceptor.joinable()) m.acceptor.join();
  m.listener.close_all();
  shutdown_workers(m.workers_mu, m.workers);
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
  impl_->knobs_changed();
}

// change runs while mu is held, so it must not call server methods that lock mu, because
// std::mutex is not recursive.
void FsmServer::update(const std::function<void(FsmData&)>& change) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  change(impl_->data);
  impl_->knobs_changed();
}

void FsmServer::freeze(bool frozen) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->frozen = frozen;
  impl_->cv.notify_all();
}

uint64_t FsmServer::connections_accepted() const { return impl_->next_conn - 1; }

// Reaped workers are gone from the list, and finished ones still in it are skipped.
size_t FsmServer::connections_open() const {
  std::lock_guard<std::mutex> lock(impl_->workers_mu);
  size_t n = 0;
  for (const auto& w : impl_->workers)
    if (!w.done) ++n;
  return n;
}

}  // namespace xrpeer
