// A connection made for an FSM entry is a connection to that FSM: host A
// lists its own FSM of fsa (on standby) and host B's (active); requests on
// the handle made for A's entry must reach A's FSM, not B's, or the connect
// must fail. A's and B's FSMs tell themselves apart by their block counts.
#include <gtest/gtest.h>

#include <string>

#include "cluster_fixture.h"
#include "libhyadmin/hyadmin.h"
#include "standins/cluster/scenario.h"

namespace cluster_test {
namespace {

class FsmConnectEntry : public ClusterTest {};

TEST_F(FsmConnectEntry, HandleReachesTheFsmOfItsEntry) {
  std::string err;
  xrpeer::Scenario a;
  ASSERT_TRUE(xrpeer::parse_scenario(
      "ns.fs fsa running=1 auto-activate=0\nfsm.stat fsa total=111\n", &a, &err))
      << err;
  xrpeer::Scenario b;
  ASSERT_TRUE(xrpeer::parse_scenario("ns.fs fsa running=1\nfsm.stat fsa total=222\n", &b, &err))
      << err;
  start_host(kB, b);
  start_host(kA, a);
  char text[ADMIN_TEXT_SIZE] = "";
  int ns = HYAdmin_NSConnect(host_address(kA).c_str(), text);
  ASSERT_GE(ns, 0) << text;
  // A's own entry: its address, on standby.
  FsmEntry own{};
  bool found = false;
  for (int k = 0; k < 8 && !found; ++k) {
    FsmEntry e{};
    if (HYAdmin_NSListFsm(ns, k, &e, text) != 0) break;
    char host[ADMIN_TEXT_SIZE];
    HYAdmin_GetHostFromIp(e.address, host);
    if (host_address(kA) == host) own = e, found = true;
  }
  ASSERT_TRUE(found) << "host A lists its own FSM of fsa";
  ASSERT_EQ(own.state, uint32_t(FSM_STATE_INACTIVE));
  int fsm = HYAdmin_FSMConnect(0, &own);
  if (fsm < 0) return;  // refused: acceptable, nothing acts on another FSM
  char host[ADMIN_TEXT_SIZE] = "";
  ASSERT_EQ(HYAdmin_FSMHostname(fsm, host), 0);
  EXPECT_EQ(std::string(host), host_address(kA));
  FsmStat st{};
  ASSERT_EQ(HYAdmin_FSMStat(fsm, &st), 0);
  EXPECT_EQ(st.total_blocks, 111u) << "the handle for host A's FSM talks to host B's FSM";
  HYAdmin_FSMDisconnect(fsm);
  HYAdmin_NSDisconnect(ns);
}

}  // namespace
}  // namespace cluster_test
