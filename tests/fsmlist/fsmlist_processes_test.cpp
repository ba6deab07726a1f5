// The FSM list changed by several processes at once (racer/fsmlist_racer.cpp):
// each adds a name of its own with FsmListAddIfAbsent, all released at the
// same moment, and every name is listed afterwards, whichever process wrote
// the file last.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fsmlist/fsmlist.h"
#include "support/proc_group.h"
#include "support/test_env.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 4;

std::set<std::string> listed_names() {
  std::set<std::string> names;
  FsmList* list = nullptr;
  EXPECT_EQ(FsmListOpen(&list, FILE_OPEN_READ), 0);
  FsmListItem item;
  for (int n = 0; list && FsmListGetEntry(list, n, &item) == 0; ++n)
    if (item.name[0] && !names.insert(item.name).second) ADD_FAILURE() << "listed twice: " << item.name;
  FsmListClose(&list, 0);
  return names;
}

TEST(FsmListProcesses, NamesAddedAtOnceAreAllKept) {
  const std::string config = xrfs_test::install_root() + "/config";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(config, ec))
    std::filesystem::remove_all(e.path(), ec);

  xrfs_test::ProcGroup group;
  for (int i = 0; i < kProcesses; ++i)
    ASSERT_GT(group.spawn({FSMLIST_RACER_PATH, "fs" + std::to_string(i), std::to_string(kRounds)}),
              0);
  std::string line;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(group.report(&line));
    ASSERT_EQ(line, "ready");
  }
  std::set<std::string> expected;
  for (int k = 0; k < kRounds; ++k) {
    group.go();
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_TRUE(group.report(&line));
      EXPECT_EQ(line, std::to_string(k) + " 0");
      expected.insert("fs" + std::to_string(i) + "r" + std::to_string(k));
    }
    EXPECT_EQ(listed_names(), expected) << "round " << k;
  }
  for (pid_t pid : group.pids()) EXPECT_EQ(group.wait(pid), 0);
  // The writers leave nothing beside the list.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(config))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files, std::set<std::string>{"fsmlist"});
}

}  // namespace
