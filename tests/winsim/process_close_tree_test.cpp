// Closing a child that still runs ends everything it started that is still
// under it, however deep, and even while it keeps starting more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_host.h"
#include "winsim/errors.h"
#include "winsim/process.h"
#include "winsim/status.h"
#include "winsim/winio.h"

namespace {

// Every process the program starts runs this script and writes its id to
// the file $1 first. "tree N": two copies at depth N-1 in the background,
// then it becomes a sleep (the copies stay under it). "storm": a new leaf
// every few milliseconds, without end.
constexpr const char* kScript = R"(#!/bin/sh
echo $$ >> "$1"
case "$2" in
storm) while :; do "$0" "$1" leaf & sleep 0.005; done ;;
tree) if [ "$3" -gt 0 ]; then
        "$0" "$1" tree $(($3 - 1)) &
        "$0" "$1" tree $(($3 - 1)) &
      fi ;;
esac
exec sleep 60
)";

std::vector<int> ids_in(const std::string& path) {
  std::vector<int> ids;
  std::ifstream in(path);
  for (int id; in >> id;) ids.push_back(id);
  return ids;
}

struct Shape {
  const char* what;
  const char* args;
  size_t started;  // processes known to run before the close
};

class ProcessCloseTree : public xrfs_test::FreshHostTest, public testing::WithParamInterface<Shape> {
 protected:
  void TearDown() override {
    // Whatever a failing case left behind.
    for (int id : ids_in(ids_))
      if (winsim::process_start_ticks(id) != 0) kill(id, SIGKILL);
    FreshHostTest::TearDown();
  }
  std::string ids_;
};

TEST_P(ProcessCloseTree, NothingTheClosedChildStartedRunsOn) {
  const Shape& s = GetParam();
  const std::string dir = host() + "-tree";
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/tool.sh";
  ids_ = dir + "/ids";
  {
    std::ofstream out(script);
    out << kScript;
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);

  const std::string line = "\"" + script + "\" \"" + ids_ + "\" " + s.args;
  winsim::Process* p = winsim::process_start(line.c_str(), false);
  ASSERT_NE(p, nullptr) << GetLastError();
  // The child shares this process's group: a Ctrl-C at the terminal reaches
  // it and what it starts.
  EXPECT_EQ(getpgid(winsim::process_id(p)), getpgrp());
  for (int i = 0; i < 1000 && ids_in(ids_).size() < s.started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(ids_in(ids_).size(), s.started) << s.what << ": the program did not start";
  EXPECT_EQ(winsim::process_wait(p, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  winsim::process_close(p);

  // Everything was stopped before the close returned: nothing writes more.
  const std::vector<int> ids = ids_in(ids_);
  for (int id : ids) {
    bool runs = true;
    for (int i = 0; i < 50 && (runs = winsim::process_start_ticks(id) != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(runs) << s.what << ": pid " << id << " runs on after the close";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ids_in(ids_).size(), ids.size()) << s.what << ": a process started after the close";
}

INSTANTIATE_TEST_SUITE_P(Shapes, ProcessCloseTree,
                         testing::Values(Shape{"tree", "tree 3", 15}, Shape{"storm", "storm", 8}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
