// The stand-in FSM: one administration listener for one file system.
//
// An FsmServer listens on 127.0.0.1 and ::1 (or the addresses given) on one
// ephemeral port and serves
// each connection in its own thread: the first message is the administration
// tap (request 7, answered with the capability word) or the connect record
// (class 0, code 1, 264 bytes, version 47 at 28; answered with a bare
// header); then class-2 administration requests, answered from its FsmData
// (fsm_scenario.h) with its own codecs (fsm_wire.h). Unknown requests get an
// error reply with code 1; the end of a table an error reply with code 2.
// Every message received goes to the journal given at construction (the
// stand-in peer's), or to the server's own one.
//
// Journal entries: channel kFsmChannel; command = the request code, or
// kFsmConnectKey for a connect record, or kFsmBadMessageKey for a message that
// is neither (the connection is then closed); key = the file-system name,
// then the request's argument words in decimal, each after one blank:
//   1/3/8/18 index; 5 index state flags method; 6/12/15 operation value;
//   7 (none); 9 a b; 10/22 ordinal; 11 index; 13 operation name;
//   14 argument; 21 argument; 24 ordinal count; 25 cursor generation;
//   connect record: the version word.
// Connection entries (Channel::Connection, command = the FSM's port, key
// "fsm <name>") are numbered per server from 1, so they may share numbers
// with the name server's connections in a shared journal.
//
// Thread-safety: every member may be called from any thread. The data record
// is guarded by the server's mutex and read once per request; a change made
// with update() is seen by the next request. stop() (and the destructor)
// closes the listener, shuts every connection down and joins every thread;
// no thread of the server outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standins/cluster/fsm_scenario.h"
#include "standins/cluster/journal.h"
#include "standins/cluster/ns_state.h"

namespace xrpeer {

// The journal channel of FSM requests.
constexpr Channel kFsmChannel = Channel::Fsm;
// Journal command of a message that is neither a tap, a connect record nor a
// class-2 request.
constexpr int kFsmBadMessageKey = 257;

class FsmServer {
 public:
  // journal may be null (the server keeps its own); otherwise it must outlive
  // the server. listen: the addresses to listen on (empty: the loopbacks).
  FsmServer(std::string fs_name, FsmData data, Journal* journal = nullptr,
            std::vector<NsAddress> listen = {});
  ~FsmServer();
  FsmServer(const FsmServer&) = delete;
  FsmServer& operator=(const FsmServer&) = delete;

  // Binds an ephemeral port on its addresses and starts accepting.
  // False with a message on failure.
  bool start(std::string* error);
  // Closes the listener and every connection; joins every thread. Idempotent.
  void stop();
  bool running() const;

  uint16_t port() const;  // 0 before start()
  const std::string& fs_name() const;
  Journal& journal();

  FsmData data() const;
  void set_data(const FsmData& data);
  void update(const std::function<void(FsmData&)>& change);

  // Freezes the FSM (as a stopped process): while frozen it answers
  // nothing; requests are read, and answered once it thaws.
  void freeze(bool frozen);

  // Connections accepted so far, and those still open.
  uint64_t connections_accepted() const;
  size_t connections_open() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace xrpeer
