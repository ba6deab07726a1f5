// Mount records changed by several processes at once, each based on the
// record it read before (racer/client_racer.cpp): every process has read
// the file system's record before any of them changes it. The test of the
// record and the change are one registry transaction, so one process moves
// the record and every other one finds it changed: the store ends with
// exactly one record of the file system, never one per process.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mountcfg/fstab.h"
#include "support/fresh_host.h"
#include "support/proc_group.h"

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
  for (int i = 0; i < kProcesses; ++i) {
    const std::string letter(1, static_cast<char>('G' + i));
    ASSERT_GT(group.spawn({CLIENT_RACER_PATH, "replace", std::to_string(kRounds), letter}), 0);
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

}  // namespace
