// One process of the service tests across processes (services_test.cpp),
// started in a ProcGroup (support/proc_group.h) on the test's host folder
// (XRFS_HOST_DIR).
//
//   svc_racer OP ROUNDS HOLD
//     reports "ready", then for each round k waits for the test's go, runs
//     one operation of the client library on the service "svc<k>" and
//     reports "<k> <result> <reboot flag>":
//       create  HyfsWinSvcCreate (own process, C:\bin\svc.exe, restart)
//       start   HyfsWinSvcStart (the same)
//       stop    HyfsWinSvcStopOne with WINSVC_STOP
//       delete  HyfsWinSvcStopOne with WINSVC_STOP | WINSVC_DELETE
//     The first call of the service manager named HOLD in a round (see
//     winsim::services_change_hook_for_tests) reports "at HOLD" and waits
//     for the next go before it goes on, so that every process has looked
//     at the service before any of them changes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mountcfg/services.h"
#include "support/proc_group_child.h"
#include "winsim/services.h"

namespace {

const char* g_hold = "";
bool g_held = false;  // in this round

void hold_here(const char* call) {
  if (g_held || std::strcmp(call, g_hold) != 0) return;
  g_held = true;
  xrfs_test::child_report(std::string("at ") + call);
  xrfs_test::child_wait_go();
}

int run(const std::string& op, const std::string& name, int* reboot) {
  char msg[1024];
  const char* program = "C:\\bin\\svc.exe";
  if (op == "create")
    return HyfsWinSvcCreate(name.c_str(), program, "Display", WINSVC_RESTART, reboot, msg,
                            sizeof msg);
  if (op == "stop" || op == "delete")
    return HyfsWinSvcStopOne(name.c_str(), op == "stop" ? WINSVC_STOP : WINSVC_STOP | WINSVC_DELETE,
                             reboot, msg, sizeof msg);
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!m) return -1;
  int rc = HyfsWinSvcStart(m, name.c_str(), program, "Display", WINSVC_RESTART, reboot, msg,
                           sizeof msg);
  CloseServiceHandle(m);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: svc_racer OP ROUNDS HOLD\n");
    return 2;
  }
  const std::string op = argv[1];
  const int rounds = std::atoi(argv[2]);
  g_hold = argv[3];
  winsim::services_change_hook_for_tests(hold_here);
  xrfs_test::child_report("ready");
  for (int k = 0; k < rounds; ++k) {
    if (!xrfs_test::child_wait_go()) return 1;
    g_held = false;
    int reboot = 0;
    int rc = run(op, "svc" + std::to_string(k), &reboot);
    xrfs_test::child_report(std::to_string(k) + " " + std::to_string(rc) + " " +
                            std::to_string(reboot));
  }
  return 0;
}
