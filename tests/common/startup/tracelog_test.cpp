// The trace log: line forms, the size limit and rotation, many writers, and
// rotations that fail half-way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/settings.h"
#include "common/base/tracelog.h"
#include "startup_fixture.h"

using namespace startup_test;
namespace fs = std::filesystem;

namespace {

const std::string kStamp = R"(\d{4} \d{2}:\d{2}:\d{2})";

class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_reset_for_tests();
    dir_ = fresh_dir("tracelog");
    path_ = dir_ + "/hyadmin.log";
  }
  void TearDown() override {
    log_file_reset_for_tests();
    lib_settings_reset_for_test();
  }
  std::string numbered(int k) const { return path_ + "_" + std::to_string(k) + ".txt"; }
  std::vector<std::string> staging_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().find(".rotating.") != std::string::npos)
        out.push_back(e.path().string());
    return out;
  }
  // The body of a line "<digit><body>" whose whole length, header of an
  // index 1..5 line included, is total bytes.
  static std::string body_for(int total) {
    return std::string(static_cast<size_t>(total - 22), 'b') + "\n";
  }
  std::string dir_, path_;
};

TEST_F(TraceLogTest, LineForms) {
  ASSERT_EQ(log_file_open(path_.c_str(), 0, 0), 1);
  for (int i = 0; i <= 6; ++i) log_to_file(i, "line %d\n", i);
  log_to_file(-1, "neg\n");
  auto lines = split_lines(read_file(path_));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\(D\) \[)" + kStamp + R"(\.\d{6}\] line 0)")))
      << lines[0];
  const char* letters = "DIWEFC";
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string(R"(\()") + letters[i] +
                                                       R"(\) \[)" + kStamp + R"(\] line )" +
                                                       std::to_string(i))))
        << lines[i];
  // Letter indexes outside the table are marked, never read past it.
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(\(\?\) \[)" + kStamp + R"(\] line 6)")));
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(\(\?\) \[)" + kStamp + R"(\] neg)")));
  // A line end is the caller's.
  log_to_file(1, "no end");
  log_to_file(1, "next\n");
  lines = split_lines(read_file(path_));
  EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"(no end\(I\) \[)")));
}

TEST_F(TraceLogTest, LinesAreCutAt1024Bytes) {
  ASSERT_EQ(log_file_open(path_.c_str(), 0, 0), 1);
  // Header "(I) [mmdd HH:MM:SS] " is 20 bytes.
  log_to_file(1, "%s", std::string(1003, 'a').c_str());
  EXPECT_EQ(fs::file_size(path_), 1023u);
  log_to_file(1, "%s", std::string(1004, 'a').c_str());
  log_to_file(1, "%s%s", std::string(2000, 'a').c_str(), "\n");
  std::string text = read_file(path_).substr(1023);
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines)
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\(E\) \[)" + kStamp + R"(\] log message overflowed)"))) << l;
}

TEST_F(TraceLogTest, RotationAtTheLimit) {
  ASSERT_EQ(log_file_open(path_.c_str(), 100, 2), 1);
  std::string body = body_for(60);
  log_to_file(1, "1%s", body.c_str());
  EXPECT_FALSE(fs::exists(numbered(1)));
  log_to_file(1, "2%s", body.c_str());  // 120 > 100: rotate after it
  ASSERT_TRUE(fs::exists(numbered(1)));
  std::string first = read_file(numbered(1));
  EXPECT_EQ(first.size(), 120u + strlen("Rotating Log File\n"));
  EXPECT_TRUE(first.ends_with("\nRotating Log File\n"));
  EXPECT_EQ(fs::file_size(path_), 0u);
  log_to_file(1, "3%s", body.c_str());
  EXPECT_EQ(split_lines(read_file(path_)).size(), 1u);

  // Two more rotations: the oldest beyond the count is deleted, order kept.
  for (int i = 4; i <= 7; ++i) log_to_file(1, "%d%s", i, body.c_str());
  auto first_digit = [](const std::string& file) {
    return read_file(file).substr(20, 1);  // the digit after the header
  };
  EXPECT_EQ(first_digit(numbered(2)), "3");
  EXPECT_EQ(first_digit(numbered(1)), "5");
  EXPECT_FALSE(fs::exists(numbered(3)));
  EXPECT_EQ(fs::file_size(path_), 60u);
  EXPECT_TRUE(staging_files().empty());
}

TEST_F(TraceLogTest, ExistingFileCountsTowardsTheLimit) {
  write_file(path_, std::string(899, 'o') + "\n");
  ASSERT_EQ(log_file_open(path_.c_str(), 1000, 3), 1);
  std::string body = body_for(60);
  log_to_file(2, "1%s", body.c_str());  // 960
  EXPECT_FALSE(fs::exists(numbered(1)));
  log_to_file(2, "2%s", body.c_str());  // 1020 > 1000
  std::string old = read_file(numbered(1));
  EXPECT_EQ(old.substr(0, 900), std::string(899, 'o') + "\n");
  EXPECT_EQ(old.size(), 1020u + strlen("Rotating Log File\n"));
}

TEST_F(TraceLogTest, CountZeroKeepsOneFile) {
  ASSERT_EQ(log_file_open(path_.c_str(), 100, 0), 1);
  std::string body = body_for(60);
  for (int i = 0; i < 4; ++i) log_to_file(1, "%d%s", i, body.c_str());
  EXPECT_FALSE(fs::exists(numbered(1)));
  EXPECT_EQ(fs::file_size(path_), 4 * 60u + 2 * strlen("Rotating Log File\n"));
}

TEST_F(TraceLogTest, StandardErrorAndSettings) {
  ASSERT_EQ(log_file_open("-", 10, 5), 1);
  int opened = 0, fd = 0, count = 0;
  const char* path = "x";
  uint64_t limit = 1;
  log_file_settings(&opened, &fd, &path, &limit, &count);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(fd, 2);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(count, 5);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) log_to_file(3, "to stderr %d\n", i);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(split_lines(err).size(), 3u);
  EXPECT_EQ(err.find("Rotating"), std::string::npos);

  ASSERT_EQ(log_file_open(path_.c_str(), -1, 4), 1);
  log_file_settings(&opened, &fd, &path, &limit, &count);
  EXPECT_STREQ(path, path_.c_str());
  EXPECT_EQ(limit, UINT64_MAX);  // widened with its sign
  EXPECT_GT(fd, 2);

  log_file_close();
  log_to_file(1, "dropped\n");
  EXPECT_EQ(fs::file_size(path_), 0u);

  EXPECT_EQ(log_file_open((dir_ + "/missing/dir/x.log").c_str(), 0, 0), 0);
  log_file_settings(&opened, &fd, nullptr, nullptr, nullptr);
  EXPECT_EQ(fd, -1);
  log_to_file(1, "dropped\n");  // silently
}

TEST_F(TraceLogTest, MessageBridgeWritesTextAsData) {
  ASSERT_EQ(log_file_open(path_.c_str(), 0, 0), 1);
  lib_hooks.trace_hook = log_to_file;
  struct {
    int level;
    const char* letter;  // null: dropped
  } cases[] = {{0, "I"}, {1, "D"}, {2, "W"}, {3, "E"}, {4, "F"}, {7, "C"},
               {5, nullptr}, {6, nullptr}, {8, nullptr}, {-1, nullptr}};
  std::string expected_letters;
  for (const auto& c : cases) {
    log_msg_to_file(c.level, "50%d %s%n %x\n");
    if (c.letter) expected_letters += c.letter;
  }
  auto lines = split_lines(read_file(path_));
  ASSERT_EQ(lines.size(), expected_letters.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(1, 1), expected_letters.substr(i, 1));
    EXPECT_TRUE(lines[i].ends_with("] 50%d %s%n %x")) << lines[i];
  }
}

TEST_F(TraceLogTest, FailedReopenKeepsWritingTheOldFile) {
  ASSERT_EQ(log_file_open(path_.c_str(), 100, 3), 1);
  std::string body = body_for(60);
  log_file_fail_open_for_tests(1);
  log_to_file(1, "1%s", body.c_str());
  log_to_file(1, "2%s", body.c_str());  // rotation: the new file cannot be opened
  log_to_file(1, "3%s", body.c_str());
  EXPECT_FALSE(fs::exists(numbered(1)));
  EXPECT_TRUE(staging_files().empty());
  auto lines = split_lines(read_file(path_));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Rotating Log File");
  // The next rotation works again and loses nothing.
  log_to_file(1, "4%s", body.c_str());
  log_to_file(1, "5%s", body.c_str());
  EXPECT_EQ(split_lines(read_file(numbered(1))).size(), 6u);
}

TEST_F(TraceLogTest, FailedShiftLosesNoFile) {
  // "_2.txt" cannot be deleted or replaced (a folder), so the shift stops:
  // the existing "_1.txt" must survive and the rotated-out log stays under its
  // staging name.
  fs::create_directories(numbered(2) + "/keep");
  write_file(numbered(1), "older log\n");
  ASSERT_EQ(log_file_open(path_.c_str(), 100, 2), 1);
  std::string body = body_for(60);
  log_to_file(1, "1%s", body.c_str());
  log_to_file(1, "2%s", body.c_str());
  log_to_file(1, "3%s", body.c_str());
  EXPECT_EQ(read_file(numbered(1)), "older log\n");
  auto staged = staging_files();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(split_lines(read_file(staged[0])).size(), 3u);
  EXPECT_EQ(split_lines(read_file(path_)).size(), 1u);
}

TEST_F(TraceLogTest, ManyWritersWithRotation) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  ASSERT_EQ(log_file_open(path_.c_str(), 16 * 1024, 1000), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_to_file(1 + (i % 5), "t%d n%d %s\n", t, i, "payload-payload");
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(staging_files().empty());

  // Oldest file first: the highest number down to 1, then the live file.
  std::vector<std::string> files;
  for (int k = 1000; k >= 1; --k)
    if (fs::exists(numbered(k))) files.push_back(numbered(k));
  files.push_back(path_);
  ASSERT_GT(files.size(), 5u);
  const std::regex line_re(R"(\([DIWEFC]\) \[)" + kStamp + R"(\] t(\d+) n(\d+) payload-payload)");
  std::vector<int> next(kThreads, 0);
  int rotations = 0;
  for (const auto& f : files) {
    for (const auto& line : split_lines(read_file(f))) {
      if (line == "Rotating Log File") {
        ++rotations;
        continue;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << f << ": " << line;
      int t = std::stoi(m[1]), n = std::stoi(m[2]);
      ASSERT_EQ(n, next[t]) << "thread " << t << " in " << f;  // in order, none lost
      ++next[t];
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  EXPECT_EQ(rotations, static_cast<int>(files.size()) - 1);
}

}  // namespace
