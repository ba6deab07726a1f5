// The stand-in cluster peer: the server side of the cluster protocol as this
// system sees it, in process, for tests and for the xrfs-standin program.
//
// A ClusterPeer runs a port mapper on one TCP port and a name server on
// another, each listening on 127.0.0.1 and ::1 (or on the addresses its
// options name, the FSMs it starts too), one thread per connection.
// The port mapper greets, answers a query for the file-system service with
// the name-server port and closes; the name server demultiplexes framed
// messages and bare 1024-byte records, runs the server side of shared-secret
// authentication (secret read from <root>/config/.auth_secret) and answers
// the commands it knows. Everything it receives goes to its journal; its
// scenario (scenario.h) says how it misbehaves and may be changed while it
// runs.
// Thread-safety: all members may be called from any thread. The scenario is
// guarded by the peer's own mutex and read once per exchange step; the
// journal has its own lock. stop() (and the destructor) closes the listeners,
// shuts down every open connection and joins every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standins/cluster/journal.h"
#include "standins/cluster/scenario.h"

namespace xrpeer {

struct PeerOptions {
  std::string root;         // installation root of the peer's host
  uint16_t pmap_port = 0;   // 0: an ephemeral port
  uint16_t ns_port = 0;     // 0: an ephemeral port (never the port mapper's)
  // Addresses the port mapper, the name server and its FSMs listen on; empty:
  // 127.0.0.1 and ::1. The first one that is not a loopback address is the
  // host's own address in the name server's replies (ns_state.h).
  std::vector<NsAddress> listen;
  Scenario scenario;
  // The host's labelled disks, scanned again at each disk-list request with
  // the refresh flag (called under the peer's mutex); unset: a refresh finds
  // the scenario's rescan list.
  std::function<std::vector<NsDisk>()> scan_disks;
};

class ClusterPeer {
 public:
  explicit ClusterPeer(PeerOptions options);
  ~ClusterPeer();
  ClusterPeer(const ClusterPeer&) = delete;
  ClusterPeer& operator=(const ClusterPeer&) = delete;

  // Binds and starts the listeners. False with a message on failure.
  bool start(std::string* error);
  void stop();

  uint16_t pmap_port() const;
  uint16_t ns_port() const;
  // The addresses the port mapper (and the name server) listen on: those
  // given, or 127.0.0.1 and ::1 (127.0.0.1 alone on a machine without IPv6).
  std::vector<NsAddress> addresses() const;
  const std::string& root() const;

  Journal& journal();
  // Returns once every connection that reached the listeners before the call
  // has been accepted and noted in the journal (a client's connect can return
  // before the peer accepts), so a journal cleared afterwards holds nothing of
  // earlier connections.
  void settle();
  Scenario scenario() const;
  // Replaces the scenario. A change of pmap.listening is in force (the port
  // refuses or accepts connections) when the call returns.
  void set_scenario(const Scenario& scenario);
  void update_scenario(const std::function<void(Scenario&)>& change);
  // Freezes the host (as a stopped process): while frozen, the port mapper
  // greets no one and the name server answers nothing; connections are
  // still accepted and requests read, and what they ask is done and
  // answered once the host thaws (freeze(false)).
  void freeze(bool frozen);
  // Runs hook(command, index, state) each time the name server has answered
  // a framed command (index: the request's index field), under the peer's
  // lock, before the reply goes out: a change it makes to the state is one
  // another administrator made right after that answer. The hook must call
  // nothing of the peer. Null removes it.
  void after_answer(std::function<void(int command, int index, NsState& state)> hook);
  // Ends every connection open now, as a restart of the name-server process
  // does; the listeners stay on their ports and the state carries on (the
  // FSMs too).
  void restart();
  // Takes the misbehaviour of `from` and keeps the name server's state: the
  // authentication mode and knobs, the port-mapper knobs, the name-server
  // command knobs and what the FSMs serve are replaced, and every FSM already
  // running serves its record of the new FSM scenario from its next request.
  // File systems, services, disks and running FSMs carry on as they are.
  void reload_knobs(const Scenario& from);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace xrpeer
