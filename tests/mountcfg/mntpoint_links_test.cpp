// Links on the host, the counterpart of junctions, in mount points: a path
// through a link names the folder the link leads to, so another file
// system's folder stays its own under the link's name; and a link that
// leads off the machine's drives takes no mount point with it: nothing
// outside is made, listed as a mount folder, or removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "support/test_env.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace {

using client_test::ClientTest;
namespace fs = std::filesystem;

class LinkTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    load_client_driver();
  }
  static MntArgs* record(const char* fsname, const std::string& mntpoint) {
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "%s", fsname);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mntpoint.c_str());
    return r;
  }
  static std::string volume_at(const std::string& mount_point) {
    char v[272];
    return GetVolumeNameForVolumeMountPointA(mount_point.c_str(), v, sizeof v) ? v : "";
  }
  static std::string mount_points_of(const char* name) {
    FsStatus* s = nullptr;
    EXPECT_EQ(FsStatusQuery(name, &s), 0);
    std::string mps = s ? s->mount_points : "";
    FsStatusFree(&s);
    return mps;
  }
  static bool asked_driver(const char* name) {
    for (const auto& e : winsim::xrfs_mount_log())
      if (e.fsname == name) return true;
    return false;
  }
  int mount(const char* name) { return FsMountByName(name, err_, sizeof err_); }
  char err_[512] = {};
  char msg_[512] = {};
};

// alpha is mounted on C:\Mnt\a and C:\L leads to C:\Mnt. beta on C:\L\a is
// refused by the check, the store and the mount (the driver is never
// asked), and its unmount leaves alpha's folder and mount point. gamma on
// C:\L\g mounts on the folder the link leads to and its unmount takes that
// folder away, leaving the link.
TEST_F(LinkTest, ALinkIsAnotherNameOfItsFolder) {
  make_dir("C:\\Mnt");
  ASSERT_EQ(symlink(host("C:\\Mnt").c_str(), host("C:\\L").c_str()), 0);
  configure("alpha", "C:\\Mnt\\a");
  ASSERT_EQ(mount("alpha"), 0) << err_;
  const std::string alpha = volume_at("C:\\Mnt\\a\\");
  ASSERT_FALSE(alpha.empty());
  const auto drive_c = tree(host("C:\\"));

  for (const char* beta : {"C:\\L\\a", "c:\\l\\.\\A\\"}) {
    SCOPED_TRACE(beta);
    const std::string refused = std::string("Mount Point '") + beta + "' is \nnot a NTFS file system.";
    MntArgs* r = record("beta", beta);
    EXPECT_EQ(MntArgsCheckMntPoint(r, msg_, sizeof msg_), 22);
    EXPECT_EQ(msg_, refused);
    EXPECT_EQ(MntPointCreateDir(r, msg_, sizeof msg_), 22);
    uint64_t all = MNTMASK_ALL;
    EXPECT_EQ(FstabWriteMntArgs(r, &all), 22);
    MntArgsFree(&r);
    store_raw("beta", beta);
    EXPECT_EQ(mount("beta"), 22);
    EXPECT_EQ(err_, refused);
    EXPECT_FALSE(asked_driver("beta"));
    EXPECT_EQ(FsUnmount("beta"), 0);
    EXPECT_EQ(volume_at("C:\\Mnt\\a\\"), alpha);
    EXPECT_EQ(volume_at("C:\\L\\a\\"), alpha);
    EXPECT_EQ(mount_points_of("alpha"), "C:\\Mnt\\a\\");
    EXPECT_EQ(tree(host("C:\\")), drive_c);
  }

  configure("gamma", "C:\\L\\g");
  ASSERT_EQ(mount("gamma"), 0) << err_;
  EXPECT_EQ(mount_points_of("gamma"), "C:\\Mnt\\g\\");
  EXPECT_TRUE(fs::is_directory(host("C:\\Mnt\\g")));
  EXPECT_EQ(FsUnmount("gamma"), 0);
  EXPECT_FALSE(fs::exists(host("C:\\Mnt\\g")));
  EXPECT_TRUE(fs::is_symlink(host("C:\\L")));
  EXPECT_EQ(FsUnmount("alpha"), 0);
  EXPECT_FALSE(fs::exists(host("C:\\Mnt\\a")));
}

// C:\Out leads to a folder of the host outside the machine's drives, which
// holds a folder and a file of its own. Every entry that takes a mount point
// refuses each path through the link as not on a drive (3), the store and
// the mount included, and the unmount passes it over: nothing outside is
// made or removed, and the link stays.
TEST_F(LinkTest, ALinkOffTheDrivesLeavesTheMachine) {
  static int serial = 0;
  const std::string outside = xrfs_test::base_dir() + "/off-machine-" + std::to_string(++serial);
  fs::create_directories(outside + "/pre");
  std::ofstream(outside + "/file") << "kept";
  ASSERT_EQ(symlink(outside.c_str(), host("C:\\Out").c_str()), 0);
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  FsStatus* fs1 = nullptr;
  ASSERT_EQ(FsStatusQuery("fs1", &fs1), 0);
  const std::string device = fs1->device, volume = fs1->volume;
  FsStatusFree(&fs1);
  const auto before = tree(outside);
  const auto drive_c = tree(host("C:\\"));

  for (const std::string mp : {"C:\\Out\\new\\deep", "C:\\Out\\pre", "c:\\out", "C:\\Out\\.\\pre\\"}) {
    SCOPED_TRACE(mp);
    const std::string refused = "'" + mp + "' is not on a valid drive letter.";
    MntArgs* r = record("fs2", mp);
    EXPECT_EQ(MntArgsCheckMntPoint(r, msg_, sizeof msg_), 3);
    EXPECT_EQ(msg_, refused);
    EXPECT_EQ(MntPointCreateDir(r, msg_, sizeof msg_), 3);
    EXPECT_EQ(msg_, refused);
    uint64_t all = MNTMASK_ALL;
    EXPECT_EQ(FstabWriteMntArgs(r, &all), 22);
    MntArgsFree(&r);
    EXPECT_EQ(FsAddMountPoint("fs1", mp.c_str(), device.c_str(), volume.c_str()), 3);
    EXPECT_EQ(MntPointRemove(mp.c_str(), device.c_str()), 0);

    store_raw("fs2", mp);
    EXPECT_EQ(mount("fs2"), 3);
    EXPECT_EQ(err_, refused);
    EXPECT_EQ(FsUnmount("fs2"), 0);
    EXPECT_EQ(tree(outside), before);
    EXPECT_EQ(tree(host("C:\\")), drive_c);
  }
  EXPECT_FALSE(asked_driver("fs2"));
  EXPECT_EQ(mount_points_of("fs1"), "E:\\");
  EXPECT_EQ(FsUnmountAllConfigured(), 0);
  EXPECT_EQ(volume_at("E:\\"), "");
  EXPECT_EQ(tree(outside), before);
  fs::remove_all(outside);
}

}  // namespace
