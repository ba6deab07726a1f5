// The unmount-all pass (Stop-All with drivers) builds its statuses once for
// the whole pass; another program that adds, removes or hands over a record
// or a volume between two file systems of the pass changes what the pass
// finds for the file systems still to come. The pass still unmounts exactly
// the configured file systems it loaded that are mounted at their turn, and
// never detaches a mount point that is another volume's by then.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "winsim/volumes.h"

namespace {

using client_test::ClientTest;

// The fixture's store helper, for the cases' actions.
struct Store : ClientTest {
  using ClientTest::configure;
};

std::string volume_at(const char* mount_point) {
  char v[272];
  return GetVolumeNameForVolumeMountPointA(mount_point, v, sizeof v) ? v : "";
}

// The action a case takes once, at the turn of the file system it names.
std::string g_at;
std::function<void()> g_action;

void at_turn(const char* name) {
  if (g_action && g_at == name) {
    auto action = std::move(g_action);
    g_action = nullptr;
    action();
  }
}

// What another program does between two file systems of the pass, and the
// mount point G: after the pass: the volume of the file system or the label
// of the volume that holds it ("" free).
struct Case {
  const char* name;
  void (*action)();
  const char* g_holder;
  const char* k_holder;
};

void remove_record(const char* fsname) {
  MntArgs* r = nullptr;
  ASSERT_EQ(FstabFindByFsname(fsname, &r), 0) << fsname;
  ASSERT_EQ(FstabDeleteMntArgs(r), 0) << fsname;
  MntArgsFree(&r);
}

void mount_now(const char* fsname) {
  char err[512];
  ASSERT_EQ(FsMountByName(fsname, err, sizeof err), 0) << err;
}

void add_stick_on(const char* root) {
  winsim::VolumeSpec usb = client_test::volume("000000000099", "STICK", "FAT32", DRIVE_REMOVABLE);
  ASSERT_EQ(winsim::volume_add(usb), 0);
  ASSERT_TRUE(SetVolumeMountPointA(root, usb.name.c_str()));
}

const Case kCases[] = {
    // A file system configured and mounted after the pass loaded its list
    // is not the pass's: it stays.
    {"a record added and mounted", [] {
       Store::configure("c1", "K:");
       mount_now("c1");
     }, "", "c1"},
    // a4's record goes while a4 stays mounted: its volume is still this
    // system's and goes with the pass, as an unmount of a4 by name does.
    {"a mounted file system's record removed", [] { remove_record("a4"); }, "", ""},
    // b1 was never mounted; its record goes: nothing to do for it.
    {"an unmounted file system's record removed", [] { remove_record("b1"); }, "", ""},
    // a4 is unmounted by another program, and d1, configured on G: (the
    // subkey a4's record had), is mounted there: a4's turn finds no record
    // and no volume of its own, and G: stays d1's.
    {"a record replaced on its subkey and mounted", [] {
       ASSERT_EQ(FsUnmount("a4"), 0);
       remove_record("a4");
       Store::configure("d1", "G:");
       mount_now("d1");
     }, "d1", ""},
    // a4 is unmounted by another program and a stick takes G:: a4's record
    // still names G:, which is the stick's now.
    {"a volume gone and its letter taken", [] {
       ASSERT_EQ(FsUnmount("a4"), 0);
       add_stick_on("G:\\");
     }, "STICK", ""},
};

class UnmountPassTest : public ClientTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    load_client_driver();
  }
  void TearDown() override {
    unmount_pass_hook_for_tests(nullptr);
    g_action = nullptr;
    ClientTest::TearDown();
  }
  // The label of the volume at a mount point ("" none).
  static std::string holder(const char* root) {
    const std::string v = volume_at(root);
    if (v.empty()) return "";
    char label[256];
    return GetVolumeInformationA(v.c_str(), label, sizeof label, nullptr, nullptr, nullptr,
                                 nullptr, 0)
               ? label
               : "?";
  }
};

TEST_P(UnmountPassTest, UnmountsExactlyTheLoadedMountedFileSystems) {
  const Case& c = GetParam();
  // The pass goes in the store's order: a3, a5 (folders), then E: a1, F:
  // a2, G: a4, H: b1 (drive letters); the change comes at a1's turn.
  configure("a1", "E:");
  configure("a2", "F:");
  configure("a3", "C:\\Mnt\\a3");
  configure("a4", "G:");
  configure("a5", "C:\\Mnt\\a5");
  configure("b1", "H:");
  for (const char* fs : {"a1", "a2", "a3", "a4", "a5"}) mount_now(fs);
  winsim::VolumeSpec disk = client_test::volume("000000000042", "DATA", "NTFS", DRIVE_FIXED);
  ASSERT_EQ(winsim::volume_add(disk), 0);
  ASSERT_TRUE(SetVolumeMountPointA("J:\\", disk.name.c_str()));

  g_at = "a1";
  g_action = c.action;
  unmount_pass_hook_for_tests(at_turn);
  EXPECT_EQ(FsUnmountAllConfigured(), 0);
  EXPECT_FALSE(g_action) << "the pass never reached a1";

  for (const char* fs : {"a1", "a2", "a3", "a4", "a5", "b1"}) {
    SCOPED_TRACE(fs);
    FsStatus* s = nullptr;
    ASSERT_EQ(FsStatusQuery(fs, &s), 0);
    EXPECT_STREQ(s->fs_type, "");  // no volume of it is left
    EXPECT_STREQ(s->mount_points, "");
    FsStatusFree(&s);
  }
  for (const char* root : {"E:\\", "F:\\", "H:\\", "C:\\Mnt\\a3\\", "C:\\Mnt\\a5\\"})
    EXPECT_EQ(volume_at(root), "") << root;
  EXPECT_EQ(holder("G:\\"), c.g_holder);
  EXPECT_EQ(holder("K:\\"), c.k_holder);
  EXPECT_EQ(volume_at("J:\\"), disk.name);
}

INSTANTIATE_TEST_SUITE_P(MidPass, UnmountPassTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ? *p : '_';
                           return n;
                         });

}  // namespace
