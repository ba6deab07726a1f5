// A stop of every service that fails on a service after the file systems
// were unmounted for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/mount.h"
#include "mountcfg/services.h"
#include "support/fresh_host.h"
#include "winsim/paths.h"
#include "winsim/services.h"
#include "winsim/sleep.h"
#include "winsim/xrfsdev.h"

namespace {

class StopAllFailedStop : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    winsim::sleep_set_virtual(true);  // the stop's waits end at once
  }
  void TearDown() override {
    winsim::sleep_set_virtual(false);
    FreshHostTest::TearDown();
  }
  static void running(const char* name, DWORD type) {
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    SC_HANDLE s = CreateServiceA(m, name, name, SERVICE_ALL_ACCESS, type, SERVICE_AUTO_START, 1,
                                 "x.sys", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(m);
    ASSERT_EQ(winsim::service_set_state(name, SERVICE_RUNNING), 0);
  }
  static bool mounted(const char* fsname) {
    FsStatus* st = nullptr;
    if (FsStatusQuery(fsname, &st) != 0) return false;
    bool on = st->mount_points[0] != '\0';
    FsStatusFree(&st);
    return on;
  }
};

// The stop is reported as failed. What the administrator must be able to
// rely on then: each file system mounted before it is mounted again, or the
// failure's text names it as left unmounted.
TEST_F(StopAllFailedStop, FileSystemsUnmountedForAFailedStopAreMountedAgainOrNamed) {
  const char* const services_failing[] = {"XrfsPM", "XrfsRPCPM"};
  for (const char* failing : services_failing) {
    SCOPED_TRACE(failing);
    // A host of its own for each case; the fixture puts the first back.
    const std::string case_host = host() + "-" + failing;
    setenv("XRFS_HOST_DIR", case_host.c_str(), 1);
    winsim::host_dir_reset_for_tests();
    running("xrfs", SERVICE_FILE_SYSTEM_DRIVER);
    running("XrfsPM", SERVICE_WIN32_OWN_PROCESS);
    running("XrfsRPCPM", SERVICE_WIN32_OWN_PROCESS);
    winsim::ServiceBehavior refuse;
    refuse.stop_error = ERROR_ACCESS_DENIED;
    ASSERT_EQ(winsim::service_set_behavior(failing, refuse), 0);

    MntArgs* r = MntArgsNew();
    ASSERT_NE(r, nullptr);
    snprintf(r->fsname, sizeof r->fsname, "data1");
    snprintf(r->mntpoint, sizeof r->mntpoint, "E:");
    const uint64_t mask = MNTMASK_ALL;
    ASSERT_EQ(FstabWriteMntArgs(r, &mask), 0);
    MntArgsFree(&r);
    char err[256] = "";
    ASSERT_EQ(FsMountByName("data1", err, sizeof err), 0) << err;
    ASSERT_TRUE(mounted("data1"));

    int reboot = 0;
    char text[2048] = "";
    int rc = HyfsWinSvcStopAll(&reboot, WINSVC_STOP | WINSVC_DRIVERS, text, sizeof text);
    ASSERT_NE(rc, 0) << "the service's stop was refused";
    EXPECT_TRUE(mounted("data1") || std::string(text).find("data1") != std::string::npos)
        << "the stop failed, data1 was left unmounted, and the text says only:\n"
        << text;
  }
}

// data1 is mounted, with a file open on it, but no longer configured (its
// record was removed while it was mounted: the list shows it "Unmount
// Pending..."). A stop of every service with the drivers must not shut the
// client driver down under it and report success: data1 is in use.
TEST_F(StopAllFailedStop, MountedFileSystemInUseStopsTheStopEvenWithoutARecord) {
  running("xrfs", SERVICE_FILE_SYSTEM_DRIVER);
  running("XrfsPM", SERVICE_WIN32_OWN_PROCESS);
  MntArgs* r = MntArgsNew();
  ASSERT_NE(r, nullptr);
  snprintf(r->fsname, sizeof r->fsname, "data1");
  snprintf(r->mntpoint, sizeof r->mntpoint, "E:");
  const uint64_t mask = MNTMASK_ALL;
  ASSERT_EQ(FstabWriteMntArgs(r, &mask), 0);
  MntArgsFree(&r);
  char err[256] = "";
  ASSERT_EQ(FsMountByName("data1", err, sizeof err), 0) << err;
  MntArgs* record = nullptr;
  ASSERT_EQ(FstabFindByFsname("data1", &record), 0);
  ASSERT_EQ(FstabDeleteMntArgs(record), 0);
  MntArgsFree(&record);
  FsStatus* st = nullptr;
  ASSERT_EQ(FsStatusQuery("data1", &st), 0);
  ASSERT_EQ(FsStatusFindVolume(st), 0);
  ASSERT_EQ(winsim::volume_set_open_files(st->volume, 1), 0);
  FsStatusFree(&st);
  ASSERT_TRUE(mounted("data1"));

  int reboot = 0;
  char text[2048] = "";
  int rc = HyfsWinSvcStopAll(&reboot, WINSVC_STOP | WINSVC_DRIVERS, text, sizeof text);
  EXPECT_NE(rc, 0) << "the stop reported success with data1 mounted and in use";
  EXPECT_EQ(winsim::service_state("xrfs"), static_cast<DWORD>(SERVICE_RUNNING))
      << "the client driver was stopped under a mounted file system in use";
}

}  // namespace
