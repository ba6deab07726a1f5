// Mounting and unmounting through the client driver stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "client_fixture.h"
#include "common/startup/root.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mount.h"
#include "winsim/shares.h"
#include "winsim/vclock.h"
#include "winsim/volumes.h"

namespace {

using client_test::ClientTest;

uint32_t le32(const uint8_t* b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t{b[off + 3]} << 24;
}
uint64_t le64(const uint8_t* b, size_t off) {
  return le32(b, off) | uint64_t{le32(b, off + 4)} << 32;
}

std::string volume_at(const char* mount_point) {
  char v[272];
  return GetVolumeNameForVolumeMountPointA(mount_point, v, sizeof v) ? v : "";
}

std::string dos_target(const char* name) {
  char t[300];
  return QueryDosDeviceA(name, t, sizeof t) ? t : "";
}

class MountTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    load_client_driver();
  }
  int mount(const char* name) { return FsMountByName(name, err_, sizeof err_); }
  std::string status_of(const char* name) {
    FsStatus* s = nullptr;
    EXPECT_EQ(FsStatusQuery(name, &s), 0);
    std::string mps = s->mount_points;
    FsStatusFree(&s);
    return mps;
  }
  char err_[512] = {};
};

TEST(MountControl, LayoutByOffset) {
  MntArgs* r = MntArgsNew();
  snprintf(r->fsname, sizeof r->fsname, "fs1");
  snprintf(r->mntpoint, sizeof r->mntpoint, "E:");
  r->numnicargs = 3;
  r->nics[0].Windowsize = 0x11223344;
  r->nics[2].ConnectTimeout = 77;
  r->dlan_global.Sbufsize = 512;
  r->client_guid[0] = 0xAB;
  r->syslog = 5;
  r->mntoptions = 0x800000080ull;
  ASSERT_EQ(MountControlSize(r), 1304u);
  uint8_t buf[1304];
  ASSERT_EQ(MountControlEncode(r, buf, sizeof buf), 0);
  EXPECT_EQ(le32(buf, 0), 5u);
  EXPECT_EQ(le32(buf, 4), 0u);
  EXPECT_EQ(buf[8 + 8], 5);
  EXPECT_EQ(le64(buf, 8 + 16), 0x800000080ull);
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 8 + 388), "fs1");
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 8 + 644), "E:");
  EXPECT_EQ(le32(buf, 8 + 992), 3u);
  EXPECT_EQ(buf[1012], 0xAB);
  EXPECT_EQ(le64(buf, 1032), reinterpret_cast<uintptr_t>(buf + 1104));
  EXPECT_EQ(le32(buf, 1040 + 40), 512u);
  EXPECT_EQ(le32(buf, 1104 + 32), 0x11223344u);
  EXPECT_EQ(le32(buf, 1104 + 128 + 60), 77u);
  EXPECT_EQ(le64(buf, 1296), 0u);
  r->numnicargs = 11;
  EXPECT_EQ(MountControlSize(r), 0u);
  EXPECT_NE(MountControlEncode(r, buf, sizeof buf), 0);
  MntArgsFree(&r);
}

TEST_F(MountTest, DriveLetterMountEndToEnd) {
  set_dword("Software\\Bexa\\Xerith File System\\1", "SysLogLevel", 3);
  configure("fs1", "e:\\");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  // The upper-case letter is attached and its DOS device names the volume.
  std::string volume = volume_at("E:\\");
  EXPECT_FALSE(volume.empty());
  EXPECT_EQ(dos_target("E:"), "\\Device\\HyfsDisk_fs1");
  EXPECT_EQ(std::string(status_of("fs1")), "E:\\");
  auto log = winsim::xrfs_mount_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].fsname, "fs1");
  EXPECT_EQ(log[0].syslog, 3);
  EXPECT_TRUE(log[0].mntoptions & MNTOPT_ALWAYS);
  EXPECT_FALSE(log[0].mntoptions & MNTOPT_RECENT_MOUNT_ERROR);
  // The volume is named by the client GUID the store keeps.
  MntArgs* r = nullptr;
  ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
  char guid_name[80];
  FsStatusGuidVolumeName(r->client_guid, guid_name, sizeof guid_name);
  EXPECT_EQ(volume, guid_name);
  auto values = values_of(std::string(FSTAB_KEY) + "\\" + r->fstab_key);
  EXPECT_EQ(values["LastErr"].dword(), 0u);
  MntArgsFree(&r);
}

TEST_F(MountTest, AlreadyMountedStillAttachesAndIsNoted) {
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  ASSERT_TRUE(DeleteVolumeMountPointA("E:\\"));
  VolList* list = nullptr;
  ASSERT_EQ(VolListLoadConfigured(&list), 0);
  ASSERT_NE(list->first, nullptr);
  EXPECT_EQ(FsMount(list->first, err_, sizeof err_), 0) << err_;
  EXPECT_TRUE(list->first->flags & VOLNODE_NOTED);
  EXPECT_FALSE(list->first->flags & VOLNODE_BUSY);
  EXPECT_FALSE(volume_at("E:\\").empty());
  EXPECT_EQ(winsim::xrfs_mount_log().back().result, 183);
  VolListFree(&list);
}

TEST_F(MountTest, FolderMountTakesTheDriveLetterAway) {
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  std::string volume = volume_at("E:\\");
  // Reconfigure the same file system onto a folder and mount again.
  MntArgs* r = nullptr;
  ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
  ASSERT_EQ(FstabDeleteMntArgs(r), 0);
  MntArgsFree(&r);
  configure("fs1", "C:\\mnt\\fs1");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  EXPECT_EQ(volume_at("C:\\mnt\\fs1\\"), volume);
  EXPECT_TRUE(volume_at("E:\\").empty());
  EXPECT_EQ(dos_target("E:"), "");
}

TEST_F(MountTest, FailedMountIsRecordedAndFlaggedNextTime) {
  configure("fs1", "C:\\mnt\\new\\fs1");
  winsim::xrfs_set_mount_error("fs1", 31);
  EXPECT_EQ(mount("fs1"), 31);
  EXPECT_STREQ(err_, "Mount control request failed for 'fs1' (31/0x1F)");
  // The folder this mount made is gone again; its parent stays.
  EXPECT_FALSE(std::filesystem::exists(host("C:\\mnt\\new\\fs1")));
  winsim::xrfs_set_mount_error("fs1", 0);
  ASSERT_EQ(mount("fs1"), 0) << err_;
  EXPECT_TRUE(winsim::xrfs_mount_log().back().mntoptions & MNTOPT_RECENT_MOUNT_ERROR);
}

TEST_F(MountTest, MountWithoutDriverOrConfiguration) {
  EXPECT_EQ(mount("nothere"), 2);
  EXPECT_STREQ(err_, "Internal Error: 'nothere' not found in list (2/0x2)");
  configure("fs1", "E:");
  winsim::service_set_state("xrfs", SERVICE_STOPPED);
  EXPECT_EQ(mount("fs1"), 2);
  EXPECT_STREQ(err_, "Mount control request failed for 'fs1' (2/0x2)");
}

TEST_F(MountTest, MountAllTwiceNotesTheDoneNodes) {
  configure("fs1", "E:");
  configure("fs2", "F:");
  VolList* list = nullptr;
  ASSERT_EQ(VolListLoadConfigured(&list), 0);
  EXPECT_EQ(VolListMountAll(list, err_, sizeof err_), 0);
  for (VolNode* n = list->first; n; n = n->next) {
    EXPECT_TRUE(n->flags & VOLNODE_DONE);
    EXPECT_EQ(n->error, 0);
  }
  size_t requests = winsim::xrfs_mount_log().size();
  EXPECT_EQ(VolListMountAll(list, err_, sizeof err_), 0);
  EXPECT_EQ(winsim::xrfs_mount_log().size(), requests);
  for (VolNode* n = list->first; n; n = n->next) EXPECT_TRUE(n->flags & VOLNODE_NOTED);
  VolListFree(&list);
}

TEST_F(MountTest, UnmountRemovesEverything) {
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  EXPECT_EQ(FsUnmount("fs1"), 0);
  EXPECT_TRUE(volume_at("E:\\").empty());
  EXPECT_EQ(dos_target("E:"), "");
  FsStatus* s = nullptr;
  ASSERT_EQ(FsStatusQuery("fs1", &s), 0);
  EXPECT_STREQ(s->mount_points, "");
  EXPECT_STREQ(s->fs_type, "");
  FsStatusFree(&s);
  // Nothing configured and nothing mounted: nothing to do.
  EXPECT_EQ(FsUnmount("neverheard"), 0);
}

// A file-system name is one name whatever its case, as the store and the
// driver take it: a mounted file system whose record is gone unmounts by
// any case of its name, and a name that is not mounted still changes
// nothing.
TEST_F(MountTest, UnmountFindsTheVolumeWhateverTheNamesCase) {
  for (const char* asked : {"DATA1", "data1", "Data1"}) {
    SCOPED_TRACE(asked);
    configure("Data1", "E:");
    ASSERT_EQ(mount("Data1"), 0) << err_;
    MntArgs* r = nullptr;
    ASSERT_EQ(FstabFindByFsname("Data1", &r), 0);
    ASSERT_EQ(FstabDeleteMntArgs(r), 0);
    MntArgsFree(&r);
    ASSERT_FALSE(volume_at("E:\\").empty());
    EXPECT_EQ(FsUnmount("data2"), 0);
    EXPECT_FALSE(volume_at("E:\\").empty());
    EXPECT_EQ(FsUnmount(asked), 0);
    EXPECT_TRUE(volume_at("E:\\").empty());
    EXPECT_EQ(dos_target("E:"), "");
  }
}

TEST_F(MountTest, BusyVolumeIsLeftAlone) {
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  std::string volume = volume_at("E:\\");
  winsim::volume_set_open_files(volume.c_str(), 1);
  EXPECT_EQ(FsUnmount("fs1"), 170);
  EXPECT_EQ(volume_at("E:\\"), volume);
  EXPECT_EQ(dos_target("E:"), "\\Device\\HyfsDisk_fs1");
}

TEST_F(MountTest, VolumeThatStaysTimesOutAndGetsItsMountPointBack) {
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  std::string volume = volume_at("E:\\");
  winsim::xrfs_set_volume_linger(-1);
  EXPECT_EQ(FsUnmount("fs1"), 1460);
  EXPECT_EQ(volume_at("E:\\"), volume);
  EXPECT_EQ(dos_target("E:"), "\\Device\\HyfsDisk_fs1");
}

TEST_F(MountTest, VolumeThatGoesWithinTheWait) {
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  winsim::xrfs_set_volume_linger(3000);
  EXPECT_EQ(FsUnmount("fs1"), 0);
  EXPECT_TRUE(volume_at("E:\\").empty());
}

TEST_F(MountTest, ForeignVolumeIsNotUnmounted) {
  winsim::VolumeSpec spec;
  spec.name = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\";
  spec.nt_device = "\\Device\\HyfsDisk_other";
  spec.label = "other";
  spec.fs_type = "NTFS";
  ASSERT_EQ(winsim::volume_add(spec), 0);
  ASSERT_TRUE(SetVolumeMountPointA("G:\\", spec.name.c_str()));
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "G:", "\\Device\\HyfsDisk_other"));
  EXPECT_EQ(FsUnmount("other"), 12);
  EXPECT_EQ(volume_at("G:\\"), spec.name);
}

// data1 is configured on E: but not mounted, and a USB volume holds E: now:
// unmounting data1 leaves the USB volume its letter, and mounting data1 is
// refused with 16 instead of pushing its DOS device over the letter.
TEST_F(MountTest, AnotherVolumesDriveLetterIsNeitherDetachedNorTaken) {
  configure("data1", "e:\\");
  winsim::VolumeSpec usb;
  usb.name = "\\\\?\\Volume{55555555-0000-4000-8000-000000000001}\\";
  usb.nt_device = "\\Device\\HarddiskVolume9";
  usb.label = "STICK";
  usb.fs_type = "FAT32";
  usb.drive_type = DRIVE_REMOVABLE;
  ASSERT_EQ(winsim::volume_add(usb), 0);
  ASSERT_TRUE(SetVolumeMountPointA("E:\\", usb.name.c_str()));

  EXPECT_EQ(FsUnmount("data1"), 0);
  EXPECT_EQ(volume_at("E:\\"), usb.name);

  EXPECT_EQ(mount("data1"), 16);
  EXPECT_STREQ(err_, "Failed to add mount point for 'data1' (16/0x10)");
  EXPECT_EQ(volume_at("E:\\"), usb.name);
  EXPECT_EQ(dos_target("E:"), usb.nt_device);

  // Once the letter is free again the same mount goes through.
  ASSERT_EQ(winsim::volume_remove(usb.name), 0);
  ASSERT_EQ(mount("data1"), 0) << err_;
  EXPECT_EQ(dos_target("E:"), "\\Device\\HyfsDisk_data1");
  EXPECT_EQ(FsUnmount("data1"), 0);
  EXPECT_TRUE(volume_at("E:\\").empty());
}

// A drive letter another volume holds is refused before the driver is
// asked: a mount refused after the driver's would leave the file system's
// volume presented without a mount point.
TEST_F(MountTest, DriveLetterOfAnotherVolumeIsRefusedBeforeTheDriver) {
  configure("data1", "E:");
  winsim::VolumeSpec usb;
  usb.name = "\\\\?\\Volume{55555555-0000-4000-8000-000000000002}\\";
  usb.nt_device = "\\Device\\HarddiskVolume9";
  usb.fs_type = "FAT32";
  usb.drive_type = DRIVE_REMOVABLE;
  ASSERT_EQ(winsim::volume_add(usb), 0);
  ASSERT_TRUE(SetVolumeMountPointA("E:\\", usb.name.c_str()));

  EXPECT_EQ(mount("data1"), 16);
  EXPECT_STREQ(err_, "Failed to add mount point for 'data1' (16/0x10)");
  EXPECT_TRUE(winsim::xrfs_mount_log().empty());
  FsStatus* s = nullptr;
  ASSERT_EQ(FsStatusQuery("data1", &s), 0);
  EXPECT_STREQ(s->fs_type, "");  // no volume of data1 was made
  FsStatusFree(&s);
  EXPECT_EQ(volume_at("E:\\"), usb.name);
  EXPECT_EQ(dos_target("E:"), usb.nt_device);
}

// The same for a folder where another volume is mounted.
TEST_F(MountTest, FolderOfAnotherVolumeIsRefusedBeforeTheDriver) {
  configure("data1", "C:\\Mnt\\data1");
  winsim::VolumeSpec other = client_test::volume("000000000077", "OTHER", "NTFS", DRIVE_FIXED);
  ASSERT_EQ(winsim::volume_add(other), 0);
  make_dir("C:\\Mnt\\data1");
  ASSERT_TRUE(SetVolumeMountPointA("C:\\Mnt\\data1\\", other.name.c_str()));
  EXPECT_EQ(mount("data1"), 41);
  EXPECT_STREQ(err_, "Mount point directory 'C:\\Mnt\\data1' is not empty.");
  EXPECT_TRUE(winsim::xrfs_mount_log().empty());
  EXPECT_EQ(volume_at("C:\\Mnt\\data1\\"), other.name);
}

// An unmount takes away the mount folder only when a mount made it: a
// folder the user made (empty, as a mount folder must be) stays, at its
// first unmount and after a remount; one the mount made goes, at every
// unmount, also after a failed unmount put it back.
TEST_F(MountTest, UnmountRemovesOnlyTheFolderAMountMade) {
  make_dir("C:\\Mnt\\mine");
  configure("mine", "C:\\Mnt\\mine");
  configure("made", "C:\\Mnt\\made");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const char* fs : {"mine", "made"}) ASSERT_EQ(mount(fs), 0) << err_;
    EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\made")));
    EXPECT_EQ(FsUnmount("mine"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\mine")));
    EXPECT_TRUE(volume_at("C:\\Mnt\\mine\\").empty());
    if (round == 1) {
      // A failed unmount puts the mount point back, folder and all.
      winsim::xrfs_set_volume_linger(-1);
      EXPECT_EQ(FsUnmount("made"), 1460);
      EXPECT_FALSE(volume_at("C:\\Mnt\\made\\").empty());
      winsim::xrfs_set_volume_linger(0);
    }
    EXPECT_EQ(FsUnmount("made"), 0);
    EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\made")));
  }
}

// An unmount that fails after detaching puts back every mount point the
// volume had, not only the configured one: a second mount point (and its
// folder) is not lost to an unmount that did not happen.
TEST_F(MountTest, FailedUnmountPutsBackEveryMountPoint) {
  configure("fs1", "E:");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  const std::string volume = volume_at("E:\\");
  make_dir("C:\\extra");
  ASSERT_TRUE(SetVolumeMountPointA("C:\\extra\\", volume.c_str())) << GetLastError();
  winsim::xrfs_set_volume_linger(-1);
  EXPECT_EQ(FsUnmount("fs1"), 1460);
  EXPECT_EQ(volume_at("E:\\"), volume);
  EXPECT_EQ(dos_target("E:"), "\\Device\\HyfsDisk_fs1");
  EXPECT_EQ(volume_at("C:\\extra\\"), volume);
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\extra")));
}

// alpha is configured on a folder but not mounted; beta, configured on the
// same free folder, is mounted there. Unmounting alpha (as Unmap and
// unmount-all do) leaves beta's mount point and folder in place, however
// alpha's record spells the folder.
TEST_F(MountTest, UnmountLeavesAnotherFileSystemsFolderAlone) {
  for (const char* spelling : {"C:\\Mnt\\shared", "c:\\Mnt\\shared\\"}) {
    SCOPED_TRACE(spelling);
    configure("alpha", spelling);
    // Two records on one folder: the store refuses the second, so it is one
    // another tool left.
    store_raw("beta", "C:\\Mnt\\shared");
    ASSERT_EQ(mount("beta"), 0) << err_;
    const std::string beta = volume_at("C:\\Mnt\\shared\\");
    ASSERT_FALSE(beta.empty());

    EXPECT_EQ(FsUnmount("alpha"), 0);
    EXPECT_EQ(volume_at("C:\\Mnt\\shared\\"), beta);
    EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\shared")));
    EXPECT_EQ(status_of("beta"), "C:\\Mnt\\shared\\");

    // Its own file system's unmount still takes the folder away.
    EXPECT_EQ(FsUnmount("beta"), 0);
    EXPECT_TRUE(volume_at("C:\\Mnt\\shared\\").empty());
    EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\shared")));
    for (const char* name : {"alpha", "beta"}) {
      MntArgs* r = nullptr;
      ASSERT_EQ(FstabFindByFsname(name, &r), 0);
      ASSERT_EQ(FstabDeleteMntArgs(r), 0);
      MntArgsFree(&r);
    }
  }
}

// beta's folder would lie inside alpha's mounted file system: the mount is
// refused, and the folder its preparation made there is removed again.
TEST_F(MountTest, RefusedMountRemovesTheFolderItMade) {
  configure("alpha", "C:\\Mnt\\a");
  store_raw("beta", "C:\\Mnt\\a\\b");  // inside alpha's folder: the store refuses it
  ASSERT_EQ(mount("alpha"), 0) << err_;
  EXPECT_EQ(mount("beta"), 22);
  EXPECT_STREQ(err_, "Mount Point 'C:\\Mnt\\a\\b' is \nnot a NTFS file system.");
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\a\\b")));
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\a")));
  EXPECT_FALSE(volume_at("C:\\Mnt\\a\\").empty());

  // A folder that was there before the refused mount stays.
  make_dir("C:\\Mnt\\a\\b");
  EXPECT_EQ(mount("beta"), 22);
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\a\\b")));
}

// A failed mount removes every folder its preparation made, deepest first,
// and none that was there before: refused inside another file system's
// volume, refused by the driver, with part of the path already there.
TEST_F(MountTest, FailedMountRemovesEveryFolderItMade) {
  configure("alpha", "C:\\Mnt\\a");
  store_raw("beta", "C:\\Mnt\\a\\x\\y");  // inside alpha's folder: the store refuses it
  configure("gamma", "C:\\Mnt\\n1\\n2\\n3");
  ASSERT_EQ(mount("alpha"), 0) << err_;
  EXPECT_EQ(mount("beta"), 22);
  EXPECT_TRUE(std::filesystem::is_empty(host("C:\\Mnt\\a")));  // no "x" on alpha's volume

  winsim::xrfs_set_mount_error("gamma", 31);
  EXPECT_EQ(mount("gamma"), 31);
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\n1")));
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt")));

  make_dir("C:\\Mnt\\n1");
  EXPECT_EQ(mount("gamma"), 31);
  EXPECT_TRUE(std::filesystem::is_empty(host("C:\\Mnt\\n1")));
  winsim::xrfs_set_mount_error("gamma", 0);
  ASSERT_EQ(mount("gamma"), 0) << err_;
  EXPECT_EQ(FsUnmount("gamma"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(host("C:\\Mnt\\n1\\n2")));

  // A dead mount folder is replaced by the preparation; the folder put in
  // its place is the mount's own, and goes again when the driver refuses.
  ASSERT_EQ(symlink((host("C:\\") + "/gone").c_str(), host("C:\\Mnt\\dead").c_str()), 0);
  configure("eps", "C:\\Mnt\\dead");
  winsim::xrfs_set_mount_error("eps", 31);
  EXPECT_EQ(mount("eps"), 31);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host("C:\\Mnt\\dead"))));
}

// A mount folder that cannot be made (a dead mount folder on its way) ends
// the mount before the driver is asked: no volume is left without a mount
// point, and the dead folder stays as it was.
TEST_F(MountTest, FolderThatCannotBeMadeIsRefusedBeforeTheDriver) {
  make_dir("C:\\Mnt");
  ASSERT_EQ(symlink((host("C:\\") + "/gone").c_str(), host("C:\\Mnt\\dead").c_str()), 0);
  // The store's check refuses it as the mount does; a record put there by
  // hand is refused by the mount before the driver is asked.
  MntArgs* r = MntArgsNew();
  snprintf(r->fsname, sizeof r->fsname, "eps");
  snprintf(r->mntpoint, sizeof r->mntpoint, "C:\\Mnt\\dead\\sub");
  uint64_t all = MNTMASK_ALL;
  EXPECT_EQ(FstabWriteMntArgs(r, &all), 22);
  MntArgsFree(&r);
  store_raw("eps", "C:\\Mnt\\dead\\sub");
  EXPECT_EQ(mount("eps"), 3);
  EXPECT_STREQ(err_, "Unexpected error trying to create 'C:\\Mnt\\dead\\sub' (3/0x3).");
  EXPECT_TRUE(winsim::xrfs_mount_log().empty());
  EXPECT_EQ(status_of("eps"), "");
  EXPECT_TRUE(std::filesystem::is_symlink(host("C:\\Mnt\\dead")));
}

// A mount whose shares cannot be made again after its volume is attached
// is a mount all the same (the share's failure said beside it): the folder
// stays where that volume now is.
TEST_F(MountTest, FailureAfterAttachingKeepsTheAttachedFolder) {
  const std::string share = std::string("Path=C:\\Mnt\\s1\\s2\\missing") + '\0';
  set_value(winsim::SHARES_KEY, "lost", REG_MULTI_SZ, share.c_str(),
            static_cast<DWORD>(share.size() + 1));
  configure("delta", "C:\\Mnt\\s1\\s2");
  EXPECT_EQ(mount("delta"), 0);
  EXPECT_EQ(std::string(err_).rfind("Failed to refresh CIFS shares for 'delta'", 0), 0u) << err_;
  EXPECT_FALSE(volume_at("C:\\Mnt\\s1\\s2\\").empty());
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\Mnt\\s1\\s2")));
  EXPECT_EQ(FsUnmount("delta"), 0);
  EXPECT_FALSE(std::filesystem::exists(host("C:\\Mnt\\s1\\s2")));
}

// Folders up to the longest name a record holds (255 characters) mount and
// unmount whole: the unmount detaches and removes the folder the mount made,
// not one whose name is the first 254 characters of it, which stays with the
// file system mounted there.
TEST_F(MountTest, LongestFolderNamesUnmountWhole) {
  for (size_t length : {253, 254, 255}) {
    SCOPED_TRACE(length);
    const std::string mine = "C:\\M\\" + std::string(length - 5, 'x');
    const std::string prefix = mine.substr(0, length - 1);
    configure("long", mine.c_str());
    configure("short", prefix.c_str());
    ASSERT_EQ(mount("short"), 0) << err_;
    ASSERT_EQ(mount("long"), 0) << err_;
    const std::string short_volume = volume_at((prefix + "\\").c_str());
    ASSERT_FALSE(short_volume.empty());
    EXPECT_FALSE(volume_at((mine + "\\").c_str()).empty());

    EXPECT_EQ(FsUnmount("long"), 0);
    EXPECT_EQ(volume_at((mine + "\\").c_str()), "");
    EXPECT_FALSE(std::filesystem::exists(host(mine)));
    EXPECT_EQ(volume_at((prefix + "\\").c_str()), short_volume);
    EXPECT_TRUE(std::filesystem::is_directory(host(prefix)));

    EXPECT_EQ(FsUnmount("short"), 0);
    EXPECT_FALSE(std::filesystem::exists(host(prefix)));
    for (const char* name : {"long", "short"}) {
      MntArgs* r = nullptr;
      ASSERT_EQ(FstabFindByFsname(name, &r), 0);
      ASSERT_EQ(FstabDeleteMntArgs(r), 0);
      MntArgsFree(&r);
    }
  }
}

// Names that are not UTF-8 (a Western 8-bit name, a stray byte) are carried
// as their bytes: the file system mounts on its folder, its status finds its
// volume and folder by those bytes, and its unmount detaches and removes that
// folder, leaving a folder whose name differs in one byte alone.
TEST_F(MountTest, EightBitNamesMountAndUnmountAsTheirBytes) {
  const std::string name = "r\xe9seau\xff";
  const std::string folder = "C:\\Mnt\\d\xe9p\xf4t";
  const std::string other = "C:\\Mnt\\d\xe9p\xf5t";
  make_dir(other);
  configure(name.c_str(), folder.c_str());
  ASSERT_EQ(mount(name.c_str()), 0) << err_;
  const std::string volume = volume_at((folder + "\\").c_str());
  ASSERT_FALSE(volume.empty());
  EXPECT_EQ(volume_at((other + "\\").c_str()), "");
  FsStatus* st = nullptr;
  ASSERT_EQ(FsStatusQuery(name.c_str(), &st), 0);
  EXPECT_EQ(std::string(st->mount_points), folder + "\\");
  EXPECT_EQ(std::string(st->volume), volume);
  EXPECT_EQ(std::string(st->device), "\\Device\\HyfsDisk_" + name);
  FsStatusFree(&st);
  EXPECT_EQ(FsUnmount(name.c_str()), 0);
  EXPECT_EQ(volume_at((folder + "\\").c_str()), "");
  EXPECT_FALSE(std::filesystem::exists(host(folder)));
  EXPECT_TRUE(std::filesystem::is_directory(host(other)));
}

// A mount point that cannot be attached is a failure, not a success.
TEST_F(MountTest, UnattachableDriveLetterFails) {
  EXPECT_EQ(FsAddMountPoint("fs1", "E:", "\\Device\\HyfsDisk_fs1",
                            "\\\\?\\Volume{66666666-0000-4000-8000-000000000001}\\"),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(dos_target("E:"), "");
}

TEST_F(MountTest, UnmountAllConfigured) {
  configure("fs1", "E:");
  configure("fs2", "C:\\mnt\\fs2");
  ASSERT_EQ(mount("fs1"), 0) << err_;
  ASSERT_EQ(mount("fs2"), 0) << err_;
  EXPECT_EQ(FsUnmountAllConfigured(), 0);
  EXPECT_TRUE(volume_at("E:\\").empty());
  EXPECT_TRUE(volume_at("C:\\mnt\\fs2\\").empty());
  EXPECT_FALSE(std::filesystem::exists(host("C:\\mnt\\fs2")));
}

}  // namespace
