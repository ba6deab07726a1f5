// A mount whose last step, re-publishing the shares on its drive, fails:
// the caller is told which state the machine is in. A mount reported as
// failed leaves the file system unmounted; one left mounted is a success
// (the share's own failure aside).
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mount.h"

namespace {

class MountShareFailureTest : public client_test::ClientTest {
 protected:
  static std::string first_mount_point(const char* fsname) {
    FsStatus* st = nullptr;
    if (FsStatusQuery(fsname, &st) != 0 || !st) return "<no status>";
    std::string mp(st->mount_points);
    FsStatusFree(&st);
    return mp;
  }
};

TEST_F(MountShareFailureTest, a_mount_reported_as_failed_is_not_left_mounted) {
  load_client_driver();
  configure("fs1", "F:");
  // A share on F: whose folder the file system no longer holds (another
  // client removed it while this one had the file system unmounted).
  const std::string def = std::string("Path=F:\\projects") + '\0' + "Type=0" + '\0' + '\0';
  set_value("SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\Shares", "projects",
            REG_MULTI_SZ, def.data(), static_cast<DWORD>(def.size()));

  char err[512] = "";
  int rc = FsMountByName("fs1", err, sizeof err);
  const std::string mounted_at = first_mount_point("fs1");
  if (rc != 0) {
    EXPECT_EQ(mounted_at, "") << "reported as failed (" << rc << ": " << err
                              << ") but mounted at " << mounted_at;
    char volume[272];
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("F:\\", volume, sizeof volume))
        << "F: still carries " << volume;
  } else {
    EXPECT_EQ(mounted_at, "F:\\");
  }
}

}  // namespace
