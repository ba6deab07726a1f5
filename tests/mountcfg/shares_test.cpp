// Re-creating the server service's shares after a mount.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "support/share_descriptor.h"
#include "mountcfg/mount.h"
#include "mountcfg/ntshares.h"
#include "winsim/shares.h"

namespace {

using client_test::ClientTest;
using namespace std::string_literals;

std::vector<BYTE> descriptor() { return xrfs_test::share_descriptor(); }

class SharesTest : public ClientTest {
 protected:
  static void share(const std::string& name, const std::string& strings) {
    std::string data = strings;
    data.push_back('\0');
    set_value(winsim::SHARES_KEY, name.c_str(), REG_MULTI_SZ, data.data(),
              static_cast<DWORD>(data.size()));
  }
  static void security(const std::string& name, const std::vector<BYTE>& sd) {
    set_value(winsim::SHARES_SECURITY_KEY, name.c_str(), REG_BINARY, sd.data(),
              static_cast<DWORD>(sd.size()));
  }
  static const winsim::LiveShare* live(const std::vector<winsim::LiveShare>& all,
                                       const std::string& name) {
    for (const auto& s : all)
      if (s.name == name) return &s;
    return nullptr;
  }
};

TEST_F(SharesTest, RefreshRecreatesTheSharesOnTheMountPointsDrive) {
  make_dir("E:\\data");
  make_dir("E:\\docs");
  make_dir("F:\\other");
  share("data", std::string("Path=E:\\data\0Type=0\0Remark=numbers\0Permissions=3\0MaxUses=10\0", 60));
  security("data", descriptor());
  share("docs", std::string("Path=e:\\docs\0", 13));
  security("docs", std::vector<BYTE>{1, 2, 3});  // not a descriptor
  share("other", std::string("Path=F:\\other\0", 14));
  share("nopath", std::string("Remark=x\0", 9));
  ASSERT_EQ(NtSharesRefresh("fs1", "e:"), 0);
  auto all = winsim::live_shares();
  ASSERT_EQ(all.size(), 2u);
  const auto* data = live(all, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->level, 502);
  EXPECT_TRUE(data->has_security);
  EXPECT_EQ(data->remark, "numbers");
  EXPECT_EQ(data->permissions, 3u);
  EXPECT_EQ(data->max_uses, 10u);
  const auto* docs = live(all, "docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->level, 2);  // invalid descriptor: level 2
  // Defaults of a share that holds only its path.
  EXPECT_EQ(docs->type, 0u);
  EXPECT_EQ(docs->permissions, 127u);
  EXPECT_EQ(docs->max_uses, SHI_USES_UNLIMITED);
  EXPECT_EQ(docs->remark, "");
  // The share on F: and the one without a path are untouched.
  auto values = values_of(winsim::SHARES_KEY);
  EXPECT_EQ(values.count("other"), 1u);
  EXPECT_EQ(values.count("nopath"), 1u);
  EXPECT_EQ(values["nopath"].data.size(), 10u);
}

// A folder mount point re-creates the shares in that folder only; the other
// shares of its drive keep their clients.
TEST_F(SharesTest, FolderMountPointRecreatesOnlyItsOwnShares) {
  for (const char* dir : {"C:\\Mnt\\fs\\data", "C:\\other", "C:\\Mnt\\fsx"}) make_dir(dir);
  share("inside", "Path=C:\\Mnt\\fs\\data\0"s);
  share("top", "Path=C:\\Mnt\\fs\\\0"s);
  share("other", "Path=C:\\other\0"s);
  share("sibling", "Path=C:\\Mnt\\fsx\0"s);
  // Paths compare without case; one trailing backslash does not count.
  ASSERT_EQ(NtSharesRefresh("fs", "c:\\MNT\\fs\\"), 0);
  auto all = winsim::live_shares();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_NE(live(all, "inside"), nullptr);
  EXPECT_NE(live(all, "top"), nullptr);
  EXPECT_EQ(live(all, "other"), nullptr);
  EXPECT_EQ(live(all, "sibling"), nullptr);
}

// The folder and the shares' paths compare in their canonical form: any
// spelling of the folder on either side counts, a sibling whose name begins
// with the folder's does not.
TEST_F(SharesTest, FolderMountPointInAnySpelling) {
  for (const char* dir : {"C:\\Mnt\\fs\\data", "C:\\Mnt\\fsx"}) make_dir(dir);
  share("inside", "Path=C:\\Mnt\\fs\\data\0"s);
  share("dotted", "Path=C:\\Mnt\\.\\fs\\\\data\0"s);
  share("slashed", "Path=C:/Mnt/zz/../fs/data\0"s);
  share("sibling", "Path=C:\\Mnt\\fsx\0"s);
  for (const char* mp : {"C:\\Mnt\\zz\\..\\fs", "c:\\.\\mnt\\\\FS\\"}) {
    SCOPED_TRACE(mp);
    ASSERT_EQ(NtSharesRefresh("fs", mp), 0);
    auto all = winsim::live_shares();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_NE(live(all, "inside"), nullptr);
    EXPECT_NE(live(all, "dotted"), nullptr);
    EXPECT_NE(live(all, "slashed"), nullptr);
    EXPECT_EQ(live(all, "sibling"), nullptr);
  }
}

// A share's path names its folder as the platform names it: in any case, with
// forward slashes, "." and doubled backslashes. The refresh re-creates every
// such share of the mount point instead of deleting it for good; the root of
// the drive a file system was just mounted on is a folder too.
TEST_F(SharesTest, ShareInAnySpellingOfItsFolderIsRecreated) {
  make_dir("C:\\Mnt\\fs\\Data");
  const char* const paths[] = {"C:\\Mnt\\fs\\Data", "c:\\mnt\\FS\\data", "C:/MNT/fs/DATA",
                               "c:\\Mnt\\.\\fs\\\\data\\", "C:\\mnt\\Fs"};
  std::vector<std::string> names;
  for (const char* path : paths) {
    names.push_back("s" + std::to_string(names.size()));
    share(names.back(), std::string("Path=") + path + '\0');
  }
  for (const char* mp : {"C:\\Mnt\\fs", "c:\\MNT\\FS\\"}) {
    SCOPED_TRACE(mp);
    ASSERT_EQ(NtSharesRefresh("fs", mp), 0);
    auto all = winsim::live_shares();
    EXPECT_EQ(all.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const auto* s = live(all, names[i]);
      ASSERT_NE(s, nullptr) << paths[i];
      EXPECT_EQ(s->path, paths[i]);  // kept as the store spells it
    }
  }

  load_client_driver();
  share("root", "Path=e:\\\0"s);
  configure("fs1", "E:");
  char err[512] = {};
  ASSERT_EQ(FsMountByName("fs1", err, sizeof err), 0) << err;
  EXPECT_NE(live(winsim::live_shares(), "root"), nullptr);
}

TEST_F(SharesTest, NoStoreOrEmptyStoreChangesNothing) {
  EXPECT_EQ(NtSharesRefresh("fs1", "E:"), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, winsim::SHARES_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            0);
  RegCloseKey(k);
  EXPECT_EQ(NtSharesRefresh("fs1", "E:"), 0);
  EXPECT_TRUE(winsim::live_shares().empty());
}

TEST_F(SharesTest, ShareThatCannotBeAddedKeepsItsDefinition) {
  share("lost", std::string("Path=E:\\missing\0Remark=keep me\0", 32));
  security("lost", descriptor());
  auto before = values_of(winsim::SHARES_KEY)["lost"].data;
  EXPECT_EQ(NtSharesRefresh("fs1", "E:\\"), static_cast<int>(NERR_UnknownDevDir));
  auto values = values_of(winsim::SHARES_KEY);
  ASSERT_EQ(values.count("lost"), 1u);
  EXPECT_EQ(values["lost"].data, before);
  EXPECT_EQ(values_of(winsim::SHARES_SECURITY_KEY)["lost"].data, descriptor());
}

// Share data is outside input: a value that fills its load buffer exactly and
// holds no NUL at all must not walk the share's strings past the buffer.
TEST_F(SharesTest, UnterminatedValueFillingItsBuffer) {
  make_dir("E:\\data");
  share("data", std::string("Path=E:\\data\0", 13));
  std::string raw(1023, 'A');  // the longest value: a 1024-unit buffer
  set_value(winsim::SHARES_KEY, "raw", REG_BINARY, raw.data(), static_cast<DWORD>(raw.size()));
  list_t list;
  list_init(&list);
  ASSERT_EQ(NtSharesLoad(&list), 0);
  for (list_node_t* n = list.first; n; n = n->next) {
    auto* sh = static_cast<NtShare*>(n->object);
    if (sh->value_size == 2 * raw.size()) {
      EXPECT_EQ(NtShareFindKey(sh->value, u"Path="), nullptr);
    }
  }
  NtSharesFree(&list);
  ASSERT_EQ(NtSharesRefresh("fs1", "E:"), 0);
  auto all = winsim::live_shares();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "data");
}

TEST(NtShareKeys, FindKeyIgnoresCaseAndStopsAtTheList) {
  const char16_t strings[] = u"Type=1\0PATH=C:\\x\0\0";
  EXPECT_EQ(std::u16string(NtShareFindKey(strings, u"path=")), u"C:\\x");
  EXPECT_EQ(std::u16string(NtShareFindKey(strings, u"Type=")), u"1");
  EXPECT_EQ(NtShareFindKey(strings, u"Remark="), nullptr);
  EXPECT_EQ(NtShareFindKey(nullptr, u"Path="), nullptr);
}

}  // namespace
