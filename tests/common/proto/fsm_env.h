// Fixtures of the FSM request tests: a stand-in FSM per test, tapped
// connections to it, name-server entries that point at it, and a scripted FSM
// for replies the stand-in's knobs do not make.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto_env.h"
#include "standins/cluster/fsm.h"

namespace fsm_test {

// A small, fully specified file system for exact decoding checks.
xrpeer::FsmData sample_data();

class FsmTest : public proto_test::ProtoTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Replaces the running stand-in FSM by one serving data.
  void restart(const xrpeer::FsmData& data);
  xrpeer::FsmServer& fsm() { return *server_; }
  // A connection to the stand-in FSM, tapped (capabilities stored when
  // given); closed at the end of the test.
  int tapped(uint32_t* capabilities = nullptr);
  // A plain TCP connection to port on 127.0.0.1; closed at the end of the test.
  int connect_port(int port);
  // Journal entries of the stand-in FSM for one request code.
  size_t sent(int code) const;
  std::vector<std::string> keys(int code) const;
  // Lists fs as an FSM service of the peer's name server at the stand-in's
  // port (active or standby).
  void announce(const std::string& fs, bool active, bool ipv6 = false);

 private:
  std::unique_ptr<xrpeer::FsmServer> server_;
  std::vector<int> sockets_;
};

// Builds a reply message: header (class 2, code, error flag and code) and
// body; length_override >= 0 puts another length in the frame word.
std::vector<uint8_t> reply_frame(uint8_t code, const std::vector<uint8_t>& body,
                                 uint8_t error_flag = 0, uint16_t error_code = 0,
                                 int length_override = -1);

// An FSM that answers every request it reads with what the responder returns
// (an empty vector closes the connection). One connection at a time.
class ScriptedFsm {
 public:
  using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& request)>;
  explicit ScriptedFsm(Responder responder);
  ~ScriptedFsm();
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void run();
  Responder responder_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace fsm_test
