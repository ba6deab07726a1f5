// A mount record that this library cannot read (left by another tool or an
// older version: more NICs than a record holds, a mount point longer than
// its field) is that file system's problem: every other configured file
// system still mounts, by name and in a mount-all pass.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/mount.h"
#include "mountcfg/regval.h"

namespace {

class UnreadableRecordTest : public client_test::ClientTest {
 protected:
  static std::string first_mount_point(const char* fsname) {
    FsStatus* st = nullptr;
    if (FsStatusQuery(fsname, &st) != 0 || !st) return "<no status>";
    std::string mp(st->mount_points);
    FsStatusFree(&st);
    return mp;
  }
};

TEST_F(UnreadableRecordTest, another_file_systems_bad_record_does_not_stop_a_mount) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& key);
  } const cases[] = {
      {"eleven NICs",
       [](const std::string& key) {
         for (int i = 0; i < 11; ++i)
           set_dword(key + "\\Nics\\0011223344" + std::to_string(10 + i), "Unused", 0);
       }},
      {"a mount point longer than its field",
       [](const std::string& key) { set_sz(key, "MntPoint", "G:\\" + std::string(300, 'm')); }},
  };
  load_client_driver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RegDeleteTree(REGROOT_HKLM, FSTAB_KEY, nullptr), 0);
    configure("good", "E:");
    // The other record sorts first, so a walk of the store meets it first.
    const std::string bad = std::string(FSTAB_KEY) + "\\aaa";
    set_sz(bad, "Fsname", "aaa");
    set_sz(bad, "MntPoint", "G:");
    c.spoil(bad);
    MntArgs* r = nullptr;
    ASSERT_NE(FstabReadMntArgs("aaa", &r), 0) << "the spoilt record must be unreadable";

    char err[512] = "";
    EXPECT_EQ(FsMountByName("good", err, sizeof err), 0) << err;
    EXPECT_EQ(first_mount_point("good"), "E:\\");
    EXPECT_EQ(FsUnmount("good"), 0);
  }
}

// The load of the configured file systems leaves a record it cannot read
// out and names it; the unmount pass of a stop still unmounts that file
// system by its name, and every other one.
TEST_F(UnreadableRecordTest, a_bad_records_file_system_is_named_and_still_unmounted) {
  load_client_driver();
  configure("good", "E:");
  configure("aaa", "G:");
  char err[512] = "";
  for (const char* fs : {"good", "aaa"}) ASSERT_EQ(FsMountByName(fs, err, sizeof err), 0) << err;
  const std::string bad = std::string(FSTAB_KEY) + "\\G:";
  for (int i = 0; i < 11; ++i)
    set_dword(bad + "\\Nics\\0011223344" + std::to_string(10 + i), "Unused", 0);

  VolList* list = nullptr;
  ASSERT_EQ(VolListLoadConfigured(&list), 0);
  VolNode* n = nullptr;
  EXPECT_EQ(VolListFindByFsname(list, "good", &n), 0);
  EXPECT_EQ(VolListFindByFsname(list, "aaa", &n), 2);
  ASSERT_EQ(list->unreadable_count, 1u);
  EXPECT_STREQ(list->unreadable[0].subkey, "G:");
  EXPECT_STREQ(list->unreadable[0].fsname, "aaa");
  EXPECT_EQ(list->unreadable[0].status, 111);
  VolListFree(&list);
  // Its own mount says why it cannot mount.
  EXPECT_EQ(FsMountByName("aaa", err, sizeof err), 111);
  EXPECT_STREQ(err, "Internal Error: Could not load\nRegistry information for 'aaa' (111/0x6F)");

  EXPECT_EQ(FsUnmountAllConfigured(), 0);
  EXPECT_EQ(first_mount_point("good"), "");
  EXPECT_EQ(first_mount_point("aaa"), "");
  char volume[272];
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("G:\\", volume, sizeof volume)) << volume;
}

}  // namespace
