// Private parts of the stand-in FSM shared by its listener and its request
// handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/cluster/fsm.h"
#include "standins/cluster/peer_impl.h"

namespace xrpeer {

struct FsmServer::Impl {
  std::string fs_name;
  Journal own_journal;
  Journal* journal = nullptr;

  mutable std::mutex mu;  // guards data
  std::condition_variable cv;
  FsmData data;
  // Nothing is answered while set; set and cleared under mu (cv notified),
  // read without it (sock_wait_thawed).
  std::atomic<bool> frozen{false};
  // Whether data holds a request knob; set under mu with every change of
  // data (knobs_changed), read without it (knob).
  std::atomic<bool> knobs_set{false};

  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> next_conn{1};
  int wake[2] = {-1, -1};
  std::vector<NsAddress> listen;  // empty: the loopbacks
  Listener listener;
  uint16_t port = 0;
  std::thread acceptor;
  bool started = false;

  struct Worker {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> done{false};
  };
  mutable std::mutex workers_mu;
  std::list<Worker> workers;

  FsmData snapshot() const {
    std::lock_guard<std::mutex> lock(mu);
    return data;
  }
  // The knob of one request key, without a copy of the data; while data
  // holds none (the ordinary case), one atomic load and no lock.
  FsmRequestKnob knob(int key) const {
    if (!knobs_set.load(std::memory_order_relaxed)) return {};
    std::lock_guard<std::mutex> lock(mu);
    return data.knob(key);
  }
  // Sets knobs_set from data; caller holds mu (or is the only user).
  void knobs_changed() {
    knobs_set.store(!data.requests.empty(), std::memory_order_relaxed);
  }
  void accept_loop();
  void reap(bool all);
  void serve(int fd, uint64_t id);
};

// One FSM connection as its thread sees it; every wait gives up when the
// server stops.
class FsmConn {
 public:
  FsmConn(FsmServer::Impl* server, int fd, uint64_t id)
      : server_(server), fd_(fd), id_(id), reader_(fd) {}
  uint64_t id() const { return id_; }
  FsmServer::Impl* server() const { return server_; }
  bool read_exact(void* buf, size_t n);
  bool write_all(const void* buf, size_t n);
  bool pause(int ms);
  // Waits while the server is frozen (false when it stopped meanwhile).
  bool wait_thawed();
  void stall();

 private:
  FsmServer::Impl* server_;
  int fd_;
  uint64_t id_;
  SockReader reader_;
};

// Serves one connection until the client closes or a message breaks the
// protocol.
void serve_fsm(FsmConn& conn);

}  // namespace xrpeer
