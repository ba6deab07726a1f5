// A process of the file system frozen (SIGSTOP) while it writes the state
// file, and a second process that starts meanwhile on the same folder, as a
// failover does: the second keeps its restore journal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/metadata/restorejournal/rj_lives_fixture.h"

namespace {

using rjl::RjLives;

// Whether the process is stopped (its state in /proc is 'T').
bool stopped(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {0};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  const char* end = n ? strrchr(buf, ')') : nullptr;
  return end && end[1] == ' ' && end[2] == 'T';
}

TEST_F(RjLives, AProcessFrozenInTheStateFileLeavesTheOthersRestoreJournalOn) {
  const std::string w = world("frozen-state");
  life(w, {"--seed", "1", "--commits", "3", "--roll", "0", "--tail", "100", "--end", "stop"});
  rjl::LifeRun second;
  bool ran = false;
  rjl::LifeRun first = rjl::run_life(
      w, {"--seed", "2", "--commits", "3", "--roll", "0", "--tail", "100", "--end", "hold", "--pause-at", "state"},
      0, [&](pid_t pid, const std::string& line) {
        if (line.rfind("paused", 0) != 0) return;
        for (int i = 0; i < 5000 && !stopped(pid); ++i) usleep(1000);
        second = rjl::run_life(w, {"--seed", "3", "--commits", "2", "--roll", "0", "--tail", "100", "--end", "stop"});
        ran = true;
        kill(pid, SIGKILL);
      });
  ASSERT_TRUE(ran) << first.said;
  ASSERT_TRUE(second.ok) << second.said;
  const std::vector<uint8_t> logb = rjw::read_all(rjw::log_path(w));
  const std::string log(logb.begin(), logb.end());
  EXPECT_EQ(log.find("Restore Journal Disabled"), std::string::npos) << log;
  EXPECT_TRUE(rjl::missing_transactions(w).empty());
}

}  // namespace
