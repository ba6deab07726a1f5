// Listeners, connection threads and the life of the stand-in peer; see peer.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "standins/cluster/fsm.h"
#include "standins/cluster/peer_impl.h"
#include "standins/cluster/sock_io.h"

namespace xrpeer {

namespace {

// A listening (or only bound) socket on one address: IPv4-mapped addresses
// through an IPv4 socket, others through an IPv6-only one.
int make_socket(const NsAddress& addr, uint16_t port, bool listen_now, std::string* error) {
  bool v4 = ns_is_v4_mapped(addr);
  int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    memcpy(&a.sin_addr, addr.data() + 12, 4);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    memcpy(&a.sin6_addr, addr.data(), 16);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || (listen_now && listen(fd, 64) != 0)) {
    int err = errno;
    *error = "bind/listen " + ns_address_text(addr) + ": " + strerror(err);
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

// ---- Listener ----

Listener::~Listener() { close_all(); }

void Listener::close_all() {
  for (int fd : fds_) close(fd);
  fds_.clear();
  listening_ = false;
}

bool Listener::open(uint16_t port, bool listen_now, std::string* error,
                    const std::vector<NsAddress>& addresses) {
  if (!addresses.empty()) {
    // Given addresses: every one must be bound, all on one port.
    addrs_ = addresses;
    for (int attempt = 0; attempt < 20; ++attempt) {
      close_all();
      uint16_t want = port;
      bool retry = false;
      for (const NsAddress& a : addrs_) {
        int fd = make_socket(a, want, listen_now, error);
        if (fd < 0) {
          retry = errno == EADDRINUSE && port == 0 && !fds_.empty();
          break;
        }
        fds_.push_back(fd);
        if (want == 0) want = bound_port(fd);
      }
      if (fds_.size() == addrs_.size()) {
        port_ = want;
        listening_ = listen_now;
        return true;
      }
      if (!retry) break;
    }
    close_all();
    return false;
  }
  addrs_ = {ns_loopback_v4(), ns_loopback_v6()};
  // An ephemeral IPv4 port may be taken on ::1; try a few.
  for (int attempt = 0; attempt < 20; ++attempt) {
    close_all();
    int v4 = make_socket(addrs_[0], port, listen_now, error);
    if (v4 < 0) return false;
    fds_.push_back(v4);
    port_ = bound_port(v4);
    int v6 = make_socket(addrs_[1], port_, listen_now, error);
    if (v6 >= 0) {
      fds_.push_back(v6);
    } else if (errno == EADDRINUSE) {
      if (port == 0) continue;
      // The port is another's on ::1: serving 127.0.0.1 alone would leave
      // the clients that reach ::1 to it.
      close_all();
      return false;
    } else {
      // Without IPv6 on this machine the peer serves 127.0.0.1 alone.
      addrs_.resize(1);
    }
    listening_ = listen_now;
    return true;
  }
  *error = "no port free on both 127.0.0.1 and ::1";
  close_all();
  return false;
}

bool Listener::set_listening(bool on) {
  if (on == listening_) return true;
  std::string error;
  if (on) {
    for (int fd : fds_)
      if (listen(fd, 64) != 0) return false;
    listening_ = true;
    return true;
  }
  // A socket that stopped listening cannot be reused: bind fresh ones to the
  // same port and addresses, left unlistened, so connections are refused.
  uint16_t port = port_;
  size_t n = fds_.size();
  close_all();
  for (size_t i = 0; i < n && i < addrs_.size(); ++i) {
    int fd = make_socket(addrs_[i], port, false, &error);
    if (fd >= 0) fds_.push_back(fd);
  }
  port_ = port;
  return !fds_.empty();
}

// ---- Conn ----

bool Conn::read_exact(void* buf, size_t n, int timeout_ms) {
  return reader_.read_exact(buf, n, timeout_ms, peer_->stopping);
}

bool Conn::write_all(const void* buf, size_t n) {
  return sock_write_all(fd_, buf, n, peer_->stopping);
}

bool Conn::write_trickle(const void* buf, size_t n, int interval_ms) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  for (size_t i = 0; i < n; ++i) {
    if (!write_all(p + i, 1)) return false;
    if (i + 1 < n && !pause(interval_ms)) return false;
  }
  return true;
}

bool Conn::pause(int ms) { return sock_pause(peer_->mu, peer_->cv, peer_->stopping, ms); }

bool Conn::wait_thawed() {
  return sock_wait_thawed(peer_->mu, peer_->cv, peer_->stopping, peer_->frozen);
}

void Conn::stall() { sock_stall(fd_, peer_->stopping); }

// ---- Impl ----

void ClusterPeer::Impl::spawn(int fd, bool is_pmap) {
  uint64_t id = next_conn++;
  journal.add(id, Channel::Connection, is_pmap ? pmap_port : ns_port, is_pmap ? "pmap" : "ns");
  std::lock_guard<std::mutex> lock(workers_mu);
  workers.emplace_back();
  Worker& w = workers.back();
  w.fd = fd;
  w.thread = std::thread([this, fd, id, is_pmap, &w] {
    Conn conn(this, fd, id);
    if (is_pmap)
      serve_port_mapper(conn);
    else
      serve_name_server(conn);
    shutdown(fd, SHUT_RDWR);
    w.done = true;
  });
}

void ClusterPeer::Impl::reap(bool all) { reap_workers(workers_mu, workers, all); }

ClusterPeer::Impl::RequestKnobs ClusterPeer::Impl::request_knobs(int command) const {
  RequestKnobs k;
  // A scenario changed after the request was read may or may not be seen,
  // as with a snapshot taken under the lock.
  if (!knobs_set.load(std::memory_order_relaxed)) return k;
  std::lock_guard<std::mutex> lock(mu);
  k.auth_required = scenario.auth == AuthMode::Required;
  k.reply = scenario.command(command);
  return k;
}

void ClusterPeer::Impl::knobs_changed() {
  knobs_set.store(scenario.auth == AuthMode::Required || !scenario.commands.empty(),
                  std::memory_order_relaxed);
}

void ClusterPeer::Impl::accept_loop() {
  while (!stopping) {
    std::vector<pollfd> pfds;
    size_t pmap_count = 0;
    int timeout_ms = 200;
    {
      std::lock_guard<std::mutex> lock(mu);
      bool want = scenario.pmap.listening;
      if (pmap->listening() != want) pmap->set_listening(want);
      cv.notify_all();
      pfds.push_back({wake[0], POLLIN, 0});
      if (pmap->listening())
        for (int fd : pmap->fds()) pfds.push_back({fd, POLLIN, 0});
      pmap_count = pfds.size() - 1;
      for (int fd : ns->fds()) pfds.push_back({fd, POLLIN, 0});
      if (settling > 0) timeout_ms = 0;
    }
    int rc = poll(pfds.data(), pfds.size(), timeout_ms);
    reap(false);
    bool waiting = false;
    if (rc > 0) {
      if (pfds[0].revents) drain_wake(wake[0]);
      for (size_t i = 1; i < pfds.size(); ++i) {
        waiting = waiting || (pfds[i].revents & POLLIN);
        int fd = accept_ready(pfds[i], stopping);
        if (fd < 0) continue;
        spawn(fd, i <= pmap_count);
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    ++passes;
    if (!waiting) last_quiet_pass = passes;
    cv.notify_all();
  }
}

// ---- ClusterPeer ----

ClusterPeer::ClusterPeer(PeerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->scenario = impl_->options.scenario;
  impl_->scenario.ns.listen = impl_->options.listen;
  impl_->knobs_changed();
}

ClusterPeer::~ClusterPeer() { stop(); }

bool ClusterPeer::start(std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  Impl& m = *impl_;
  if (m.started) return true;
  if (pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  m.pmap = std::make_unique<Listener>();
  m.ns = std::make_unique<Listener>();
  if (!m.pmap->open(m.options.pmap_port, m.scenario.pmap.listening, error, m.options.listen)) {
    *error = "port mapper: " + *error;
    return false;
  }
  m.pmap_port = m.pmap->port();
  // The name server never shares the port mapper's port: the port mapper
  // speaks first and the name server does not.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!m.ns->open(m.options.ns_port, true, error, m.options.listen)) {
      *error = "name server: " + *error;
      return false;
    }
    if (m.ns->port() != m.pmap_port) break;
  }
  m.ns_port = m.ns->port();
  m.stopping = false;
  m.acceptor = std::thread([&m] { m.accept_loop(); });
  m.started = true;
  return true;
}

void ClusterPeer::stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  signal_stop(m.mu, m.cv, m.stopping, m.wake[1]);
  if (m.acceptor.joinable()) m.acceptor.join();
  shutdown_workers(m.workers_mu, m.workers);
  m.reap(true);
  m.pmap->close_all();
  m.ns->close_all();
  // The FSM listeners of running file systems end with the peer. They are
  // taken out under the lock and stopped outside it, since their threads may
  // take the same lock.
  NsState stopped;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    stopped.running.swap(m.scenario.ns.running);
  }
  ns_stop_all(stopped);
  close(m.wake[0]);
  close(m.wake[1]);
  m.wake[0] = m.wake[1] = -1;
  m.started = false;
}

uint16_t ClusterPeer::pmap_port() const { return impl_->pmap_port; }
uint16_t ClusterPeer::ns_port() const { return impl_->ns_port; }
std::vector<NsAddress> ClusterPeer::addresses() const {
  return impl_->pmap ? impl_->pmap->addresses() : std::vector<NsAddress>{};
}
const std::string& ClusterPeer::root() const { return impl_->options.root; }
Journal& ClusterPeer::journal() { return impl_->journal; }

void ClusterPeer::settle() {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  if (!m.started) return;
  // The pass under way may have polled before the call; the one after it
  // polls after the call, so a quiet pass from then on has accepted every
  // connection that was waiting.
  uint64_t first = m.passes + 2;
  ++m.settling;
  if (write(m.wake[1], "x", 1) < 0) {
    // The acceptor polls without waiting while settling is set.
  }
  m.cv.wait(lock, [&] { return m.stopping || m.last_quiet_pass >= first; });
  --m.settling;
}
Scenario ClusterPeer::scenario() const { return impl_->snapshot(); }

void ClusterPeer::set_scenario(const Scenario& scenario) {
  update_scenario([&](Scenario& s) { s = scenario; });
}

void ClusterPeer::update_scenario(const std::function<void(Scenario&)>& change) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  change(m.scenario);
  m.scenario.ns.listen = m.options.listen;
  m.knobs_changed();
  m.replay_record.clear();
  if (!m.started) return;
  bool want = m.scenario.pmap.listening;
  if (write(m.wake[1], "x", 1) < 0) {
    // The acceptor applies the change on its next pass.
  }
  m.cv.wait_for(lock, std::chrono::seconds(5),
                [&] { return m.stopping || m.pmap->listening() == want; });
}

void ClusterPeer::freeze(bool frozen) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->frozen = frozen;
  impl_->cv.notify_all();
}

void ClusterPeer::after_answer(std::function<void(int, int, NsState&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->after_answer = std::move(hook);
}

void ClusterPeer::restart() {
  Impl& m = *impl_;
  if (!m.started) return;
  shutdown_workers(m.workers_mu, m.workers);
}

void ClusterPeer::reload_knobs(const Scenario& from) {
  std::vector<std::pair<std::string, std::shared_ptr<FsmServer>>> running;
  update_scenario([&](Scenario& s) {
    s.auth = from.auth;
    s.auth_knobs = from.auth_knobs;
    s.pmap = from.pmap;
    s.commands = from.commands;
    s.fsm = from.fsm;
    for (const auto& [name, run] : s.ns.running)
      if (run.server) running.emplace_back(name, run.server);
  });
  // Each FSM guards its record with its own lock; the peer's is not held.
  for (const auto& [name, server] : running) server->set_data(from.fsm.data_for(name));
}

}  // namespace xrpeer
