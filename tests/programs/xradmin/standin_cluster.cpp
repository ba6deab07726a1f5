// The stand-in cluster of the console's end-to-end tests; see standin_cluster.h.
#include "standin_cluster.h"

#include <cstdlib>

#include "common/startup/root.h"
#include "libhyadmin/hy_state.h"
#include "support/peer/local_peer.h"
#include "winsim/hoststore.h"

namespace {
// Installed below as the library's sleep hook, so the library's waits return at once; the duration
// passed in is ignored.
void no_sleep(int) {}
}  // namespace

// Order matters: the name server comes first, then the FSM, whose port the listing needs, and the
// library is reset and initialised last so it starts against the services just listed. Each
// failure returns false at once; stop() copes with a start that ended partway.
bool StandInCluster::start(const std::string& peer_dir, const std::string& fs_name,
                           const xrpeer::FsmData& data,
                           const std::vector<xrpeer::NsService>& services_before,
                           std::string* error) {
  // Overwrites any value already in the environment (the third argument is 1), and does so before
  // any server or the library starts.
  setenv("TIMEDWAIT_VALUE", "2", 1);
  const std::string root = get_install_root();
  // The host folder sits beside the installation root: with root "/opt/x/inst" and peer_dir
  // "peer-host" the path is "/opt/x/inst/../peer-host".
  peer_ = xrfs_test::start_local_peer(root + "/../" + peer_dir, root, error);
  if (!peer_) return false;
  admin_sleep_set_for_tests(no_sleep);
  fsm_ = std::make_unique<xrpeer::FsmServer>(fs_name, data);
  if (!fsm_->start(error)) return false;
  const uint16_t port = fsm_->port();
  // Replaces the name server's whole service list: services_before in their order, then this FSM.
  // With the smoke test's one daemon, the FSM is the second entry.
  peer_->update_scenario([&](xrpeer::Scenario& s) {
    xrpeer::NsService svc;
    svc.type = 1;
    svc.name = fs_name;
    svc.port = port;
    svc.index_word = 0x8000;
    svc.pid = 4242;
    svc.address = xrpeer::ns_loopback_v4();
    s.ns.services = services_before;
    s.ns.services.push_back(svc);
  });
  // Set before the reset and init so that the library starts privileged, even after a test
  // switched it to "1".
  winsim::host_setting_set("privileges.narrow", "0");
  admin_reset_for_tests();
  if (HYAdmin_Init() != 0) {
    *error = "HYAdmin_Init failed";
    return false;
  }
  return true;
}

void StandInCluster::stop() {
  // The library is reset before the servers go, and the fsm_ guard lets stop() follow a start()
  // that failed before the FSM was made.
  admin_reset_for_tests();
  if (fsm_) fsm_->stop();
  fsm_.reset();
  peer_.reset();
}
