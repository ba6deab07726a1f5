// What the programs and tools write and open, when the world is not kind:
// standard output on a full disk (/dev/full) is a failure, said on standard
// error, never an exit code 0; the creation program's call log on a full
// file system keeps whole lines only; a FIFO where a file is expected is
// refused at once, never waited on; and every benchmark program takes its
// command line like the tools. Every run has a time-out, so a program that
// waits fails its row instead of holding the suite. A benchmark ended half
// way leaves no scratch folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "spawned.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using standin_test::slurp;
using standin_test::SpawnSpec;

constexpr int kTimeoutMs = 20000;

using standin_test::script;

// Every benchmark program of the build: hyadmin_load and bench_*.
std::vector<std::string> benchmark_programs() {
  std::vector<std::string> out;
#ifdef XRFS_BENCH_DIR
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(XRFS_BENCH_DIR, ec)) {
    const std::string name = e.path().filename().string();
    if ((name.rfind("bench_", 0) == 0 || name == "hyadmin_load") && e.is_regular_file() &&
        access(e.path().c_str(), X_OK) == 0)
      out.push_back(e.path().string());
  }
#endif
  return out;
}

// A configuration the creation program makes.
const char kGoodConfig[] =
    "FsBlockSize 16K\nJournalSize 16M\n[DiskType T]\nSectors 20000000\nSectorSize 512\n"
    "[Disk d0]\nStatus UP\nType T\n[StripeGroup g]\nStatus UP\nMetaData Yes\nJournal Yes\n"
    "Node d0 0\n";

class ProgramOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = xrfs_test::base_dir() + "/program-output";
    fs::remove_all(base_);
    root_ = base_ + "/root";
    for (const char* d : {"config", "bin", "debug", "data", "help"}) fs::create_directories(root_ + "/" + d);
    std::ofstream(root_ + "/config/good.cfg") << kGoodConfig;
    std::ofstream(base_ + "/scenario") << "auth off\n";
    env_ = {"XRFS_HOST_DIR=" + base_ + "/host", "XRFSROOT=" + root_, "XRFS_DEVMAP",
            "XRMKFS_EXIT", "XRFS_SYSLOG_FILE", "QT_QPA_PLATFORM=offscreen"};
  }

  int run(const std::vector<std::string>& argv, const std::string& out = "") {
    SpawnSpec s;
    s.argv = argv;
    if (argv[0].ends_with(".sh")) s.argv.insert(s.argv.begin(), "/bin/bash");
    s.env = env_;
    s.cwd = base_;
    s.out = out.empty() ? base_ + "/out.txt" : out;
    s.err = base_ + "/err.txt";
    return standin_test::run_spawned(s, kTimeoutMs);
  }
  std::string err() const { return slurp(base_ + "/err.txt"); }
  std::string out() const { return slurp(base_ + "/out.txt"); }

  std::string base_, root_;
  std::vector<std::string> env_;
};

// Usage texts and reports written into a full disk: each program says it
// could not write and fails.
TEST_F(ProgramOutput, StandardOutputOnAFullDiskIsAFailure) {
  struct Row {
    std::vector<std::string> argv;
    int code;
  };
  std::vector<Row> rows = {
      {{XRMKFS_EXE, "--help"}, 4},
      {{XRMKFS_EXE, "good"}, 4},  // the report of a made file system
      {{XRFS_STANDIN_EXE, "--help"}, 1},
      // A peer whose ports line cannot go out stops instead of serving.
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", base_ + "/scenario", "--pmap-port", "0"}, 1},
      {{LODCTR_EXE, "--help"}, 1},
      {{UNLODCTR_EXE, "--help"}, 1},
      {{PERFMON_DUMP_EXE, "--help"}, 1},
      {{WINSIM_REG_EXE, "--help"}, 1},
      {{DEMO_DRIVER_EXE, "--help"}, 1},
  };
  for (const std::string& b : benchmark_programs()) rows.push_back({{b, "--help"}, 1});
  for (const char* s : {"setup.sh", "test.sh", "demo.sh", "bench.sh", "cluster.sh", "crash-sweep.sh",
                        "model-check.sh"})
    rows.push_back({{script(s), "--help"}, 1});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argv[0].substr(row.argv[0].find_last_of('/') + 1) + " " + row.argv[1]);
    EXPECT_EQ(run(row.argv, "/dev/full"), row.code) << err();
    EXPECT_NE(err().find("cannot write"), std::string::npos) << err();
  }
  // Written where there is room, the same texts pass. The call log says
  // which call's report did not reach its reader.
  EXPECT_EQ(run({XRMKFS_EXE, "good"}), 0) << err();
  EXPECT_EQ(out(), "xrmkfs: good: made bs=16384 groups=1 disks=d0\n");
  EXPECT_EQ(slurp(root_ + "/debug/xrmkfs.log"),
            "good 4 made bs=16384 groups=1 disks=d0; the report cannot be written\n"
            "good 0 made bs=16384 groups=1 disks=d0\n");
}

// The call log on a file system that fills up during a call: the failed
// call's line is taken back whole, so the next call's line stands on its
// own and every line of the log is one call.
TEST_F(ProgramOutput, TheCallLogOnAFullFileSystemKeepsWholeLines) {
  // A private mount namespace with a tmpfs of two pages over the debug
  // folder: one holds a filler, the log the other but for a few bytes.
  const std::string debug = root_ + "/debug";
  const std::string log = debug + "/xrmkfs.log";
  const std::string long_name(600, 'n');
  const std::string shell =
      "set -e\n"
      "mount -t tmpfs -o size=8k tmpfs \"$1\"\n"
      "head -c 4096 /dev/zero > \"$1/filler\"\n"
      "i=0; while [ $i -lt 90 ]; do echo 'earlier 0 made bs=16384 groups=1 disks=d0' >> \"$1/xrmkfs.log\"; "
      "i=$((i + 1)); done\n"
      "set +e\n"
      "\"$2\" \"$3\"; echo \"first $?\"\n"
      "\"$2\" nextfs; echo \"second $?\"\n"
      "cat \"$1/xrmkfs.log\" > \"$4\"\n";
  const int code = run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        shell, "sh", debug, XRMKFS_EXE, long_name, base_ + "/log-copy"});
  if (code != 0 && err().find("mount") != std::string::npos)
    GTEST_SKIP() << "no private tmpfs here: " << err();
  ASSERT_EQ(code, 0) << err();
  // 90 lines of 42 bytes leave 316 bytes of the log's page: the refused
  // long name's line does not fit, the next call's does.
  EXPECT_NE(out().find("first 3\n"), std::string::npos) << out() << err();
  EXPECT_NE(err().find("the call cannot be recorded"), std::string::npos) << err();
  EXPECT_NE(out().find("second 2\n"), std::string::npos) << out() << err();
  std::istringstream lines(slurp(base_ + "/log-copy"));
  int earlier = 0, next = 0, other = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "earlier 0 made bs=16384 groups=1 disks=d0")
      ++earlier;
    else if (line.rfind("nextfs 2 Failed to open", 0) == 0)
      ++next;
    else
      ++other;
  }
  EXPECT_EQ(earlier, 90);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(other, 0) << slurp(base_ + "/log-copy");
  EXPECT_FALSE(fs::exists(log)) << "the tmpfs was not private";
}

// A call killed in the middle of its line leaves a tail without its line
// end: the next call cuts it off before it appends, so no line is glued
// to a torn one.
TEST_F(ProgramOutput, TheNextCallCutsOffATornLine) {
  const std::string log = root_ + "/debug/xrmkfs.log";
  std::ofstream(log) << "earlier 2 Failed to open\nhalf 3 inval";
  EXPECT_EQ(run({XRMKFS_EXE, "missing"}), 2) << err();
  const std::string text = slurp(log);
  EXPECT_EQ(text.rfind("earlier 2 Failed to open\nmissing 2 Failed to open", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A FIFO where a program expects a file (an installed, configured or given
// path) is refused at once: nobody writes into it, and no program waits.
TEST_F(ProgramOutput, AFifoWhereAFileBelongsIsNotWaitedOn) {
  auto fifo = [](const std::string& path) {
    fs::remove(path);
    return mkfifo(path.c_str(), 0600) == 0;
  };
  const std::string scenario_fifo = base_ + "/scenario.fifo";
  const std::string ini_fifo = base_ + "/counters.ini";
  const std::string lib_fifo = base_ + "/xrpxperf.so";
  const std::string reg_fifo = base_ + "/reg.txt";
  ASSERT_TRUE(fifo(root_ + "/config/piped.cfg"));
  ASSERT_TRUE(fifo(scenario_fifo));
  ASSERT_TRUE(fifo(ini_fifo));
  ASSERT_TRUE(fifo(lib_fifo));
  ASSERT_TRUE(fifo(reg_fifo));
  std::ofstream(base_ + "/auth-scenario") << "auth required\n";
  const struct {
    std::vector<std::string> argv;
    const char* log_fifo;  // the call log is a FIFO for this row
    int code;
    const char* err;
  } rows[] = {
      {{XRMKFS_EXE, "piped"}, nullptr, 2, "not a regular file"},
      {{XRMKFS_EXE, "missing"}, "yes", 2, "the call cannot be recorded"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", scenario_fifo, "--pmap-port", "0"}, nullptr,
       1, "not a regular file"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", base_ + "/auth-scenario", "--pmap-port", "0"},
       nullptr, 1, "not a regular file"},
      {{LODCTR_EXE, ini_fifo}, nullptr, 2, "cannot read"},
      {{PERFMON_DUMP_EXE, lib_fifo}, nullptr, 2, "not a regular file"},
      {{WINSIM_REG_EXE, "load", reg_fifo}, nullptr, 1, "not a file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv[0].substr(row.argv[0].find_last_of('/') + 1) + " " + row.argv[1]);
    // The secret of the installation root is a FIFO too (the peer's row
    // that requires authentication reads it).
    ASSERT_TRUE(fifo(root_ + "/config/.auth_secret"));
    fs::remove(root_ + "/debug/xrmkfs.log");
    if (row.log_fifo) {
      ASSERT_TRUE(fifo(root_ + "/debug/xrmkfs.log"));
    }
    EXPECT_EQ(run(row.argv), row.code) << err();
    EXPECT_NE(err().find(row.err), std::string::npos) << err();
  }
}

// Every benchmark program takes its command line like the tools: --help is
// the usage and 0; an unknown option, a count that is not a whole number in
// range, or an option without its value is refused with 2 before anything
// is measured.
TEST_F(ProgramOutput, BenchmarksTakeTheirCommandLineLikeTheTools) {
  const std::vector<std::string> programs = benchmark_programs();
  if (programs.empty()) GTEST_SKIP() << "this build has no benchmarks";
  for (const std::string& program : programs) {
    const std::string name = program.substr(program.find_last_of('/') + 1);
    const bool load = name == "hyadmin_load";
    const bool takes_reps = !load && name != "bench_tracelog_rotate";
    struct Row {
      std::vector<std::string> args;
      int code;
    };
    std::vector<Row> rows = {{{"--help"}, 0}, {{"--bogus"}, 2}, {{"--smoke", "extra"}, 2}};
    if (takes_reps) {
      for (const char* bad : {"abc", "0", "-3", "3x", " 3", "99999999999999999999"})
        rows.push_back({{"--reps", bad}, 2});
      rows.push_back({{"--reps"}, 2});
    } else if (!load) {
      rows.push_back({{"--reps", "3"}, 2});
    } else {
      for (const char* opt : {"--seconds", "--threads", "--fsms", "--timeout", "--phase-ms"})
        for (const char* bad : {"abc", "0", "2x"}) rows.push_back({{opt, bad}, 2});
      rows.push_back({{"--seconds"}, 2});
    }
    for (const Row& row : rows) {
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      std::string shown = name;
      for (const std::string& a : row.args) shown += " '" + a + "'";
      SCOPED_TRACE(shown);
      EXPECT_EQ(run(argv), row.code) << out() << err();
      if (row.code == 0) {
        EXPECT_EQ(out().rfind("usage: " + name, 0), 0u) << out();
      } else {
        EXPECT_EQ(out(), "") << "nothing is measured";
        EXPECT_NE(err().find("usage: " + name), std::string::npos) << err();
      }
    }
  }
}

// A benchmark ended in the middle of its run (Ctrl-C to its process group,
// as a terminal and scripts/bench.sh send it, SIGTERM, or SIGKILL) leaves no
// scratch folder behind: its folder goes with it, however it ends.
TEST_F(ProgramOutput, AnInterruptedBenchmarkLeavesNoScratchFolder) {
#ifndef XRFS_BENCH_DIR
  GTEST_SKIP() << "this build has no benchmarks";
#else
  const std::string tmp = base_ + "/tmp";
  const struct {
    const char* program;
    int sig;
    bool to_group;
  } rows[] = {
      {"bench_journal", SIGINT, true},
      {"bench_diskscan", SIGTERM, false},
      {"bench_admin", SIGKILL, false},
      {"hyadmin_load", SIGINT, true},
  };
  for (const auto& row : rows) {
    const std::string program = std::string(XRFS_BENCH_DIR) + "/" + row.program;
    if (access(program.c_str(), X_OK) != 0) continue;
    SCOPED_TRACE(std::string(row.program) + " " + strsignal(row.sig));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    SpawnSpec s;
    s.argv = {program};
    s.env = env_;
    s.env.push_back("TMPDIR=" + tmp);
    s.cwd = base_;
    s.err = base_ + "/err.txt";
    s.own_group = true;
    const pid_t pid = standin_test::spawn(s);
    ASSERT_GT(pid, 0);
    bool made = false;
    for (int i = 0; i < 1000 && !made; ++i) {
      made = !fs::is_empty(tmp);
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(made) << "no scratch folder under TMPDIR\n" << err();
    kill(row.to_group ? -pid : pid, row.sig);
    EXPECT_EQ(standin_test::wait_exit(pid, kTimeoutMs), -1) << err();
    bool removed = false;
    for (int i = 0; i < 500 && !removed; ++i) {
      removed = fs::is_empty(tmp);
      if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(removed) << "left: " << fs::directory_iterator(tmp)->path();
  }
#endif
}

}  // namespace
