// A folder mount point that is not on a drive of the machine (rooted,
// relative, drive-relative, forward slashes, through a link that leads off
// the drives) is refused by every entry that takes one, before anything on
// the host is touched; a record of one that reached the registry some other
// way neither mounts nor stops an unmount.
//
// These paths would name folders of the real host. The test works in a
// scratch folder of its own: it is the working folder (for the relative
// forms), the rooted forms and the link C:\Out point into it, and it must
// stay as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "support/test_env.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace {

using client_test::ClientTest;

std::vector<std::string> g_log;
void keep_log(int, const char* text) { g_log.emplace_back(text); }

class OffDriveTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    load_client_driver();
    static int serial = 0;
    scratch_ = xrfs_test::base_dir() + "/offdrive-" + std::to_string(++serial);
    std::filesystem::create_directories(scratch_ + "/keep");
    std::filesystem::create_directories(scratch_ + "/rel");
    // A dead link in the scratch folder, as a dead mount folder looks.
    ASSERT_EQ(symlink((scratch_ + "/nowhere").c_str(), (scratch_ + "/dead").c_str()), 0);
    // A link on drive C: that leads to the scratch folder, off the drives.
    make_dir("C:\\");
    ASSERT_EQ(symlink(scratch_.c_str(), host("C:\\Out").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
    saved_hook_ = lib_hooks.msg_hook;
    lib_hooks.msg_hook = keep_log;
    g_log.clear();
  }
  void TearDown() override {
    lib_hooks.msg_hook = saved_hook_;
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
    ClientTest::TearDown();
  }
  // A rooted system path ("\tmp\...\name") into the scratch folder.
  std::string rooted(const std::string& name) const {
    std::string p = scratch_ + "/" + name;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  static bool logged(const std::string& mount_point) {
    for (const auto& line : g_log)
      if (line.find("'" + mount_point + "' is not on a valid drive letter") != std::string::npos)
        return true;
    return false;
  }
  std::string scratch_;
  std::string saved_cwd_;
  msg_hook_fn saved_hook_ = nullptr;
  char msg_[512] = {};
  char err_[512] = {};
};

// Each form through check, preparation, creation, the store, attaching,
// mounting a record put in the registry by hand, detaching and unmounting
// (one at a time and all configured): 3 and the Part's text where a result
// is given, nothing made, removed or replaced in the scratch folder or on
// drive C:, and the unmount of everything else still runs.
TEST_F(OffDriveTest, EveryEntryRefusesAFolderOnNoDrive) {
  configure("fs1", "E:");
  make_dir("C:\\Mnt");
  char text[512];
  ASSERT_EQ(FsMountByName("fs1", text, sizeof text), 0) << text;
  FsStatus* fs1 = nullptr;
  ASSERT_EQ(FsStatusQuery("fs1", &fs1), 0);
  const std::string device = fs1->device, volume = fs1->volume;
  FsStatusFree(&fs1);

  const std::vector<std::string> forms = {
      rooted("new\\m"), rooted("keep"), rooted("dead"), scratch_ + "/keep/m",
      "rel\\m",         "new\\m",       "C:rel\\m",     "C:/Mnt/new",
      "C:\\Out\\new\\m", "C:\\Out\\keep", "c:\\out",      "C:\\Out\\.\\keep\\",
  };
  const auto scratch = tree(scratch_);
  for (const std::string& mp : forms) {
    SCOPED_TRACE(mp);
    const auto before = tree(scratch_);
    const auto drive_c = tree(host("C:\\"));
    const std::string refused = "'" + mp + "' is not on a valid drive letter.";
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "fs2");
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mp.c_str());
    EXPECT_EQ(MntArgsCheckMntPoint(r, msg_, sizeof msg_), 3);
    EXPECT_EQ(msg_, refused);
    EXPECT_EQ(MntPointPrepareDir(r, 0, msg_, sizeof msg_), 3);
    EXPECT_EQ(msg_, refused);
    EXPECT_EQ(MntPointCreateDir(r, msg_, sizeof msg_), 3);
    EXPECT_EQ(msg_, refused);
    uint64_t all = MNTMASK_ALL;
    EXPECT_EQ(FstabWriteMntArgs(r, &all), 22);
    MntArgsFree(&r);

    EXPECT_EQ(FsAddMountPoint("fs1", mp.c_str(), device.c_str(), volume.c_str()), 3);
    EXPECT_EQ(MntPointRemove(mp.c_str(), device.c_str()), 0);
    EXPECT_TRUE(logged(mp));

    store_raw("fs2", mp);
    EXPECT_EQ(FsMountByName("fs2", err_, sizeof err_), 3);
    EXPECT_EQ(err_, refused);
    EXPECT_EQ(FsUnmount("fs2"), 0);

    EXPECT_EQ(tree(scratch_), before);
    EXPECT_EQ(tree(host("C:\\")), drive_c);
  }
  for (const auto& e : winsim::xrfs_mount_log()) EXPECT_NE(e.fsname, "fs2");
  // fs1 attached nowhere else; unmounting every configured file system
  // passes over fs2's folder and still takes fs1 away.
  FsStatus* st = nullptr;
  ASSERT_EQ(FsStatusQuery("fs1", &st), 0);
  EXPECT_EQ(std::string(st->mount_points), "E:\\");
  FsStatusFree(&st);
  g_log.clear();
  EXPECT_EQ(FsUnmountAllConfigured(), 0);
  char name[80];
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("E:\\", name, sizeof name));
  EXPECT_TRUE(logged(forms.back()));
  EXPECT_EQ(tree(scratch_), scratch);
}

}  // namespace
