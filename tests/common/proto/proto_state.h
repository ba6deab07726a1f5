// Name-server state and per-command knobs of the shared stand-in peer, and a
// fixture holding one name-server connection to it.
#pragma once

#include <functional>
#include <string>

#include "proto_env.h"
#include "standins/cluster/scenario.h"

namespace proto_test {

// Changes the stand-in name server's state / one command's reply knob.
void change_ns(const std::function<void(xrpeer::NsState&)>& change);
void change_knob(int command, const std::function<void(xrpeer::CommandKnob&)>& change);
xrpeer::NsState ns_now();
// Journal commands of framed name-server messages, in arrival order.
std::vector<int> ns_commands_seen();

// ProtoTest with a connected name-server socket (sock_); reconnect() replaces
// it after a failed exchange.
class NsTest : public ProtoTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void reconnect();
  int sock_ = -1;
};

}  // namespace proto_test
