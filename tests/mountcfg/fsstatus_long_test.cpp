// Status records hold what the checks accept: a file system mounted on the
// longest folder a record names (or on a short path through a link to a
// longer folder) lists that folder, passes its own check and stores its own
// record again, while another file system's record for the folder is still
// refused; a file system with the longest name a record holds is found,
// mounted and unmounted by that name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "winsim/volumes.h"

namespace {

using client_test::ClientTest;

class LongStatusTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    load_client_driver();
  }
  static MntArgs* record(const std::string& fsname, const std::string& mntpoint) {
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "%s", fsname.c_str());
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mntpoint.c_str());
    return r;
  }
  std::string mount_points_of(const std::string& name) {
    FsStatus* s = nullptr;
    EXPECT_EQ(FsStatusQuery(name.c_str(), &s), 0);
    std::string mps = s ? s->mount_points : "";
    FsStatusFree(&s);
    return mps;
  }
  // name is mounted at mount_point, listed as listed: its own check and a
  // store of its unchanged record pass; another file system's are refused.
  void expect_own(const std::string& name, const std::string& mount_point, const std::string& listed) {
    EXPECT_EQ(mount_points_of(name), listed);
    MntArgs* own = record(name, mount_point);
    EXPECT_EQ(MntArgsCheckMntPoint(own, msg_, sizeof msg_), 0) << msg_;
    uint64_t all = MNTMASK_ALL;
    EXPECT_EQ(FstabWriteMntArgs(own, &all), 0);
    MntArgsFree(&own);
    MntArgs* other = record("other", mount_point);
    EXPECT_NE(MntArgsCheckMntPoint(other, msg_, sizeof msg_), 0);
    EXPECT_EQ(FstabWriteMntArgs(other, &all), 22);
    MntArgsFree(&other);
  }
  char msg_[2048] = {};
  char err_[1024] = {};
};

TEST_F(LongStatusTest, LongestFoldersAreListedAndStayTheirs) {
  for (size_t length : {253, 254, 255}) {
    SCOPED_TRACE(length);
    const std::string folder = "C:\\M\\" + std::string(length - 5, 'x');
    configure("long", folder.c_str());
    ASSERT_EQ(FsMountByName("long", err_, sizeof err_), 0) << err_;
    expect_own("long", folder, folder + "\\");
    ASSERT_EQ(FsUnmount("long"), 0);
    EXPECT_FALSE(std::filesystem::exists(host(folder)));
  }
}

// A short mount point through a link stands for the longer folder the link
// leads to, which the volume lists; beyond the longest folder a list holds
// the check refuses it.
TEST_F(LongStatusTest, AShortPathThroughALinkToALongerFolder) {
  std::string deep = "C:\\Deep";
  for (int i = 0; i < 4; ++i) deep += "\\" + std::string(200, char('a' + i));
  make_dir(deep);
  ASSERT_EQ(symlink(host(deep).c_str(), host("C:\\L").c_str()), 0);
  configure("linked", "C:\\L\\m");
  ASSERT_EQ(FsMountByName("linked", err_, sizeof err_), 0) << err_;
  expect_own("linked", "C:\\L\\m", deep + "\\m\\");
  ASSERT_EQ(FsUnmount("linked"), 0);
  EXPECT_FALSE(std::filesystem::exists(host(deep + "\\m")));

  const std::string deeper = deep + "\\" + std::string(200, 'e') + "\\" + std::string(200, 'f');
  make_dir(deeper);
  ASSERT_EQ(symlink(host(deeper).c_str(), host("C:\\K").c_str()), 0);
  ASSERT_GT(deeper.size() + 2, MNT_FOLDER_MAX);
  MntArgs* r = record("deeper", "C:\\K\\m");
  EXPECT_EQ(MntArgsCheckMntPoint(r, msg_, sizeof msg_), 38);
  EXPECT_STREQ(msg_, "Mount point name is too long:\n'C:\\K\\m'");
  MntArgsFree(&r);
}

// The longest file-system name a record holds, on a drive letter: its status
// finds its record and volume, so it mounts, lists its letter, and unmounts;
// one more character is no file system's status.
TEST_F(LongStatusTest, LongestFileSystemNameMountsAndUnmounts) {
  for (size_t length : {254, 255}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'f');
    configure(name.c_str(), "E:");
    ASSERT_EQ(FsMountByName(name.c_str(), err_, sizeof err_), 0) << err_;
    FsStatus* s = nullptr;
    ASSERT_EQ(FsStatusQuery(name.c_str(), &s), 0);
    ASSERT_NE(s->mntargs, nullptr);
    EXPECT_STREQ(s->mount_points, "E:\\");
    EXPECT_EQ(std::string(s->device), "\\Device\\HyfsDisk_" + name);
    FsStatusFree(&s);
    EXPECT_EQ(FsUnmount(name.c_str()), 0);
    EXPECT_EQ(mount_points_of(name), "");
    MntArgs* r = nullptr;
    ASSERT_EQ(FstabFindByFsname(name.c_str(), &r), 0);
    EXPECT_EQ(FstabDeleteMntArgs(r), 0);
    MntArgsFree(&r);
  }
  FsStatus* s = nullptr;
  EXPECT_EQ(FsStatusQuery(std::string(256, 'f').c_str(), &s), 38);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
