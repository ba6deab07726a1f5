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

// What goes wrong after the check that found every file system free: a
// file opened on the last one right before its turn, a volume that does not
// go, a client driver that refuses to shut down. The stop fails, and the
// file systems it had unmounted are mounted again where they were.
std::string g_late_fs;
void (*g_late_action)(const char* volume) = nullptr;

void at_late_turn(const char* name) {
  if (!g_late_action || g_late_fs != name) return;
  FsStatus* st = nullptr;
  if (FsStatusQuery(name, &st) == 0) g_late_action(st->volume);
  FsStatusFree(&st);
  g_late_action = nullptr;
}

class StopAllLateFailureTest : public StopAllBusyTest {
 protected:
  void TearDown() override {
    unmount_pass_hook_for_tests(nullptr);
    g_late_action = nullptr;
    StopAllBusyTest::TearDown();
  }
};

TEST_F(StopAllLateFailureTest, a_stop_failing_after_the_unmounts_mounts_them_again) {
  struct Case {
    const char* what;
    void (*late)(const char* volume);  // at idle2's turn of the pass
    bool driver_refuses;
  } const cases[] = {
      {"a file opened on the last one", [](const char* v) { winsim::volume_set_open_files(v, 1); },
       false},
      {"a volume that does not go", [](const char*) { winsim::xrfs_set_volume_linger(-1); }, false},
      {"the client driver refuses to shut down", nullptr, true},
  };
  load_client_driver();
  configure("idle1", "D:");
  configure("mid", "E:");
  configure("idle2", "C:\\Mnt\\idle2");
  unmount_pass_hook_for_tests(at_late_turn);
  char err[512];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* fs : {"idle1", "mid", "idle2"})
      ASSERT_EQ(FsMountByName(fs, err, sizeof err), 0) << err;
    g_late_fs = "idle2";
    g_late_action = c.late;
    winsim::xrfs_set_shutdown_error("xrfs", c.driver_refuses ? 1 : 0);

    int reboot = 0;
    char msg[1024];
    EXPECT_NE(HyfsWinSvcStopAll(&reboot, WINSVC_STOP | WINSVC_DRIVERS, msg, sizeof msg), 0);
    EXPECT_EQ(first_mount_point("idle1"), "D:\\");
    EXPECT_EQ(first_mount_point("mid"), "E:\\");
    EXPECT_EQ(first_mount_point("idle2"), "C:\\Mnt\\idle2\\");

    // Back to a host where every file system unmounts.
    winsim::xrfs_set_volume_linger(0);
    winsim::xrfs_set_shutdown_error("xrfs", 0);
    FsStatus* st = nullptr;
    ASSERT_EQ(FsStatusQuery("idle2", &st), 0);
    winsim::volume_set_open_files(st->volume, 0);
    FsStatusFree(&st);
    ASSERT_EQ(FsUnmountAllConfigured(), 0);
  }
  // A file system that cannot be mounted again is said in the stop's text.
  for (const char* fs : {"idle1", "mid", "idle2"})
    ASSERT_EQ(FsMountByName(fs, err, sizeof err), 0) << err;
  winsim::xrfs_set_shutdown_error("xrfs", 1);
  winsim::xrfs_set_mount_error("mid", 31);
  int reboot = 0;
  char msg[1024];
  EXPECT_NE(HyfsWinSvcStopAll(&reboot, WINSVC_STOP | WINSVC_DRIVERS, msg, sizeof msg), 0);
  EXPECT_NE(std::string(msg).find("A file system unmounted for the stop could not be mounted "
                                  "again:\nMount control request failed for 'mid' (31/0x1F)"),
            std::string::npos)
      << msg;
  EXPECT_EQ(first_mount_point("idle1"), "D:\\");
  EXPECT_EQ(first_mount_point("mid"), "");
}

}  // namespace
