// Mount-folder checks judge what the folder resolves to: for every kind of
// host object a mount point can name (plain folder, file, dead link as the
// folder and above it, looping link as the folder and above it, link to a
// folder, link to a drive's root, link off the machine), the check gives
// the result and words the mount then gives, and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include "client_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "mountcfg/mount.h"
#include "winsim/paths.h"
#include "winsim/volumes.h"

namespace {

using client_test::ClientTest;

std::string volume_at(const std::string& mount_point) {
  char v[272];
  return GetVolumeNameForVolumeMountPointA(mount_point.c_str(), v, sizeof v) ? v : "";
}

struct LinkCase {
  const char* what;
  const char* mount_point;
  int result;           // of the check, and of the mount
  const char* message;  // the words of both ("" for success)
  const char* listed;   // success: where the volume is then mounted
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what << " (" << c.mount_point << ")"; }

class LinkTest : public ClientTest, public testing::WithParamInterface<LinkCase> {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    load_client_driver();
    make_dir("C:\\Mnt");
    make_dir("C:\\Data\\t");
    write_file("C:\\Mnt\\f", "x");
    link("C:\\Mnt\\dead", host("C:\\") + "/gone");
    link("C:\\Mnt\\loop", "loop");  // itself
    link("C:\\Mnt\\lt", host("C:\\Data\\t"));
    link("C:\\Mnt\\lc", host("C:\\"));
    std::filesystem::create_directories(winsim::host_dir() + "/outside/m");
    link("C:\\Mnt\\off", winsim::host_dir() + "/outside");
  }
  void link(const std::string& at, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), host(at).c_str()), 0) << at;
  }
  char msg_[1024] = {};
  char err_[1024] = {};
};

TEST_P(LinkTest, CheckAndMountAgree) {
  const LinkCase& c = GetParam();
  MntArgs* r = MntArgsNew();
  snprintf(r->fsname, sizeof r->fsname, "fsl");
  snprintf(r->mntpoint, sizeof r->mntpoint, "%s", c.mount_point);

  const auto before = tree(host("C:\\"));
  EXPECT_EQ(MntArgsCheckMntPoint(r, msg_, sizeof msg_), c.result);
  EXPECT_STREQ(msg_, c.message);
  EXPECT_EQ(tree(host("C:\\")), before) << "a check changes nothing";
  // The store asks the same check.
  uint64_t all = MNTMASK_ALL;
  EXPECT_EQ(FstabWriteMntArgs(r, &all), c.result ? 22 : 0);
  MntArgsFree(&r);

  store_raw("fsl", c.mount_point);
  EXPECT_EQ(FsMountByName("fsl", err_, sizeof err_), c.result);
  if (c.result != 0) {
    EXPECT_STREQ(err_, c.message);
    EXPECT_TRUE(winsim::xrfs_mount_log().empty()) << "the driver is never asked";
    return;
  }
  FsStatus* st = nullptr;
  ASSERT_EQ(FsStatusQuery("fsl", &st), 0);
  EXPECT_STREQ(st->mount_points, c.listed);
  EXPECT_EQ(volume_at(c.listed), st->volume);
  FsStatusFree(&st);
  EXPECT_EQ(FsUnmount("fsl"), 0);
}

const LinkCase kLinkCases[] = {
    {"plain folder", "C:\\Mnt\\p", 0, "", "C:\\Mnt\\p\\"},
    {"file", "C:\\Mnt\\f", 87, "'C:\\Mnt\\f' must be on a mounted on an empty directory.", ""},
    // A dead mount folder is replaced by the mount's own.
    {"dead link as the folder", "C:\\Mnt\\dead", 0, "", "C:\\Mnt\\dead\\"},
    {"dead link above", "C:\\Mnt\\dead\\m", 3,
     "Unexpected error trying to create 'C:\\Mnt\\dead\\m' (3/0x3).", ""},
    {"dead link above, deeper", "C:\\Mnt\\dead\\a\\b", 3,
     "Unexpected error trying to create 'C:\\Mnt\\dead\\a' (3/0x3).", ""},
    {"looping link as the folder", "C:\\Mnt\\loop", 0, "", "C:\\Mnt\\loop\\"},
    {"looping link above", "C:\\Mnt\\loop\\m", 1921,
     "Unexpected error trying to create 'C:\\Mnt\\loop\\m' (1921/0x781).", ""},
    {"link to a folder", "C:\\Mnt\\lt", 0, "", "C:\\Data\\t\\"},
    {"below a link to a folder", "C:\\Mnt\\lt\\m", 0, "", "C:\\Data\\t\\m\\"},
    {"link to a drive's root", "C:\\Mnt\\lc", 41, "Mount point directory 'C:\\Mnt\\lc' is not empty.", ""},
    {"link off the machine", "C:\\Mnt\\off", 3, "'C:\\Mnt\\off' is not on a valid drive letter.", ""},
    {"below a link off the machine", "C:\\Mnt\\off\\m", 3,
     "'C:\\Mnt\\off\\m' is not on a valid drive letter.", ""},
};

INSTANTIATE_TEST_SUITE_P(HostObjects, LinkTest, testing::ValuesIn(kLinkCases),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
