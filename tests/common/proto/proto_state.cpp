// Name-server state helpers of the protocol tests; see proto_state.h.
#include "proto_state.h"

#include <unistd.h>

#include "common/proto/pmap.h"

namespace proto_test {

void change_ns(const std::function<void(xrpeer::NsState&)>& change) {
  peer().update_scenario([&](xrpeer::Scenario& s) { change(s.ns); });
}

// Only the knob of the given command is edited, inside the same scenario update.
void change_knob(int command, const std::function<void(xrpeer::CommandKnob&)>& change) {
  peer().update_scenario([&](xrpeer::Scenario& s) { change(s.commands[command]); });
}

xrpeer::NsState ns_now() { return peer().scenario().ns; }

// Name-server journal entries whose key starts with "disks " or "event " are left out, so only the
// command numbers remain.
std::vector<int> ns_commands_seen() {
  std::vector<int> out;
  for (const auto& e : peer().journal().find(xrpeer::Channel::NameServer))
    if (e.key.rfind("disks ", 0) != 0 && e.key.rfind("event ", 0) != 0) out.push_back(e.command);
  return out;
}

// Connects after the base SetUp, so the new connection meets the fresh scenario.
void NsTest::SetUp() {
  ProtoTest::SetUp();
  reconnect();
}

void NsTest::TearDown() {
  if (sock_ >= 0) close(sock_);
  sock_ = -1;
  ProtoTest::TearDown();
}

// The old socket is closed first. A failed ASSERT only leaves this helper, so sock_ may then be
// negative.
void NsTest::reconnect() {
  if (sock_ >= 0) close(sock_);
  char err[256];
  sock_ = FsmPmConnect(nullptr, err, sizeof err);
  ASSERT_GE(sock_, 0) << err;
}

}  // namespace proto_test
