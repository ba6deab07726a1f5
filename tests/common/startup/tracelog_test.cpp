// The trace log: line forms, the size limit and rotation, many writers, and
// rotations that fail half-way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/settings.h"
#include "common/base/tracelog.h"
#include "common/sysutil/durable_write.h"
#include "startup_fixture.h"
#include "support/fifo_wait.h"
#include "support/proc_group.h"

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

// A rotation renumbers every kept predecessor (up to 10,000 of them): the
// folder is put on stable storage once for the whole renumbering, not once
// per file moved.
TEST_F(TraceLogTest, ARotationFlushesTheFolderOnceHoweverManyFilesItRenumbers) {
  constexpr int kKept = 200;
  for (int k = 1; k <= kKept; ++k) write_file(numbered(k), "kept " + std::to_string(k) + "\n");
  ASSERT_EQ(log_file_open(path_.c_str(), 100, kKept + 10), 1);
  const std::string body = body_for(60);
  log_to_file(1, "1%s", body.c_str());
  durable_reset_for_tests();
  log_to_file(1, "2%s", body.c_str());  // rotates
  EXPECT_EQ(read_file(numbered(kKept + 1)), "kept " + std::to_string(kKept) + "\n");
  EXPECT_TRUE(read_file(numbered(1)).ends_with("Rotating Log File\n"));
  EXPECT_LE(durable_calls_for_tests(DURABLE_FSYNC), 2);
  durable_reset_for_tests();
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

TEST_F(TraceLogTest, ALogPathThatIsNoFileNeverHoldsTheWriter) {
  // A pipe at the log's path: the open does not wait for a reader, and it
  // writes nowhere.
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  int opened = -1;
  EXPECT_TRUE(xrfs_test::ends_without_fifo_peer(path_, [&] { opened = log_file_open(path_.c_str(), 100, 2); }));
  EXPECT_EQ(opened, 0);
  fs::remove(path_);

  // A folder there is no file either.
  fs::create_directories(path_);
  EXPECT_EQ(log_file_open(path_.c_str(), 100, 2), 0);
  fs::remove(path_);

  // A pipe put at the path of an open log (another process's rotation
  // left it there): the writer keeps its own file and never waits on it.
  ASSERT_EQ(log_file_open(path_.c_str(), 0, 2), 1);
  log_to_file(1, "first\n");
  fs::rename(path_, dir_ + "/moved.log");
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  EXPECT_TRUE(xrfs_test::ends_without_fifo_peer(path_, [] { log_to_file(1, "second\n"); }));
  EXPECT_EQ(split_lines(read_file(dir_ + "/moved.log")).size(), 2u);
}

// A staging name held by something the renumbering cannot move (a folder)
// is left where it is, and the rotation ends: the writer that rotates looks
// again only for staging files it has not seen. (Run in a child, so a
// writer that went round for ever is ended.)
TEST_F(TraceLogTest, AStagingNameHeldByAFolderDoesNotHoldTheWriter) {
  fs::create_directories(path_ + ".rotating.1000.1.1/keep");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (log_file_open(path_.c_str(), 100, 5) != 1) _exit(2);
    const std::string body = body_for(60);
    for (int i = 0; i < 4; ++i) log_to_file(1, "%d%s", i, body.c_str());
    _exit(0);
  }
  int status = -1;
  for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (kill(pid, 0) == 0 && waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the writer never returned from its rotation";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(path_ + ".rotating.1000.1.1/keep"));
  EXPECT_EQ(split_lines(read_file(numbered(1))).size(), 3u);
  EXPECT_EQ(split_lines(read_file(numbered(2))).size(), 3u);
}

TEST_F(TraceLogTest, ANumberHeldByAFolderIsSkippedAndNoFileIsLost) {
  // "_2.txt" cannot be deleted or replaced (a folder): the older log moves
  // past it, and the rotated-out log takes "_1.txt".
  fs::create_directories(numbered(2) + "/keep");
  write_file(numbered(1), "older log\n");
  ASSERT_EQ(log_file_open(path_.c_str(), 100, 2), 1);
  std::string body = body_for(60);
  log_to_file(1, "1%s", body.c_str());
  log_to_file(1, "2%s", body.c_str());
  log_to_file(1, "3%s", body.c_str());
  EXPECT_TRUE(fs::exists(numbered(2) + "/keep"));
  EXPECT_EQ(read_file(numbered(3)), "older log\n");
  EXPECT_EQ(split_lines(read_file(numbered(1))).size(), 3u);
  EXPECT_TRUE(staging_files().empty());
  EXPECT_EQ(split_lines(read_file(path_)).size(), 1u);
}

TEST_F(TraceLogTest, RotationNumbersLeftoversDenselyWithinTheCount) {
  // What writers killed half-way leave: files under staging names (newer
  // than every numbered file, ordered by their stamps), a gap, and files
  // beyond the count of an earlier run.
  write_file(path_ + ".rotating.2000.7.1", "staged second\n");
  write_file(path_ + ".rotating.1000.9.4", "staged first\n");
  write_file(numbered(1), "one\n");
  write_file(numbered(3), "three\n");
  write_file(numbered(9), "nine\n");
  write_file(path_ + "_07.txt", "not a number of this log\n");
  ASSERT_EQ(log_file_open(path_.c_str(), 100, 5), 1);
  std::string body = body_for(60);
  log_to_file(1, "1%s", body.c_str());
  log_to_file(1, "2%s", body.c_str());  // rotates
  EXPECT_TRUE(staging_files().empty());
  EXPECT_EQ(split_lines(read_file(numbered(1))).size(), 3u);
  EXPECT_EQ(read_file(numbered(2)), "staged second\n");
  EXPECT_EQ(read_file(numbered(3)), "staged first\n");
  EXPECT_EQ(read_file(numbered(4)), "one\n");
  EXPECT_EQ(read_file(numbered(5)), "three\n");
  EXPECT_FALSE(fs::exists(numbered(6)));
  EXPECT_FALSE(fs::exists(numbered(9)));  // the oldest, beyond the count
  EXPECT_EQ(read_file(path_ + "_07.txt"), "not a number of this log\n");
}

// Every file call of a rotation failing in turn (the rename into the
// staging name, the renumbering renames, the folder flushes): no line is
// lost or written twice, and the next rotations leave every rotated-out
// file under a number, without a gap.
TEST_F(TraceLogTest, AFailedCallOfARotationLosesNoLine) {
  const std::string body = body_for(60);
  // Three rotations, each of the log and its predecessors.
  auto run = [&](int* next) {
    for (int i = 0; i < 6; ++i) log_to_file(1, "%04d%s", (*next)++, body.c_str() + 3);
  };
  durable_reset_for_tests();
  {
    int next = 0;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(log_file_open(path_.c_str(), 100, 50), 1);
    run(&next);
  }
  int calls[DURABLE_CALL_KINDS];
  for (int k = 0; k < DURABLE_CALL_KINDS; ++k) calls[k] = durable_calls_for_tests(DurableCall(k));
  for (int kind = 0; kind < DURABLE_CALL_KINDS; ++kind) {
    for (int nth = 1; nth <= calls[kind]; ++nth) {
      SCOPED_TRACE("call kind " + std::to_string(kind) + ", " + std::to_string(nth) + " of " +
                   std::to_string(calls[kind]));
      log_file_reset_for_tests();
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      ASSERT_EQ(log_file_open(path_.c_str(), 100, 50), 1);
      durable_reset_for_tests();
      durable_fail_for_tests(DurableCall(kind), nth, EIO);
      int next = 0;
      run(&next);
      durable_reset_for_tests();
      run(&next);  // rotations that work again
      std::map<std::string, int> seen;
      int files = 0;
      for (const auto& e : fs::directory_iterator(dir_)) {
        ++files;
        for (const std::string& line : split_lines(read_file(e.path().string())))
          if (line != "Rotating Log File") ++seen[line.substr(line.find("] ") + 2, 4)];
      }
      for (int i = 0; i < next; ++i) {
        char key[8];
        snprintf(key, sizeof key, "%04d", i);
        EXPECT_EQ(seen[key], 1) << "line " << key;
      }
      EXPECT_TRUE(staging_files().empty());
      for (int k = 1; k < files; ++k) EXPECT_TRUE(fs::exists(numbered(k))) << "gap at " << k;
    }
  }
}

TEST_F(TraceLogTest, ACountOfZeroOrLessKeepsNoPredecessor) {
  ASSERT_EQ(log_file_open(path_.c_str(), 100, -3), 1);
  std::string body = body_for(60);
  for (int i = 0; i < 4; ++i) log_to_file(1, "%d%s", i, body.c_str());
  EXPECT_FALSE(fs::exists(numbered(1)));
  EXPECT_TRUE(staging_files().empty());
  EXPECT_EQ(split_lines(read_file(path_)).size(), 6u);
}

// Reads every file of the log, oldest first (the highest number down to 1,
// then the live file), and checks that each of threads writers' lines
// "t<t> n<i> payload-payload" is there once, in order. The count of rotation
// markers goes to markers, the number of files to files.
void expect_every_line_in_order(const std::string& path, int threads, int lines, int* markers,
                                size_t* file_count) {
  std::vector<std::string> files;
  for (int k = 1000; k >= 1; --k) {
    const std::string f = path + "_" + std::to_string(k) + ".txt";
    if (fs::exists(f)) files.push_back(f);
  }
  files.push_back(path);
  *file_count = files.size();
  const std::regex line_re(R"(\([DIWEFC]\) \[)" + kStamp + R"(\] t(\d+) n(\d+) payload-payload)");
  std::vector<int> next(threads, 0);
  *markers = 0;
  for (const auto& f : files) {
    for (const auto& line : split_lines(read_file(f))) {
      if (line == "Rotating Log File") {
        ++*markers;
        continue;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << f << ": " << line;
      int t = std::stoi(m[1]), n = std::stoi(m[2]);
      ASSERT_EQ(n, next[t]) << "thread " << t << " in " << f;  // in order, none lost
      ++next[t];
    }
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines) << "thread " << t;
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

  int rotations = 0;
  size_t files = 0;
  expect_every_line_in_order(path_, kThreads, kLines, &rotations, &files);
  ASSERT_GT(files, 5u);
  EXPECT_EQ(rotations, static_cast<int>(files) - 1);
}

// A program rotating its log by hand while its other threads write, from two
// threads at once: each rotation swaps the live file under the writers' lock,
// so no line goes to a descriptor being closed and no file is rotated twice.
TEST_F(TraceLogTest, RotationsCalledWhileOtherThreadsWrite) {
  constexpr int kWriters = 4;
  constexpr int kLines = 1500;
  constexpr int kRotators = 2;
  constexpr int kRotations = 25;
  ASSERT_EQ(log_file_open(path_.c_str(), 1 << 30, 1000), 1);
  const std::string path = path_;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_to_file(1, "t%d n%d %s\n", t, i, "payload-payload");
    });
  for (int r = 0; r < kRotators; ++r)
    threads.emplace_back([&path] {
      for (int i = 0; i < kRotations; ++i) log_file_rotate(1000, path.c_str());
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(staging_files().empty());

  int markers = 0;
  size_t files = 0;
  expect_every_line_in_order(path_, kWriters, kLines, &markers, &files);
  EXPECT_EQ(markers, 0);
  EXPECT_GT(files, 1u);
}

// ---- several processes on one log ----

// Writer processes (racer/tracelog_racer.cpp) on one log, released together.
class TraceLogProcesses : public TraceLogTest {
 protected:
  std::vector<std::string> racer(int limit, int count, int id, long lines, bool last) const {
    std::vector<std::string> argv{XRFS_TRACELOG_RACER,   path_, std::to_string(limit),
                                  std::to_string(count), std::to_string(id), std::to_string(lines)};
    if (last) argv.push_back("last");
    return argv;
  }
  std::string done_file(int id) const { return dir_ + "/done." + std::to_string(id); }
  // Starts a writer and waits until it has opened the log. With last, the
  // writer writes one more line (number lines) at a second go.
  pid_t start(xrfs_test::ProcGroup& group, int limit, int count, int id, long lines,
              bool last = false) {
    pid_t pid = group.spawn(racer(limit, count, id, lines, last), done_file(id));
    std::string line;
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(group.report(&line));
    EXPECT_EQ(line, "ready");
    return pid;
  }

  // The folder must hold the live file and "_1" .. "_n" (n at most count)
  // and nothing else; returns the files, oldest first.
  std::vector<std::string> numbered_files(int count) {
    std::set<int> numbers;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name == "hyadmin.log" || name.starts_with("done.")) continue;
      std::smatch m;
      if (std::regex_match(name, m, std::regex(R"(hyadmin\.log_([1-9]\d*)\.txt)")))
        numbers.insert(std::stoi(m[1]));
      else
        ADD_FAILURE() << "left in the log's folder: " << name;
    }
    std::vector<std::string> files;
    int expect = 1;
    for (int k : numbers) {
      EXPECT_EQ(k, expect) << "the numbers have a gap before " << k;
      expect = k + 1;
    }
    EXPECT_LE(static_cast<int>(numbers.size()), count);
    for (auto k = numbers.rbegin(); k != numbers.rend(); ++k) files.push_back(numbered(*k));
    files.push_back(path_);
    return files;
  }

  // Waits for n "done" reports.
  static void await_done(xrfs_test::ProcGroup& group, int n) {
    std::string line;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(group.report(&line));
      ASSERT_EQ(line, "done");
    }
  }

  // No file is larger than the limit by more than the lines that writers
  // may add between crossing it and the rotation, and the marker.
  void sizes_within(const std::vector<std::string>& files, int limit, int writers) {
    const uintmax_t bound = static_cast<uintmax_t>(limit) + static_cast<uintmax_t>(writers) * 80 +
                            sizeof "Rotating Log File";
    for (const auto& f : files) EXPECT_LE(fs::file_size(f), bound) << f;
  }

  // How often each "w<id> n<i>" line is in the files.
  static std::map<std::pair<int, long>, int> lines_in(const std::vector<std::string>& files) {
    const std::regex line_re(R"(\(I\) \[)" + kStamp + R"(\] w(\d+) n(\d+) payload-payload-payload)");
    std::map<std::pair<int, long>, int> seen;
    for (const auto& f : files)
      for (const auto& line : split_lines(read_file(f))) {
        if (line == "Rotating Log File") continue;
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) {
          ADD_FAILURE() << f << ": " << line;
          continue;
        }
        ++seen[{std::stoi(m[1]), std::stol(m[2])}];
      }
    return seen;
  }
};

// Six processes write one log with a small limit, so their rotations and
// renumberings meet: every line whose write returned is in exactly one of the
// numbered files or the live file, and the numbers are dense.
TEST_F(TraceLogProcesses, ConcurrentRotationsKeepEveryLineUnderADenseNumber) {
  constexpr int kWriters = 6;
  constexpr long kLines = 400;
  constexpr int kLimit = 1500;
  // Each writer rotates at most once per kLimit bytes of its own: a count
  // that no run reaches, so no file is deleted.
  constexpr int kCount = kWriters * (kLines * 64 / kLimit + 1);
  xrfs_test::ProcGroup group;
  std::vector<pid_t> pids;
  for (int id = 0; id < kWriters; ++id) pids.push_back(start(group, kLimit, kCount, id, kLines));
  group.go();
  for (pid_t pid : pids) EXPECT_EQ(group.wait(pid), 0);

  auto files = numbered_files(kCount);
  EXPECT_GT(files.size(), static_cast<size_t>(kWriters));
  auto seen = lines_in(files);
  for (int id = 0; id < kWriters; ++id) {
    EXPECT_EQ(split_lines(read_file(done_file(id))).size(), static_cast<size_t>(kLines));
    for (long i = 0; i < kLines; ++i)
      ASSERT_EQ((seen[{id, i}]), 1) << "line " << i << " of writer " << id;
  }
}

// A writer that stays idle while another process rotates the log past the
// count writes its next line into the live file: the file it had open was
// rotated away and deleted, and a line written there would be lost.
TEST_F(TraceLogProcesses, AWriterWhoseFileWasRotatedAwayWritesIntoTheLiveFile) {
  constexpr int kCount = 2, kLimit = 400;
  constexpr long kBusyLines = 60;  // about ten rotations
  xrfs_test::ProcGroup group;
  pid_t idle = start(group, kLimit, kCount, 0, 1, true);
  pid_t busy = start(group, kLimit, kCount, 1, kBusyLines);
  group.go(idle);
  await_done(group, 1);
  group.go(busy);
  await_done(group, 1);
  EXPECT_EQ(group.wait(busy), 0);
  group.go(idle);
  await_done(group, 1);
  EXPECT_EQ(group.wait(idle), 0);

  auto files = numbered_files(kCount);
  EXPECT_EQ(files.size(), static_cast<size_t>(kCount) + 1);
  sizes_within(files, kLimit, 1);
  EXPECT_EQ((lines_in({path_})[{0, 1}]), 1) << "the idle writer's line is not in the live file";
  auto seen = lines_in(files);
  EXPECT_EQ((seen[{1, kBusyLines - 1}]), 1);
}

// Six processes share a log with a small count: the size that rotates it is
// the file's, so each file holds about the limit whoever wrote it; and once
// every writer has written a last line at the same moment, each writer's
// lines in the files are its newest ones, up to that last line.
TEST_F(TraceLogProcesses, WritersSharingALogKeepTheirNewestLinesWithinTheCount) {
  constexpr int kWriters = 6, kCount = 3, kLimit = 1500;
  constexpr long kLines = 150;
  xrfs_test::ProcGroup group;
  std::vector<pid_t> pids;
  for (int id = 0; id < kWriters; ++id)
    pids.push_back(start(group, kLimit, kCount, id, kLines, true));
  group.go();
  await_done(group, kWriters);
  group.go();
  await_done(group, kWriters);
  for (pid_t pid : pids) EXPECT_EQ(group.wait(pid), 0);

  auto files = numbered_files(kCount);
  EXPECT_EQ(files.size(), static_cast<size_t>(kCount) + 1);
  sizes_within(files, kLimit, kWriters);
  auto seen = lines_in(files);
  for (int id = 0; id < kWriters; ++id) {
    ASSERT_EQ((seen[{id, kLines}]), 1) << "the last line of writer " << id;
    long i = kLines;
    while (i > 0 && seen.count({id, i - 1})) --i;
    for (long k = 0; k < i; ++k)
      EXPECT_EQ(seen.count({id, k}), 0u) << "writer " << id << ": line " << k << " kept, line "
                                         << i - 1 << " gone";
    for (long k = i; k <= kLines; ++k) EXPECT_EQ((seen[{id, k}]), 1);
  }
}

// Writers killed at random moments, most of them inside a rotation, then one
// writer that rotates to the end: nothing is left under a staging name, the
// numbers are dense, at most the count are kept, and no line is in two files.
TEST_F(TraceLogProcesses, WritersKilledDuringRotationLeaveNoStrayFiles) {
  constexpr int kCount = 5;
  constexpr int kLimit = 120;  // a rotation every other line
  constexpr int kKills = 20;
  std::mt19937 rng(34);
  std::uniform_int_distribution<int> pause_us(500, 6000);
  xrfs_test::ProcGroup group;
  int next_id = 0;
  std::vector<pid_t> running;
  for (int i = 0; i < 3; ++i) running.push_back(start(group, kLimit, kCount, next_id++, 0));
  group.go();
  for (int k = 0; k < kKills; ++k) {
    usleep(static_cast<useconds_t>(pause_us(rng)));
    size_t victim = static_cast<size_t>(k) % running.size();
    group.end(running[victim], SIGKILL);
    running[victim] = start(group, kLimit, kCount, next_id++, 0);
    group.go();
  }
  for (pid_t pid : running) group.end(pid, SIGKILL);
  pid_t last = start(group, kLimit, kCount, next_id, 12);
  group.go();
  EXPECT_EQ(group.wait(last), 0);

  auto files = numbered_files(kCount);
  EXPECT_EQ(files.size(), static_cast<size_t>(kCount) + 1);
  for (const auto& [line, times] : lines_in(files))
    EXPECT_EQ(times, 1) << "line " << line.second << " of writer " << line.first;
}

}  // namespace
