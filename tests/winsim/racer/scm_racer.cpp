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
//       drvmount the client driver's mount request of the file system
//               "fs<k>" (every process with the same request)
//   scm_racer hold NAME
//     opens the service NAME, reports "held", waits for the go, closes the
//     handle and reports "closed".
//   scm_racer mounthold FOLDER
//     mounts the volume the test added (kRacerVolume) on C:\FOLDER, held
//     where the mount is about to change the store: reports
//     "at SetVolumeMountPointA", waits for the go, then reports the result
//     (0 or the error number).
//   scm_racer lock VOLUME
//     opens the volume (a GUID path without its trailing backslash), locks
//     it and reports "locked" (or "lock failed <error>"), waits for the go,
//     closes the handle and reports "closed".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/proc_group_child.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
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

DWORD driver_mount_call(const std::string& fsname, int round) {
  winsim::DrvHandle h = winsim::drv_open("\\\\.\\xrfs", 0, 0);
  if (!h) return GetLastError();
  std::vector<uint8_t> b(winsim::XRFS_MOUNT_BASE_SIZE, 0);
  b[winsim::XRFS_MOUNT_OFF_VERSION] = winsim::XRFS_MOUNT_VERSION;
  std::memcpy(b.data() + winsim::XRFS_MOUNT_OFF_RECORD + 388, fsname.c_str(), fsname.size());
  // The mount's GUID: the same in every process, one per file system.
  b[winsim::XRFS_MOUNT_OFF_RECORD + 1004] = 0x12;
  b[winsim::XRFS_MOUNT_OFF_RECORD + 1005] = static_cast<uint8_t>(round + 1);
  const uint64_t nics = reinterpret_cast<uintptr_t>(b.data() + winsim::XRFS_MOUNT_OFF_NICS);
  for (int i = 0; i < 8; ++i)
    b[winsim::XRFS_MOUNT_OFF_RECORD + 1024 + i] = static_cast<uint8_t>(nics >> (8 * i));
  char out[128];
  DWORD returned = 0;
  DWORD rc = winsim::drv_io_control(h, winsim::IOCTL_XRFS_MOUNT, b.data(),
                                    static_cast<DWORD>(b.size()), out, sizeof out, &returned)
                 ? 0
                 : GetLastError();
  winsim::drv_close(h);
  return rc;
}

void hold_at(const char* call) {
  xrfs_test::child_report(std::string("at ") + call);
  xrfs_test::child_wait_go();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scm_racer OP ROUNDS | scm_racer hold NAME\n");
    return 2;
  }
  const std::string op = argv[1];
  if (op == "mounthold") {
    winsim::host_change_hook_for_tests(hold_at);
    xrfs_test::child_report(std::to_string(mount_call(argv[2])));
    return 0;
  }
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
  const bool driver_mount = op == "drvmount";
  xrfs_test::child_report("ready");
  for (int k = 0; k < rounds; ++k) {
    if (!xrfs_test::child_wait_go()) return 1;
    DWORD rc = driver_mount ? driver_mount_call("fs" + std::to_string(k), k)
               : mount  ? mount_call("mp" + std::to_string(k))
               : share ? share_call(op, "share" + std::to_string(k))
                       : service_call(m, op, "svc" + std::to_string(k));
    xrfs_test::child_report(std::to_string(k) + " " + std::to_string(rc));
  }
  CloseServiceHandle(m);
  return 0;
}
