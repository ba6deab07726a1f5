// The file a process was writing when it died, removed by hand before the
// next start while the side file still records its synced length: the
// acknowledged transactions it held are in no completed file, and the start
// must say so instead of going on silently.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/test_env.h"
#include "tests/metadata/restorejournal/rj_lives.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

TEST(RjRemovedOpenFile, ARemovedSyncedFileIsReported) {
  const std::string base = xrfs_test::memory_base();
  int serial = 0;
  for (const char* commits : {"1", "30"}) {
    SCOPED_TRACE(std::string(commits) + " transactions");
    const std::string w = base + "/xrfs-rjremoved-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    fs::create_directories(w);
    rjl::LifeRun r = rjl::run_life(
        w, {"--commits", commits, "--tail", "100", "--tail-all", "1", "--roll", "0", "--end", "exit"});
    ASSERT_TRUE(r.ok) << r.said;
    ASSERT_FALSE(rjw::read_acked(w).empty());
    std::string removed;
    const std::regex numbered(std::string("restore_journal-") + rjw::kFsName + "\\.[0-9]+");
    for (const auto& e : fs::directory_iterator(rjw::rj_dir(w)))
      if (std::regex_match(e.path().filename().string(), numbered)) removed = e.path().filename().string();
    ASSERT_FALSE(removed.empty());
    fs::remove(rjw::rj_dir(w) + "/" + removed);

    r = rjl::run_life(w, {"--commits", "1", "--end", "stop"});
    ASSERT_TRUE(r.ok) << r.said;
    const std::string lost = rjl::check_world(w, false);
    ASSERT_NE(lost, "");  // what the file held is gone with it
    const std::vector<uint8_t> logb = rjw::read_all(rjw::log_path(w));
    const std::string log(logb.begin(), logb.end());
    // Its name in a line other than the one that made it.
    size_t lines = 0;
    for (size_t s = 0; s < log.size();) {
      size_t e = log.find('\n', s);
      if (e == std::string::npos) e = log.size();
      const std::string line = log.substr(s, e - s);
      if (line.find(removed) != std::string::npos && line.find("rolled to") == std::string::npos) ++lines;
      s = e + 1;
    }
    EXPECT_GT(lines, 0u) << "acknowledged transactions are lost (" << lost << ") and no line names "
                         << removed << ":\n" << log;
    std::error_code ec;
    fs::remove_all(w, ec);
  }
}

}  // namespace
