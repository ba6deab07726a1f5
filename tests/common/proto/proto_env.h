// The stand-in peer shared by every protocol test of this binary.
//
// The port-mapper port is fixed once per process, so one peer serves the whole
// binary: it binds ephemeral ports, and config/fsports of the test root names
// its port mapper (altpmap). Tests change its scenario through peer() and get
// a clean one from ProtoTest. The peer's host has its own root, so the two
// sides' secrets can differ. TIMEDWAIT_VALUE is 1.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standins/cluster/peer.h"

namespace proto_test {

xrpeer::ClusterPeer& peer();
// Writes (or with an empty line removes) the secret file of this host or of
// the peer's host.
void set_local_secret(const std::string& line);
void set_peer_secret(const std::string& line);
// Syslog lines captured since the last clear.
std::vector<std::string> syslog_lines();
void clear_syslog();
bool syslog_has(const std::string& text);
// Milliseconds since an arbitrary origin (monotonic).
int64_t now_ms();

// Resets the peer's scenario and journal, this host's authentication setting
// and the captured syslog lines.
class ProtoTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace proto_test
