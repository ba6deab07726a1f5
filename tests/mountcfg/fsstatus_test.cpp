// File-system status records, the volume list and the import check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mount.h"
#include "winsim/volumes.h"

namespace {

using client_test::ClientTest;

using client_test::volume;

class FsStatusTest : public ClientTest {};

TEST_F(FsStatusTest, ConfiguredButNotMounted) {
  configure("fs1", "E:");
  FsStatus* s = nullptr;
  ASSERT_EQ(FsStatusQuery("fs1", &s), 0);
  ASSERT_NE(s->mntargs, nullptr);
  EXPECT_STREQ(s->mount_points, "");
  EXPECT_EQ(s->drive_type, 0u);
  EXPECT_STREQ(s->device, "\\Device\\HyfsDisk_fs1");
  char expected[80];
  FsStatusGuidVolumeName(s->mntargs->client_guid, expected, sizeof expected);
  EXPECT_STREQ(s->volume, expected);
  // The registry form of the GUID, lower case: bytes 3..0, 5 4, 7 6, 8..15.
  uint8_t g[16];
  for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(0xA0 + i);
  FsStatusGuidVolumeName(g, expected, sizeof expected);
  EXPECT_STREQ(expected, "\\\\?\\Volume{a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf}\\");
  FsStatusFree(&s);
  EXPECT_EQ(s, nullptr);
  // Not configured, not mounted: nothing but the name.
  ASSERT_EQ(FsStatusQuery("other", &s), 0);
  EXPECT_EQ(s->mntargs, nullptr);
  EXPECT_STREQ(s->volume, "");
  EXPECT_STREQ(s->device, "");
  FsStatusFree(&s);
}

TEST_F(FsStatusTest, FloppyAndCdromAreNotAskedFurther) {
  auto cd = volume("000000000005", "DISC", "CDFS", DRIVE_CDROM);
  auto floppy = volume("000000000006", "FLOP", "FAT", DRIVE_REMOVABLE);
  ASSERT_EQ(winsim::volume_add(cd), 0);
  ASSERT_EQ(winsim::volume_add(floppy), 0);
  ASSERT_TRUE(SetVolumeMountPointA("D:\\", cd.name.c_str()));
  ASSERT_TRUE(SetVolumeMountPointA("A:\\", floppy.name.c_str()));
  for (const auto* v : {&cd, &floppy}) {
    FsStatus s;
    memset(&s, 0, sizeof s);
    VolGetInfo(v->name.c_str(), &s);
    EXPECT_EQ(s.drive_type, v->drive_type);
    EXPECT_STRNE(s.mount_points, "");
    EXPECT_STREQ(s.name, "");
    EXPECT_STREQ(s.fs_type, "");
    EXPECT_STREQ(s.device, "");
  }
}

TEST_F(FsStatusTest, FormatListsEveryMountPoint) {
  auto v = volume("000000000007", "DATA", "NTFS", DRIVE_FIXED);
  ASSERT_EQ(winsim::volume_add(v), 0);
  make_dir("C:\\m1");
  make_dir("C:\\m2");
  ASSERT_TRUE(SetVolumeMountPointA("G:\\", v.name.c_str()));
  ASSERT_TRUE(SetVolumeMountPointA("C:\\m1\\", v.name.c_str()));
  ASSERT_TRUE(SetVolumeMountPointA("C:\\m2\\", v.name.c_str()));
  FsStatus s;
  memset(&s, 0, sizeof s);
  VolGetInfo(v.name.c_str(), &s);
  snprintf(s.volume, sizeof s.volume, "%s", v.name.c_str());
  char text[1024];
  FsStatusFormat(&s, sizeof text, text);
  EXPECT_EQ(std::string(text),
            "\nWinMntPnts='G:\\' DRVRNM='NTFS' FS='DATA' Type='Fixed' "
            "\n     Alt: 'C:\\m1\\' \n     Alt: 'C:\\m2\\' "
            "\n    DiskDevPath='\\Device\\HarddiskVolume000000000007' "
            "\n    VolPth='" + v.name + "' ");
  char small[40];
  FsStatusFormat(&s, sizeof small, small);
  EXPECT_EQ(strlen(small), sizeof small - 3);
}

TEST_F(FsStatusTest, VolumeListFindsByMountPoint) {
  auto v = volume("000000000008", "DATA", "NTFS", DRIVE_FIXED);
  ASSERT_EQ(winsim::volume_add(v), 0);
  make_dir("C:\\mnt\\a");
  ASSERT_TRUE(SetVolumeMountPointA("H:\\", v.name.c_str()));
  ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\a\\", v.name.c_str()));
  VolList* list = VolListNew();
  ASSERT_EQ(VolListBuildAll(list), 0);
  VolNode* n = nullptr;
  ASSERT_EQ(VolListFindByMountPoint(list, "h:", &n), 0);
  EXPECT_STREQ(n->status->name, "DATA");
  EXPECT_EQ(VolListFindByMountPoint(list, "C:\\MNT\\A", &n), 0);
  EXPECT_EQ(VolListFindByMountPoint(list, "C:\\mnt", &n), 2);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(VolListFindByMountPoint(list, "C:\\mnt\\a\\b", &n), 2);
  // The system volume comes with its drive letter.
  ASSERT_EQ(VolListFindByMountPoint(list, "C:\\", &n), 0);
  EXPECT_STREQ(n->status->fs_type, "NTFS");
  VolListFree(&list);
  EXPECT_EQ(list, nullptr);
}

TEST_F(FsStatusTest, DrivesOfOtherUsers) {
  make_dir("C:\\x");  // keeps the host folder
  HKEY k = nullptr;
  for (const char* key : {"S-1-5-21-1\\Network\\Z", "S-1-5-21-1\\Network\\q", "S-1-5-21-2\\Network\\Z",
                          "S-1-5-21-2\\Network\\C", "S-1-5-21-3\\Software"}) {
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegCloseKey(k);
  }
  VolList* list = VolListNew();
  ASSERT_EQ(VolListBuildAll(list), 0);
  int others = 0;
  for (VolNode* n = list->first; n; n = n->next)
    if (strcmp(n->status->name, "Offline or Mapped by Other Users") == 0) {
      ++others;
      EXPECT_STREQ(n->status->mount_points, "Z:");
      EXPECT_EQ(n->status->drive_type, 0u);
    }
  EXPECT_EQ(others, 1);  // Z: once; q is lower case; C: is in use
  VolListFree(&list);
}

// An entry whose name is longer than the walk's names (a user's key with a
// long name, a share under Network that is no drive letter) does not end the
// walk: the users and drives after it are still listed, and a user with the
// longest key name a registry holds has its drives listed.
TEST_F(FsStatusTest, DrivesOfOtherUsersAfterLongNames) {
  make_dir("C:\\x");
  const std::string long_user = "S-1-5-21-0" + std::string(245, '7');  // 255 characters
  HKEY k = nullptr;
  for (const std::string& key : std::vector<std::string>{
           long_user + "\\Network\\X", "S-1-5-21-1\\Network\\M" + std::string(40, 'm'),
           "S-1-5-21-1\\Network\\Y", "S-1-5-21-2\\Network\\Z"}) {
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              0);
    RegCloseKey(k);
  }
  // A value whose name is longer than any key's, behind the drives of the
  // user before the last.
  ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, "S-1-5-21-1\\Network", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            0);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(k, std::string(300, 'v').c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&one), sizeof one),
            0);
  RegCloseKey(k);
  VolList* list = VolListNew();
  ASSERT_EQ(VolListBuildAll(list), 0);
  std::vector<std::string> others;
  for (VolNode* n = list->first; n; n = n->next)
    if (strcmp(n->status->name, "Offline or Mapped by Other Users") == 0)
      others.push_back(n->status->mount_points);
  EXPECT_EQ(others, (std::vector<std::string>{"X:", "Y:", "Z:"}));
  VolListFree(&list);
}

TEST_F(FsStatusTest, ConfiguredAndMountedIsListedOnce) {
  load_client_driver();
  configure("fs1", "E:");
  char err[256];
  ASSERT_EQ(FsMountByName("fs1", err, sizeof err), 0) << err;
  VolList* list = nullptr;
  ASSERT_EQ(VolListLoadConfigured(&list), 0);
  ASSERT_EQ(VolListBuildAll(list), 0);
  int nodes = 0;
  for (VolNode* n = list->first; n; n = n->next)
    if (strstr(n->status->mount_points, "E:") || strcmp(n->status->name, "fs1") == 0) ++nodes;
  EXPECT_EQ(nodes, 1);
  VolNode* n = nullptr;
  ASSERT_EQ(VolListFindByFsname(list, "FS1", &n), 0);
  EXPECT_STREQ(n->status->fs_type, "HYFS");
  EXPECT_STREQ(n->status->device, "\\Device\\HyfsDisk_fs1");
  VolListFree(&list);
}

// The list of configured file systems holds for each the status a query by
// its name gives: mounted or not, on a drive or a folder, among other
// volumes of the host.
TEST_F(FsStatusTest, ConfiguredListHoldsWhatQueriesGive) {
  load_client_driver();
  ASSERT_EQ(winsim::volume_add(volume("000000000009", "DATA", "NTFS", DRIVE_FIXED)), 0);
  configure("fs1", "E:");
  configure("fs2", "F:");
  configure("Fs3", "c:\\mnt\\fs3");
  char err[256];
  ASSERT_EQ(FsMountByName("fs1", err, sizeof err), 0) << err;
  ASSERT_EQ(FsMountByName("Fs3", err, sizeof err), 0) << err;
  VolList* list = nullptr;
  ASSERT_EQ(VolListLoadConfigured(&list), 0);
  std::vector<std::string> names;
  int mounted = 0;
  for (VolNode* n = list->first; n; n = n->next) {
    const FsStatus* got = n->status;
    names.push_back(got->name);
    SCOPED_TRACE(got->name);
    FsStatus* want = nullptr;
    ASSERT_EQ(FsStatusQuery(got->name, &want), 0);
    ASSERT_NE(got->mntargs, nullptr);
    client_test::expect_same_status(got, want);
    if (strcmp(got->fs_type, "HYFS") == 0) ++mounted;
    FsStatusFree(&want);
  }
  VolListFree(&list);
  EXPECT_EQ(names, (std::vector<std::string>{"fs1", "fs2", "Fs3"}));
  EXPECT_EQ(mounted, 2);
}

TEST_F(FsStatusTest, ShowPutsEveryVolumeInOneBox) {
  ASSERT_EQ(winsim::volume_add(volume("000000000009", "DATA", "NTFS", DRIVE_FIXED)), 0);
  EXPECT_EQ(VolListShow(nullptr), 0);
  ASSERT_EQ(boxes_.count(), 1u);
  EXPECT_EQ(boxes_.calls()[0].caption, "Halcyra Volume List");
  EXPECT_NE(boxes_.calls()[0].text.find("FS='DATA'"), std::string::npos);
}

class FstabImportTest : public ClientTest {
 protected:
  MntArgs* record(const char* fsname, const char* mntpoint) {
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "%s", fsname);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mntpoint);
    return r;
  }
  int write_ = -1, overwrite_ = -1;
};

TEST_F(FstabImportTest, SilentDecisions) {
  configure("fs1", "E:");
  MntArgs* r = nullptr;
  ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
  // The same record: nothing to do.
  EXPECT_EQ(FstabImportConfig(r, 1, &write_, &overwrite_), 0);
  EXPECT_EQ(write_, 0);
  EXPECT_EQ(overwrite_, 0);
  // Other options, same mount point: overwritten.
  r->Threads = 33;
  EXPECT_EQ(FstabImportConfig(r, 1, &write_, &overwrite_), 0);
  EXPECT_EQ(write_, 1);
  EXPECT_EQ(overwrite_, 1);
  MntArgsFree(&r);
  // Another file system on the same mount point: 160.
  r = record("fs2", "E:\\");
  EXPECT_EQ(FstabImportConfig(r, 1, &write_, &overwrite_), 160);
  EXPECT_EQ(write_, 0);
  MntArgsFree(&r);
  // Configured on another mount point: the imported record replaces the old
  // one in one step (never a moment without a record of fs1).
  r = record("fs1", "F:");
  r->Threads = 44;
  EXPECT_EQ(FstabImportConfig(r, 1, &write_, &overwrite_), 0);
  EXPECT_EQ(write_, 1);
  EXPECT_EQ(overwrite_, 1);
  EXPECT_EQ(subkeys_of(FSTAB_KEY), std::vector<std::string>{"F:"});
  MntArgsFree(&r);
  ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
  EXPECT_EQ(r->Threads, 44);
  MntArgsFree(&r);
  // New: written without overwrite.
  r = record("fs3", "G:");
  EXPECT_EQ(FstabImportConfig(r, 1, &write_, &overwrite_), 0);
  EXPECT_EQ(write_, 1);
  EXPECT_EQ(overwrite_, 0);
  MntArgsFree(&r);
  EXPECT_EQ(boxes_.count(), 0u);
}

// The mount point an import finds in use is "the same" only for this file
// system's own record, whatever the case of the letter or a trailing
// backslash: another file system's record there is never overwritten.
TEST_F(FstabImportTest, OnlyItsOwnRecordAtTheMountPointIsOverwritten) {
  configure("fs1", "E:");
  struct Case {
    const char* fsname;
    const char* mntpoint;
    int result, write, overwrite;
  };
  const Case cases[] = {
      {"fs2", "E:", 160, 0, 0},  {"fs2", "e:", 160, 0, 0},  {"FS1", "e:", 0, 1, 1},
      {"fs1", "e:\\", 0, 1, 1}, {"fs1", "E:\\", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fsname) + " at " + c.mntpoint);
    MntArgs* r = record(c.fsname, c.mntpoint);
    r->Threads = 33;  // other options than the configured record's
    EXPECT_EQ(FstabImportConfig(r, 1, &write_, &overwrite_), c.result);
    EXPECT_EQ(write_, c.write);
    EXPECT_EQ(overwrite_, c.overwrite);
    MntArgsFree(&r);
  }
  MntArgs* kept = nullptr;
  ASSERT_EQ(FstabFindByFsname("fs1", &kept), 0);
  EXPECT_STREQ(kept->mntpoint, "E:");
  MntArgsFree(&kept);
  EXPECT_EQ(boxes_.count(), 0u);
}

TEST_F(FstabImportTest, AskedDecisions) {
  configure("fs1", "E:");
  MntArgs* r = record("fs2", "E:\\");
  EXPECT_EQ(FstabImportConfig(r, 0, &write_, &overwrite_), 0);
  ASSERT_EQ(boxes_.count(), 1u);
  EXPECT_EQ(boxes_.calls()[0].text,
            "The mount point 'E:\\' is already in use.\n\nFile system 'fs2' cannot be imported");
  MntArgsFree(&r);
  r = record("fs1", "F:");
  boxes_.push_answer(IDNO);
  EXPECT_EQ(FstabImportConfig(r, 0, &write_, &overwrite_), 0);
  EXPECT_EQ(write_, 0);
  EXPECT_EQ(subkeys_of(FSTAB_KEY).size(), 1u);
  EXPECT_EQ(boxes_.calls()[1].text.rfind("File system 'fs1' is already configured, but with a \n"
                                         "different mount point", 0),
            0u);
  MntArgsFree(&r);
}

}  // namespace
