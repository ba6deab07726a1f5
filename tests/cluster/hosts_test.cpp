// The administration library and the protocol client against three hosts:
// which addresses are this host's, where a request goes, the start, activate
// and stop of one file system's FSMs on two hosts, and a primary name server
// that goes away.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "common/proto/pmap.h"
#include "common/net/peeraddr.h"
#include "common/startup/root.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hyadmin.h"
#include "support/test_env.h"

namespace cluster_test {
namespace {

constexpr int kStart = 2052, kStop = 2053;

std::string text_of(const uint8_t address[16]) {
  char out[256];
  return HYAdmin_GetHostFromIp(address, out);
}

// Every FSM the name server behind handle lists, as "name@address" -> state.
std::map<std::string, uint32_t> listed(int handle) {
  std::map<std::string, uint32_t> out;
  char err[256];
  FsmEntry e{};
  for (int k = 0; HYAdmin_NSListFsm(handle, k, &e, err) == 0; ++k)
    out[std::string(e.name) + "@" + text_of(e.address)] = e.state;
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Which addresses count as this host's depends on the host the client runs
// on, and a port-mapper connection to one of them goes through the loopback
// address while any other goes to the address itself.
TEST_F(ClusterTest, OwnAddressesAreLocalAndReachedThroughLoopback) {
  for (int h : {kA, kB, kC}) start_host(h, {});
  struct Case {
    int client;  // -1: the client's own namespace
    std::string target;
    int local;
    std::string reached;  // where the name-server connection ends
  };
  const Case cases[] = {
      {-1, host_address(kA), 0, host_address(kA)},
      {-1, host_address(kC), 0, host_address(kC)},
      {kA, host_address(kA), 1, "127.0.0.1"},
      {kA, host_address(kB), 0, host_address(kB)},
      {kB, host_address(kB), 1, "127.0.0.1"},
      {kB, host_address(kA), 0, host_address(kA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("client on " + (c.client < 0 ? std::string(kClientAddress) : host_address(c.client)) +
                 ", target " + c.target);
    auto check = [&] {
      xrpeer::NsAddress a = ns_address(c.target);
      EXPECT_EQ(admin_is_local_address(a.data()), c.local);
      char err[256] = "";
      int s = FsmPmConnect(c.target.c_str(), err, sizeof err);
      ASSERT_GE(s, 0) << err;
      peer_addr_t far{};
      int port = 0;
      ASSERT_EQ(sock_peer_addr(s, &far, &port), 0);
      EXPECT_EQ(text_of(far.bytes), c.reached);
      close(s);
    };
    if (c.client < 0)
      check();
    else
      on_host(c.client, check);
  }
  // The client's own bridge address is local to it, and no peer runs there.
  xrpeer::NsAddress own = ns_address(kClientAddress);
  EXPECT_EQ(admin_is_local_address(own.data()), 1);
  EXPECT_EQ(admin_is_local_address(ns_address(host_address(kB)).data()), 0);
}

// A file system configured on B and C: each start goes to the host it names
// (the primary does not know the file system), the primary lists both FSMs
// at their hosts' addresses, the activation on B makes B's the active one,
// and the stop-and-wait stops C's standby before B's active FSM, although
// the primary lists B's first.
TEST_F(ClusterTest, StartActivateAndStopOfAnFsmOnTwoHosts) {
  start_host(kA, with_fs("alpha", true));
  start_host(kB, with_fs("shared", false, false));
  start_host(kC, with_fs("shared", false, false));
  const std::string a = host_address(kA), b = host_address(kB), c = host_address(kC);
  char err[256] = "";
  int h = HYAdmin_NSConnect(a.c_str(), err);
  ASSERT_GE(h, 0) << err;

  EXPECT_EQ(HYAdmin_FSMStart(h, "shared", b.c_str(), err), 0);
  EXPECT_STREQ(err, "Success");
  EXPECT_EQ(HYAdmin_FSMStart(h, "shared", c.c_str(), err), 0);
  EXPECT_STREQ(err, "Success");
  EXPECT_EQ(HYAdmin_FSMStart(h, "shared", a.c_str(), err), 2);
  EXPECT_STREQ(err, "No FSM found");
  for (int host : {kA, kB, kC})
    EXPECT_EQ(received(host, kStart), std::vector<std::string>{"shared"}) << host_address(host);

  EXPECT_EQ(listed(h), (std::map<std::string, uint32_t>{
                           {"alpha@" + a, FSM_STATE_ACTIVE},
                           {"shared@" + b, FSM_STATE_INACTIVE},
                           {"shared@" + c, FSM_STATE_INACTIVE},
                       }));
  EXPECT_EQ(HYAdmin_FSMActivate(h, "shared", b.c_str(), err), 0);
  EXPECT_STREQ(err, "FSM Activated");
  EXPECT_EQ(peer(kB).journal().count(xrpeer::Channel::NameServerBare), 1u);
  EXPECT_EQ(peer(kC).journal().count(xrpeer::Channel::NameServerBare), 0u);

  FsmEntry active{};
  ASSERT_EQ(HYAdmin_NSFsmLocate(h, "shared", -1, &active), 0);
  EXPECT_EQ(text_of(active.address), b);
  EXPECT_EQ(active.state, uint32_t(FSM_STATE_ACTIVE));
  // The FSM connection goes to B's FSM listener on B's address.
  int f = HYAdmin_FSMConnect(0, &active);
  ASSERT_GE(f, 0);
  char where[256] = "";
  EXPECT_EQ(HYAdmin_FSMHostname(f, where), 0);
  EXPECT_STREQ(where, b.c_str());
  FsmStat stat{};
  EXPECT_EQ(HYAdmin_FSMStat(f, &stat), 0);
  EXPECT_EQ(HYAdmin_FSMDisconnect(f), 0);

  EXPECT_EQ(HYAdmin_FSMStopAndWait(h, "shared", 10, err), 0) << err;
  ASSERT_EQ(received(kB, kStop), std::vector<std::string>{"shared"});
  ASSERT_EQ(received(kC, kStop), std::vector<std::string>{"shared"});
  EXPECT_LT(received_at(kC, kStop)[0], received_at(kB, kStop)[0]) << "the standby stops first";
  EXPECT_TRUE(received(kA, kStop).empty());
  EXPECT_EQ(listed(h), (std::map<std::string, uint32_t>{{"alpha@" + a, FSM_STATE_ACTIVE}}));
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
}

// The stop-and-wait watches each FSM on the name server of the host that
// runs it, not on the primary the handle names (which lists no other host's
// FSM among its local entries): C's standby stops at once, B's active FSM
// takes two seconds. A budget longer than that returns once B's FSM is gone;
// a shorter one times out while B's FSM is still listed. Each case waits for
// B's real stop delay, a second or two.
struct StopWaitCase {
  const char* name;
  int budget;
  int expected;
  bool b_listed_after;
};
void PrintTo(const StopWaitCase& c, std::ostream* os) { *os << c.name; }

class StopAndWaitAcrossHosts : public ClusterTest,
                               public testing::WithParamInterface<StopWaitCase> {};

TEST_P(StopAndWaitAcrossHosts, WaitsOnTheHostThatRunsEachFsm) {
  const StopWaitCase& c = GetParam();
  constexpr int kStopDelayMs = 2000;
  xrpeer::Scenario on_b = with_fs("shared", true);
  on_b.ns.file_systems[0].stop_delay_ms = kStopDelayMs;
  start_host(kA, {});
  start_host(kB, on_b);
  start_host(kC, with_fs("shared", true, false));
  const std::string b = host_address(kB), cc = host_address(kC);
  char err[256] = "";
  int h = HYAdmin_NSConnect(host_address(kA).c_str(), err);
  ASSERT_GE(h, 0) << err;
  ASSERT_EQ(listed(h), (std::map<std::string, uint32_t>{
                           {"shared@" + b, FSM_STATE_ACTIVE},
                           {"shared@" + cc, FSM_STATE_INACTIVE},
                       }));

  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(HYAdmin_FSMStopAndWait(h, "shared", c.budget, err), c.expected) << err;
  double waited = seconds_since(t);
  ASSERT_EQ(received(kC, kStop), std::vector<std::string>{"shared"});
  ASSERT_EQ(received(kB, kStop), std::vector<std::string>{"shared"});
  EXPECT_LT(received_at(kC, kStop)[0], received_at(kB, kStop)[0]) << "the standby stops first";
  std::map<std::string, uint32_t> after = listed(h);
  EXPECT_EQ(after.count("shared@" + b), c.b_listed_after ? 1u : 0u);
  EXPECT_EQ(after.count("shared@" + cc), 0u);
  if (!c.b_listed_after) {
    EXPECT_GE(waited, kStopDelayMs / 1000.0 - 0.1);
  }
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Budgets, StopAndWaitAcrossHosts,
                         testing::Values(StopWaitCase{"LongerThanTheStop", 10, 0, false},
                                         StopWaitCase{"ShorterThanTheStop", 1, ADMIN_TIMED_OUT, true}),
                         [](const testing::TestParamInfo<StopWaitCase>& info) {
                           return std::string(info.param.name);
                         });

// The ordinary stop finds the active FSM through the primary and sends the
// stop to the host it runs on; a stop by host resolves the host it is given.
TEST_F(ClusterTest, StopsGoToTheHostThatRunsTheFsm) {
  start_host(kA, {});
  start_host(kB, with_fs("beta", true));
  start_host(kC, with_fs("gamma", true));
  char err[256] = "";
  int h = HYAdmin_NSConnect(host_address(kA).c_str(), err);
  ASSERT_GE(h, 0) << err;
  EXPECT_EQ(HYAdmin_FSMStop(h, "beta", 0, err), 0);
  EXPECT_EQ(HYAdmin_FSMStopByHost(h, "gamma", host_address(kC).c_str(), err), 0) << err;
  EXPECT_EQ(HYAdmin_FSMStopByHost(h, "gamma", host_address(kB).c_str(), err), 2);
  EXPECT_STREQ(err, "FSM not found");
  EXPECT_EQ(received(kB, kStop), std::vector<std::string>{"beta"});
  EXPECT_EQ(received(kC, kStop), std::vector<std::string>{"gamma"});
  EXPECT_TRUE(received(kA, kStop).empty());
  EXPECT_TRUE(listed(h).empty());
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
}

// The primary name server's link is cut while the client holds a connection
// to it: the next request times out after TIMEDWAIT_VALUE, a new connection
// gives up after the port mapper's five-second greeting wait, and the next
// name server of the client's fsnameservers file answers.
TEST_F(ClusterTest, NameServerThatGoesAwayTimesOutAndTheNextOneAnswers) {
  start_host(kA, with_fs("alpha", true));
  xrpeer::Scenario b = with_fs("beta", true);
  b.ns.members = {ns_address(host_address(kC))};
  start_host(kB, b);
  start_host(kC, with_fs("gamma", true));
  const std::string servers = xrfs_test::install_root() + "/config/fsnameservers";
  std::ofstream(servers) << host_address(kA) << "\n" << host_address(kB) << "\n";
  std::vector<std::string> names;
  {
    std::ifstream in(servers);
    for (std::string line; std::getline(in, line);) names.push_back(line);
  }
  ASSERT_EQ(names.size(), 2u);

  char err[256] = "";
  int h = HYAdmin_NSConnect(names[0].c_str(), err);
  ASSERT_GE(h, 0) << err;
  EXPECT_EQ(listed(h).size(), 3u);
  cut(kA);

  FsmEntry e{};
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(HYAdmin_NSListFsm(h, 0, &e, err), -10060);
  double waited = seconds_since(t);
  EXPECT_STREQ(err, "Timeout communicating with Name Server");
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);

  t = std::chrono::steady_clock::now();
  EXPECT_EQ(HYAdmin_NSConnect(names[0].c_str(), err), -113);
  waited = seconds_since(t);
  EXPECT_EQ(std::string(err), std::string("The ") + BrandName + " File System Services on " + names[0] + " may be stopped.");
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 8.0);

  h = HYAdmin_NSConnect(names[1].c_str(), err);
  ASSERT_GE(h, 0) << err;
  EXPECT_EQ(listed(h), (std::map<std::string, uint32_t>{
                           {"beta@" + host_address(kB), FSM_STATE_ACTIVE},
                           {"gamma@" + host_address(kC), FSM_STATE_ACTIVE},
                       }));
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
}

}  // namespace
}  // namespace cluster_test
