// One process of the service and share tests across processes
// (scm_processes_test.cpp), started in a ProcGroup (support/proc_group.h)
// on the test's host folder (XRFS_HOST_DIR).
//
//   scm_racer OP ROUNDS
//     reports "ready", then for each round k waits for the test's go, makes
//     one call on the service "svc<k>" or the share "share<k>" and reports
//     "<k> <result>" (0 for success, else the call's error number):
//       create  CreateServiceA (own process, C:\bin\svc.exe)
//       start   StartServiceA
//       stop    ControlService with SERVICE_CONTROL_STOP
//       add     NetShareAdd at level 2 of the folder C:\share
//       del     NetShareDel
//       mount   SetVolumeMountPointA of the folder C:\mp<k> to the volume
//               the test added (kRacerVolume)
//   scm_racer hold NAME
//     opens the service NAME, reports "held", waits for the go, closes the
//     handle and reports "closed".
//   scm_racer lock VOLUME
//     opens the volume (a GUID path without its trailing backslash), locks
//     it and reports "locked" (or "lock failed <error>"), waits for the go,
//     closes the handle and reports "closed".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/proc_group_child.h"
#include "winsim/errors.h"
#include "winsim/services.h"
#include "winsim/shares.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace {

DWORD service_call(SC_HANDLE m, const std::string& op, const std::string& name) {
  if (op == "create") {
    SC_HANDLE s = CreateServiceA(m, name.c_str(), "Display", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, "C:\\bin\\svc.exe", nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    DWORD rc = s ? 0 : GetLastError();
    if (s) CloseServiceHandle(s);
    return rc;
  }
  SC_HANDLE s = OpenServiceA(m, name.c_str(), SERVICE_ALL_ACCESS);
  if (!s) return GetLastError();
  BOOL ok = FALSE;
  SERVICE_STATUS st;
  if (op == "start")
    ok = StartServiceA(s, 0, nullptr);
  else if (op == "stop")
    ok = ControlService(s, SERVICE_CONTROL_STOP, &st);
  DWORD rc = ok ? 0 : GetLastError();
  CloseServiceHandle(s);
  return rc;
}

DWORD share_call(const std::string& op, const std::string& name) {
  std::u16string wname = winsim::utf16_from_utf8(name), path = u"C:\\share";
  if (op == "del") return NetShareDel(nullptr, wname.c_str(), 0);
  SHARE_INFO_2 info{};
  info.shi2_netname = wname.data();
  info.shi2_path = path.data();
  info.shi2_permissions = 127;
  info.shi2_max_uses = SHI_USES_UNLIMITED;
  return NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr);
}

DWORD mount_call(const std::string& name) {
  const std::string folder = "C:\\" + name + "\\";
  return SetVolumeMountPointA(folder.c_str(), "\\\\?\\Volume{0000race-0000-0000-0000-000000000001}\\")
             ? 0
             : GetLastError();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scm_racer OP ROUNDS | scm_racer hold NAME\n");
    return 2;
  }
  const std::string op = argv[1];
  if (op == "lock") {
    winsim::DrvHandle v = winsim::drv_open(argv[2], 0, 0);
    bool locked =
        v && winsim::drv_io_control(v, winsim::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr);
    xrfs_test::child_report(locked ? "locked" : "lock failed " + std::to_string(GetLastError()));
    bool go = locked && xrfs_test::child_wait_go();
    if (v) winsim::drv_close(v);
    if (!go) return 1;
    xrfs_test::child_report("closed");
    return 0;
  }
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!m) return 1;
  if (op == "hold") {
    SC_HANDLE s = OpenServiceA(m, argv[2], SERVICE_ALL_ACCESS);
    xrfs_test::child_report(s ? "held" : "open failed " + std::to_string(GetLastError()));
    bool go = s && xrfs_test::child_wait_go();
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(m);
    if (!go) return 1;
    xrfs_test::child_report("closed");
    return 0;
  }
  const int rounds = std::atoi(argv[2]);
  const bool share = op == "add" || op == "del";
  const bool mount = op == "mount";
  xrfs_test::child_report("ready");
  for (int k = 0; k < rounds; ++k) {
    if (!xrfs_test::child_wait_go()) return 1;
    DWORD rc = mount   ? mount_call("mp" + std::to_string(k))
               : share ? share_call(op, "share" + std::to_string(k))
                       : service_call(m, op, "svc" + std::to_string(k));
    xrfs_test::child_report(std::to_string(k) + " " + std::to_string(rc));
  }
  CloseServiceHandle(m);
  return 0;
}
