// Mount points in the Fstab store: no two file systems' records mount where
// they would meet (the same drive letter or folder in any spelling, or one
// folder inside the other), whichever writes first, under whatever subkey.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mount_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/regval.h"

namespace {

class FstabMntPointTest : public mount_test::MountTest {
 protected:
  static MntArgs* record(const char* fsname, const char* mntpoint) {
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "%s", fsname);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mntpoint);
    return r;
  }
  static int write(const char* fsname, const char* mntpoint) {
    MntArgs* r = record(fsname, mntpoint);
    uint64_t all = MNTMASK_ALL;
    int rc = FstabWriteMntArgs(r, &all);
    MntArgsFree(&r);
    return rc;
  }
};

TEST_F(FstabMntPointTest, AnotherRecordsMountPointIsNotGivenToASecond) {
  struct Case {
    const char* theirs;  // alpha's, stored first
    const char* mine;    // beta's
    int rc;
  } const cases[] = {
      {"C:\\Mnt\\shared", "C:\\Mnt\\shared", 16},
      {"C:\\Mnt\\shared", "c:\\MNT\\.\\shared\\", 16},
      {"C:\\Mnt\\shared", "C:\\Mnt\\shared\\beta", 16},    // inside it
      {"C:\\Mnt\\shared\\alpha", "C:\\Mnt\\shared", 16},   // around it
      {"C:\\Mnt\\shared", "C:\\Mnt\\shared2", 0},          // a name that begins alike
      {"C:\\Mnt\\a\\b", "C:\\Mnt\\a\\c", 0},               // beside it
      {"E:", "F:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theirs) + " / " + c.mine);
    ASSERT_EQ(write("alpha", c.theirs), 0);
    MntArgs* beta = record("beta", c.mine);
    EXPECT_EQ(FstabCheckWrite(beta), c.rc);
    uint64_t all = MNTMASK_ALL;
    EXPECT_EQ(FstabWriteMntArgs(beta, &all), c.rc);
    MntArgsFree(&beta);
    MntArgs* found = nullptr;
    EXPECT_EQ(FstabFindByFsname("beta", &found), c.rc == 0 ? 0 : 2);
    MntArgsFree(&found);
    // alpha moving within its own folder is its own business.
    EXPECT_EQ(write("ALPHA", c.theirs), 0);
    ASSERT_EQ(RegDeleteTree(REGROOT_HKLM, FSTAB_KEY, nullptr), 0);
  }
  // A drive letter another record holds under a subkey of another name (an
  // older tool's) is that record's too.
  set_sz(std::string(FSTAB_KEY) + "\\alpha", "Fsname", "alpha");
  set_sz(std::string(FSTAB_KEY) + "\\alpha", "MntPoint", "G:");
  EXPECT_EQ(write("beta", "g:\\"), 16);
  EXPECT_EQ(write("beta", "H:"), 0);
}

// Writers of several processes' worth of threads racing for one folder
// under subkeys of their own: exactly one record takes it.
TEST_F(FstabMntPointTest, WritersRacingForOneFolderLeaveOneRecord) {
  constexpr int kWriters = 6;
  const char* const spellings[] = {"C:\\Mnt\\race", "c:\\mnt\\RACE", "C:\\Mnt\\.\\race",
                                   "C:\\Mnt\\race\\", "C:\\Mnt\\\\race", "C:\\Mnt\\x\\..\\race"};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    std::vector<int> results(kWriters, -1);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&, w] {
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        results[w] = write(("fs" + std::to_string(w)).c_str(), spellings[w]);
      });
    for (auto& t : threads) t.join();
    int taken = 0;
    for (int w = 0; w < kWriters; ++w) {
      if (results[w] == 0)
        ++taken;
      else
        EXPECT_EQ(results[w], 16) << "fs" << w;
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(subkeys_of(FSTAB_KEY).size(), 1u);
    ASSERT_EQ(RegDeleteTree(REGROOT_HKLM, FSTAB_KEY, nullptr), 0);
  }
}

}  // namespace
