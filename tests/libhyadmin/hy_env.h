// The stand-in cluster of the administration library's tests, and the
// fixture every test starts from.
//
// One stand-in peer (port mapper and name server) serves the whole binary:
// the port-mapper port is fixed once per process, so config/fsports of the
// test root names the peer's ephemeral port. TIMEDWAIT_VALUE is 1, and the
// library's waits sleep through a counting stand-in, so nothing waits for
// real beyond a time-out test's one second.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libhyadmin/hyadmin.h"
#include "standins/cluster/fsm.h"
#include "standins/cluster/peer.h"

namespace hy_test {

xrpeer::ClusterPeer& peer();
void change_ns(const std::function<void(xrpeer::NsState&)>& change);
void change_knob(int command, const std::function<void(xrpeer::CommandKnob&)>& change);
// Framed name-server commands the peer received, in order.
std::vector<int> ns_commands();
size_t ns_count(int command);
// Connections the name server accepted. The peer notes a connection in its
// own thread after the accept, so this waits (briefly) until at least
// `expected` are noted and then returns the count.
size_t ns_connections(size_t expected = 1);

// Sleeps the library asked for since the fixture started (milliseconds
// each); a hook runs at every sleep.
std::vector<int> sleeps();
void on_sleep(std::function<void()> hook);

// A service entry of the stand-in name server.
xrpeer::NsService fsm_service(const std::string& name, uint16_t port, bool active,
                              uint16_t priority = 0, bool ipv6 = false);

// Library initialised afresh, peer reset, privileged.
class HyTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Restarts the library with the privilege narrowed away (or back).
  void set_privileged(bool privileged);
  // A name-server handle to the stand-in ("127.0.0.1").
  int ns_handle();
};

// HyTest whose name server knows the file system fs1 (started on request,
// active once started), with a name-server handle h_ to it.
class Fs1Test : public HyTest {
 protected:
  void SetUp() override;
  void set_fs(const std::function<void(xrpeer::NsFileSystem&)>& change);
  int h_ = -1;
  char err_[256] = "";
};

// HyTest with a stand-in FSM "fs1" serving data, announced as an active FSM
// of the name server, and an FSM handle to it.
class FsmHyTest : public HyTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void restart(const xrpeer::FsmData& data);
  xrpeer::FsmServer& fsm() { return *server_; }
  size_t sent(int code) const;
  std::vector<std::string> keys(int code) const;
  FsmEntry entry();
  int fsm_ = -1;
  int ns_ = -1;

 private:
  std::unique_ptr<xrpeer::FsmServer> server_;
};

// A plain test data set of the stand-in FSM.
xrpeer::FsmData sample_data();

}  // namespace hy_test
