// Private parts of the stand-in peer shared by its listener, port-mapper,
// name-server and authentication sources.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/cluster/nskey.h"
#include "standins/cluster/peer.h"
#include "standins/cluster/sock_io.h"

namespace xrpeer {

class Listener;

// One accepted connection, as its thread sees it. The I/O calls give up when
// the peer is stopping (stop() shuts the socket down), so no thread outlives
// stop().
class Conn {
 public:
  Conn(ClusterPeer::Impl* peer, int fd, uint64_t id)
      : peer_(peer), fd_(fd), id_(id), reader_(fd) {}
  int fd() const { return fd_; }
  uint64_t id() const { return id_; }
  ClusterPeer::Impl* peer() const { return peer_; }
  // Reads exactly n bytes; timeout_ms < 0 waits as long as the client stays.
  bool read_exact(void* buf, size_t n, int timeout_ms = -1);
  bool write_all(const void* buf, size_t n);
  // Writes one byte per interval.
  bool write_trickle(const void* buf, size_t n, int interval_ms);
  // Waits ms milliseconds (false when the peer is stopping).
  bool pause(int ms);
  // Waits while the peer is frozen (false when it stopped meanwhile).
  bool wait_thawed();
  // Keeps the connection open, reading and dropping whatever arrives, until
  // the client closes or the peer stops.
  void stall();

 private:
  ClusterPeer::Impl* peer_;
  int fd_;
  uint64_t id_;
  SockReader reader_;
};

struct ClusterPeer::Impl {
  PeerOptions options;
  Journal journal;

  mutable std::mutex mu;  // guards scenario, replay_record, the pass counts
  std::condition_variable cv;
  Scenario scenario;
  // Nothing is answered while set; set and cleared under mu (cv notified),
  // read without it (sock_wait_thawed).
  std::atomic<bool> frozen{false};
  // Whether the scenario asks anything of a name-server request: required
  // authentication or a command knob. Set under mu with every change of the
  // scenario (knobs_changed), read without it (request_knobs).
  std::atomic<bool> knobs_set{false};
  // Run under mu once each framed command is answered (ClusterPeer::after_answer).
  std::function<void(int command, int index, NsState& state)> after_answer;
  std::vector<uint8_t> replay_record;  // first response sent, for AuthFault::Replay
  // The acceptor's passes: how many ended, the last one whose poll found no
  // connection waiting, and the callers of settle() waiting (they make the
  // acceptor poll without waiting).
  uint64_t passes = 0;
  uint64_t last_quiet_pass = 0;
  int settling = 0;

  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> next_conn{1};
  int wake[2] = {-1, -1};  // self-pipe that wakes the acceptor

  std::unique_ptr<Listener> pmap;
  std::unique_ptr<Listener> ns;
  uint16_t pmap_port = 0;
  uint16_t ns_port = 0;
  std::thread acceptor;
  bool started = false;

  // Connection threads; reaped by the acceptor, joined by stop().
  struct Worker {
    std::thread thread;
    int fd;
    std::atomic<bool> done{false};
  };
  std::mutex workers_mu;
  std::list<Worker> workers;

  Scenario snapshot() const {
    std::lock_guard<std::mutex> lock(mu);
    return scenario;
  }
  // What the scenario asks of a name-server request of `command`. With no
  // knob in the scenario (the ordinary case) one atomic load: no lock, no
  // copy of the scenario.
  struct RequestKnobs {
    bool auth_required = false;  // authentication before any framed request
    CommandKnob reply;           // the faults of its reply
  };
  RequestKnobs request_knobs(int command) const;
  // Sets knobs_set from the scenario; caller holds mu.
  void knobs_changed();
  void accept_loop();
  void spawn(int fd, bool is_pmap);
  void reap(bool all);
};

// Listening sockets on one port: on the given addresses, or on 127.0.0.1 and
// ::1 when none are given.
class Listener {
 public:
  ~Listener();
  // Binds port (0 = ephemeral; every further address then takes the same
  // port). listen_now false leaves the sockets bound but not listening, so
  // that connections are refused.
  bool open(uint16_t port, bool listen_now, std::string* error,
            const std::vector<NsAddress>& addresses = {});
  bool set_listening(bool on);
  bool listening() const { return listening_; }
  uint16_t port() const { return port_; }
  // The addresses the sockets are bound to, in order.
  const std::vector<NsAddress>& addresses() const { return addrs_; }
  const std::vector<int>& fds() const { return fds_; }
  void close_all();

 private:
  std::vector<int> fds_;
  std::vector<NsAddress> addrs_;  // one per socket, in order
  uint16_t port_ = 0;
  bool listening_ = false;
};

// Serves one port-mapper connection.
void serve_port_mapper(Conn& conn);
// Serves one name-server connection until the client closes.
void serve_name_server(Conn& conn);
// Runs the server side of the authentication exchange after the bare query
// record `query` arrived. Returns false when the connection must close;
// *authenticated tells whether the client proved the secret.
bool serve_auth_query(Conn& conn, const uint8_t* query, bool* authenticated);

}  // namespace xrpeer
