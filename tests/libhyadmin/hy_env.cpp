// The stand-in cluster of the administration library's tests; see hy_env.h.
#include "hy_env.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "libhyadmin/hy_state.h"
#include "support/peer/local_peer.h"
#include "support/test_env.h"
#include "winsim/hoststore.h"

namespace hy_test {

namespace {

// Shared test environment for the whole binary. A gtest global environment starts one local peer
// per process and replaces the library's sleep with fake_sleep, which records each requested wait
// and runs an optional hook. HyTest resets the peer's scenario and journal and the recorded
// sleeps, then reinitialises the library with privileges. Fs1Test adds fs1 to the name server on
// top of that, and FsmHyTest starts an FSM server and announces its port as an active service. The
// free helpers edit the peer's scenario or read its journal, so tests set up traffic and check it
// through them.
std::unique_ptr<xrpeer::ClusterPeer> g_peer;
std::mutex g_sleep_mu;
std::vector<int> g_sleeps;
std::function<void()> g_sleep_hook;

// The hook is copied under the lock and run after the lock is released, so a hook may call
// sleeps() or on_sleep() without deadlocking on g_sleep_mu. No real wait happens.
void fake_sleep(int ms) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    g_sleeps.push_back(ms);
    hook = g_sleep_hook;
  }
  if (hook) hook();
}

class PeerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("TIMEDWAIT_VALUE", "1", 1);
    std::string err;
    g_peer = xrfs_test::start_local_peer(xrfs_test::base_dir() + "/peer-host",
                                         xrfs_test::install_root(), &err);
    ASSERT_TRUE(g_peer) << err;
    admin_sleep_set_for_tests(fake_sleep);
  }
  void TearDown() override {
    admin_reset_for_tests();
    g_peer.reset();
  }
};

// Registration runs during static initialisation, so the environment is in place before any test
// runs without main adding it. gtest owns the new object from here on.
const testing::Environment* const g_env =
    testing::AddGlobalTestEnvironment(new PeerEnvironment);

}  // namespace

xrpeer::ClusterPeer& peer() { return *g_peer; }

void change_ns(const std::function<void(xrpeer::NsState&)>& change) {
  peer().update_scenario([&](xrpeer::Scenario& s) { change(s.ns); });
}

void change_knob(int command, const std::function<void(xrpeer::CommandKnob&)>& change) {
  peer().update_scenario([&](xrpeer::Scenario& s) { change(s.commands[command]); });
}

std::vector<int> ns_commands() {
  std::vector<int> out;
  for (const auto& e : peer().journal().find(xrpeer::Channel::NameServer)) out.push_back(e.command);
  return out;
}

// Both the framed and the bare name-server channels are summed, so a command counts whichever way
// it arrived.
size_t ns_count(int command) {
  return peer().journal().count(xrpeer::Channel::NameServer, command) +
         peer().journal().count(xrpeer::Channel::NameServerBare, command);
}

// Polls up to 200 times, 10 ms apart (about 2 s), counting Connection entries keyed "ns". If
// expected is never reached it returns the last, smaller count, so the caller's assertion reports
// the shortfall.
size_t ns_connections(size_t expected) {
  size_t n = 0;
  for (int tries = 0; tries < 200; ++tries) {
    n = 0;
    for (const auto& e : peer().journal().find(xrpeer::Channel::Connection))
      if (e.key == "ns") ++n;
    if (n >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

std::vector<int> sleeps() {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  return g_sleeps;
}

void on_sleep(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  g_sleep_hook = std::move(hook);
}

xrpeer::NsService fsm_service(const std::string& name, uint16_t port, bool active,
                              uint16_t priority, bool ipv6) {
  xrpeer::NsService s;
  s.type = 1;
  s.name = name;
  s.port = port;
  // The active flag goes in bit 15 and the priority in the low 15 bits. For example, active with
  // priority 3 gives 0x8003, and a priority of 0x8001 is masked to 1.
  s.index_word = uint16_t((active ? 0x8000 : 0) | (priority & 0x7FFF));
  s.pid = 4242;
  s.address = ipv6 ? xrpeer::ns_loopback_v6() : xrpeer::ns_loopback_v4();
  return s;
}

void HyTest::SetUp() {
  setenv("TIMEDWAIT_VALUE", "1", 1);
  peer().after_answer(nullptr);
  peer().freeze(false);
  peer().set_scenario(xrpeer::Scenario{});
  // An earlier test's last connect may not be accepted yet; its note must
  // not count as this test's.
  peer().settle();
  peer().journal().clear();
  {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    g_sleeps.clear();
    g_sleep_hook = nullptr;
  }
  // Set before HYAdmin_Init, just as set_privileged sets it before restarting the library and
  // checking admin_lib_privileged.
  winsim::host_setting_set("privileges.narrow", "0");
  admin_reset_for_tests();
  ASSERT_EQ(HYAdmin_Init(), 0);
  ASSERT_EQ(admin_lib_privileged(), 1) << "the tests run with administrator rights";
}

// Undoes everything a test may have changed (sleep hook, answer hook, freeze, privileges,
// time-out), so that state does not reach the next fixture.
void HyTest::TearDown() {
  on_sleep(nullptr);
  peer().after_answer(nullptr);
  peer().freeze(false);
  admin_reset_for_tests();
  winsim::host_setting_set("privileges.narrow", "0");
  setenv("TIMEDWAIT_VALUE", "1", 1);
}

void HyTest::set_privileged(bool privileged) {
  winsim::host_setting_set("privileges.narrow", privileged ? "0" : "1");
  HYAdmin_Teardown();
  HYAdmin_Init();
  ASSERT_EQ(admin_lib_privileged(), privileged ? 1 : 0);
}

// Uses EXPECT rather than ASSERT because ASSERT needs a void function. A failed connect returns
// the negative handle and the test goes on.
int HyTest::ns_handle() {
  char err[ADMIN_CONNECT_TEXT_SIZE] = "";
  int h = HYAdmin_NSConnect("127.0.0.1", err);
  EXPECT_GE(h, 0) << err;
  return h;
}

void Fs1Test::SetUp() {
  HyTest::SetUp();
  change_ns([](xrpeer::NsState& ns) {
    xrpeer::NsFileSystem fs;
    fs.name = "fs1";
    ns.file_systems.push_back(fs);
  });
  h_ = ns_handle();
}

void Fs1Test::set_fs(const std::function<void(xrpeer::NsFileSystem&)>& change) {
  // Index 0 is fs1 only because Fs1Test::SetUp pushed it into a freshly reset scenario.
  change_ns([&](xrpeer::NsState& ns) { change(ns.file_systems[0]); });
}

// The quotas are deliberately unsorted (bob, alice, staff). staff copies alice's limits but is a
// group entry. Clients and proxies are left empty.
xrpeer::FsmData sample_data() {
  xrpeer::FsmData d;
  d.capabilities = 0x7;
  d.stat.flags = 0x10C5 | 0x0800 | 0x0002;
  d.stat.clients = 3;
  d.stat.sg_count = 2;
  d.stat.disk_count = 1;
  d.stat.block_size = 4096;
  d.stat.msg_buffer = 65536;
  d.stat.value32 = 0x3200000000000032ull;
  d.stat.total = 1000000;
  d.stat.free = 400000;

  xrpeer::FsmStripeGroupData meta;
  meta.name = "MetaFiles";
  meta.status = 0x1 | 0x4 | 0x8;
  meta.total = 100;
  meta.third = 3;
  meta.free = 90;
  meta.stripe_depth = 1;
  meta.breadth = 16;
  meta.method = 1;
  xrpeer::FsmStripeGroupData data;
  data.name = "DataFiles";
  data.status = 0x2 | 0x100 | 0x400;
  data.total = 900000;
  data.third = 123;
  data.free = 310000;
  data.affinity = 0x0000000100000003ull;
  data.stripe_depth = 2;
  data.flags = 0x7;
  data.method = 7;
  data.breadth = 64;
  data.keys = {{'v', 'i', 'd', 'e', 'o', 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (int i = 0; i < 11; ++i) data.qos[i] = uint32_t(10 * (i + 1));
  d.sgs = {meta, data};

  xrpeer::FsmDiskData disk;
  disk.value0 = 0x0102030405060708ull;
  disk.value8 = 512;
  disk.word[0] = 16;
  disk.word[1] = 20;
  disk.word[2] = 24;
  disk.word[3] = 28;
  disk.text[0] = "CvfsDisk0";
  disk.text[1] = "MetaFiles";
  disk.text[2] = "/dev/sdb";
  d.disks = {disk};

  xrpeer::FsmQuotaData alice;
  alice.name = "alice";
  alice.hard = 1000;
  alice.soft = 800;
  alice.in_use = 10;
  alice.time_limit = 60;
  alice.word36 = 36;
  xrpeer::FsmQuotaData bob = alice;
  bob.name = "bob";
  bob.in_use = 1;
  xrpeer::FsmQuotaData staff = alice;
  staff.group = true;
  staff.name = "staff";
  d.quotas = {bob, alice, staff};
  d.clients.clear();
  d.proxies.clear();
  return d;
}

// restart must run before ns_handle and entry, because entry locates fs1 through the service that
// restart announces.
void FsmHyTest::SetUp() {
  HyTest::SetUp();
  restart(sample_data());
  ns_ = ns_handle();
  FsmEntry e = entry();
  fsm_ = HYAdmin_FSMConnect(0, &e);
  ASSERT_GE(fsm_, 0);
}

// The library is reset before the server stops, so the handles are dropped before the server they
// point at goes away.
void FsmHyTest::TearDown() {
  admin_reset_for_tests();
  if (server_) server_->stop();
  server_.reset();
  HyTest::TearDown();
}

// The service list is replaced by fs1 at the new port alone, so handles still pointing at the old
// server's port are not moved over.
void FsmHyTest::restart(const xrpeer::FsmData& data) {
  if (server_) server_->stop();
  server_ = std::make_unique<xrpeer::FsmServer>("fs1", data);
  std::string err;
  ASSERT_TRUE(server_->start(&err)) << err;
  uint16_t port = server_->port();
  change_ns([&](xrpeer::NsState& ns) {
    ns.services.clear();
    ns.services.push_back(fsm_service("fs1", port, true));
  });
}

size_t FsmHyTest::sent(int code) const {
  return server_->journal().count(xrpeer::kFsmChannel, code);
}

std::vector<std::string> FsmHyTest::keys(int code) const {
  std::vector<std::string> out;
  for (const auto& e : server_->journal().find(xrpeer::kFsmChannel, code)) out.push_back(e.key);
  return out;
}

// Reuses ns_ once SetUp has set it; otherwise it opens a fresh name-server handle for the lookup.
FsmEntry FsmHyTest::entry() {
  FsmEntry e{};
  int h = ns_ >= 0 ? ns_ : ns_handle();
  EXPECT_EQ(HYAdmin_NSFsmLocate(h, "fs1", -1, &e), 0);
  return e;
}

}  // namespace hy_test
