// Stopping every service with the drivers (the global options' restart) when
// one file system cannot be unmounted: the stop fails and the services are
// left running, so every file system must still be mounted where it was.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mount.h"
#include "mountcfg/services.h"
#include "winsim/xrfsdev.h"

namespace {

class StopAllBusyTest : public client_test::ClientTest {
 protected:
  static std::string first_mount_point(const char* fsname) {
    FsStatus* st = nullptr;
    if (FsStatusQuery(fsname, &st) != 0 || !st) return "<no status>";
    std::string mp(st->mount_points);
    FsStatusFree(&st);
    return mp;
  }
};

TEST_F(StopAllBusyTest, a_failed_stop_leaves_every_file_system_mounted) {
  load_client_driver();
  // Busy on the first letter, idle on the letters around it: the pass meets
  // the busy one whatever its order.
  configure("idle1", "D:");
  configure("busy", "E:");
  configure("idle2", "F:");
  char err[512];
  for (const char* fs : {"idle1", "busy", "idle2"}) ASSERT_EQ(FsMountByName(fs, err, sizeof err), 0) << err;
  ASSERT_EQ(first_mount_point("busy"), "E:\\");

  FsStatus* st = nullptr;
  ASSERT_EQ(FsStatusQuery("busy", &st), 0);
  ASSERT_EQ(winsim::volume_set_open_files(st->volume, 1), 0);
  FsStatusFree(&st);

  int reboot = 0;
  char msg[1024];
  ASSERT_NE(HyfsWinSvcStopAll(&reboot, WINSVC_STOP | WINSVC_DRIVERS, msg, sizeof msg), 0)
      << "the busy file system cannot be unmounted";

  // The services were not stopped and nothing starts them again: a file
  // system this failed stop unmounted stays unmounted until someone maps it.
  EXPECT_EQ(first_mount_point("busy"), "E:\\");
  EXPECT_EQ(first_mount_point("idle1"), "D:\\");
  EXPECT_EQ(first_mount_point("idle2"), "F:\\");
}

}  // namespace
