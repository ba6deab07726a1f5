// Mount records changed by several processes at once, each based on the
// record it read before (racer/client_racer.cpp): every process has read
// the file system's record before any of them changes it. The test of the
// record and the change are one registry transaction, so one process moves
// the record and every other one finds it changed: the store ends with
// exactly one record of the file system, never one per process. Readers of
// a record without a client GUID, all at once, take the one GUID stored.
// Readers of the store while another process moves and rewrites one record
// see every other record whole and once, and the moving one once.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "mountcfg/fstab.h"
#include "mountcfg/regval.h"
#include "support/fresh_host.h"
#include "support/proc_group.h"
#include "support/sweep_run.h"
#include "winsim/registry.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 3;

class FstabProcesses : public xrfs_test::FreshHostTest {};

TEST_F(FstabProcesses, RecordsMovedAtOnceFromOneReadLeaveOneRecord) {
  MntArgs* r = MntArgsNew();
  snprintf(r->fsname, sizeof r->fsname, "fs1");
  snprintf(r->mntpoint, sizeof r->mntpoint, "P:");
  uint64_t all = MNTMASK_ALL;
  ASSERT_EQ(FstabWriteMntArgs(r, &all), 0);
  MntArgsFree(&r);

  xrfs_test::ProcGroup group;
  // Every process moves the record to a drive of its own, in every round
  // one where the record is not (G: to N: and Q: to X:, in turn).
  for (int i = 0; i < kProcesses; ++i) {
    const std::string letters{static_cast<char>('G' + i), static_cast<char>('Q' + i)};
    ASSERT_GT(group.spawn({CLIENT_RACER_PATH, "replace", std::to_string(kRounds), letters}), 0);
  }
  std::string line;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "ready");
  }
  for (int k = 0; k < kRounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    group.go();
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line));
      ASSERT_EQ(line, std::to_string(k) + " read");
    }
    group.go();
    std::map<std::string, int> results;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line));
      ++results[line];
    }
    EXPECT_EQ(results[std::to_string(k) + " 0 0"], 1);
    EXPECT_EQ(results[std::to_string(k) + " " + std::to_string(FSTAB_STATUS_CHANGED) + " 0"],
              kProcesses - 1);
    // One record of fs1 is left, under its mount point's key.
    int records = 0;
    FstabEnum* e = nullptr;
    MntArgs* rec = nullptr;
    for (int rc = FstabEnumOpen(&e, &rec); rc == 0; rc = FstabEnumNext(e, &rec)) {
      ++records;
      EXPECT_EQ(std::string(rec->fstab_key), std::string(rec->mntpoint));
      MntArgsFree(&rec);
    }
    FstabEnumClose(&e);
    EXPECT_EQ(records, 1);
  }
  for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
}

// Readers of a record without a client GUID, all at once: the GUID is made
// once, and every reader takes the one stored.
TEST_F(FstabProcesses, ReadersAtOnceTakeOneClientGuid) {
  // Rounds enough that readers without a common transaction take different
  // GUIDs in every run (fewer under a sanitizer, which runs them slowly).
  const int kGuidRounds = sweep_run::sanitized() ? 10 : 40;
  xrfs_test::ProcGroup group;
  for (int i = 0; i < kProcesses; ++i)
    ASSERT_GT(group.spawn({CLIENT_RACER_PATH, "guid", std::to_string(kGuidRounds), ""}), 0);
  std::string line;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "ready");
  }
  for (int k = 0; k < kGuidRounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    // A record as another tool writes it: no GuidWinClient.
    const std::string key = std::string(FSTAB_KEY) + "\\P:";
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, key.c_str());
    ASSERT_EQ(RegWriteString(REGROOT_HKLM, key.c_str(), "Fsname", "fs1"), 0);
    group.go();
    std::map<std::string, int> results;
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line));
      ++results[line];
    }
    EXPECT_EQ(results.size(), 1u) << "the readers took different GUIDs";
    MntArgs* r = nullptr;
    ASSERT_EQ(FstabFindByFsname("fs1", &r), 0);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", r->client_guid[i]);
    MntArgsFree(&r);
    EXPECT_EQ(results.begin()->first, std::to_string(k) + " 0 " + hex);
  }
  for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
}

// Another process moves fs1's record between the subkeys A:, Z: and P: and
// rewrites it in place, again and again; fs3's record on M: never changes. Each subkey that goes or comes
// shifts the places of the others in the store's order: a walk made of
// several looks (a find, an enumeration) or a read made of several values
// must still see one state of the store.
TEST_F(FstabProcesses, ReadersSeeOneStateWhileAnotherProcessMovesARecord) {
  for (const auto& [fs, mp] : {std::pair<const char*, const char*>{"fs1", "A:"}, {"fs3", "M:"}}) {
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "%s", fs);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mp);
    r->timeout = 77;
    uint64_t all = MNTMASK_ALL;
    ASSERT_EQ(FstabWriteMntArgs(r, &all), 0);
    MntArgsFree(&r);
  }
  xrfs_test::ProcGroup group;
  pid_t pid = group.spawn({CLIENT_RACER_PATH, "churn", "0", "AAZZPP"});
  ASSERT_GT(pid, 0);
  std::string line;
  ASSERT_TRUE(group.report(&line));
  ASSERT_EQ(line, "ready");
  group.go(pid);
  // Rounds enough that walks without a common transaction see a wrong state
  // in every run (a few in a thousand of them do, the mover leaving the
  // store free half the time).
  const int rounds = sweep_run::env_count("XRFS_FSTAB_WALKS", sweep_run::sanitized() ? 60 : 1000);
  std::map<std::string, int> faults;
  for (int i = 0; i < rounds; ++i) {
    MntArgs* r = nullptr;
    int rc = FstabFindByFsname("fs3", &r);
    if (rc != 0 || r->timeout != 77 || std::string(r->fstab_key) != "M:")
      ++faults["find fs3: " + std::to_string(rc)];
    MntArgsFree(&r);
    rc = FstabFindByFsname("fs1", &r);
    if (rc != 0) ++faults["find fs1: " + std::to_string(rc)];
    MntArgsFree(&r);
    // fs3's subkey is read whole; fs1's is there or not, whole.
    rc = FstabReadMntArgs("M:", &r);
    if (rc != 0) ++faults["read M: " + std::to_string(rc)];
    MntArgsFree(&r);
    rc = FstabReadMntArgs("A:", &r);
    if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) ++faults["read A: " + std::to_string(rc)];
    MntArgsFree(&r);
    std::map<std::string, int> seen;
    FstabEnum* e = nullptr;
    for (rc = FstabEnumOpen(&e, &r); rc == 0; rc = FstabEnumNext(e, &r)) {
      ++seen[r->fsname];
      MntArgsFree(&r);
    }
    FstabEnumClose(&e);
    if (rc != ERROR_FILE_NOT_FOUND) ++faults["enumeration: " + std::to_string(rc)];
    if (seen != std::map<std::string, int>{{"fs1", 1}, {"fs3", 1}})
      ++faults["enumeration saw fs1 " + std::to_string(seen["fs1"]) + " and fs3 " +
               std::to_string(seen["fs3"]) + " times"];
  }
  group.end(pid, SIGKILL);
  for (const auto& [what, n] : faults) ADD_FAILURE() << what << " (" << n << " of " << rounds << ")";
}

}  // namespace
