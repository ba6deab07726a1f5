// Validation of mount records, the mount-point checks against the host's
// volumes and folders, and import from an options file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mount_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntcheck.h"
#include "winsim/errors.h"
#include "winsim/volumes.h"

namespace {

using mount_test::MountTest;

class CheckTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    r_ = MntArgsNew();
    snprintf(r_->fsname, sizeof r_->fsname, "data1");
  }
  void TearDown() override {
    MntArgsFree(&r_);
    MountTest::TearDown();
  }
  void mount_point(const char* mp) { snprintf(r_->mntpoint, sizeof r_->mntpoint, "%s", mp); }
  // A volume of this system for fsname, mounted at mp.
  static void add_volume(const char* guid, const char* fsname, const char* mp,
                         const char* fs_type = "HYFS", UINT drive_type = DRIVE_FIXED) {
    winsim::VolumeSpec v;
    v.name = std::string("\\\\?\\Volume{") + guid + "}\\";
    v.nt_device = std::string("\\Device\\HyfsDisk_") + fsname;
    v.fs_type = fs_type;
    v.drive_type = drive_type;
    ASSERT_EQ(winsim::volume_add(v), 0);
    if (mp) {
      ASSERT_TRUE(SetVolumeMountPointA(mp, v.name.c_str())) << GetLastError();
    }
  }
  MntArgs* r_ = nullptr;
  char msg_[2048];
};

TEST_F(CheckTest, RangeFailureMessage) {
  r_->Threads = 11;
  uint64_t mask = mnt_bit(0);
  EXPECT_EQ(MntArgsValidate(r_, &mask, msg_, sizeof msg_), 1);
  EXPECT_EQ(mask, mnt_bit(0));
  EXPECT_STREQ(msg_,
               "System Threads\n\nNumber of file system threads for async event handling.\n\n\n"
               "ERROR: Value out of range.\n\nVALID RANGE: 12 to 128\nDEFAULT VALUE: 12\n"
               "HELP KEYWORD: Threads\n");
}

TEST_F(CheckTest, RangesPrintWithSizeSuffixes) {
  r_->cachebufsize = 4194304;
  uint64_t mask = mnt_bit(13);
  EXPECT_EQ(MntArgsValidate(r_, &mask, msg_, sizeof msg_), 1);
  EXPECT_NE(strstr(msg_, "VALID RANGE: 1 to 2M\nDEFAULT VALUE: 64K\n"), nullptr) << msg_;
}

TEST_F(CheckTest, SeveralFailuresAndTheMountPoint) {
  r_->Threads = 200;
  r_->AioThreads = 1;
  r_->fsname[0] = '\0';                          // texts have no minimum
  memset(r_->fsdispname, 'x', MNT_TEXT_SIZE);    // not terminated: too long
  mount_point("");
  uint64_t mask = mnt_bit(0) | mnt_bit(1) | mnt_bit(32) | mnt_bit(33) | mnt_bit(34);
  EXPECT_EQ(MntArgsValidate(r_, &mask, msg_, sizeof msg_), 4);
  EXPECT_EQ(mask, mnt_bit(0) | mnt_bit(1) | mnt_bit(32) | mnt_bit(34));
  EXPECT_NE(strstr(msg_, "ERROR: Too many characters."), nullptr);
  std::string text(msg_);
  EXPECT_EQ(text.substr(text.size() - strlen("No Mount Point specified.")),
            "No Mount Point specified.");
  // Without a mask every row is checked.
  EXPECT_EQ(MntArgsValidate(r_, nullptr, msg_, sizeof msg_), 4);
}

TEST_F(CheckTest, MessagesAreCutToTheBuffer) {
  r_->Threads = 200;
  char small[40];
  memset(small, 'z', sizeof small);
  uint64_t mask = mnt_bit(0);
  EXPECT_EQ(MntArgsValidate(r_, &mask, small, sizeof small), 1);
  EXPECT_EQ(small[sizeof small - 1], '\0');
  EXPECT_EQ(strlen(small), sizeof small - 1);
}

TEST_F(CheckTest, DlanChecks) {
  struct Case {
    void (*change)(MntArgs*);
    const char* message;  // null: passes
  } const cases[] = {
      {[](MntArgs* r) { r->dlan_global.ConnectTimeout = 600; r->dlan_global.XferTimeout = 20; }, nullptr},
      {[](MntArgs* r) { r->mntoptions |= MNTOPT_DLAN_SERVER; },
       "At least 1 NIC must be selected\nfor DLAN servers"},
      {[](MntArgs* r) { r->mntoptions |= MNTOPT_DLAN_SERVER | MNTOPT_DLAN_CLIENT; r->numnicargs = 1; },
       "DLAN Cannot be both Client and Server."},
      {[](MntArgs* r) { r->dlan_global.ConnectTimeout = 39; },
       "Invalid value for 'DLAN Connection Timeout'\nValid range: 40 to 600 seconds"},
      {[](MntArgs* r) { r->dlan_global.Windowsize = 4; },
       "Invalid value for 'DLAN TCP Window Size'\nValid range: 8K to 2048K"},
      {[](MntArgs* r) { r->dlan_global.Sbufsize = 1025; },
       "Invalid value for 'DLAN Transfer Buffer Size'\nValid range: 32K to 1024K"},
      {[](MntArgs* r) { r->dlan_global.Sbufcount = 3; },
       "Invalid value for 'DLAN Transfer Buffer Count'\nValid range: 4 to 128"},
      {[](MntArgs* r) { r->dlan_global.Ndmons = 33; },
       "Invalid value for 'DLAN Thread Count'\nValid range: 2 to 32"},
      {[](MntArgs* r) { r->dlan_global.Lbufcount = 33; },
       "Invalid value for 'DLAN Buffer Count'\nValid range: 4 to 32"},
      {[](MntArgs* r) { r->dlan_global.XferTimeout = 601; },
       "Invalid value for 'DLAN Transfer Timeout'\nValid range: 20 to 600 seconds"},
      {[](MntArgs* r) { r->dlan_global.flags = 4; }, "Invalid value for Proxy Flags (0x4)."},
      {[](MntArgs* r) { r->dlan_global.flags = 3; }, nullptr},
  };
  for (const Case& c : cases) {
    MntArgs* r = MntArgsNew();
    c.change(r);
    int rc = MntArgsCheckDlan(r, msg_, sizeof msg_);
    if (c.message) {
      EXPECT_EQ(rc, 22);
      EXPECT_STREQ(msg_, c.message);
    } else {
      EXPECT_EQ(rc, 0) << msg_;
      EXPECT_STREQ(msg_, "");
    }
    MntArgsFree(&r);
  }
}

TEST_F(CheckTest, MountPointGivenAndShortEnough) {
  mount_point("");
  EXPECT_EQ(MntArgsCheckMntPoint(r_, msg_, sizeof msg_), 22);
  EXPECT_STREQ(msg_, "No Mount Point specified.");
  memset(r_->mntpoint, 'm', MNT_TEXT_SIZE);
  EXPECT_EQ(MntArgsCheckMntPoint(r_, msg_, sizeof msg_), 38);
  EXPECT_EQ(std::string(msg_).rfind("Mount point name is too long:\n'mmm", 0), 0u);
}

TEST_F(CheckTest, DriveLetters) {
  mount_point("q:");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0);  // nothing on Q:

  add_volume("11111111-0000-4000-8000-000000000001", "other", "E:\\");
  mount_point("e:\\");
  EXPECT_EQ(MntArgsCheckMntPoint(r_, msg_, sizeof msg_), 16);
  EXPECT_STREQ(msg_, "Mount point 'e:\\' is already in use.");
  mount_point("C:");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 16);

  add_volume("11111111-0000-4000-8000-000000000002", "data1", "F:\\");
  mount_point("F:");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;

  // Its own letter typed in lower case, with or without the backslash.
  for (const char* own : {"f:", "f:\\"}) {
    mount_point(own);
    EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << own << ": " << msg_;
  }
  mount_point("F:");

  ASSERT_EQ(winsim::volume_remove("\\\\?\\Volume{11111111-0000-4000-8000-000000000002}\\"), 0);
  add_volume("11111111-0000-4000-8000-000000000004", "data1", "F:\\", "HYFS", DRIVE_REMOVABLE);
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 22);
  EXPECT_STREQ(msg_, "Mount point 'F:' is already in use\nor the wrong type (2).\n\n");
}

TEST_F(CheckTest, ConfiguredLetterWithoutMountedVolume) {
  mount_point("G:");
  uint64_t all = MNTMASK_ALL;
  ASSERT_EQ(FstabWriteMntArgs(r_, &all), 0);
  // Another volume now shows on G:, while this file system's own is not
  // mounted: the configured mount point decides.
  add_volume("22222222-0000-4000-8000-000000000001", "somethingelse", "G:\\");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;
  mount_point("g:\\");  // the configured letter, typed otherwise
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;
  snprintf(r_->fsname, sizeof r_->fsname, "data2");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 16);
}

TEST_F(CheckTest, FolderCheckAndCreate) {
  mount_point("C:\\mnt\\data1");
  EXPECT_EQ(MntPointPrepareDir(r_, 0, msg_, sizeof msg_), 0) << msg_;
  EXPECT_FALSE(std::filesystem::exists(host("C:\\mnt")));  // check mode changes nothing
  EXPECT_EQ(MntPointCreateDir(r_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\mnt\\data1")));
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0);  // empty folder on NTFS

  write_file("C:\\mnt\\data1\\f", "x");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 41);
  EXPECT_STREQ(msg_, "Mount point directory 'C:\\mnt\\data1' is not empty.");
}

// The folder where this file system's own volume is mounted passes, empty or
// not (its volume reports "HYFS", not NTFS, and not the file system's name);
// another file system's volume does not.
TEST_F(CheckTest, FolderOfThisFileSystem) {
  make_dir("C:\\Mount\\data1");
  mount_point("C:\\Mount\\data1");
  uint64_t all = MNTMASK_ALL;
  ASSERT_EQ(FstabWriteMntArgs(r_, &all), 0);
  add_volume("33333333-0000-4000-8000-000000000001", "data1", "C:\\Mount\\data1\\");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;
  uint64_t mask = MNTMASK_ALL;
  EXPECT_EQ(MntArgsValidate(r_, &mask, msg_, sizeof msg_), 0) << msg_;
  mount_point("c:\\mount\\DATA1\\");  // the same folder, typed otherwise
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;
  write_file("C:\\Mount\\data1\\f", "x");
  mount_point("C:\\Mount\\data1");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;

  make_dir("C:\\Mount\\beta");
  add_volume("33333333-0000-4000-8000-000000000002", "beta", "C:\\Mount\\beta\\");
  mount_point("C:\\Mount\\beta");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 22);
  EXPECT_STREQ(msg_, "Mount Point 'C:\\Mount\\beta' is \nnot a NTFS file system.");
  // Naming the file system after the volume's type does not make it its own.
  snprintf(r_->fsname, sizeof r_->fsname, "HYFS");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 22);
}

// The folder where this file system is mounted, holding its files, passes
// however its path is spelled (drive letter in either case, one trailing
// backslash), as the empty folder does; and its record can be stored so.
TEST_F(CheckTest, OwnNonEmptyFolderSpelledOtherwise) {
  make_dir("C:\\Mnt\\a");
  mount_point("C:\\Mnt\\a");
  uint64_t all = MNTMASK_ALL;
  ASSERT_EQ(FstabWriteMntArgs(r_, &all), 0);
  add_volume("33333333-0000-4000-8000-000000000003", "data1", "C:\\Mnt\\a\\");
  write_file("C:\\Mnt\\a\\f", "x");
  for (const char* mp : {"C:\\Mnt\\a", "c:\\Mnt\\a", "C:\\Mnt\\a\\", "c:\\Mnt\\a\\"}) {
    SCOPED_TRACE(mp);
    mount_point(mp);
    EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;
    EXPECT_EQ(FstabWriteMntArgs(r_, &all), 0);
  }
  // Another file system's record for the same folder is still refused.
  snprintf(r_->fsname, sizeof r_->fsname, "data2");
  mount_point("c:\\Mnt\\a\\");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 41);
  EXPECT_STREQ(msg_, "Mount point directory 'c:\\Mnt\\a\\' is not empty.");
}

// An empty folder where another volume is mounted is that volume's root:
// refused as a folder that is not empty, before anything is made.
TEST_F(CheckTest, FolderWhereAnotherVolumeIsMounted) {
  make_dir("C:\\Mount\\data1");
  add_volume("33333333-0000-4000-8000-000000000009", "other", "C:\\Mount\\data1\\", "NTFS");
  mount_point("C:\\Mount\\data1");
  for (int create : {0, 1}) {
    EXPECT_EQ(MntPointPrepareDir(r_, create, msg_, sizeof msg_), 41) << create;
    EXPECT_STREQ(msg_, "Mount point directory 'C:\\Mount\\data1' is not empty.");
  }
  ASSERT_EQ(winsim::volume_remove("\\\\?\\Volume{33333333-0000-4000-8000-000000000009}\\"), 0);
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;
}

TEST_F(CheckTest, FolderFailures) {
  mount_point("Z:\\mnt\\x");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 3);
  EXPECT_STREQ(msg_, "'Z:\\mnt\\x' is not on a valid drive letter.");
  write_file("C:\\file.txt", "x");
  mount_point("C:\\file.txt");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 87);
  EXPECT_STREQ(msg_, "'C:\\file.txt' must be on a mounted on an empty directory.");
}

// A dead mount folder passes a check untouched; preparing the folder for a
// mount replaces it with a real one.
TEST_F(CheckTest, DeadMountFolderGoesOnlyWhenPrepared) {
  make_dir("C:\\mnt");
  ASSERT_EQ(symlink((host("C:\\") + "/gone").c_str(), host("C:\\mnt\\dead").c_str()), 0);
  mount_point("C:\\mnt\\dead");
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0) << msg_;
  uint64_t mask = mnt_bit(MNTBIT_MNTPOINT);
  EXPECT_EQ(MntArgsValidate(r_, &mask, msg_, sizeof msg_), 0) << msg_;
  EXPECT_TRUE(std::filesystem::is_symlink(host("C:\\mnt\\dead")));

  EXPECT_EQ(MntPointCreateDir(r_, msg_, sizeof msg_), 0) << msg_;
  EXPECT_FALSE(std::filesystem::is_symlink(host("C:\\mnt\\dead")));
  EXPECT_TRUE(std::filesystem::is_directory(host("C:\\mnt\\dead")));
}

// A folder whose way passes through something that cannot hold a folder (a
// dead mount folder above it, a drive with a volume but no folder on the
// host) is refused by the check with the code and words of the preparation,
// which the mount runs: check and mount agree, and nothing is made.
TEST_F(CheckTest, FolderThatCannotBeMadeIsNoSuccess) {
  make_dir("C:\\mnt");
  ASSERT_EQ(symlink((host("C:\\") + "/gone").c_str(), host("C:\\mnt\\dead").c_str()), 0);
  add_volume("77777777-0000-4000-8000-000000000001", "plain", "E:\\", "NTFS");
  ASSERT_FALSE(std::filesystem::exists(host("E:\\")));
  struct Case {
    const char* mount_point;
    const char* unmade;
  } const cases[] = {{"C:\\mnt\\dead\\sub", "C:\\mnt\\dead\\sub"},
                     {"c:\\MNT\\dead\\a\\b", "c:\\MNT\\dead\\a"},
                     {"E:\\m\\n", "E:\\m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount_point);
    const auto before = tree(host("C:\\"));
    mount_point(c.mount_point);
    const std::string refused =
        std::string("Unexpected error trying to create '") + c.unmade + "' (3/0x3).";
    EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 3);
    EXPECT_EQ(msg_, refused);
    EXPECT_EQ(MntPointCreateDir(r_, msg_, sizeof msg_), 3);
    EXPECT_EQ(std::string(msg_),
              std::string("Unexpected error trying to create '") + c.unmade + "' (3/0x3).");
    EXPECT_EQ(tree(host("C:\\")), before);
    EXPECT_FALSE(std::filesystem::exists(host("E:\\")));
  }
}

// A folder that climbs above its drive's root is on no drive: refused in
// both modes, and nothing is made anywhere.
TEST_F(CheckTest, FolderAboveItsDriveIsRefused) {
  for (const char* mp : {"C:\\..\\..\\etc\\zz", "C:\\a\\..\\..\\zz", "C:/../zz", "C:\\.\\..\\zz"}) {
    mount_point(mp);
    for (int create : {0, 1}) {
      EXPECT_EQ(MntPointPrepareDir(r_, create, msg_, sizeof msg_), 3) << mp;
      EXPECT_EQ(msg_, "'" + std::string(mp) + "' is not on a valid drive letter.");
    }
    EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 3) << mp;
  }
  EXPECT_FALSE(std::filesystem::exists(host("C:\\etc")));
  EXPECT_FALSE(std::filesystem::exists(host("C:\\zz")));
  EXPECT_FALSE(std::filesystem::exists(host("C:\\a")));
  // Going up inside the drive is not climbing out.
  mount_point("C:\\a\\..\\b");
  EXPECT_EQ(MntPointPrepareDir(r_, 0, msg_, sizeof msg_), 0) << msg_;
}

// Rows the store keeps in 32 bits take no more than a DWORD holds, and a
// record carries at most ten NICs.
TEST_F(CheckTest, RowsCappedAtWhatTheyCanCarry) {
  struct Case {
    int bit;
    void (*set)(MntArgs*, uint64_t);
    uint64_t good, bad;
  } const cases[] = {
      {27, [](MntArgs* r, uint64_t v) { r->auto_dma_read_length = v; }, 0xFFFFFFFFull, 8ull << 30},
      {28, [](MntArgs* r, uint64_t v) { r->auto_dma_write_length = v; }, 0xFFFFFFFFull, 1ull << 32},
      {43, [](MntArgs* r, uint64_t v) { r->MaxNPPoolMBs = v; }, 0xFFFFFFFFull, (1ull << 32) + 5},
      {36, [](MntArgs* r, uint64_t v) { r->numnicargs = static_cast<uint32_t>(v); }, 10, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    MntArgs* r = MntArgsNew();
    c.set(r, c.good);
    uint64_t mask = mnt_bit(c.bit);
    EXPECT_EQ(MntArgsValidate(r, &mask, msg_, sizeof msg_), 0) << msg_;
    c.set(r, c.bad);
    mask = mnt_bit(c.bit);
    EXPECT_EQ(MntArgsValidate(r, &mask, msg_, sizeof msg_), 1);
    EXPECT_EQ(mask, mnt_bit(c.bit));
    EXPECT_NE(strstr(msg_, "ERROR: Value out of range."), nullptr) << msg_;
    MntArgsFree(&r);
  }
}

TEST_F(CheckTest, OwnerQueryCanBeReplaced) {
  add_volume("44444444-0000-4000-8000-000000000001", "other", "H:\\");
  mount_point("H:");
  MntOwnerQueryFn previous = MntCheckSetOwnerQuery([](const char*, MntOwnerStatus* st) {
    memcpy(st->mount_points, "H:\\\0", 5);
    snprintf(st->volume, sizeof st->volume, "\\\\?\\Volume{44444444-0000-4000-8000-000000000001}\\");
    return 0;
  });
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 0);
  MntCheckSetOwnerQuery(previous == MntOwnerQueryDefault ? nullptr : previous);
  EXPECT_EQ(MntPointCheckInUse(r_, msg_, sizeof msg_), 16);
}

// ---- Import ----

class ImportTest : public MountTest {
 protected:
  int import(const std::string& text, uint64_t* mask, MntArgs** out) {
    write_file("C:\\opts\\mount.opt", text);
    return MntArgsImport("C:\\opts\\mount.opt", msg_, sizeof msg_, mask, out);
  }
  char msg_[512];
};

TEST_F(ImportTest, OptionsAndMask) {
  uint64_t mask = 0;
  MntArgs* r = nullptr;
  ASSERT_EQ(import("# options\r\nThreads=16\r\nfsname=data1\r\n", &mask, &r), 0) << msg_;
  EXPECT_EQ(r->Threads, 16);
  EXPECT_STREQ(r->fsname, "data1");
  EXPECT_EQ(mask, mnt_bit(0) | mnt_bit(33));
  MntArgsFree(&r);
}

TEST_F(ImportTest, ValuesByRow) {
  struct Case {
    const char* text;
    int rc;
    uint64_t (*get)(const MntArgs*);
    uint64_t value;
    uint64_t mask;
  } const cases[] = {
      {"Threads=0\n", 0, [](const MntArgs* r) -> uint64_t { return r->Threads; }, 12, mnt_bit(0)},
      {"mnt_retrans=0\n", 0, [](const MntArgs* r) -> uint64_t { return r->mnt_retrans; }, 0, mnt_bit(6)},
      {"CACHEBUFSIZE=64k\n", 0, [](const MntArgs* r) -> uint64_t { return r->cachebufsize; }, 65536, mnt_bit(13)},
      {"Timeout=-1\n", 0, [](const MntArgs* r) -> uint64_t { return r->timeout; }, 65535, mnt_bit(5)},
      {"MaxNPPoolMBs=0x100000000\n", 0, [](const MntArgs* r) -> uint64_t { return r->MaxNPPoolMBs; }, 1ull << 32, mnt_bit(43)},
      {"mntoptions=5\nMountOptions2=1\n", 0, [](const MntArgs* r) -> uint64_t { return r->mntoptions; }, 5 | (1ull << 32), mnt_bit(8)},
      {"MountOptions=2\n", 0, [](const MntArgs* r) -> uint64_t { return r->mntoptions; }, 0x82, mnt_bit(8)},
      {"Threads\n", 0, [](const MntArgs* r) -> uint64_t { return r->Threads; }, 12, 0},
      {"Threads=20\nLastErr=5\nnosuch=1\n", 0, [](const MntArgs* r) -> uint64_t { return r->Threads; }, 20, mnt_bit(0)},
  };
  for (const Case& c : cases) {
    uint64_t mask = 99;
    MntArgs* r = nullptr;
    ASSERT_EQ(import(c.text, &mask, &r), c.rc) << c.text << msg_;
    EXPECT_EQ(c.get(r), c.value) << c.text;
    EXPECT_EQ(mask, c.mask) << c.text;
    MntArgsFree(&r);
  }
}

TEST_F(ImportTest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } const cases[] = {
      {"Threads=70000\n", "Value 'Threads' is invalid in file C:\\opts\\mount.opt.\n"},
      {"Threads=many\n", "Value 'Threads' is invalid in file C:\\opts\\mount.opt.\n"},
      {"Bogus=1\n", "Parameter 'Bogus' is unknown in C:\\opts\\mount.opt.\n"},
      {"Threads = 16\n", "Parameter 'Threads ' is unknown in C:\\opts\\mount.opt.\n"},
  };
  // A text longer than its field: refused, never cut to another name.
  const std::string long_name = "fsname=" + std::string(256, 'n') + "\n";
  for (const Case& c : cases) {
    uint64_t mask = 99;
    MntArgs* r = reinterpret_cast<MntArgs*>(1);
    EXPECT_EQ(import(c.text, &mask, &r), 11) << c.text;
    EXPECT_STREQ(msg_, c.message);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(mask, 0u);
  }
  {
    uint64_t mask = 99;
    MntArgs* r = nullptr;
    EXPECT_EQ(import(long_name, &mask, &r), 11);
    EXPECT_STREQ(msg_, "Value 'fsname' is invalid in file C:\\opts\\mount.opt.\n");
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(import("fsname=" + std::string(255, 'n') + "\n", &mask, &r), 0) << msg_;
    EXPECT_EQ(strlen(r->fsname), 255u);
    MntArgsFree(&r);
  }
  uint64_t mask = 0;
  MntArgs* r = nullptr;
  EXPECT_EQ(MntArgsImport("C:\\opts\\missing.opt", msg_, sizeof msg_, &mask, &r), 2);
  EXPECT_STREQ(msg_, "HYFS Cfg: Error(2) opening 'C:\\opts\\missing.opt'");
}

}  // namespace
