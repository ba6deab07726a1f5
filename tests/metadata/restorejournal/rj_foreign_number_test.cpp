// A file in the restore journal's folder with a numbered name that no life
// of this folder made (put there by hand, brought back from elsewhere, or a
// number above the one the side file knows): a start may take its
// operations over, or keep it aside and say so, but must never delete it
// while it holds bytes that are not in a completed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/metadata/restorejournal/rj_lives.h"
#include "support/test_env.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

class RjForeignNumber : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    const std::string base = xrfs_test::memory_base();
    root_ = base + "/xrfs-rjforeign-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size()));
  ::close(fd);
}

// Whether some file of the folder holds exactly these bytes.
bool kept_somewhere(const std::string& dir, const std::vector<uint8_t>& bytes) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && rjw::read_all(e.path().string()) == bytes) return true;
  return false;
}

struct Case {
  const char* what;
  // Makes the file's bytes from the folder after one clean life; may move
  // a completed file's bytes (so that they are nowhere else).
  std::vector<uint8_t> (*make)(const std::string& dir);
};

std::vector<uint8_t> garbage(const std::string&) { return std::vector<uint8_t>(2000, 'x'); }
std::vector<uint8_t> few_bytes(const std::string&) { return {'s', 't', 'r', 'a', 'y'}; }
// A whole file of this file system, moved from its completed name to a
// numbered one above every number in use, its header naming that number.
std::vector<uint8_t> moved_completed_file(const std::string& dir) {
  const std::string from = dir + "/restore_journal-" + rjw::kFsName + ".000002.completed";
  std::vector<uint8_t> b = rjw::read_all(from);
  if (b.size() > 12) rjw::be32(&b[8], 50);
  ::unlink(from.c_str());
  return b;
}

TEST_F(RjForeignNumber, AFileWithANumberAboveTheKnownOnesIsNeverDeleted) {
  const Case cases[] = {
      {"2000 bytes that are no restore journal", garbage},
      {"5 bytes that are no restore journal", few_bytes},
      {"a file with synced transactions of this file system", moved_completed_file},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w = root_ + "/w" + std::to_string(++serial);
    fs::create_directories(w);
    rjl::LifeRun r = rjl::run_life(w, {"--seed", "1", "--commits", "10", "--wait-ms", "5", "--end", "stop"});
    ASSERT_TRUE(r.ok) << r.said;
    const std::string dir = rjw::rj_dir(w);
    const std::vector<uint8_t> bytes = c.make(dir);
    ASSERT_FALSE(bytes.empty());
    write_file(dir + "/restore_journal-" + rjw::kFsName + ".000050", bytes);

    r = rjl::run_life(w, {"--seed", "2", "--commits", "5", "--wait-ms", "5", "--end", "stop"});
    ASSERT_TRUE(r.ok) << r.said;
    // Its bytes are still in the folder (under its name or kept aside), or
    // every acknowledged transaction it held is in a completed file.
    const std::string lost = rjl::check_world(w, true);
    EXPECT_TRUE(kept_somewhere(dir, bytes) || lost.empty())
        << "the file was deleted; " << (lost.empty() ? "nothing else missing" : lost);
    EXPECT_TRUE(kept_somewhere(dir, bytes) || c.make == moved_completed_file)
        << "a file that is no restore journal of this folder was deleted";
  }
}

}  // namespace
