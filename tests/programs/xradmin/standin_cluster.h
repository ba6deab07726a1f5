// The console's environment with the real administration library, and the
// stand-in cluster its end-to-end tests run against: a stand-in name server
// on the loopback announcing one stand-in FSM as active, the library started
// afresh and privileged, its sleeps skipped.
//
// A test class starts one in its initTestCase and stops it in its
// cleanupTestCase; GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admin_api.h"
#include "fakes.h"
#include "standins/cluster/fsm.h"
#include "standins/cluster/peer.h"

struct RealEnv {
  RealAdminApi api;
  ScriptedPrompter prompter;
  FakeDialogs dialogs;
  FakeClock clock;
  FakeHelp help;
  ConsoleEnv env{&api, &prompter, &dialogs, &clock, &help};
};

class StandInCluster {
 public:
  // Starts the name server (its host folder peer_dir beside the installation
  // root) and the FSM of file system fs_name serving data, listed after the
  // services given. False with *error when either cannot start.
  bool start(const std::string& peer_dir, const std::string& fs_name, const xrpeer::FsmData& data,
             const std::vector<xrpeer::NsService>& services_before, std::string* error);
  void stop();
  xrpeer::ClusterPeer& peer() { return *peer_; }
  xrpeer::FsmServer& fsm() { return *fsm_; }

 private:
  std::unique_ptr<xrpeer::ClusterPeer> peer_;
  std::unique_ptr<xrpeer::FsmServer> fsm_;
};
