// A mount whose last step, re-publishing the shares on its drive, fails:
// the caller is told which state the machine is in. The file system is
// mounted where its record says, so the mount is a success, and the
// share's own failure is said beside it; it is not a mount error that the
// next mount would carry.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "mountcfg/regval.h"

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
  ASSERT_EQ(rc, 0) << err << " (mounted at '" << mounted_at << "')";
  EXPECT_EQ(mounted_at, "F:\\");
  EXPECT_EQ(std::string(err).rfind("Failed to refresh CIFS shares for 'fs1' (", 0), 0u) << err;
  MntArgs* r = nullptr;
  ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
  EXPECT_EQ(FstabRecentMountError(r), 0);
  MntArgsFree(&r);
  // The share's definition stays for the server service's next start.
  char kept[64];
  EXPECT_EQ(RegReadValue(REGROOT_HKLM, "SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\Shares",
                         "projects", nullptr, sizeof kept, kept),
            0);
}

}  // namespace
