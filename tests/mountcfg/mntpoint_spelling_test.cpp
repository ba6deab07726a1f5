// One folder, one mount point, whatever its spelling (links and drive roots
// included): another file system's check, store, mount and unmount through
// another spelling of a mounted file system's folder are refused or leave
// that folder alone, with two and three file systems; and the forms that
// were refused or accepted before still are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "winsim/paths.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace {

using client_test::ClientTest;

std::string volume_at(const std::string& mount_point) {
  char v[272];
  return GetVolumeNameForVolumeMountPointA(mount_point.c_str(), v, sizeof v) ? v : "";
}

class SpellingTest : public ClientTest {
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
  int mount(const char* name) { return FsMountByName(name, err_, sizeof err_); }
  bool mounted_by_driver(const char* name) {
    for (const auto& e : winsim::xrfs_mount_log())
      if (e.fsname == name) return true;
    return false;
  }
  // Where a file system's volume is mounted now.
  std::string mount_points_of(const char* name) {
    FsStatus* s = nullptr;
    EXPECT_EQ(FsStatusQuery(name, &s), 0);
    std::string mps = s ? s->mount_points : "";
    FsStatusFree(&s);
    return mps;
  }
  char err_[512] = {};
  char msg_[512] = {};
};

struct Spelling {
  const char* alpha;   // alpha's configured mount point
  const char* beta;    // another spelling of the same folder, beta's
  const char* folder;  // the folder, as alpha's volume lists it
};

class SameFolderTest : public SpellingTest, public testing::WithParamInterface<Spelling> {};

// alpha is mounted; beta names alpha's folder otherwise. Its check and its
// store are refused, a record of it put in the registry by hand does not
// mount (the driver is never asked: no second volume on the folder), and
// its unmount leaves alpha's mount point and folder. gamma, on a folder
// whose name begins with alpha's, mounts and unmounts beside it. alpha's own
// unmount then takes its folder away.
TEST_P(SameFolderTest, AnotherFileSystemCannotTakeTheFolder) {
  const Spelling& s = GetParam();
  const std::string folder = s.folder;
  configure("alpha", s.alpha);
  ASSERT_EQ(mount("alpha"), 0) << err_;
  FsStatus* st = nullptr;
  ASSERT_EQ(FsStatusQuery("alpha", &st), 0);
  const std::string alpha = st->volume;
  FsStatusFree(&st);
  ASSERT_FALSE(alpha.empty());
  EXPECT_EQ(volume_at(folder), alpha);
  EXPECT_EQ(mount_points_of("alpha"), folder);
  const auto drive_c = tree(host("C:\\"));
  const std::string refused =
      std::string("Mount Point '") + s.beta + "' is \nnot a NTFS file system.";

  MntArgs* beta = record("beta", s.beta);
  EXPECT_EQ(MntArgsCheckMntPoint(beta, msg_, sizeof msg_), 22);
  EXPECT_EQ(msg_, refused);
  EXPECT_EQ(MntPointPrepareDir(beta, 1, msg_, sizeof msg_), 22);
  uint64_t all = MNTMASK_ALL;
  EXPECT_EQ(FstabWriteMntArgs(beta, &all), 22);
  MntArgs* found = nullptr;
  EXPECT_EQ(FstabFindByFsname("beta", &found), 2);
  MntArgsFree(&beta);

  store_raw("beta", s.beta);
  EXPECT_EQ(mount("beta"), 22);
  EXPECT_EQ(err_, refused);
  EXPECT_FALSE(mounted_by_driver("beta"));
  EXPECT_EQ(FsUnmount("beta"), 0);
  EXPECT_EQ(volume_at(folder), alpha);
  EXPECT_EQ(mount_points_of("alpha"), folder);
  EXPECT_EQ(tree(host("C:\\")), drive_c);

  // A third file system on a folder whose name begins with alpha's.
  configure("gamma", "C:\\Mnt\\.\\ab");
  ASSERT_EQ(mount("gamma"), 0) << err_;
  EXPECT_EQ(mount_points_of("gamma"), "C:\\Mnt\\ab\\");
  EXPECT_EQ(FsUnmount("gamma"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\ab")));
  EXPECT_EQ(volume_at(folder), alpha);
  EXPECT_EQ(FsUnmountAllConfigured(), 0);
  EXPECT_EQ(volume_at(folder), "");
  // Its parent (as alpha's volume spells it), which alpha's mount made, stays, empty.
  const std::string parent = host(folder.substr(0, folder.rfind('\\', folder.size() - 2)));
  EXPECT_TRUE(std::filesystem::is_directory(parent));
  EXPECT_EQ(tree(parent), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SameFolderTest,
    testing::Values(Spelling{"C:\\Mnt\\a", "C:\\Mnt\\.\\a", "C:\\Mnt\\a\\"},
                    Spelling{"C:\\Mnt\\a", "C:\\Mnt\\zz\\..\\a", "C:\\Mnt\\a\\"},
                    Spelling{"C:\\Mnt\\a", "C:\\Mnt\\\\a", "C:\\Mnt\\a\\"},
                    Spelling{"C:\\Mnt\\a", "C:\\.\\Mnt\\a\\", "C:\\Mnt\\a\\"},
                    Spelling{"C:\\Mnt\\a", "c:\\MNT\\A", "C:\\Mnt\\a\\"},
                    Spelling{"C:\\Mnt\\.\\dot", "C:\\Mnt\\dot", "C:\\Mnt\\dot\\"},
                    Spelling{"c:\\mnt\\\\b\\", "C:\\Mnt\\B\\.\\", "c:\\mnt\\b\\"}));

// Forms whose answer does not depend on the spelling rules: forward slashes
// and climbs above the root stay refused with 3, another volume's drive
// letter with 16 however typed, and a folder whose name begins with a
// mounted one's is free.
TEST_F(SpellingTest, FormsThatKeepTheirAnswer) {
  configure("alpha", "C:\\Mnt\\a");
  ASSERT_EQ(mount("alpha"), 0) << err_;
  configure("delta", "E:");
  ASSERT_EQ(mount("delta"), 0) << err_;
  struct Case {
    const char* mntpoint;
    int check;
    const char* message;  // null: none
  } const cases[] = {
      {"C:/Mnt/b", 3, "'C:/Mnt/b' is not on a valid drive letter."},
      {"C:\\..\\x", 3, "'C:\\..\\x' is not on a valid drive letter."},
      {"C:\\Mnt\\..\\..\\a", 3, "'C:\\Mnt\\..\\..\\a' is not on a valid drive letter."},
      {"e:\\", 16, "Mount point 'e:\\' is already in use."},
      {"E:", 16, "Mount point 'E:' is already in use."},
      {"C:\\Mnt\\ab", 0, nullptr},
      {"C:\\Mnt\\a b", 0, nullptr},
  };
  const auto drive_c = tree(host("C:\\"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mntpoint);
    MntArgs* beta = record("beta", c.mntpoint);
    EXPECT_EQ(MntArgsCheckMntPoint(beta, msg_, sizeof msg_), c.check);
    EXPECT_STREQ(msg_, c.message ? c.message : "");
    uint64_t all = MNTMASK_ALL;
    EXPECT_EQ(FstabWriteMntArgs(beta, &all), c.check ? 22 : 0);
    MntArgsFree(&beta);
  }
  EXPECT_EQ(tree(host("C:\\")), drive_c);
  EXPECT_EQ(mount_points_of("alpha"), "C:\\Mnt\\a\\");
  EXPECT_EQ(mount_points_of("delta"), "E:\\");
}

// alpha is mounted on C:\Mnt\a and C:\L leads to C:\Mnt. beta on C:\L\a is
// refused by the check, the store and the mount (the driver is never
// asked), and its unmount leaves alpha's folder and mount point. gamma on
// C:\L\g mounts on the folder the link leads to and its unmount takes that
// folder away, leaving the link.
TEST_F(SpellingTest, ALinkIsAnotherNameOfItsFolder) {
  make_dir("C:\\Mnt");
  ASSERT_EQ(symlink(host("C:\\Mnt").c_str(), host("C:\\L").c_str()), 0);
  configure("alpha", "C:\\Mnt\\a");
  ASSERT_EQ(mount("alpha"), 0) << err_;
  const std::string alpha = volume_at("C:\\Mnt\\a\\");
  ASSERT_FALSE(alpha.empty());
  const auto drive_c = tree(host("C:\\"));

  for (const char* beta : {"C:\\L\\a", "c:\\l\\.\\A\\"}) {
    SCOPED_TRACE(beta);
    const std::string refused =
        std::string("Mount Point '") + beta + "' is \nnot a NTFS file system.";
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
    EXPECT_FALSE(mounted_by_driver("beta"));
    EXPECT_EQ(FsUnmount("beta"), 0);
    EXPECT_EQ(volume_at("C:\\Mnt\\a\\"), alpha);
    EXPECT_EQ(volume_at("C:\\L\\a\\"), alpha);
    EXPECT_EQ(mount_points_of("alpha"), "C:\\Mnt\\a\\");
    EXPECT_EQ(tree(host("C:\\")), drive_c);
  }

  configure("gamma", "C:\\L\\g");
  ASSERT_EQ(mount("gamma"), 0) << err_;
  EXPECT_EQ(mount_points_of("gamma"), "C:\\Mnt\\g\\");
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\g")));
  EXPECT_EQ(FsUnmount("gamma"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\g")));
  EXPECT_TRUE(std::filesystem::is_symlink(host("C:\\L")));
  EXPECT_EQ(FsUnmount("alpha"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\a")));
}

// A drive's root spelled as a folder ("E:\.", "e:\\", "E:\a\..") is the
// drive: another volume's letter and the system's C: are in use (16) as
// when typed "E:", a free letter passes in every spelling, the store names
// its key by the letter, and a record put in the registry by hand mounts on
// the drive letter (with its DOS device), mounts again, and unmounts, and
// no folder of any drive is made or removed on the way.
TEST_F(SpellingTest, ADriveRootSpelledAsAFolderIsTheDrive) {
  winsim::VolumeSpec other;
  other.name = "\\\\?\\Volume{0000000e-0000-4000-8000-00000000000e}\\";
  other.nt_device = "\\Device\\HarddiskVolume5";
  other.fs_type = "NTFS";
  ASSERT_EQ(winsim::volume_add(other), 0);
  ASSERT_TRUE(SetVolumeMountPointA("E:\\", other.name.c_str()));
  const auto drives = tree(winsim::host_dir() + "/drives");
  for (const char* taken : {"E:\\.", "e:\\\\", "E:\\.\\", "E:\\x\\..", "C:\\.", "c:\\\\"}) {
    SCOPED_TRACE(taken);
    MntArgs* beta = record("beta", taken);
    EXPECT_EQ(MntArgsCheckMntPoint(beta, msg_, sizeof msg_), 16);
    EXPECT_EQ(msg_, std::string("Mount point '") + taken + "' is already in use.");
    MntArgsFree(&beta);
  }
  for (const char* free : {"F:\\.", "f:\\\\", "F:\\x\\..\\"}) {
    SCOPED_TRACE(free);
    MntArgs* beta = record("beta", free);
    EXPECT_EQ(MntArgsCheckMntPoint(beta, msg_, sizeof msg_), 0) << msg_;
    char key[sizeof beta->fstab_key];
    EXPECT_EQ(FstabSubkeyName(beta, key), 0);
    EXPECT_EQ(std::string(key), std::string(free, 1) + ":");
    MntArgsFree(&beta);
  }
  EXPECT_EQ(tree(winsim::host_dir() + "/drives"), drives);

  store_raw("gamma", "F:\\.");
  ASSERT_EQ(mount("gamma"), 0) << err_;
  EXPECT_EQ(mount_points_of("gamma"), "F:\\");
  char target[300];
  ASSERT_NE(QueryDosDeviceA("F:", target, sizeof target), 0u);
  EXPECT_STREQ(target, "\\Device\\HyfsDisk_gamma");
  ASSERT_EQ(mount("gamma"), 0) << err_;  // already mounted: the letter is kept
  EXPECT_EQ(mount_points_of("gamma"), "F:\\");
  EXPECT_EQ(FsUnmount("gamma"), 0);
  EXPECT_EQ(volume_at("F:\\"), "");
  EXPECT_EQ(QueryDosDeviceA("F:", target, sizeof target), 0u);
  EXPECT_EQ(volume_at("E:\\"), other.name);
  EXPECT_EQ(tree(winsim::host_dir() + "/drives"), drives);
}

// Preparing a folder inside another file system's mounted folder is refused
// before anything is made there: that folder stays empty, and its own
// unmount still takes it away.
TEST_F(SpellingTest, APreparationMakesNothingInAnotherFileSystemsFolder) {
  configure("alpha", "C:\\Mnt\\a");
  ASSERT_EQ(mount("alpha"), 0) << err_;
  const auto drive_c = tree(host("C:\\"));
  for (const char* inside : {"C:\\Mnt\\a\\sub", "C:\\Mnt\\a\\sub\\deeper", "c:\\mnt\\.\\A\\x"}) {
    SCOPED_TRACE(inside);
    MntArgs* beta = record("beta", inside);
    EXPECT_EQ(MntPointCreateDir(beta, msg_, sizeof msg_), 22);
    EXPECT_EQ(msg_, std::string("Mount Point '") + inside + "' is \nnot a NTFS file system.");
    MntArgsFree(&beta);
    EXPECT_EQ(tree(host("C:\\")), drive_c);
  }
  EXPECT_EQ(FsUnmount("alpha"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\a")));
}

}  // namespace
