// The fixture of the restore journal's process-lives cases (RjLives): a
// root folder of worlds for each case, lives that must end as asked, the
// clean start after which a world is checked, and small helpers to cut,
// poke and collect files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/test_env.h"
#include "tests/metadata/journal/crash_fixture.h"
#include "tests/metadata/restorejournal/rj_lives.h"

namespace rjl {

using Args = std::vector<std::string>;

class RjLives : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    // Thousands of lives sync their files: a memory file system keeps that
    // cheap where there is one.
    const std::string base = xrfs_test::memory_base();
    root_ = base + "/xrfs-rjlives-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string world(const std::string& name) {
    const std::string w = root_ + "/" + name;
    std::error_code ec;
    std::filesystem::remove_all(w, ec);
    std::filesystem::create_directories(w);
    return w;
  }
  std::string copy(const std::string& from, const std::string& name) {
    const std::string w = root_ + "/" + name;
    rjl::copy_world(from, w);
    return w;
  }
  // A life that must end as asked (killed where asked, or at its end).
  rjl::LifeRun life(const std::string& w, const Args& args, int kill_after_tx = 0,
                    const rjl::LineFn& on_line = {}) {
    rjl::LifeRun r = rjl::run_life(w, args, kill_after_tx, on_line);
    EXPECT_TRUE(r.ok) << r.said;
    ++lives_;
    return r;
  }
  // The clean start and stop after which a world is checked.
  std::string finish(const std::string& w, bool damage_made = false,
                     const std::set<uint64_t>& destroyed = {}) {
    rjl::LifeRun r = rjl::run_life(w, {"--seed", "99", "--commits", "1", "--roll", "0", "--end", "stop"});
    ++lives_;
    ++checks_;
    if (!r.ok) return "the clean start failed: " + r.said;
    return rjl::check_world(w, damage_made, destroyed);
  }
  static void note(std::vector<std::string>* failures, const std::string& where,
                   const std::string& bad) {
    if (!bad.empty() && failures->size() < 5) failures->push_back(where + ": " + bad);
  }
  void summary(const char* what) {
    char line[200];
    snprintf(line, sizeof line, "crash sweep \"restore journal lives, %s\": %d lives, %d checks", what,
             lives_, checks_);
    crash::report(line);
  }
  static std::string num(uint64_t v) { return std::to_string(v); }

  // A world whose metadata journal holds `commits` transactions the restore
  // journal never synced (its flusher sleeps, the tail never moves).
  std::string journal_only(const std::string& name, int commits) {
    const std::string w = world(name);
    life(w, {"--seed", "5", "--commits", num(commits), "--tail", "0", "--roll", "0", "--wait-ms",
             "600000", "--end", "exit"});
    return w;
  }
  // The temporary file a start killed at its truncate left (its recovery
  // replayed and synced it; the metadata journal no longer holds them).
  static std::string temp_of(const std::string& w) {
    for (const std::string& p : rjl::open_files(w))
      if (p.find("/.restore_journal-") != std::string::npos) return p;
    return "";
  }
  static void cut(const std::string& path, size_t size) {
    ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0) << path;
  }
  static void poke(const std::string& path, size_t off, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(off)), ssize_t(bytes.size()));
    ::close(fd);
  }

  // A backup collecting the completed files: they go to a folder of their
  // own (how many); put_back brings them home again for the reader.
  int collect(const std::string& w) {
    const std::string away = w + "/collected";
    std::filesystem::create_directories(away);
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(rjw::rj_dir(w)))
      if (rjl::ends_with(e.path().filename().string(), ".completed")) {
        std::filesystem::rename(e.path(), away + "/" + e.path().filename().string());
        ++n;
      }
    return n;
  }
  static void put_back(const std::string& w) {
    const std::string away = w + "/collected";
    if (!std::filesystem::exists(away)) return;
    for (const auto& e : std::filesystem::directory_iterator(away))
      std::filesystem::rename(e.path(), rjw::rj_dir(w) + "/" + e.path().filename().string());
  }
  static std::string side_file(const std::string& w) {
    return rjw::rj_dir(w) + "/.restore_journal-" + rjw::kFsName + ".state";
  }

  std::string root_;
  int lives_ = 0, checks_ = 0;
};


}  // namespace rjl
