// The three-host stand-in cluster; see cluster_fixture.h.
#include "cluster_fixture.h"

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/net/adapters.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "libhyadmin/hyadmin.h"
#include "support/test_env.h"
#include "winsim/hoststore.h"

namespace cluster_test {

namespace {
// This is the port mapper port of every peer; each host listens on it at its own address.
constexpr uint16_t kPortMapperPort = 5164;
const char* const kBridge = "xrbr0";
}  // namespace

// The host index is offset by one: A (0) becomes 10.213.7.1.
std::string host_address(int host) { return "10.213.7." + std::to_string(host + 1); }

xrpeer::NsAddress ns_address(const std::string& text) {
  xrpeer::NsAddress a{};
  // If parsing fails, the address stays value-initialised.
  xrpeer::ns_parse_address(text, &a);
  return a;
}

xrpeer::Scenario with_fs(const std::string& name, bool running, bool auto_activate) {
  xrpeer::Scenario s;
  xrpeer::NsFileSystem fs;
  fs.name = name;
  fs.run_at_start = running;
  fs.auto_activate = auto_activate;
  s.ns.file_systems.push_back(fs);
  return s;
}

namespace {

// The QApplication of the tests that drive windows, made on first use and
// destroyed after the last test, so that it releases what it holds (fonts)
// before the process ends.
QApplication* g_app = nullptr;

class QtApplicationEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete g_app;
    g_app = nullptr;
  }
};

// The environment is registered during static initialisation, before main runs the tests; the
// variable exists only for this side effect.
[[maybe_unused]] testing::Environment* const g_qt_environment =
    testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

void qt_application() {
  // argc and argv are static because QApplication keeps references to them for its whole lifetime.
  static int argc = 1;
  static char name[] = "test_cluster";
  static char* argv[] = {name, nullptr};
  // An instance made elsewhere is left in place, and g_app then stays null.
  if (QApplication::instance()) return;
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  g_app = new QApplication(argc, argv);
}

bool process_events_until(const std::function<bool()>& done, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    // When time runs out, done() is checked once more so that a condition met during the last wait
    // still counts.
    if (std::chrono::steady_clock::now() > end) return done();
    // Events are processed for at most 20 ms per pass, then the thread sleeps 10 ms before
    // checking done() again.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ClusterTest::SetUp() {
  std::string why;
  if (!private_network(&why)) GTEST_SKIP() << "network namespaces refused: \"" << why << "\"";
  if (ip_program().empty()) GTEST_SKIP() << "iproute2's ip is not installed";

  std::string error;
  auto must = [&](const NetNs* in, std::vector<std::string> args, const NetNs* target = nullptr) {
    ASSERT_TRUE(ip(in, args, &error, target)) << error;
  };
  must(nullptr, {"link", "set", "lo", "up"});
  // Leftover links are deleted before the bridge is added, so that "link add" does not fail on a
  // name still held by an earlier test.
  remove_links();
  must(nullptr, {"link", "add", kBridge, "type", "bridge"});
  must(nullptr, {"addr", "add", std::string(kClientAddress) + "/24", "dev", kBridge});
  must(nullptr, {"link", "set", kBridge, "up"});
  for (int h = 0; h < kHosts; ++h) {
    hosts_[h] = NetNs::create(&error);
    ASSERT_TRUE(hosts_[h]) << error;
    std::string end = "xrh" + std::to_string(h);
    // "{target}" stands for the host namespace passed as the last argument. The veth end named
    // eth0 moves there, and xrh<h> stays in the test namespace to join the bridge.
    must(nullptr, {"link", "add", end, "type", "veth", "peer", "name", "eth0", "netns", "{target}"},
         hosts_[h].get());
    must(nullptr, {"link", "set", end, "master", kBridge});
    must(nullptr, {"link", "set", end, "up"});
    must(hosts_[h].get(), {"link", "set", "lo", "up"});
    must(hosts_[h].get(), {"addr", "add", host_address(h) + "/24", "dev", "eth0"});
    must(hosts_[h].get(), {"link", "set", "eth0", "up"});
  }

  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // Each test gets its own directory, named after the test, holding each host's installation root.
  dir_ = xrfs_test::base_dir() + "/cluster/" + info->name();
  for (int h = 0; h < kHosts; ++h)
    std::filesystem::create_directories(dir_ + "/host" + std::to_string(h) + "/root/config");

  setenv("TIMEDWAIT_VALUE", "1", 1);
  winsim::host_setting_set("privileges.narrow", "0");
  // The library state is reset and the host ids refreshed before HYAdmin_Init, so initialisation
  // sees the network just built.
  admin_reset_for_tests();
  host_ids_refresh();
  ASSERT_EQ(HYAdmin_Init(), 0);
  ASSERT_EQ(admin_lib_privileged(), 1) << "the tests run with administrator rights";
}

void ClusterTest::TearDown() {
  // The administration library is reset first, then the peers are stopped while their namespaces
  // still exist, and only then are the namespaces and links removed.
  admin_reset_for_tests();
  for (auto& p : peers_) p.reset();
  for (auto& h : hosts_) h.reset();
  remove_links();
  host_ids_refresh();
}

// The bridge and the hosts' links of an earlier test of this process: a host
// namespace is torn down in the background, so its link may outlive it
// briefly. Deleting one end of a link deletes both.
void ClusterTest::remove_links() {
  std::string ignored;
  // Failures are ignored, since a link may already be gone.
  for (int h = 0; h < kHosts; ++h) ip(nullptr, {"link", "del", "xrh" + std::to_string(h)}, &ignored);
  ip(nullptr, {"link", "del", kBridge}, &ignored);
}

void ClusterTest::start_host(int host, xrpeer::Scenario scenario) {
  xrpeer::PeerOptions options;
  options.root = dir_ + "/host" + std::to_string(host) + "/root";
  options.pmap_port = kPortMapperPort;
  options.listen = {ns_address(host_address(host)), ns_address("127.0.0.1")};
  // Only host A is given members, because it is the primary name server that lists the FSMs of B
  // and C.
  if (host == kA) scenario.ns.members = {ns_address(host_address(kB)), ns_address(host_address(kC))};
  options.scenario = std::move(scenario);
  peers_[host] = std::make_unique<xrpeer::ClusterPeer>(options);
  std::string error;
  bool started = false;
  // The peer's threads, and the FSMs they start, stay in the host's namespace.
  run_in(ns(host), [&] { started = peers_[host]->start(&error); });
  ASSERT_TRUE(started) << error;
}

void ClusterTest::on_host(int host, const std::function<void()>& fn) {
  run_in(ns(host), [&] {
    // The cache is refreshed inside the namespace so that the library sees this host's adapters as
    // local.
    host_ids_refresh();
    fn();
    host_ids_refresh();
  });
}

void ClusterTest::cut(int host) {
  std::string error;
  // The host-side end xrh<host> is taken down, so packets between the bridge and that host are
  // dropped rather than refused.
  ASSERT_TRUE(ip(nullptr, {"link", "set", "xrh" + std::to_string(host), "down"}, &error)) << error;
}

std::vector<std::string> ClusterTest::received(int host, int command) const {
  std::vector<std::string> names;
  // This returns the keys of the host's journal entries on the name-server channel for this
  // command number, in journal order.
  for (const auto& e : peers_[host]->journal().find(xrpeer::Channel::NameServer, command))
    names.push_back(e.key);
  return names;
}

std::vector<uint64_t> ClusterTest::received_at(int host, int command) const {
  std::vector<uint64_t> times;
  for (const auto& e : peers_[host]->journal().find(xrpeer::Channel::NameServer, command))
    times.push_back(e.usec);
  return times;
}

}  // namespace cluster_test
