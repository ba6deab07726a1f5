// The three-host stand-in cluster on one machine.
//
// Hosts A, B and C are network namespaces with the addresses 10.213.7.1, .2
// and .3 (eth0, joined to a bridge), each running one stand-in cluster peer
// (port mapper on 5164, name server, FSMs) on its own address and on
// 127.0.0.1, with an installation root of its own. The bridge lives in the
// test process's own private namespace with the address 10.213.7.9: the
// client side (protocol client, administration library, the programs' code)
// runs there on the test's thread, or on a host by way of on_host(). Host A is
// the primary name server: its name server also lists the FSMs of B and C.
// Nothing leaves these namespaces (netns.h), and they end with the process.
//
// Time-outs are real here: TIMEDWAIT_VALUE is 1 second, and a host whose
// link is cut is silent (its packets are dropped, not refused), so the
// exchanges with it wait for their full limits.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "standins/cluster/peer.h"

namespace cluster_test {

enum Host { kA = 0, kB = 1, kC = 2, kHosts = 3 };

// "10.213.7.1" for A, ...; the client's own is kClientAddress.
std::string host_address(int host);
inline constexpr const char* kClientAddress = "10.213.7.9";
xrpeer::NsAddress ns_address(const std::string& text);
// A scenario whose name server knows one file system: running (and active)
// from the start, or started on request and then active only when
// auto_activate.
xrpeer::Scenario with_fs(const std::string& name, bool running, bool auto_activate = true);

// The process's one QApplication (offscreen unless QT_QPA_PLATFORM says
// otherwise), made on first use on the calling (main) thread.
void qt_application();
// Processes Qt events until done() holds or the limit passes; done()'s last value.
bool process_events_until(const std::function<bool()>& done, int limit_ms);

class ClusterTest : public testing::Test {
 protected:
  // Skips (one line, quoting the refusal) when the kernel refuses network
  // namespaces; builds the network; initialises the administration library.
  void SetUp() override;
  void TearDown() override;

  // Starts the peer of a host with this scenario (A also gets B and C as
  // members). Peers not started leave their host without a port mapper.
  void start_host(int host, xrpeer::Scenario scenario);
  xrpeer::ClusterPeer& peer(int host) { return *peers_[host]; }
  const NetNs* ns(int host) const { return hosts_[host].get(); }

  // Runs fn as a client on a host (its own addresses are then the local
  // ones), and refreshes the library's adapter cache on the way in and out.
  void on_host(int host, const std::function<void()>& fn);

  // Cuts a host's link at the bridge: its packets are dropped from then on.
  void cut(int host);

  // The name fields of the framed name-server commands of one number that a
  // host's name server received, in order.
  std::vector<std::string> received(int host, int command) const;
  // The times (microseconds) of those commands, in order.
  std::vector<uint64_t> received_at(int host, int command) const;

 private:
  void remove_links();
  std::array<std::unique_ptr<NetNs>, kHosts> hosts_;
  std::array<std::unique_ptr<xrpeer::ClusterPeer>, kHosts> peers_;
  std::string dir_;
};

}  // namespace cluster_test
