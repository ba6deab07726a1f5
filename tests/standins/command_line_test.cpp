// Every command-line program the README documents, given no arguments, wrong
// ones or --help: a wrong command line gets the usage and a failure exit code,
// --help the usage and 0, and neither writes anything: the host folder (named,
// and not there) stays absent, the installation root and the program's folder
// stay as they were. Nothing here may reach the machine, whatever the programs
// do: the host folder is a scratch path, and the tools the scripts would run
// next (cmake, ctest, apt-get, sudo, ...) are failing stand-ins first on PATH,
// and every call has a time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "support/test_env.h"
#include "winsim/errors.h"
#include "winsim/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using standin_test::ProgramRun;
using standin_test::run_program;

constexpr int kTimeoutMs = 20000;  // a safety bound: every row ends at once

struct Row {
  std::vector<std::string> argv;  // a script is run by bash
  int code;                       // expected exit code
  const char* out;                // expected on standard output ("" nothing asked)
  const char* err;                // expected on standard error ("" nothing asked)
};

// Every file below dir with its content: what a row may not change.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir, ec).string();
    files[rel] = it->is_regular_file(ec) ? standin_test::slurp(it->path().string()) : "<folder>";
  }
  return files;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = xrfs_test::base_dir() + "/command-line";
    fs::remove_all(base_);
    host_ = base_ + "/host";  // never made
    root_ = base_ + "/root";
    cwd_ = base_ + "/cwd";
    stubs_ = base_ + "/stubs";
    for (const char* d : {"config", "bin", "debug", "data", "help"}) fs::create_directories(root_ + "/" + d);
    std::ofstream(root_ + "/config/fs1.cfg") << "FsBlockSize 16K\n";
    fs::create_directories(cwd_);
    fs::create_directories(stubs_);
    for (const char* tool : {"cmake", "ctest", "cpack", "apt-get", "sudo", "dpkg-query", "unshare",
                             "ip", "nproc"}) {
      std::string path = stubs_ + "/" + tool;
      std::ofstream(path) << "#!/bin/sh\necho \"stub $0 was run\" >&2\nexit 97\n";
      chmod(path.c_str(), 0755);
    }
    const char* path = getenv("PATH");
    env_ = {"XRFS_HOST_DIR=" + host_, "XRFSROOT=" + root_,
            "PATH=" + stubs_ + ":" + (path ? path : "/usr/bin:/bin"), "QT_QPA_PLATFORM=offscreen",
            "XRFS_DEVMAP", "XRMKFS_EXIT", "XRFS_SYSLOG_FILE"};
  }

  ProgramRun run(std::vector<std::string> argv) {
    if (argv[0].ends_with(".sh")) argv.insert(argv.begin(), "/bin/bash");
    return run_program(argv, env_, cwd_, base_ + "/err.txt", kTimeoutMs);
  }

  std::string base_, host_, root_, cwd_, stubs_;
  std::vector<std::string> env_;
};

std::string script(const char* name) { return std::string(XRFS_SCRIPTS_DIR) + "/" + name; }

TEST_F(CommandLine, WrongCommandLinesGetTheUsageAndHelpGetsItWithZero) {
  const std::string folder = base_ + "/a-folder";
  const std::string missing = base_ + "/no-such-root";
  const std::string a_file = base_ + "/a-file";
  fs::create_directories(folder);
  std::ofstream(a_file) << "not a folder\n";
  const Row rows[] = {
      // The stand-in peer.
      {{XRFS_STANDIN_EXE}, 2, "", "usage: xrfs-standin"},
      {{XRFS_STANDIN_EXE, "--help"}, 0, "usage: xrfs-standin", ""},
      {{XRFS_STANDIN_EXE, "--root", root_}, 2, "", "usage: xrfs-standin"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", folder, "--bogus"}, 2, "", "usage:"},
      {{XRFS_STANDIN_EXE, "--root", missing, "--scenario", folder, "--pmap-port", "0"}, 2, "",
       "no such folder"},
      // The creation program.
      {{XRMKFS_EXE}, 1, "", "usage: xrmkfs"},
      {{XRMKFS_EXE, "--help"}, 0, "usage: xrmkfs", ""},
      {{XRMKFS_EXE, "-x"}, 1, "", "usage: xrmkfs"},
      {{XRMKFS_EXE, "fs1", "extra"}, 1, "", "usage: xrmkfs"},
      {{XRMKFS_EXE, ""}, 1, "", "usage: xrmkfs"},
      // The counter tools.
      {{LODCTR_EXE}, 87, "", "usage: lodctr"},
      {{LODCTR_EXE, "--help"}, 0, "usage: lodctr", ""},
      {{LODCTR_EXE, "a.ini", "b.ini"}, 87, "", "usage: lodctr"},
      {{UNLODCTR_EXE}, 87, "", "usage: unlodctr"},
      {{UNLODCTR_EXE, "--help"}, 0, "usage: unlodctr", ""},
      {{UNLODCTR_EXE, "a\\b"}, 87, "", "not a driver name"},
      // The performance-data consumer: a look creates no host store.
      {{PERFMON_DUMP_EXE}, 2, "", "usage: perfmon-dump"},
      {{PERFMON_DUMP_EXE, "--help"}, 0, "usage: perfmon-dump", ""},
      {{PERFMON_DUMP_EXE, "--room", "lots", "x.so"}, 2, "", "usage: perfmon-dump"},
      {{PERFMON_DUMP_EXE, "--service", "xrpxperf"}, 2, "", "there is no host store"},
      // The registry tool: a look creates no host store.
      {{WINSIM_REG_EXE}, 2, "", "usage: winsim-reg"},
      {{WINSIM_REG_EXE, "--help"}, 0, "usage: winsim-reg", ""},
      {{WINSIM_REG_EXE, "frobnicate"}, 2, "", "usage: winsim-reg"},
      {{WINSIM_REG_EXE, "dump"}, 1, "", "there is no host store"},
      {{WINSIM_REG_EXE, "delete", "HKLM\\Software\\X"}, 1, "", "there is no host store"},
      // The demo's driver.
      {{DEMO_DRIVER_EXE}, 2, "", "usage: xrfs-demo-driver"},
      {{DEMO_DRIVER_EXE, "--help"}, 0, "usage: xrfs-demo-driver", ""},
      {{DEMO_DRIVER_EXE, "paint"}, 2, "", "usage: xrfs-demo-driver"},
      {{DEMO_DRIVER_EXE, "labeler", "--shots"}, 2, "", "usage: xrfs-demo-driver"},
      {{DEMO_DRIVER_EXE, "labeler", "--colour", "red"}, 2, "", "usage: xrfs-demo-driver"},
      {{DEMO_DRIVER_EXE, "labeler", "--colour"}, 2, "", "unknown option '--colour'"},
      // The scripts.
      {{script("setup.sh"), "--help"}, 0, "scripts/setup.sh", ""},
      {{script("setup.sh"), "now"}, 2, "", "usage: scripts/setup.sh"},
      {{script("test.sh"), "--help"}, 0, "scripts/test.sh", ""},
      {{script("test.sh"), "release"}, 2, "", "usage: scripts/test.sh"},
      {{script("demo.sh"), "--help"}, 0, "scripts/demo.sh", ""},
      {{script("demo.sh"), "--keep"}, 2, "", "usage: scripts/demo.sh"},
      {{script("demo.sh"), "--colour"}, 2, "", "usage: scripts/demo.sh"},
      {{script("demo.sh"), "--keep", a_file}, 2, "", "is not a folder"},
      {{script("demo.sh"), "--keep", folder + "/.."}, 2, "", "is not empty"},
      {{script("crash-sweep.sh"), "--help"}, 0, "scripts/crash-sweep.sh [SEEDS] [LENGTH]", ""},
      {{script("crash-sweep.sh"), "ten"}, 2, "", "usage: scripts/crash-sweep.sh"},
      {{script("crash-sweep.sh"), "0"}, 2, "", "usage: scripts/crash-sweep.sh"},
      {{script("crash-sweep.sh"), "5", "-1"}, 2, "", "usage: scripts/crash-sweep.sh"},
      {{script("crash-sweep.sh"), "1", "2", "3"}, 2, "", "usage: scripts/crash-sweep.sh"},
      {{script("model-check.sh"), "--help"}, 0, "scripts/model-check.sh [SEEDS] [LENGTH]", ""},
      {{script("model-check.sh"), "ten"}, 2, "", "usage: scripts/model-check.sh"},
      {{script("model-check.sh"), "3", "2x"}, 2, "", "usage: scripts/model-check.sh"},
      {{script("bench.sh"), "--help"}, 0, "scripts/bench.sh", ""},
      {{script("bench.sh"), "--reps", "none"}, 2, "", "usage: scripts/bench.sh"},
      {{script("bench.sh"), "--reps"}, 2, "", "usage: scripts/bench.sh"},
      {{script("cluster.sh"), "--help"}, 0, "scripts/cluster.sh up", ""},
      {{script("cluster.sh")}, 2, "", "usage: scripts/cluster.sh"},
      {{script("cluster.sh"), "sideways"}, 2, "", "usage: scripts/cluster.sh"},
      {{script("cluster.sh"), "up", "--colour"}, 2, "", "usage: scripts/cluster.sh"},
  };
  const auto root_before = tree_of(root_);
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.argv) shown += " " + a.substr(a.find_last_of('/') + 1);
    SCOPED_TRACE(shown);
    ProgramRun r = run(row.argv);
    EXPECT_EQ(r.code, row.code) << "out: " << r.out << "\nerr: " << r.err;
    if (*row.out) {
      EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
    }
    if (*row.err) {
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    if (row.code != 0) {
      EXPECT_EQ(r.out, "") << "a refused command line prints its usage on stderr";
    }
    EXPECT_FALSE(fs::exists(host_)) << "the host folder was made";
    EXPECT_EQ(tree_of(root_), root_before) << "the installation root changed";
    EXPECT_TRUE(tree_of(cwd_).empty()) << "the current folder changed";
  }
}

// The creation program's exit code reaches a shell as a failure whatever its
// number (a winsim parent sees it whole).
TEST_F(CommandLine, AFailureExitCodeNeverReachesAShellAsZero) {
  const struct {
    const char* forced;
    int shell;
  } codes[] = {{"1", 1}, {"42", 42}, {"255", 255}, {"256", 255}, {"512", 255}, {"65536", 255},
               {"70000", 0x70}};
  for (const auto& c : codes) {
    env_.push_back(std::string("XRMKFS_EXIT=") + c.forced);
    ProgramRun r = run({XRMKFS_EXE, "fs1"});
    env_.pop_back();
    EXPECT_EQ(r.code, c.shell) << "XRMKFS_EXIT=" << c.forced << ": " << r.err;
  }
}

// A winsim parent that starts a script which runs the creation program gets
// the script's exit code, not the program's, whichever of them fails; a
// program the parent started itself (the script's exec) hands its code whole.
TEST_F(CommandLine, OnlyTheProgramAParentStartedAnswersForIt) {
  const struct {
    const char* tail;  // what the script does after the creation program
    DWORD code;
  } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"exec env XRMKFS_EXIT=70000 \"$m\" fs1", 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    const std::string wrapper = base_ + "/wrapper.sh";
    std::ofstream(wrapper) << "#!/bin/sh\nm='" << XRMKFS_EXE << "'\nexport XRFS_HOST_DIR='" << host_
                           << "' XRFSROOT='" << root_ << "'\nXRMKFS_EXIT=5 \"$m\" fs1\n"
                           << c.tail << "\n";
    chmod(wrapper.c_str(), 0755);
    winsim::Process* p = winsim::process_start(wrapper.c_str(), false);
    ASSERT_NE(p, nullptr) << GetLastError();
    ASSERT_EQ(winsim::process_wait(p, kTimeoutMs), 0u);
    DWORD code = 99;
    EXPECT_TRUE(winsim::process_exit_code(p, &code));
    EXPECT_EQ(code, c.code);
    winsim::process_close(p);
  }
}

// "cluster.sh down" clears only what "up" made: a folder that is no cluster
// session is refused and kept, and a pid file whose process is another
// program by now (the peer ended, its number was given again) stops nothing.
TEST_F(CommandLine, ClusterDownClearsOnlyWhatUpMade) {
  if (geteuid() != 0) GTEST_SKIP() << "cluster.sh needs root";
  const std::string session = base_ + "/cluster";
  env_.push_back("XRFS_CLUSTER_DIR=" + session);
  fs::create_directories(session);
  std::ofstream(session + "/notes.txt") << "a folder of the user's\n";
  ProgramRun r = run({script("cluster.sh"), "down"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("is not a cluster session"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(session + "/notes.txt"));

  fs::remove_all(session);
  fs::create_directories(session + "/a");
  std::ofstream(session + "/.xrfs-cluster") << "xrcl\n";
  const char* sleeper_argv[] = {"/bin/sleep", "30", nullptr};
  pid_t other = -1;
  ASSERT_EQ(posix_spawn(&other, sleeper_argv[0], nullptr, nullptr,
                        const_cast<char**>(sleeper_argv), environ),
            0);
  std::ofstream(session + "/a/pid") << other << "\n";
  r = run({script("cluster.sh"), "down"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(session));
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "cluster.sh down stopped another program";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// The counter tools given a file or a driver they cannot use say why, with
// the exit code a caller judges them by.
TEST_F(CommandLine, TheCounterToolsSayWhyTheyFail) {
  std::ofstream(cwd_ + "/nocounters.ini") << "[info]\ndrivername=xrpxperf\n[text]\n";
  std::ofstream(cwd_ + "/nodriver.ini") << "[text]\nPX_009_NAME=x\n";
  std::ofstream(cwd_ + "/good.ini") << "[info]\ndrivername=xrpxperf\n[text]\nPX_009_NAME=x\n";
  fs::create_directories(cwd_ + "/folder.ini");
  const Row rows[] = {
      {{LODCTR_EXE, "missing.ini"}, 2, "", "lodctr: cannot read missing.ini (2)"},
      {{LODCTR_EXE, "folder.ini"}, 2, "", "lodctr: cannot read folder.ini (2)"},
      {{LODCTR_EXE, "nocounters.ini"}, 13, "", "no counter names in [text]"},
      {{LODCTR_EXE, "nodriver.ini"}, 13, "", "no driver name in [info]"},
      {{LODCTR_EXE, "good.ini"}, 2, "",
       "driver xrpxperf has no key SYSTEM\\CurrentControlSet\\Services\\xrpxperf\\Performance"},
      {{UNLODCTR_EXE, "xrpxperf"}, 2, "", "unlodctr: driver xrpxperf has no key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argv[1]);
    ProgramRun r = run(row.argv);
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A name the creation program refuses is recorded, but never as it came: a
// line break in it cannot add a line (a forged "made" record) to the log.
TEST_F(CommandLine, ARefusedNameIsRecordedEscaped) {
  const std::string forged = "evil\nfs1 0 made bs=16384 groups=1 disks=a";
  ProgramRun r = run({XRMKFS_EXE, forged});
  EXPECT_EQ(r.code, 3) << r.err;
  const std::string log = standin_test::slurp(root_ + "/debug/xrmkfs.log");
  EXPECT_EQ(log, "evil\\x0Afs1\\x200\\x20made\\x20bs=16384\\x20groups=1\\x20disks=a 3 invalid file "
                 "system name\n");
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Runs the command lines at once: each program waits for its line of a gate
// (a FIFO) before it starts, and the lines are written together once all
// are there. Their exit codes, in order.
std::vector<int> run_at_once(const std::vector<std::vector<std::string>>& argvs,
                             const std::vector<std::string>& env, const std::string& base) {
  const std::string gate = base + "/gate";
  unlink(gate.c_str());
  std::vector<int> codes;
  if (mkfifo(gate.c_str(), 0600) != 0) return codes;
  int writer = open(gate.c_str(), O_RDWR | O_CLOEXEC);
  if (writer < 0) return codes;
  std::vector<std::unique_ptr<standin_test::RunningProgram>> programs;
  for (size_t i = 0; i < argvs.size(); ++i) {
    std::vector<std::string> argv{"/bin/sh", "-c", "read go < \"$0\" && exec \"$@\"", gate};
    argv.insert(argv.end(), argvs[i].begin(), argvs[i].end());
    programs.push_back(std::make_unique<standin_test::RunningProgram>(
        argv, env, base, base + "/err" + std::to_string(i) + ".txt"));
  }
  usleep(200000);
  const std::string lines(argvs.size(), '\n');
  if (write(writer, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()))
    for (auto& program : programs) codes.push_back(program->finish(0, kTimeoutMs));
  close(writer);
  return codes;
}

// Creation programs run at once, each with a refused name far longer than a
// stdio buffer: each call is one whole line of the log, never torn by
// another's.
TEST_F(CommandLine, CallsAtOnceRecordWholeLines) {
  constexpr int kRounds = 4, kCalls = 24;
  constexpr size_t kNameLength = 100000;
  std::map<std::string, int> expected;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<std::string>> calls;
    for (int i = 0; i < kCalls; ++i) {
      const std::string name(kNameLength, static_cast<char>('a' + i));
      ++expected[name + " 3 invalid file system name"];
      calls.push_back({XRMKFS_EXE, name});
    }
    EXPECT_EQ(run_at_once(calls, env_, base_), std::vector<int>(kCalls, 3));
  }
  std::istringstream log(standin_test::slurp(root_ + "/debug/xrmkfs.log"));
  std::map<std::string, int> seen;
  int torn = 0;
  for (std::string line; std::getline(log, line);) {
    if (expected.count(line))
      ++seen[line];
    else
      ++torn;
  }
  EXPECT_EQ(torn, 0);
  for (const auto& [line, count] : expected)
    EXPECT_EQ(seen[line], count) << "the call with the name of '" << line[0] << "'s";
}

// Removals of one driver's counters run at once: one removes them and
// reports success, every other finds none registered (1010, whose low byte
// a shell sees).
TEST_F(CommandLine, CounterRemovalsAtOnceSucceedOnce) {
  constexpr int kRounds = 4, kCalls = 8;
  for (int round = 0; round < kRounds; ++round) {
    ProgramRun set = run({WINSIM_REG_EXE, "set",
                          "HKLM\\SYSTEM\\CurrentControlSet\\Services\\xrpxperf\\Performance",
                          "First Counter", "REG_DWORD", "1848"});
    ASSERT_EQ(set.code, 0) << set.err;
    std::vector<int> codes =
        run_at_once(std::vector<std::vector<std::string>>(kCalls, {UNLODCTR_EXE, "xrpxperf"}),
                    env_, base_);
    std::map<int, int> counts;
    for (int code : codes) ++counts[code];
    EXPECT_EQ(counts[0], 1) << "round " << round;
    EXPECT_EQ(counts[1010 & 0xFF], kCalls - 1) << "round " << round;
  }
}

// With a debug folder it cannot write, the creation program says what it
// found and why the call is not recorded.
TEST_F(CommandLine, AnUnrecordedCallStillSaysWhy) {
  fs::remove_all(root_ + "/debug");
  std::ofstream(root_ + "/debug") << "a file where the folder should be\n";
  ProgramRun r = run({XRMKFS_EXE, "missing"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("Failed to open"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the call cannot be recorded: " + root_ + "/debug/xrmkfs.log: Not a directory"),
            std::string::npos)
      << r.err;
}

}  // namespace
