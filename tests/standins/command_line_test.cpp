// Every command-line program the README documents, given no arguments, wrong
// ones or --help: a wrong command line is refused on a first line that names
// what was refused and why ("xrmkfs: unknown option '--bogus'"), then the
// usage, with a failure exit code; --help gets the usage and 0; and neither
// writes anything: the host folder (named,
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
  std::string out;                // expected on standard output ("" nothing asked)
  std::string err;                // expected on standard error ("" nothing asked)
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
      {{XRFS_STANDIN_EXE}, 2, "", "xrfs-standin: no --root DIR given"},
      {{XRFS_STANDIN_EXE, "--help"}, 0, "usage: xrfs-standin", ""},
      {{XRFS_STANDIN_EXE, "--root", root_}, 2, "", "xrfs-standin: no --scenario FILE given"},
      {{XRFS_STANDIN_EXE, "--root"}, 2, "", "xrfs-standin: option '--root' needs a folder"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", folder, "--bogus"}, 2, "",
       "xrfs-standin: unknown option '--bogus'"},
      {{XRFS_STANDIN_EXE, "--root", root_, "stray"}, 2, "", "xrfs-standin: extra argument 'stray'"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", folder, "--pmap-port", "99999"}, 2, "",
       "xrfs-standin: --pmap-port: '99999' is not a port number (0 to 65535)"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", folder, "--ns-port", "-1"}, 2, "",
       "xrfs-standin: --ns-port: '-1' is not a port number"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", folder, "--pmap-port", " 80"}, 2, "",
       "xrfs-standin: --pmap-port: ' 80' is not a port number"},
      {{XRFS_STANDIN_EXE, "--root", root_, "--scenario", folder, "--listen", "a\nb"}, 2, "",
       "xrfs-standin: --listen: 'a\\x0Ab' is not an address"},
      {{XRFS_STANDIN_EXE, "--root", missing, "--scenario", folder, "--pmap-port", "0"}, 2, "",
       "xrfs-standin: --root '" + missing + "': no such folder"},
      // The creation program.
      {{XRMKFS_EXE}, 1, "", "xrmkfs: no file system name given"},
      {{XRMKFS_EXE, "--help"}, 0, "usage: xrmkfs", ""},
      {{XRMKFS_EXE, "-x"}, 1, "", "xrmkfs: unknown option '-x'"},
      {{XRMKFS_EXE, "--bogus"}, 1, "", "xrmkfs: unknown option '--bogus'"},
      {{XRMKFS_EXE, "fs1", "extra"}, 1, "", "xrmkfs: extra argument 'extra'"},
      {{XRMKFS_EXE, "fs1", "--bogus"}, 1, "", "xrmkfs: unknown option '--bogus'"},
      {{XRMKFS_EXE, ""}, 1, "", "xrmkfs: an empty file system name"},
      // The counter tools.
      {{LODCTR_EXE}, 87, "", "lodctr: no counter file given"},
      {{LODCTR_EXE, "--help"}, 0, "usage: lodctr", ""},
      {{LODCTR_EXE, "a.ini", "b.ini"}, 87, "", "lodctr: extra argument 'b.ini'"},
      {{LODCTR_EXE, "-q"}, 87, "", "lodctr: unknown option '-q'"},
      {{LODCTR_EXE, ""}, 87, "", "lodctr: an empty counter file"},
      {{UNLODCTR_EXE}, 87, "", "unlodctr: no driver name given"},
      {{UNLODCTR_EXE, "--help"}, 0, "usage: unlodctr", ""},
      {{UNLODCTR_EXE, "a\\b"}, 87, "", "unlodctr: 'a\\b' is not a driver name"},
      // The performance-data consumer: a look creates no host store.
      {{PERFMON_DUMP_EXE}, 2, "", "perfmon-dump: no LIBRARY or --service NAME given"},
      {{PERFMON_DUMP_EXE, "--help"}, 0, "usage: perfmon-dump", ""},
      {{PERFMON_DUMP_EXE, "--bogus"}, 2, "", "perfmon-dump: unknown option '--bogus'"},
      {{PERFMON_DUMP_EXE, "--room", "lots", "x.so"}, 2, "",
       "perfmon-dump: --room: 'lots' is not a number of bytes (1 to 2147483647)"},
      {{PERFMON_DUMP_EXE, "x.so", "--collections"}, 2, "",
       "perfmon-dump: option '--collections' needs a number of collections"},
      {{PERFMON_DUMP_EXE, "a.so", "b"}, 2, "", "perfmon-dump: give LIBRARY alone or with OPEN"},
      {{PERFMON_DUMP_EXE, "--service", "xrpxperf", "x.so"}, 2, "", "perfmon-dump: extra argument 'x.so'"},
      {{PERFMON_DUMP_EXE, "--service", "Xrfs\\Parameters"}, 2, "",
       "perfmon-dump: --service: 'Xrfs\\Parameters' is not a service name"},
      {{PERFMON_DUMP_EXE, "--service", "xrpxperf"}, 2, "", "there is no host store"},
      // The registry tool: a look creates no host store.
      {{WINSIM_REG_EXE}, 2, "", "winsim-reg: no command given"},
      {{WINSIM_REG_EXE, "--help"}, 0, "usage: winsim-reg", ""},
      {{WINSIM_REG_EXE, "frobnicate"}, 2, "", "winsim-reg: unknown command 'frobnicate'"},
      {{WINSIM_REG_EXE, "--bogus"}, 2, "", "winsim-reg: unknown option '--bogus'"},
      {{WINSIM_REG_EXE, "dump", "HKLM", "HKU"}, 2, "", "winsim-reg: extra argument 'HKU'"},
      {{WINSIM_REG_EXE, "set", "HKLM\\X", "v"}, 2, "", "winsim-reg: set needs KEY NAME TYPE VALUE"},
      {{WINSIM_REG_EXE, "delete"}, 2, "", "winsim-reg: delete needs KEY"},
      {{WINSIM_REG_EXE, "load"}, 2, "", "winsim-reg: load needs one FILE"},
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
      {{script("setup.sh"), "now"}, 2, "", "setup.sh: unknown argument 'now'"},
      {{script("test.sh"), "--help"}, 0, "scripts/test.sh", ""},
      {{script("test.sh"), "release"}, 2, "", "test.sh: unknown argument 'release'"},
      {{script("demo.sh"), "--help"}, 0, "scripts/demo.sh", ""},
      {{script("demo.sh"), "--keep"}, 2, "", "demo.sh: --keep needs a folder"},
      {{script("demo.sh"), "--colour"}, 2, "", "demo.sh: unknown argument '--colour'"},
      {{script("demo.sh"), "a\nb\x1b[2J"}, 2, "", "demo.sh: unknown argument 'a\\x0Ab\\x1B[2J'\nusage:"},
      {{script("demo.sh"), "--preset", "no-such-preset"}, 2, "",
       "demo.sh: unknown preset 'no-such-preset' (the build presets: dev, release"},
      {{script("demo.sh"), "--keep", a_file}, 2, "", "is not a folder"},
      {{script("demo.sh"), "--keep", folder + "/.."}, 2, "", "is not empty"},
      {{script("crash-sweep.sh"), "--help"}, 0, "scripts/crash-sweep.sh [SEEDS] [LENGTH]", ""},
      {{script("crash-sweep.sh"), "ten"}, 2, "", "crash-sweep.sh: 'ten' is not a positive number"},
      {{script("crash-sweep.sh"), "0"}, 2, "", "crash-sweep.sh: '0' is not a positive number"},
      {{script("crash-sweep.sh"), "5", "-1"}, 2, "", "crash-sweep.sh: '-1' is not a positive number"},
      {{script("crash-sweep.sh"), "1", "2", "3"}, 2, "", "crash-sweep.sh: extra argument '3'"},
      {{script("model-check.sh"), "--help"}, 0, "scripts/model-check.sh [SEEDS] [LENGTH]", ""},
      {{script("model-check.sh"), "ten"}, 2, "", "model-check.sh: 'ten' is not a positive number"},
      {{script("model-check.sh"), "3", "2x"}, 2, "", "model-check.sh: '2x' is not a positive number"},
      {{script("bench.sh"), "--help"}, 0, "scripts/bench.sh", ""},
      {{script("bench.sh"), "--reps", "none"}, 2, "", "bench.sh: 'none' is not a positive number"},
      {{script("bench.sh"), "--reps"}, 2, "", "bench.sh: --reps needs a number"},
      {{script("cluster.sh"), "--help"}, 0, "scripts/cluster.sh up", ""},
      {{script("cluster.sh")}, 2, "", "cluster.sh: a command is needed"},
      {{script("cluster.sh"), "sideways"}, 2, "", "cluster.sh: unknown command 'sideways'"},
      {{script("cluster.sh"), "up", "--colour"}, 2, "", "cluster.sh: unknown argument '--colour'"},
      {{script("cluster.sh"), "up", "--preset", "nope"}, 2, "", "cluster.sh: unknown preset 'nope'"},
      {{script("checks/readme-recipe.sh"), "--help"}, 0, "scripts/checks/readme-recipe.sh SESSION", ""},
      {{script("checks/readme-recipe.sh")}, 2, "", "readme-recipe.sh: no SESSION given"},
      {{script("checks/readme-recipe.sh"), folder}, 2, "", "is no kept demo session"},
      {{script("checks/readme-recipe.sh"), folder, "nope"}, 2, "", "readme-recipe.sh: unknown preset 'nope'"},
  };
  const auto root_before = tree_of(root_);
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.argv) shown += " " + a.substr(a.find_last_of('/') + 1);
    SCOPED_TRACE(shown);
    ProgramRun r = run(row.argv);
    EXPECT_EQ(r.code, row.code) << "out: " << r.out << "\nerr: " << r.err;
    if (!row.out.empty()) {
      EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
    }
    if (!row.err.empty()) {
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    if (row.code != 0) {
      EXPECT_EQ(r.out, "") << "a refused command line prints its usage on stderr";
      // The first line says what was refused, in the tool's name; the
      // usage (when given) comes after it.
      const std::string tool = shown.substr(1, shown.find(' ', 1) - 1);
      EXPECT_EQ(r.err.rfind(tool + ": ", 0), 0u) << r.err;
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
  ASSERT_EQ(mkfifo((cwd_ + "/fifo.ini").c_str(), 0644), 0);  // never waited on
  const Row rows[] = {
      {{LODCTR_EXE, "missing.ini"}, 2, "",
       "lodctr: cannot read missing.ini: No such file or directory (2)"},
      {{LODCTR_EXE, "folder.ini"}, 2, "", "lodctr: cannot read folder.ini: Is a directory (2)"},
      {{LODCTR_EXE, "fifo.ini"}, 2, "", "lodctr: cannot read fifo.ini: not a regular file (2)"},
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

// The counter file's driver name and the numbers lodctr gives are outside
// input: a name that is no single key's (it would reach another key) and
// numbers past 2^32 - 1 (they would wrap onto numbers in use) are refused,
// and nothing is registered.
TEST_F(CommandLine, LodctrRegistersOnlyItsDriverAndNumbersThatFit) {
  const std::string perf = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\xrpxperf\\Performance";
  const std::string perflib = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
  ASSERT_EQ(run({WINSIM_REG_EXE, "set", perf, "Library", "REG_SZ", "xrpxperf.dll"}).code, 0);
  ASSERT_EQ(run({WINSIM_REG_EXE, "set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Perf\\Performance",
                 "Library", "REG_SZ", "other.dll"}).code, 0);
  std::ofstream(cwd_ + "/reaching.ini") << "[info]\ndrivername=xrpxperf/../Perf\n[text]\nPX_009_NAME=x\n";
  std::ofstream(cwd_ + "/good.ini") << "[info]\ndrivername=xrpxperf\n[text]\nPX_009_NAME=x\nPY_009_NAME=y\n";
  const struct {
    const char* file;
    const char* last_counter;
    int code;
    const char* err;
  } rows[] = {
      {"reaching.ini", "1846", 13, "'xrpxperf/../Perf' in [info] is not a driver name"},
      {"good.ini", "4294967292", 13, "2 counters of xrpxperf do not fit after Last Counter 4294967292"},
      {"good.ini", "4294967291", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.last_counter);
    ASSERT_EQ(run({WINSIM_REG_EXE, "set", perflib, "Last Counter", "REG_DWORD", row.last_counter}).code, 0);
    ProgramRun r = run({LODCTR_EXE, row.file});
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    const std::string dump = run({WINSIM_REG_EXE, "dump", "HKLM\\SYSTEM\\CurrentControlSet\\Services"}).out;
    EXPECT_EQ(dump.find("\"First Counter\""), row.code == 0 ? dump.find("\"First Counter\"=REG_DWORD:4294967293")
                                                          : std::string::npos) << dump;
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
