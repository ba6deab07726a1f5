// An unmount that fails after it detached the volume puts back what it
// detached, and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/mount.h"
#include "support/fresh_host.h"
#include "winsim/services.h"
#include "winsim/sleep.h"
#include "winsim/xrfsdev.h"

namespace {

class UnmountFailedPutBack : public xrfs_test::FreshHostTest {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    winsim::sleep_set_virtual(true);  // the wait for the volume ends at once
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    SC_HANDLE s = CreateServiceA(m, "xrfs", "xrfs", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                 SERVICE_AUTO_START, 1, "x.sys", nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(m);
    ASSERT_EQ(winsim::service_set_state("xrfs", SERVICE_RUNNING), 0);
  }
  void TearDown() override {
    winsim::xrfs_set_volume_linger(0);
    winsim::sleep_set_virtual(false);
    FreshHostTest::TearDown();
  }
  static std::string mount_points(const char* fsname) {
    FsStatus* st = nullptr;
    if (FsStatusQuery(fsname, &st) != 0) return "(no status)";
    std::string out;
    for (const char* p = st->mount_points; *p; p += strlen(p) + 1) out += std::string(p) + ";";
    FsStatusFree(&st);
    return out;
  }
};

// The file system is mounted on E:; its record was then saved with G: (as
// the properties sheet saves a change "to apply on reboot" when the file
// system cannot be unmounted). An unmount whose volume does not go fails:
// the file system must be left on E: alone, not given G: as well.
TEST_F(UnmountFailedPutBack, FailedUnmountLeavesTheMountPointsItFound) {
  MntArgs* r = MntArgsNew();
  ASSERT_NE(r, nullptr);
  snprintf(r->fsname, sizeof r->fsname, "data1");
  snprintf(r->mntpoint, sizeof r->mntpoint, "E:");
  const uint64_t mask = MNTMASK_ALL;
  ASSERT_EQ(FstabWriteMntArgs(r, &mask), 0);
  MntArgsFree(&r);
  char err[256] = "";
  ASSERT_EQ(FsMountByName("data1", err, sizeof err), 0) << err;
  ASSERT_EQ(mount_points("data1"), "E:\\;");

  MntArgs* stored = nullptr;
  ASSERT_EQ(FstabFindByFsname("data1", &stored), 0);
  MntArgs* moved = MntArgsDup(stored);
  ASSERT_NE(moved, nullptr);
  moved->fstab_key[0] = '\0';
  snprintf(moved->mntpoint, sizeof moved->mntpoint, "G:");
  ASSERT_EQ(FstabReplaceMntArgs(stored, moved, &mask), 0);
  MntArgsFree(&stored);
  MntArgsFree(&moved);
  ASSERT_EQ(mount_points("data1"), "E:\\;");

  winsim::xrfs_set_volume_linger(-1);  // the dismounted volume never goes
  EXPECT_NE(FsUnmount("data1"), 0);
  EXPECT_EQ(mount_points("data1"), "E:\\;")
      << "the failed unmount attached the volume to a drive letter it never had";
}

}  // namespace
