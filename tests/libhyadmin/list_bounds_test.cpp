// Lists that reach the row bound of a list read exactly, and lists that
// change once during the read: a list the bound allows is read whole,
// whatever restarts its read needed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/proto/fsmreq.h"
#include "libhyadmin/hy_env.h"

namespace hy_test {
namespace {

constexpr int kBound = 4;

class ListBoundsTest : public FsmHyTest {
 protected:
  void SetUp() override {
    FsmHyTest::SetUp();
    fsm_list_bounds_set_for_tests(kBound, 100);
  }
  void TearDown() override {
    fsm_list_bounds_set_for_tests(0, 0);
    FsmHyTest::TearDown();
  }
  // Serves data from a fresh FSM and connects to it again.
  void serve(const xrpeer::FsmData& data) {
    HYAdmin_FSMDisconnect(fsm_);
    restart(data);
    FsmEntry e = entry();
    fsm_ = HYAdmin_FSMConnect(0, &e);
    ASSERT_GE(fsm_, 0);
  }
};

xrpeer::FsmData with_rows(int clients, int proxies, int change_after) {
  xrpeer::FsmData d = sample_data();
  d.clients.clear();
  d.proxies.clear();
  for (int i = 0; i < clients; ++i) {
    xrpeer::FsmClientData c;
    c.row = i;
    c.id = uint64_t(i) + 1;
    d.clients.push_back(c);
  }
  for (int i = 0; i < proxies; ++i) {
    xrpeer::FsmProxyServerData p;
    p.id[15] = uint8_t(i + 1);
    p.addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, uint8_t(i + 1)};
    d.proxies.push_back(p);
  }
  d.proxy_change_after = change_after;
  return d;
}

TEST_F(ListBoundsTest, ListsUpToTheBoundAreReadWhole) {
  struct Case {
    const char* what;
    int rows;
    int change_after;  // -1: the list does not change during the read
  } cases[] = {
      {"one row", 1, -1},
      {"exactly the bound", kBound, -1},
      {"exactly the bound, changed once after two rows", kBound, 2},
      {"one row under the bound, changed once after three rows", kBound - 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(with_rows(c.rows, c.rows, c.change_after));
    ClientInfo* clients = nullptr;
    EXPECT_EQ(HYAdmin_GetClientList(fsm_, &clients), c.rows) << "client list";
    if (clients) HYAdmin_FreeClientList(clients);
    ProxyServer* proxies = nullptr;
    EXPECT_EQ(HYAdmin_FSGetProxyServers(fsm_, &proxies), c.rows) << "proxy-server list";
    if (proxies) HYAdmin_FSFreeProxyServers(proxies);
  }
}

TEST_F(ListBoundsTest, ListsPastTheBoundAreRefused) {
  serve(with_rows(kBound + 1, kBound + 1, -1));
  ClientInfo* clients = nullptr;
  EXPECT_LT(HYAdmin_GetClientList(fsm_, &clients), 0);
  EXPECT_EQ(clients, nullptr);
  ProxyServer* proxies = nullptr;
  EXPECT_LT(HYAdmin_FSGetProxyServers(fsm_, &proxies), 0);
  EXPECT_EQ(proxies, nullptr);
}

}  // namespace
}  // namespace hy_test
