// The file-system list: its recursive lock, the status table, and scans
// against the stand-in name server.
#include "mountcfg/fslist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "common/base/name_table.h"
#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "mountcfg/mount.h"
#include "standins/cluster/peer.h"
#include "winsim/volumes.h"
#include "support/host_alias.h"
#include "support/peer/local_peer.h"
#include "support/sweep_run.h"
#include "support/test_env.h"

namespace {

using client_test::ClientTest;

// A status record of name, configured and mounted as asked.
FsStatus* make_status(const char* name, bool configured, bool mounted) {
  FsStatus* s = nullptr;
  EXPECT_EQ(FsStatusNew(&s), 0);
  snprintf(s->name, sizeof s->name, "%s", name);
  if (configured) s->mntargs = MntArgsNew();
  if (mounted) snprintf(s->mount_points, sizeof s->mount_points, "E:\\");
  return s;
}

class FsListTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    list_ = FsListCreate();
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    FsListDestroy(&list_);
    EXPECT_EQ(list_, nullptr);
    ClientTest::TearDown();
  }
  FsListEntry* add(const char* name, bool configured, bool mounted) {
    FsStatus* s = make_status(name, configured, mounted);
    FsListEntry* e = nullptr;
    EXPECT_EQ(FsListAdd(list_, &s, &e), 0);
    EXPECT_EQ(s, nullptr);
    FsListUpdateEntry(e, nullptr, FSLIST_KIND_INITIAL);
    FsListEntry* keep = e;
    FsListRelease(list_, &e, __FILE__, __LINE__);
    return keep;
  }
  bool lock_free() const { return !list_->owned.load() && list_->count == 0; }
  FsList* list_ = nullptr;
};

// A row shows a file system where its volume is: at its record's mount
// point (any spelling of it) when the volume is there or nowhere, else at the
// volume's first mount point, so "Mounted" is never shown at a record's
// mount point where the volume is not.
TEST(FsListShownMountPoint, RecordOnlyWhereTheVolumeIsOrNowhere) {
  const struct {
    const char* record;      // null: not configured
    std::string mounts;      // the volume's mount points, each ending in NUL
    const char* shown;
  } cases[] = {
      {"T:", std::string("T:\\\0", 4), "T:"},
      {"t:\\", std::string("T:\\\0", 4), "t:\\"},
      {"U:", std::string("T:\\\0", 4), "T:\\"},
      {"U:", std::string("C:\\mnt\\a\\\0U:\\\0", 14), "U:"},
      {"C:\\Mnt\\A", std::string("c:\\mnt\\a\\\0", 10), "C:\\Mnt\\A"},
      {"C:\\mnt\\b", std::string("c:\\mnt\\a\\\0", 10), "c:\\mnt\\a\\"},
      {"U:", "", "U:"},
      {nullptr, std::string("T:\\\0", 4), "T:\\"},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record ? c.record : "-") + " / " + c.mounts.c_str());
    FsListEntry e{};
    FsStatus* st = nullptr;
    ASSERT_EQ(FsStatusNew(&st), 0);
    memcpy(st->mount_points, c.mounts.data(), c.mounts.size());
    if (c.record) {
      st->mntargs = MntArgsNew();
      snprintf(st->mntargs->mntpoint, sizeof st->mntargs->mntpoint, "%s", c.record);
    }
    e.status = st;
    char shown[300];
    FsListShownMountPoint(&e, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown);
    FsStatusFree(&e.status);
  }
  // A mount-point field filled to its end without a terminator.
  FsListEntry e{};
  ASSERT_EQ(FsStatusNew(&e.status), 0);
  memset(e.status->mount_points, 'x', sizeof e.status->mount_points);
  e.status->mntargs = MntArgsNew();
  snprintf(e.status->mntargs->mntpoint, sizeof e.status->mntargs->mntpoint, "U:");
  char shown[8];
  FsListShownMountPoint(&e, shown, sizeof shown);
  EXPECT_STREQ(shown, "U:");
  FsStatusFree(&e.status);
}

TEST_F(FsListTest, LockAndLookupsLeaveTheLockAsTheyFoundIt) {
  EXPECT_EQ(FsListFirst(list_, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(lock_free());
  add("Alpha", false, false);
  FsListEntry* e = nullptr;
  EXPECT_EQ(FsListFind(list_, "nothere", &e, __FILE__, __LINE__), 2);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(lock_free());
  ASSERT_EQ(FsListFind(list_, "ALPHA", &e, "caller", 42), 0);
  EXPECT_EQ(list_->count, 1);
  EXPECT_STREQ(list_->last_file, "caller");
  EXPECT_EQ(list_->last_line, 42);
  // Recursive: the holder may look again.
  FsListEntry* again = nullptr;
  ASSERT_EQ(FsListFind(list_, "alpha", &again, "caller", 50), 0);
  EXPECT_EQ(list_->count, 2);
  FsListRelease(list_, &again, "caller", 51);
  FsListRelease(list_, &e, "caller", 52);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(lock_free());
  EXPECT_EQ(list_->last_line, -52);
}

TEST_F(FsListTest, ReleaseByAnotherThreadIsRefused) {
  add("Alpha", false, false);
  FsListEntry* e = nullptr;
  ASSERT_EQ(FsListFind(list_, "Alpha", &e, __FILE__, __LINE__), 0);
  std::thread([this] { _FsListLk_Unlock(list_, "other", 1); }).join();
  ASSERT_EQ(boxes_.count(), 1u);
  EXPECT_EQ(boxes_.calls()[0].text, "Internal Error: _FsListLk_Unlock wrong owner");
  EXPECT_EQ(boxes_.calls()[0].caption, "Client Configuration Error");
  EXPECT_EQ(boxes_.calls()[0].type & MB_ICONMASK, MB_ICONINFORMATION);
  EXPECT_EQ(list_->count, 1);
  EXPECT_TRUE(list_->owned.load());
  FsListRelease(list_, &e, __FILE__, __LINE__);
  _FsListLk_Lock(list_, "x", 1);
  _FsListLk_Unlock(list_, "x", 2);
  _FsListLk_Unlock(list_, "x", 3);  // not held any more: wrong owner
  EXPECT_EQ(boxes_.count(), 2u);
  EXPECT_TRUE(lock_free());
}

TEST_F(FsListTest, RemoveModes) {
  add("A", false, false);
  add("B", false, false);
  add("C", false, false);
  FsListEntry* e = FsListFirst(list_, __FILE__, __LINE__);
  FsListRemove(list_, &e, 2);  // A gone, on to B
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->status->name, "B");
  e = FsListNext(list_, e);
  FsListRemove(list_, &e, 2);  // C was last
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(lock_free());
  ASSERT_EQ(FsListFind(list_, "B", &e, __FILE__, __LINE__), 0);
  FsListRemove(list_, &e, 0);
  EXPECT_TRUE(lock_free());
  EXPECT_EQ(FsListFirst(list_, __FILE__, __LINE__), nullptr);
}

// Finding by name against a model: the list as a plain sequence, found by
// walking it in order as a find compares names (ignoring case, over a status
// record's name field, skipping entries without a status). Random adds
// (names from a small pool, in several spellings, some filling the whole
// field, some without a status), removals in both modes, status records
// replaced under another name or by none, and finds of every pool name
// after each step: the first entry in list order is found, however the
// names came and went.
TEST_F(FsListTest, FindsAsAWalkInListOrderWould) {
  const std::string full(FSSTATUS_NAME_SIZE, 'q');  // fills the field, no NUL
  const std::vector<std::string> pool{"fs1", "FS1", "Fs1", "fs2", "fs10", "\xC4" "fs", "\xE4" "fs",
                                      full, full.substr(1) + "Q", ""};
  std::mt19937 rng(52);
  std::vector<FsListEntry*> model;
  auto status_named = [](const std::string& name) {
    FsStatus* st = nullptr;
    EXPECT_EQ(FsStatusNew(&st), 0);
    memcpy(st->name, name.data(), std::min(name.size(), sizeof st->name));
    return st;
  };
  auto model_find = [&model](const std::string& name) -> FsListEntry* {
    for (FsListEntry* e : model)
      if (e->status && strncasecmp(e->status->name, name.c_str(), FSSTATUS_NAME_SIZE) == 0)
        return e;
    return nullptr;
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = static_cast<int>(rng() % 6);
    const std::string& name = pool[rng() % pool.size()];
    if (op <= 1 || model.empty()) {
      FsStatus* st = rng() % 8 ? status_named(name) : nullptr;
      FsListEntry* e = nullptr;
      ASSERT_EQ(FsListAdd(list_, &st, &e), 0);
      model.push_back(e);
      FsListRelease(list_, &e, __FILE__, __LINE__);
    } else if (op == 2) {
      const size_t at = rng() % model.size();
      FsListEntry* e = FsListFirst(list_, __FILE__, __LINE__);
      for (size_t i = 0; i < at; ++i) e = FsListNext(list_, e);
      ASSERT_EQ(e, model[at]);
      FsListRemove(list_, &e, static_cast<int>(rng() % 3));
      FsListEndScan(list_, &e);
      model.erase(model.begin() + static_cast<long>(at));
    } else if (op == 3) {
      FsListEntry* e = model[rng() % model.size()];
      _FsListLk_Lock(list_, __FILE__, __LINE__);
      FsStatus* st = rng() % 8 ? status_named(name) : nullptr;
      if (rng() % 2)
        FsListUpdateEntry(e, &st, FSLIST_KIND_SEEN);
      else
        FsListSetEntryStatus(e, &st);
      _FsListLk_Unlock(list_, __FILE__, __LINE__);
    }
    for (const std::string& sought : pool) {
      FsListEntry* found = nullptr;
      const int rc = FsListFind(list_, sought.c_str(), &found, __FILE__, __LINE__);
      FsListEntry* want = model_find(sought);
      ASSERT_EQ(rc, want ? 0 : 2) << sought;
      ASSERT_EQ(found, want) << sought;
      FsListRelease(list_, &found, __FILE__, __LINE__);
    }
    ASSERT_TRUE(lock_free());
  }
}

struct StatusCase {
  FsListKind kind;
  bool configured, mounted;
  const char* before;
  const char* text;
  uint32_t code;
};

class FsListStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(FsListStatus, Table) {
  const StatusCase& c = GetParam();
  FsStatus* s = make_status("fs", c.configured, c.mounted);
  FsListEntry* e = nullptr;
  ASSERT_EQ(FsListEntryNew(&s, &e), 0);
  snprintf(e->status_text, sizeof e->status_text, "%s", c.before);
  FsListSetStatus(e, c.kind);
  EXPECT_STREQ(e->status_text, c.text);
  EXPECT_EQ(e->status_code, c.code);
  FsListEntryFree(&e);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FsListStatus,
    testing::Values(StatusCase{FSLIST_KIND_SEEN, true, true, "", "Mounted", 2},
                    StatusCase{FSLIST_KIND_SEEN, true, false, "", "Mounting...", 3},
                    StatusCase{FSLIST_KIND_SEEN, false, true, "", "Unmount Pending...", 4},
                    StatusCase{FSLIST_KIND_SEEN, false, false, "x", "Available", 1},
                    StatusCase{FSLIST_KIND_NOT_SEEN, true, true, "Mounted", "Disconnected", 3},
                    StatusCase{FSLIST_KIND_NOT_SEEN, true, true, "Disconnected", "Mounted", 3},
                    StatusCase{FSLIST_KIND_NOT_SEEN, true, false, "Disconnected", "Mount Pending...", 3},
                    StatusCase{FSLIST_KIND_NOT_SEEN, true, false, "disconnected", "Disconnected", 3},
                    StatusCase{FSLIST_KIND_NOT_SEEN, false, true, "", "Server Unavailable/Unmount Pending...", 3},
                    StatusCase{FSLIST_KIND_NOT_SEEN, false, false, "", "Server Not Found", 5},
                    StatusCase{FSLIST_KIND_INITIAL, false, false, "", "Available", 1},
                    StatusCase{FSLIST_KIND_INITIAL, true, true, "Keep", "Keep", 0}));

// ---- scans against the stand-in name server ----

class FsListScanTest : public FsListTest {
 protected:
  static void SetUpTestSuite() {
    setenv("TIMEDWAIT_VALUE", "1", 1);
    std::string err;
    peer_ = xrfs_test::start_local_peer(xrfs_test::base_dir() + "/fslist-peer",
                                        xrfs_test::install_root(), &err);
    ASSERT_TRUE(peer_) << err;
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    FsListTest::SetUp();
    set_sz("Software\\Bexa\\Xerith File System\\1", "FsmPortMapperIp", "127.0.0.1");
    announce({});
  }
  static void announce(const std::vector<std::string>& names) {
    peer_->update_scenario([&](xrpeer::Scenario& s) {
      s.ns.services.clear();
      for (const auto& n : names) {
        xrpeer::NsService svc;
        svc.name = n;
        svc.port = 7000;
        s.ns.services.push_back(svc);
      }
    });
  }
  std::string text_of(const char* name) {
    FsListEntry* e = nullptr;
    if (FsListFind(list_, name, &e, __FILE__, __LINE__) != 0) return "<absent>";
    std::string t = e->status_text;
    FsListRelease(list_, &e, __FILE__, __LINE__);
    return t;
  }
  int scan() {
    int count = 0;
    int rc = FsListRefresh(list_, &count, err_, sizeof err_);
    EXPECT_TRUE(lock_free());
    return rc;
  }
  static std::unique_ptr<xrpeer::ClusterPeer> peer_;
  char err_[256] = {};
};

std::unique_ptr<xrpeer::ClusterPeer> FsListScanTest::peer_;

TEST_F(FsListScanTest, ScansFollowTheNameServer) {
  configure("cfgfs", "E:");
  ASSERT_EQ(FsListLoadConfigured(list_), 0);
  EXPECT_EQ(text_of("cfgfs"), "Mounting...");
  announce({"fs7", "fs8"});
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("fs7"), "Available");
  EXPECT_EQ(text_of("fs8"), "Available");
  // A configured file system the name server does not announce alternates.
  EXPECT_EQ(text_of("cfgfs"), "Disconnected");
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("cfgfs"), "Mount Pending...");
  // One the name server stops announcing goes at the next sweep.
  announce({"fs7"});
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("fs8"), "<absent>");
  EXPECT_EQ(text_of("fs7"), "Available");
}

// A file system the name server does not announce takes what the machine
// holds at every sweep: once its record is gone (removed by another
// program, not through this list) it is neither configured nor mounted and
// leaves the list.
// The port mapper's host as the registry names it, up to the longest host
// name the system carries: the scan asks that host, whatever its length.
TEST_F(FsListScanTest, LongPortMapperHostIsAskedWhole) {
  for (size_t length : {size_t{64}, size_t{200}, NAME_HOST_MAX}) {
    SCOPED_TRACE(length);
    xrfs_test::HostAlias alias(std::string(length - 8, 'h') + ".invalid");
    set_sz("Software\\Bexa\\Xerith File System\\1", "FsmPortMapperIp", alias.name());
    announce({"fs7"});
    ASSERT_EQ(scan(), 0) << err_;
    EXPECT_EQ(text_of("fs7"), "Available");
  }
}

TEST_F(FsListScanTest, UnannouncedEntryFollowsTheStore) {
  configure("cfgfs", "E:");
  ASSERT_EQ(FsListLoadConfigured(list_), 0);
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("cfgfs"), "Disconnected");
  MntArgs* r = nullptr;
  ASSERT_EQ(FstabFindByFsname("cfgfs", &r), 0);
  ASSERT_EQ(FstabDeleteMntArgs(r), 0);
  MntArgsFree(&r);
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("cfgfs"), "<absent>");
}

TEST_F(FsListScanTest, MountedFileSystemShowsMounted) {
  load_client_driver();
  configure("cfgfs", "E:");
  char err[256];
  ASSERT_EQ(FsMountByName("cfgfs", err, sizeof err), 0) << err;
  announce({"cfgfs"});
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("cfgfs"), "Mounted");
  announce({});
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("cfgfs"), "Disconnected");
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("cfgfs"), "Mounted");
}

// Every status a scan or its sweep puts in the list is what a query by the
// entry's name gives, for file systems of every kind in one store: on a
// drive letter, on a folder, configured and not mounted, mounted with its
// volume gone, announced in another case than configured, not configured,
// and one whose record cannot be read.
TEST_F(FsListScanTest, StatusesAreWhatQueriesGive) {
  load_client_driver();
  ASSERT_EQ(winsim::volume_add(client_test::volume("000000000009", "DATA", "NTFS", DRIVE_FIXED)), 0);
  configure("fs1", "E:");
  configure("fs2", "F:");
  configure("Fs3", "c:\\mnt\\fs3");
  configure("fs4", "G:");
  char err[256];
  for (const char* fs : {"fs1", "Fs3", "fs4"})
    ASSERT_EQ(FsMountByName(fs, err, sizeof err), 0) << fs << ": " << err;
  FsStatus* gone = nullptr;
  ASSERT_EQ(FsStatusQuery("fs4", &gone), 0);
  ASSERT_EQ(winsim::volume_remove(gone->volume), 0);
  FsStatusFree(&gone);
  const std::string fstab = "System\\CurrentControlSet\\Services\\Xrfs\\Parameters\\Fstab";
  set_sz(fstab + "\\a:", "Fsname", "broken");  // eleven NICs: unreadable
  for (int i = 0; i < 11; ++i) set_dword(fstab + "\\a:\\Nics\\nic" + std::to_string(i), "x", 0);

  auto expect_queried = [this](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      FsListEntry* e = nullptr;
      ASSERT_EQ(FsListFind(list_, name.c_str(), &e, __FILE__, __LINE__), 0);
      FsStatus* want = nullptr;
      // The record's name is the volume's label once mounted: ask by the
      // name the list knows the entry by.
      ASSERT_EQ(FsStatusQuery(name.c_str(), &want), 0);
      client_test::expect_same_status(e->status, want);
      FsStatusFree(&want);
      FsListRelease(list_, &e, __FILE__, __LINE__);
    }
  };
  const std::vector<std::string> all{"fs1", "FS2", "Fs3", "fs4", "fs6", "broken"};
  announce(all);
  ASSERT_EQ(scan(), 0) << err_;
  expect_queried(all);
  EXPECT_EQ(text_of("fs1"), "Mounted");
  EXPECT_EQ(text_of("fs2"), "Mounting...");
  EXPECT_EQ(text_of("fs6"), "Available");
  // Those no longer announced are asked again by the sweep.
  announce({"fs1"});
  ASSERT_EQ(scan(), 0) << err_;
  EXPECT_EQ(text_of("broken"), "<absent>");
  EXPECT_EQ(text_of("fs6"), "<absent>");
  expect_queried({"fs1", "FS2", "Fs3", "fs4"});
}

TEST_F(FsListScanTest, FailedScanStillSweeps) {
  add("gone", false, false);
  peer_->update_scenario([](xrpeer::Scenario& s) { s.commands[36].error_code = 5; });
  EXPECT_NE(scan(), 0);
  EXPECT_STRNE(err_, "");
  EXPECT_EQ(text_of("gone"), "<absent>");
  peer_->update_scenario([](xrpeer::Scenario& s) { s.commands.clear(); });
}

// A list that never ends is given up after the last index the request's
// field carries (lowered here: each index is one exchange), with what was
// read before taken.
TEST_F(FsListScanTest, EndlessListIsCut) {
  fslist_walk_bound_set_for_tests(300);
  peer_->update_scenario([](xrpeer::Scenario& s) {
    xrpeer::NsService svc;
    svc.name = "loop";
    s.ns.services = {svc};
    s.ns.endless_services = true;
  });
  EXPECT_EQ(scan(), 111);
  EXPECT_STREQ(err_, "Error retrieving FS list from Name Server (111).");
  EXPECT_EQ(text_of("loop"), "Available");
  peer_->update_scenario([](xrpeer::Scenario& s) { s.ns.endless_services = false; });
  fslist_walk_bound_set_for_tests(0);
}

// A name server listing more file systems than any small bound (its index
// is a 16-bit field): the scan takes every one. Sanitizer builds walk a
// shorter list (each index is one exchange with the stand-in).
TEST_F(FsListScanTest, LongListIsTakenWhole) {
  const int listed = sweep_run::sanitized() ? 1000 : 4100;
  std::vector<std::string> names;
  for (int i = 0; i < listed; ++i) names.push_back("fs" + std::to_string(i));
  announce(names);
  int count = 0;
  ASSERT_EQ(FsListRefresh(list_, &count, err_, sizeof err_), 0) << err_;
  EXPECT_EQ(count, listed);
  EXPECT_EQ(text_of(names.back().c_str()), "Available");
  EXPECT_EQ(text_of("fs0"), "Available");
}

// Names the name server lists at the longest a mount record holds and one
// more: the first is taken whole; the one that fills its field is refused in
// words, never taken cut (as another file system's name), and the names
// after it are still taken.
TEST_F(FsListScanTest, ListedNamesAreTakenWholeOrRefused) {
  const struct {
    size_t length;
    int result;
  } cases[] = {{FSSTATUS_NAME_SIZE - 1, 0}, {FSSTATUS_NAME_SIZE, W_ENAMETOOLONG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    if (c.length == FSSTATUS_NAME_SIZE && !xrfs_test::replies_carry_whole_names()) {
      GTEST_SKIP() << "the name-server record's decoder still cuts a name that fills its field";
    }
    const std::string name(c.length, 'n');
    announce({name, "after"});
    int count = 0;
    EXPECT_EQ(FsListRefresh(list_, &count, err_, sizeof err_), c.result) << err_;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(text_of("after"), "Available");
    // Nothing under the first 255 characters unless that is the whole name.
    const std::string cut = name.substr(0, FSSTATUS_NAME_SIZE - 1);
    EXPECT_EQ(text_of(cut.c_str()), c.result == 0 ? "Available" : "<absent>");
    if (c.result == 0) {
      EXPECT_STREQ(err_, "");
      FsListEntry* e = nullptr;
      ASSERT_EQ(FsListFind(list_, name.c_str(), &e, __FILE__, __LINE__), 0);
      EXPECT_EQ(std::string(e->status->name), name);
      FsListRelease(list_, &e, __FILE__, __LINE__);
    } else {
      EXPECT_EQ(std::string(err_).rfind("File system name from Name Server is too long (at most "
                                        "255 characters): nnnn",
                                        0),
                0u)
          << err_;
    }
  }
}

}  // namespace
