// The Fstab registry store: exact layout, round trip, naming, GUIDs, NICs,
// enumeration and the last mount error.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <cstring>
#include <string>

#include "common/base/log.h"
#include "common/startup/root.h"
#include "mount_fixture.h"
#include "mountcfg/fstab.h"
#include "mountcfg/regval.h"

namespace {

using mount_test::MountTest;

const std::string kFstab = "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab";

class FstabTest : public MountTest {
 protected:
  void TearDown() override {
    xr_clock_set_for_test(nullptr);
    MountTest::TearDown();
  }
  // A valid record on a free drive letter.
  static MntArgs* record(const char* fsname, const char* mntpoint) {
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "%s", fsname);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mntpoint);
    return r;
  }
  static int write(MntArgs* r, uint64_t mask) { return FstabWriteMntArgs(r, &mask); }
};

TEST_F(FstabTest, FullWriteStoresExactValuesAndTypes) {
  MntArgs* r = record("data1", "q:");
  r->Threads = 16;
  r->mntoptions = 0x1 | 0x100000000ull;  // no 0x80: the store adds it
  r->ingest_max_seg_size = 0x123456789ull;
  r->MaxNPPoolMBs = 0xFFFF'FFFFull;  // the most its DWORD holds
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);

  auto v = values_of(kFstab + "\\q:");
  const char* dwords[] = {"Threads", "AioThreads", "DmonPrio", "ReTrans", "SysLogLevel",
                          "Timeout", "MountRetrans", "MountRetry", "CacheLowWaterMark",
                          "CacheHighWaterMark", "CacheMax", "CacheHoldSecs", "CacheBufSize",
                          "BufferCacheCap", "BufCacheIods", "BufCacheReadAhead", "AttrFlushSecs",
                          "ShAttrFlushSecs", "NrtioTokenHold", "DirCacheSize", "IngestMaxSegAge",
                          "ProxyPath", "ProxyNumNics", "RescanTimeout", "RtReqTimeout",
                          "RtReqRetry", "NNfsDmons", "ProxyReadTimeout", "ProxyWriteTimeout",
                          "IOPenaltyTime", "IORetryTime", "MountOptions", "MountOptions2",
                          "BufCacheAutoDmaRdLen", "BufCacheAutoDmaWrtLen", "MaxNPPoolMBs"};
  for (const char* name : dwords) {
    ASSERT_TRUE(v.count(name)) << name;
    EXPECT_EQ(v[name].type, REG_DWORD) << name;
    EXPECT_EQ(v[name].data.size(), 4u) << name;
  }
  for (const char* name : {"FsDispName", "Fsname", "MntPoint"}) {
    ASSERT_TRUE(v.count(name)) << name;
    EXPECT_EQ(v[name].type, REG_SZ) << name;
    EXPECT_EQ(v[name].data.back(), 0) << name;  // stored with its terminator
  }
  EXPECT_EQ(v["IngestMaxSegSize"].type, REG_QWORD);
  EXPECT_EQ(v["IngestMaxSegSize"].data.size(), 8u);
  EXPECT_EQ(v["GuidWinClient"].type, REG_BINARY);
  EXPECT_EQ(v["GuidWinClient"].data.size(), 16u);
  EXPECT_EQ(v.size(), sizeof dwords / sizeof dwords[0] + 3 + 2);
  for (const char* absent : {"MountOptions64", "MaxDma", "MaxIODev", "LastErr"})
    EXPECT_FALSE(v.count(absent)) << absent;

  EXPECT_EQ(v["Threads"].dword(), 16u);
  EXPECT_EQ(v["MountOptions"].dword(), 0x81u);
  EXPECT_EQ(v["MountOptions2"].dword(), 0x1u);
  EXPECT_EQ(v["MaxNPPoolMBs"].dword(), 0xFFFFFFFFu);
  EXPECT_EQ(v["Fsname"].text(), "data1");
  EXPECT_EQ(v["MntPoint"].text(), "q:");
  EXPECT_EQ(v["FsDispName"].text(), "HYFS");

  auto g = values_of(kFstab + "\\q:\\ProxyGlobal");
  const char* globals[] = {"Windowsize", "Sbufsize", "Sbufcount", "Lbufcount",
                           "Ndmons", "XferTimeout", "ConnectTimeout"};
  const DWORD defaults[] = {64, 256, 16, 8, 8, 200, 60};
  ASSERT_EQ(g.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(g[globals[i]].type, REG_DWORD);
    EXPECT_EQ(g[globals[i]].dword(), defaults[i]) << globals[i];
  }
  EXPECT_TRUE(key_exists(kFstab + "\\q:\\Nics"));
  MntArgsFree(&r);
}

TEST_F(FstabTest, RoundTripKeepsStoredOptionsAndDlan) {
  ASSERT_EQ(RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 2), 0);
  MntArgs* r = record("data1", "q:");
  r->Threads = 20;
  r->cachebufsize = 131072;
  r->auto_dma_read_length = 4096;
  r->ingest_max_seg_size = 1ull << 36;
  r->MaxNPPoolMBs = 512;
  r->max_dma = 5;  // never stored
  r->syslog = 7;   // the global level wins on reading
  snprintf(r->fsdispname, sizeof r->fsdispname, "Data One");
  r->dlan_global.Windowsize = 128;
  r->numnicargs = 2;
  snprintf(r->nics[0].name, sizeof r->nics[0].name, "00a0c9123456");
  r->nics[0].flags = DLAN_NIC_PRESENT;
  r->nics[0].addr[10] = r->nics[0].addr[11] = 0xff;
  r->nics[0].addr[12] = 10, r->nics[0].addr[15] = 7;
  snprintf(r->nics[1].name, sizeof r->nics[1].name, "00a0c9abcdef");
  r->nics[1].flags = DLAN_NIC_PRESENT | DLAN_NIC_NO_ADDRESS;
  MntArgsDeriveOptions(r);
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);

  auto nic0 = values_of(kFstab + "\\q:\\Nics\\00a0c9123456");
  EXPECT_EQ(nic0["In46Addr0"].type, REG_BINARY);
  EXPECT_EQ(nic0["DbgIn46AddrStr0"].text(), "10.0.0.7");
  EXPECT_TRUE(values_of(kFstab + "\\q:\\Nics\\00a0c9abcdef").empty());

  MntArgs* back = nullptr;
  ASSERT_EQ(FstabReadMntArgs("q:", &back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->fstab_key, "q:");
  EXPECT_EQ(back->Threads, 20);
  EXPECT_EQ(back->cachebufsize, 131072u);
  EXPECT_EQ(back->auto_dma_read_length, 4096u);
  EXPECT_EQ(back->ingest_max_seg_size, 1ull << 36);
  EXPECT_EQ(back->MaxNPPoolMBs, 512u);
  EXPECT_EQ(back->max_dma, 33554432u);
  EXPECT_EQ(back->max_dev, 0u);
  EXPECT_EQ(back->syslog, 2);
  EXPECT_STREQ(back->fsdispname, "Data One");
  EXPECT_EQ(back->mntoptions, r->mntoptions);
  EXPECT_EQ(memcmp(back->client_guid, r->client_guid, 16), 0);  // the write kept its GUID
  EXPECT_EQ(back->dlan_global.Windowsize, 128u);
  ASSERT_EQ(back->numnicargs, 2u);
  EXPECT_EQ(back->nic_array, reinterpret_cast<uintptr_t>(&back->nics[0]));
  EXPECT_STREQ(back->nics[0].name, "00a0c9123456");
  EXPECT_EQ(back->nics[0].flags, DLAN_NIC_PRESENT);
  EXPECT_EQ(memcmp(back->nics[0].addr, r->nics[0].addr, 16), 0);
  EXPECT_EQ(back->nics[0].Windowsize, 128u);  // the globals' values
  EXPECT_EQ(back->nics[1].flags, DLAN_NIC_PRESENT | DLAN_NIC_NO_ADDRESS);
  MntArgsFree(&back);
  MntArgsFree(&r);
}

TEST_F(FstabTest, MaskedWriteStoresOnlyTheSelectedRows) {
  MntArgs* r = record("data1", "q:");
  r->Threads = 20;
  ASSERT_EQ(write(r, mnt_bit(MNTBIT_MNTPOINT)), 0);
  auto v = values_of(kFstab + "\\q:");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(v.count("MntPoint"));
  EXPECT_TRUE(v.count("GuidWinClient"));
  EXPECT_TRUE(key_exists(kFstab + "\\q:\\ProxyGlobal"));
  EXPECT_TRUE(key_exists(kFstab + "\\q:\\Nics"));
  MntArgs* back = nullptr;
  EXPECT_EQ(FstabReadMntArgs("q:", &back), ERROR_INVALID_NAME);  // 123: no Fsname
  EXPECT_EQ(back, nullptr);
  FstabEnum* e = nullptr;
  EXPECT_EQ(FstabEnumOpen(&e, &back), 2);  // and enumeration skips it
  EXPECT_EQ(e, nullptr);

  // A rewrite replaces the subkey: values written by others do not survive.
  set_dword(kFstab + "\\q:", "LastErr", 5);
  ASSERT_EQ(write(r, mnt_bit(MNTBIT_FSNAME) | mnt_bit(0)), 0);
  v = values_of(kFstab + "\\q:");
  EXPECT_FALSE(v.count("LastErr"));
  EXPECT_FALSE(v.count("MntPoint"));
  ASSERT_EQ(FstabReadMntArgs("q:", &back), 0);
  EXPECT_STREQ(back->mntpoint, "q:");  // missing MntPoint: the subkey name
  EXPECT_EQ(back->Threads, 20);
  EXPECT_EQ(back->timeout, 50);
  MntArgsFree(&back);
  MntArgsFree(&r);
}

TEST_F(FstabTest, SubkeyNames) {
  struct Case {
    const char* fstab_key;
    const char* mntpoint;
    const char* fsname;
    const char* expect;
  } const cases[] = {
      {"", "d:\\", "data1", "d:"},       {"", "E:", "data1", "E:"},
      {"", "d:\\data", "data1", "data1"}, {"old", "d:", "data1", "old"},
      {"", "c:\\mnt\\x", "", nullptr},
  };
  for (const Case& c : cases) {
    MntArgs* r = record(c.fsname, c.mntpoint);
    snprintf(r->fstab_key, sizeof r->fstab_key, "%s", c.fstab_key);
    char name[32];
    int rc = FstabSubkeyName(r, name);
    if (c.expect) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(name, c.expect);
    } else {
      EXPECT_EQ(rc, 22);
    }
    MntArgsFree(&r);
  }
}

// A file system mounted on a folder whose name is longer than fstab_key
// holds (up to the 255 characters of Fsname) is stored under the start of
// its name that fstab_key holds, and found, enumerated, changed and deleted
// whole by its name. Another file system whose name begins alike is refused
// with 183 and the first one's record stays as it was.
TEST_F(FstabTest, LongNameOnAFolderIsStoredUnderItsStart) {
  for (size_t length : {size_t{31}, size_t{32}, size_t{MNT_TEXT_SIZE - 1}}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 1, 'f') + "1";
    const std::string key = name.substr(0, 31);
    MntArgs* r = record(name.c_str(), "c:\\mnt\\f");
    r->Threads = 16;
    char subkey[32];
    ASSERT_EQ(FstabSubkeyName(r, subkey), 0);
    EXPECT_EQ(subkey, key);
    ASSERT_EQ(write(r, MNTMASK_ALL), 0);
    EXPECT_EQ(values_of(kFstab + "\\" + key)["Fsname"].data.size(), length + 1);

    MntArgs* found = nullptr;
    ASSERT_EQ(FstabFindByFsname(name.c_str(), &found), 0);
    EXPECT_EQ(found->fsname, name);
    EXPECT_EQ(found->fstab_key, key);
    EXPECT_EQ(found->Threads, 16);
    FstabEnum* e = nullptr;
    MntArgs* listed = nullptr;
    ASSERT_EQ(FstabEnumOpen(&e, &listed), 0);
    EXPECT_EQ(listed->fsname, name);
    MntArgsFree(&listed);
    FstabEnumClose(&e);

    const uint64_t all = MNTMASK_ALL;
    if (length > 31) {
      MntArgs* other = record((name.substr(0, 31) + "2").c_str(), "c:\\mnt\\g");
      EXPECT_EQ(write(other, MNTMASK_ALL), 183);
      EXPECT_EQ(FstabReplaceMntArgs(nullptr, other, &all), 183);
      MntArgsFree(&other);
      MntArgs* still = nullptr;
      ASSERT_EQ(FstabFindByFsname(name.c_str(), &still), 0);
      EXPECT_EQ(still->Threads, 16);
      MntArgsFree(&still);
    }

    // Changed and removed through the record found.
    MntArgs* copy = MntArgsDup(found);
    copy->Threads = 24;
    EXPECT_EQ(FstabReplaceMntArgs(found, copy, &all), 0);
    EXPECT_EQ(FstabReplaceMntArgs(found, copy, &all), FSTAB_STATUS_CHANGED);
    EXPECT_EQ(FstabDeleteUnchanged(copy), 0);
    MntArgsFree(&found);
    EXPECT_EQ(FstabFindByFsname(name.c_str(), &found), ERROR_FILE_NOT_FOUND);
    MntArgsFree(&copy);
    MntArgsFree(&r);
  }
}

// A subkey holds one file system's record: another file system whose record
// would be stored under the same name (the same drive letter in any
// spelling, the same key given) is refused with 183 and the record stays;
// the same file system, in any case of its name, replaces its own, and a
// subkey without Fsname holds nobody's record.
TEST_F(FstabTest, AnotherFileSystemsSubkeyIsNotReplaced) {
  MntArgs* alpha = record("alpha", "Q:");
  alpha->Threads = 16;
  ASSERT_EQ(write(alpha, MNTMASK_ALL), 0);
  const auto stored = values_of(kFstab + "\\Q:");
  struct Case {
    const char* fstab_key;
    const char* mntpoint;
  } const taken[] = {{"", "Q:"}, {"", "q:\\"}, {"", "Q:\\."}, {"", "q:\\\\"}, {"q:", "R:"}};
  for (const Case& c : taken) {
    SCOPED_TRACE(std::string(c.fstab_key) + "|" + c.mntpoint);
    MntArgs* beta = record("beta", c.mntpoint);
    snprintf(beta->fstab_key, sizeof beta->fstab_key, "%s", c.fstab_key);
    EXPECT_EQ(write(beta, MNTMASK_ALL), 183);
    EXPECT_EQ(write(beta, mnt_bit(MNTBIT_MNTPOINT)), 183);
    MntArgsFree(&beta);
    EXPECT_EQ(values_of(kFstab + "\\Q:"), stored);
  }
  MntArgs* found = nullptr;
  ASSERT_EQ(FstabFindByFsname("alpha", &found), 0);
  EXPECT_EQ(found->Threads, 16);
  MntArgsFree(&found);

  snprintf(alpha->fsname, sizeof alpha->fsname, "ALPHA");
  alpha->Threads = 20;
  EXPECT_EQ(write(alpha, MNTMASK_ALL), 0);
  EXPECT_EQ(values_of(kFstab + "\\Q:")["Threads"].dword(), 20u);
  MntArgsFree(&alpha);

  set_dword(kFstab + "\\S:", "Threads", 16);  // no Fsname: nobody's record
  MntArgs* gamma = record("gamma", "S:");
  EXPECT_EQ(write(gamma, MNTMASK_ALL), 0);
  EXPECT_EQ(values_of(kFstab + "\\S:")["Fsname"].text(), "gamma");
  MntArgsFree(&gamma);
}

// Writers of several file systems that want one subkey (their drive
// letter, in different cases) at the same moment: the test that the subkey
// is free and the write are one step, so exactly one writer takes it, the
// others are told 183, and the subkey holds the winner's record.
TEST_F(FstabTest, WritersRacingForOneSubkeyLeaveOneOwner) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 25;
  const char* const spellings[] = {"q:", "Q:", "q:\\", "Q:\\.", "q:\\\\", "Q:\\"};
  MntDescAssignBits();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<MntArgs*> records;
    for (int w = 0; w < kWriters; ++w)
      records.push_back(record(("fs" + std::to_string(w)).c_str(), spellings[w % 6]));
    std::atomic<int> ready{0};
    std::vector<int> results(kWriters, -1);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        results[w] = write(records[w], MNTMASK_ALL);
      });
    }
    for (auto& t : threads) t.join();
    int winner = -1;
    for (int w = 0; w < kWriters; ++w) {
      if (results[w] == 0) {
        EXPECT_EQ(winner, -1) << "fs" << w << " also took the subkey";
        winner = w;
      } else {
        EXPECT_EQ(results[w], 183) << "fs" << w;
      }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(values_of(kFstab + "\\q:")["Fsname"].text(), "fs" + std::to_string(winner));
    EXPECT_EQ(subkeys_of(kFstab).size(), 1u);
    snprintf(records[winner]->fstab_key, sizeof records[winner]->fstab_key, "q:");
    ASSERT_EQ(FstabDeleteMntArgs(records[winner]), 0);
    for (MntArgs*& r : records) MntArgsFree(&r);
  }
}

// A record read before its subkey changed hands deletes nothing of the
// file system that holds the subkey now, whichever case either names it in,
// and a key name that reaches below a record is refused; the holder's own
// record (any case of its name) still deletes it.
TEST_F(FstabTest, DeleteLeavesAnotherFileSystemsRecord) {
  for (const char* stale_key : {"q:", "Q:"}) {
    SCOPED_TRACE(stale_key);
    MntArgs* mine = record("fs1", "q:");
    ASSERT_EQ(write(mine, MNTMASK_ALL), 0);
    snprintf(mine->fstab_key, sizeof mine->fstab_key, "%s", stale_key);
    ASSERT_EQ(FstabDeleteMntArgs(mine), 0);
    MntArgs* other = record("fs2", "Q:");
    other->numnicargs = 1;
    snprintf(other->nics[0].name, 16, "a");
    other->nics[0].flags = 3;
    ASSERT_EQ(write(other, MNTMASK_ALL), 0);
    const auto values = values_of(kFstab + "\\q:");
    const auto nics = subkeys_of(kFstab + "\\q:\\Nics");

    EXPECT_EQ(FstabDeleteMntArgs(mine), 183);
    for (const char* below : {"q:\\Nics", "Q:\\Nics\\a", "q:/Nics"}) {
      snprintf(mine->fstab_key, sizeof mine->fstab_key, "%s", below);
      EXPECT_EQ(FstabDeleteMntArgs(mine), 22) << below;
    }
    EXPECT_EQ(values_of(kFstab + "\\q:"), values);
    EXPECT_EQ(subkeys_of(kFstab + "\\q:\\Nics"), nics);
    EXPECT_EQ(nics, std::vector<std::string>{"a"});

    snprintf(other->fsname, sizeof other->fsname, "FS2");
    snprintf(other->fstab_key, sizeof other->fstab_key, "%s", stale_key);
    EXPECT_EQ(FstabDeleteMntArgs(other), 0);
    EXPECT_FALSE(key_exists(kFstab + "\\q:"));
    MntArgsFree(&other);
    MntArgsFree(&mine);
  }
}

// A change based on a record read earlier is made only while the store
// still holds that record: another change to it between the read and the
// change (its options, its key, its removal, a record of a file system read
// as unconfigured) leaves the store as the other change left it. The
// product key's SysLogLevel, which every read puts into the record, is not
// the record's own. The record a replacement wrote, read back, is what it
// wrote (an undo of it is based on that).
TEST_F(FstabTest, CheckedChangesActOnlyOnTheRecordTheyWereBasedOn) {
  const struct {
    const char* what;
    bool configured;                 // fs1 has a record when it is read
    void (*between)();               // another program's change after the read
    int result;
    int delete_result = result;      // of the checked delete, when it differs
  } cases[] = {
      {"nothing between", true, [] {}, 0},
      {"options changed", true,
       [] {
         MntArgs* r = nullptr;
         ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
         r->Threads = 99;
         uint64_t all = MNTMASK_ALL;
         ASSERT_EQ(FstabWriteMntArgs(r, &all), 0);
         MntArgsFree(&r);
       },
       FSTAB_STATUS_CHANGED},
      {"moved", true,
       [] {
         MntArgs* r = nullptr;
         ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
         ASSERT_EQ(FstabDeleteMntArgs(r), 0);
         snprintf(r->mntpoint, sizeof r->mntpoint, "o:");
         r->fstab_key[0] = '\0';
         uint64_t all = MNTMASK_ALL;
         ASSERT_EQ(FstabWriteMntArgs(r, &all), 0);
         MntArgsFree(&r);
       },
       FSTAB_STATUS_CHANGED},
      {"removed", true,
       [] {
         MntArgs* r = nullptr;
         ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
         ASSERT_EQ(FstabDeleteMntArgs(r), 0);
         MntArgsFree(&r);
       },
       // No record of fs1 is left: nothing to delete, as with a missing
       // subkey.
       FSTAB_STATUS_CHANGED, 0},
      {"configured", false,
       [] {
         MntArgs* r = record("fs1", "o:");
         ASSERT_EQ(write(r, MNTMASK_ALL), 0);
         MntArgsFree(&r);
       },
       FSTAB_STATUS_CHANGED},
      {"global SysLogLevel", true,
       [] { ASSERT_EQ(RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 2), 0); }, 0},
  };
  for (const auto& c : cases) {
    for (bool deleting : {false, true}) {
      if (deleting && !c.configured) continue;
      SCOPED_TRACE(std::string(c.what) + (deleting ? ", delete" : ", replace"));
      winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, kFstab.c_str());
      RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 6);
      if (c.configured) {
        MntArgs* r = record("fs1", "p:");
        ASSERT_EQ(write(r, MNTMASK_ALL), 0);
        MntArgsFree(&r);
      }
      MntArgs* read = nullptr;
      ASSERT_EQ(FstabFindByFsname("fs1", &read), c.configured ? 0 : 2);
      c.between();
      const auto before = subkeys_of(kFstab);
      std::map<std::string, std::map<std::string, mount_test::StoredValue>> values;
      for (const auto& key : before) values[key] = values_of(kFstab + "\\" + key);

      MntArgs* moved = record("fs1", "n:");
      uint64_t all = MNTMASK_ALL;
      int rc = deleting ? FstabDeleteUnchanged(read) : FstabReplaceMntArgs(read, moved, &all);
      EXPECT_EQ(rc, deleting ? c.delete_result : c.result);
      if (rc != 0) {
        EXPECT_EQ(subkeys_of(kFstab), before);
        for (const auto& key : before) EXPECT_EQ(values_of(kFstab + "\\" + key), values[key]);
      } else if (deleting) {
        EXPECT_TRUE(subkeys_of(kFstab).empty());
      } else {
        EXPECT_EQ(subkeys_of(kFstab), std::vector<std::string>{"n:"});
        // Undone, based on the record it wrote.
        EXPECT_EQ(FstabReplaceMntArgs(moved, read, &all), 0);
        EXPECT_EQ(subkeys_of(kFstab), std::vector<std::string>{"p:"});
      }
      MntArgsFree(&moved);
      MntArgsFree(&read);
    }
  }
  RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, "SysLogLevel", 6);
}

// The DLAN writers of a record read before its drive letter passed to
// another file system leave that file system's DLAN part as it is.
TEST_F(FstabTest, DlanWritersLeaveAnotherFileSystemsRecord) {
  MntArgs* mine = record("fs1", "q:");
  ASSERT_EQ(write(mine, MNTMASK_ALL), 0);
  snprintf(mine->fstab_key, sizeof mine->fstab_key, "q:");
  ASSERT_EQ(FstabDeleteMntArgs(mine), 0);
  MntArgs* other = record("fs2", "Q:");
  other->numnicargs = 1;
  snprintf(other->nics[0].name, 16, "a");
  other->nics[0].flags = 3;
  ASSERT_EQ(write(other, MNTMASK_ALL), 0);
  const auto global = values_of(kFstab + "\\q:\\ProxyGlobal");

  mine->dlan_global.Windowsize = 1024;
  mine->numnicargs = 1;
  snprintf(mine->nics[0].name, 16, "b");
  mine->nics[0].flags = 3;
  for (const char* key : {"q:", "Q:"}) {
    snprintf(mine->fstab_key, sizeof mine->fstab_key, "%s", key);
    EXPECT_EQ(FstabWriteDlan(mine), 183);
    EXPECT_EQ(FstabWriteProxyGlobal(mine), 183);
    EXPECT_EQ(FstabWriteNics(mine), 183);
  }
  EXPECT_EQ(values_of(kFstab + "\\q:\\ProxyGlobal"), global);
  EXPECT_EQ(subkeys_of(kFstab + "\\q:\\Nics"), std::vector<std::string>{"a"});

  // The holder's own record, in any case of its name, still writes.
  snprintf(other->fstab_key, sizeof other->fstab_key, "Q:");
  snprintf(other->fsname, sizeof other->fsname, "FS2");
  other->dlan_global.Windowsize = 512;
  EXPECT_EQ(FstabWriteProxyGlobal(other), 0);
  EXPECT_EQ(values_of(kFstab + "\\q:\\ProxyGlobal")["Windowsize"].dword(), 512u);
  MntArgsFree(&other);
  MntArgsFree(&mine);
}

TEST_F(FstabTest, InvalidRecordLeavesTheStoreAlone) {
  MntArgs* r = record("data1", "q:");
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);
  auto before = values_of(kFstab + "\\q:");
  r->Threads = 11;
  EXPECT_EQ(write(r, MNTMASK_ALL), 22);
  EXPECT_EQ(values_of(kFstab + "\\q:")["Threads"].dword(), before["Threads"].dword());
  EXPECT_EQ(FstabWriteMntArgs(r, nullptr), 22);
  MntArgsFree(&r);
}

// A name that would make nested keys (stored, but found by no enumeration)
// or carries control characters is refused before anything is written.
TEST_F(FstabTest, NamesThatAreNotOneKeyAreRefused) {
  struct Case {
    const char* fsname;
    const char* mntpoint;
    const char* fstab_key;
  } const cases[] = {
      {"alpha\\beta", "C:\\mnt\\ab", ""},  // the name is the subkey's
      {"alpha/beta", "C:\\mnt\\ab", ""},
      {"alpha\tbeta", "C:\\mnt\\ab", ""},
      {"alpha\x7f", "C:\\mnt\\ab", ""},
      {"alpha\\beta", "q:", ""},  // the name becomes the subkey's on a folder
      {"alpha", "q:", "Q:\\x"},
      {"alpha", "C:\\mnt\\ab", "a\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fsname);
    MntArgs* r = record(c.fsname, c.mntpoint);
    snprintf(r->fstab_key, sizeof r->fstab_key, "%s", c.fstab_key);
    EXPECT_EQ(write(r, MNTMASK_ALL), 22);
    EXPECT_TRUE(subkeys_of(kFstab).empty());
    MntArgsFree(&r);
  }
  // A plain name is stored and found.
  MntArgs* r = record("alpha", "C:\\mnt\\ab");
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);
  MntArgs* found = nullptr;
  ASSERT_EQ(FstabFindByFsname("alpha", &found), 0);
  EXPECT_STREQ(found->fstab_key, "alpha");
  MntArgsFree(&found);
  MntArgsFree(&r);
}

// Values the store keeps in a DWORD are refused above what it holds, rather
// than read back cut (8G as 0, 2^32 + 5 as 5).
TEST_F(FstabTest, ValuesTheirDwordCannotHoldAreRefused) {
  MntArgs* r = record("data1", "q:");
  r->auto_dma_read_length = 8ull << 30;
  EXPECT_EQ(write(r, MNTMASK_ALL), 22);
  r->auto_dma_read_length = 1048577;
  r->MaxNPPoolMBs = (1ull << 32) + 5;
  EXPECT_EQ(write(r, MNTMASK_ALL), 22);
  EXPECT_FALSE(key_exists(kFstab + "\\q:"));
  r->MaxNPPoolMBs = 0xFFFFFFFFull;
  r->auto_dma_write_length = 0xFFFFFFFFull;
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);
  MntArgs* back = nullptr;
  ASSERT_EQ(FstabReadMntArgs("q:", &back), 0);
  EXPECT_EQ(back->MaxNPPoolMBs, 0xFFFFFFFFull);
  EXPECT_EQ(back->auto_dma_write_length, 0xFFFFFFFFull);
  MntArgsFree(&back);
  MntArgsFree(&r);
}

TEST_F(FstabTest, FailedWriteKeepsTheOldSubkey) {
  MntArgs* r = record("data1", "q:");
  r->Threads = 30;
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);
  // A NIC name with an empty path component cannot become a subkey: the
  // write fails after the old subkey was replaced, and the old one must come
  // back.
  r->Threads = 40;
  r->numnicargs = 1;
  snprintf(r->nics[0].name, sizeof r->nics[0].name, "x\\\\y");
  r->nics[0].flags = DLAN_NIC_PRESENT;
  EXPECT_NE(write(r, MNTMASK_ALL), 0);
  MntArgs* back = nullptr;
  ASSERT_EQ(FstabReadMntArgs("q:", &back), 0);
  EXPECT_EQ(back->Threads, 30);
  EXPECT_EQ(back->numnicargs, 0u);
  MntArgsFree(&back);
  MntArgsFree(&r);
}

TEST_F(FstabTest, GuidIsMadeOnceAndMarked) {
  const std::string key = kFstab + "\\fs1";
  set_sz(key, "Fsname", "fs1");
  MntArgs* a = nullptr;
  ASSERT_EQ(FstabReadMntArgs("fs1", &a), 0);
  EXPECT_EQ(a->client_guid[14], 0xCF);
  EXPECT_EQ(a->client_guid[15], 0xCF);
  EXPECT_EQ((a->client_guid[7] & 0xF0), 0x40);  // a random GUID
  auto v = values_of(key);
  ASSERT_EQ(v["GuidWinClient"].data.size(), 16u);
  EXPECT_EQ(memcmp(v["GuidWinClient"].data.data(), a->client_guid, 16), 0);
  MntArgs* b = nullptr;
  ASSERT_EQ(FstabReadMntArgs("fs1", &b), 0);
  EXPECT_EQ(memcmp(a->client_guid, b->client_guid, 16), 0);
  MntArgsFree(&a);
  MntArgsFree(&b);
}

TEST_F(FstabTest, OutsideValuesAreReadBySizeNotType) {
  const std::string key = kFstab + "\\fs1";
  set_sz(key, "Fsname", "fs1");
  MntArgs* r = nullptr;
  // Too large for the field: the read fails with 234 and hands out nothing.
  struct Bad {
    const char* name;
    DWORD type;
    std::string bytes;
  } const bad[] = {
      {"Threads", REG_BINARY, std::string(8, '\1')},
      {"MntPoint", REG_SZ, std::string(300, 'm')},
  };
  for (const Bad& c : bad) {
    set_value(key, c.name, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(FstabReadMntArgs("fs1", &r), 234) << c.name;
    EXPECT_EQ(r, nullptr);
    RegDeleteTree(REGROOT_HKLM, key.c_str(), c.name);
  }
  // Another type, or fewer bytes: read by size as the driver reads them.
  std::string threads("16\0", 3);
  set_value(key, "Threads", REG_SZ, threads.data(), 3);
  BYTE rd[4] = {0x20, 0, 0, 0};
  set_value(key, "BufCacheAutoDmaRdLen", REG_BINARY, rd, 4);
  BYTE ingest[4] = {1, 2, 0, 0};
  set_value(key, "IngestMaxSegSize", REG_DWORD, ingest, 4);
  std::string guid(15, 'g');
  set_value(key, "GuidWinClient", REG_BINARY, guid.data(), 15);
  set_value(key, "Fsname", REG_MULTI_SZ, "fs1\0", 5);
  ASSERT_EQ(FstabReadMntArgs("fs1", &r), 0);
  EXPECT_EQ(r->Threads, 0x3631);
  EXPECT_EQ(r->auto_dma_read_length, 0x20u);
  EXPECT_EQ(r->ingest_max_seg_size, 0x0201u);
  EXPECT_EQ(memcmp(r->client_guid, guid.data(), 15), 0);
  EXPECT_EQ(r->client_guid[15], 0);
  EXPECT_STREQ(r->fsname, "fs1");
  MntArgsFree(&r);
  // Such a subkey neither hides nor breaks the others.
  MntArgs* other = record("fs2", "q:");
  ASSERT_EQ(write(other, MNTMASK_ALL), 0);
  MntArgsFree(&other);
  FstabEnum* e = nullptr;
  int count = 0;
  for (int rc = FstabEnumOpen(&e, &r); rc == 0; rc = FstabEnumNext(e, &r)) {
    ++count;
    MntArgsFree(&r);
  }
  FstabEnumClose(&e);
  EXPECT_EQ(count, 2);
}

TEST_F(FstabTest, ReadDefaultsAndSpecialValues) {
  const std::string key = kFstab + "\\fs1";
  set_sz(key, "Fsname", "fs1");
  set_sz(key, "FsDispName", "");
  set_dword(key, "MountOptions2", 0x21);
  set_dword(key, "MountOptions", 0x4);
  set_dword(key, "SysLogLevel", 1);
  set_dword(key, "Threads", 0x10010);  // wider than its 16-bit field: refused
  MntArgs* r = nullptr;
  EXPECT_EQ(FstabReadMntArgs("fs1", &r), 34);
  set_dword(key, "Threads", 0x10);
  ASSERT_EQ(FstabReadMntArgs("fs1", &r), 0);
  EXPECT_STREQ(r->fsdispname, "fs1");  // present but empty: the fsname
  EXPECT_STREQ(r->mntpoint, "fs1");
  EXPECT_EQ(r->mntoptions, 0x21'0000'0084ull);
  EXPECT_EQ(r->syslog, 6);
  EXPECT_EQ(r->Threads, 0x10);
  EXPECT_EQ(r->dlan_global.ConnectTimeout, 60u);
  EXPECT_EQ(r->numnicargs, 0u);
  EXPECT_EQ(r->nic_array, 0u);
  MntArgsFree(&r);
}

TEST_F(FstabTest, NicsLimitAndMissingAddress) {
  const std::string key = kFstab + "\\fs1";
  set_sz(key, "Fsname", "fs1");
  set_dword(key + "\\Nics", "stray", 1);  // a value is not a NIC
  for (int i = 0; i < 10; ++i) set_dword(key + "\\Nics\\nic" + std::to_string(i), "x", 0);
  MntArgs* r = nullptr;
  ASSERT_EQ(FstabReadMntArgs("fs1", &r), 0);
  EXPECT_EQ(r->numnicargs, 10u);
  EXPECT_EQ(r->nics[0].flags, 3u);
  MntArgsFree(&r);
  set_dword(key + "\\Nics\\nic10", "x", 0);
  EXPECT_EQ(FstabReadMntArgs("fs1", &r), 111);
  EXPECT_EQ(r, nullptr);
}

TEST_F(FstabTest, WriteNicsDropsRemovedNics) {
  MntArgs* r = record("fs1", "q:");
  r->numnicargs = 2;
  snprintf(r->nics[0].name, 16, "a");
  r->nics[0].flags = 3;
  snprintf(r->nics[1].name, 16, "b");
  r->nics[1].flags = 3;
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);
  snprintf(r->fstab_key, sizeof r->fstab_key, "q:");
  r->nics[0] = r->nics[1];
  memset(&r->nics[1], 0, sizeof r->nics[1]);
  r->numnicargs = 1;
  ASSERT_EQ(FstabWriteNics(r), 0);
  EXPECT_EQ(subkeys_of(kFstab + "\\q:\\Nics"), std::vector<std::string>{"b"});
  MntArgsFree(&r);
}

TEST_F(FstabTest, EnumerateFindAndDelete) {
  MntArgs* a = record("Data1", "q:");
  MntArgs* b = record("data2", "r:\\");
  ASSERT_EQ(write(a, MNTMASK_ALL), 0);
  ASSERT_EQ(write(b, MNTMASK_ALL), 0);
  set_dword(kFstab + "\\nofsname", "Threads", 12);  // skipped

  FstabEnum* e = nullptr;
  MntArgs* r = nullptr;
  std::vector<std::string> seen;
  int rc = FstabEnumOpen(&e, &r);
  while (rc == 0) {
    seen.emplace_back(r->fsname);
    MntArgsFree(&r);
    rc = FstabEnumNext(e, &r);
  }
  EXPECT_EQ(rc, 2);
  FstabEnumClose(&e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"Data1", "data2"}));

  ASSERT_EQ(FstabFindByFsname("DATA1", &r), 0);
  EXPECT_STREQ(r->fstab_key, "q:");
  EXPECT_EQ(FstabDeleteMntArgs(r), 0);
  EXPECT_EQ(FstabDeleteMntArgs(r), 0);  // already gone
  MntArgsFree(&r);
  EXPECT_EQ(FstabFindByFsname("data1", &r), 2);
  EXPECT_EQ(r, nullptr);

  MntArgs* blank = MntArgsNew();
  EXPECT_EQ(FstabDeleteMntArgs(blank), 22);  // never the Fstab key itself
  EXPECT_TRUE(key_exists(kFstab + "\\r:"));
  MntArgsFree(&blank);
  MntArgsFree(&a);
  MntArgsFree(&b);
}

// Another file system's record that cannot be read (eleven NICs) hides no
// other file system from a find: the one asked for is found, before or
// after it in the store's order; its own broken record is its error. An
// enumeration passes over the broken record to the records after it.
TEST_F(FstabTest, FindIsNotHiddenByAnotherUnreadableRecord) {
  for (const char* fs : {"fs1", "fs3"}) {
    MntArgs* r = record(fs, fs[2] == '1' ? "a:" : "m:");
    ASSERT_EQ(write(r, MNTMASK_ALL), 0);
    MntArgsFree(&r);
  }
  set_sz(kFstab + "\\g:", "Fsname", "broken");
  for (int i = 0; i < 11; ++i) set_dword(kFstab + "\\g:\\Nics\\nic" + std::to_string(i), "x", 0);
  for (const char* fs : {"fs1", "FS3"}) {
    MntArgs* r = nullptr;
    EXPECT_EQ(FstabFindByFsname(fs, &r), 0) << fs;
    MntArgsFree(&r);
  }
  MntArgs* r = nullptr;
  EXPECT_EQ(FstabFindByFsname("broken", &r), 111);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(FstabFindByFsname("fs9", &r), 2);
  FstabEnum* e = nullptr;
  ASSERT_EQ(FstabEnumOpen(&e, &r), 0);
  EXPECT_STREQ(r->fsname, "fs1");
  MntArgsFree(&r);
  ASSERT_EQ(FstabEnumNext(e, &r), 0);
  EXPECT_STREQ(r->fsname, "fs3");
  MntArgsFree(&r);
  EXPECT_EQ(FstabEnumNext(e, &r), 2);
  FstabEnumClose(&e);
}

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

TEST_F(FstabTest, RecentMountErrorWindow) {
  MntArgs* r = record("fs1", "q:");
  ASSERT_EQ(write(r, MNTMASK_ALL), 0);
  snprintf(r->fstab_key, sizeof r->fstab_key, "q:");
  xr_clock_set_for_test(fake_clock);
  g_now = 1'000'000;
  FstabSetLastErr(r, 5);
  EXPECT_EQ(values_of(kFstab + "\\q:")["LastErrTm"].dword(), 1'000'000u);
  g_now += 1800;
  EXPECT_EQ(FstabRecentMountError(r), 1);
  g_now += 1;
  EXPECT_EQ(FstabRecentMountError(r), 0);
  g_now -= 1801;
  FstabSetLastErr(r, 0);
  EXPECT_EQ(FstabRecentMountError(r), 0);

  MntArgs* unnamed = MntArgsNew();
  FstabSetLastErr(unnamed, 5);  // no subkey: nothing happens
  EXPECT_EQ(FstabRecentMountError(unnamed), 0);
  MntArgsFree(&unnamed);
  MntArgsFree(&r);
}

// A mount's result is noted in the record the mount read, never in what its
// subkey has become since: a subkey that was deleted is not made again, and
// one that another file system's record took (a drive letter passed on, in
// any case of its name) keeps its own last error.
TEST_F(FstabTest, LastErrorStaysInItsOwnRecord) {
  xr_clock_set_for_test(fake_clock);
  g_now = 2'000'000;
  for (const char* key : {"q:", "Q:"}) {
    SCOPED_TRACE(key);
    MntArgs* mine = record("fs1", "q:");
    ASSERT_EQ(write(mine, MNTMASK_ALL), 0);
    snprintf(mine->fstab_key, sizeof mine->fstab_key, "%s", key);
    ASSERT_EQ(FstabDeleteMntArgs(mine), 0);
    FstabSetLastErr(mine, 31);
    EXPECT_FALSE(key_exists(kFstab + "\\q:"));
    EXPECT_TRUE(subkeys_of(kFstab).empty());

    MntArgs* other = record("fs2", "Q:\\");
    ASSERT_EQ(write(other, MNTMASK_ALL), 0);
    const auto before = values_of(kFstab + "\\q:");
    snprintf(other->fstab_key, sizeof other->fstab_key, "Q:");
    FstabSetLastErr(other, 5);
    EXPECT_EQ(FstabRecentMountError(other), 1);
    EXPECT_EQ(FstabRecentMountError(mine), 0);  // fs2's error is not fs1's
    FstabSetLastErr(mine, 0);
    EXPECT_EQ(FstabRecentMountError(other), 1);
    EXPECT_EQ(values_of(kFstab + "\\q:")["LastErr"].dword(), 5u);
    EXPECT_EQ(values_of(kFstab + "\\q:")["Fsname"].text(), "fs2");
    EXPECT_EQ(values_of(kFstab + "\\q:").size(), before.size() + 2);

    // A record whose name differs only in case is the same file system's.
    snprintf(mine->fsname, sizeof mine->fsname, "FS2");
    FstabSetLastErr(mine, 0);
    EXPECT_EQ(FstabRecentMountError(other), 0);
    ASSERT_EQ(FstabDeleteMntArgs(other), 0);
    MntArgsFree(&other);
    MntArgsFree(&mine);
  }
}

}  // namespace
