// The scripts as a user ends them: each started as at a terminal, in a
// session of its own, and stopped at one of its steps by Ctrl-C (SIGINT to
// its process group), by SIGTERM or SIGHUP to the script, or by SIGKILL.
// Within 10 s nothing the run started is left (by its session and by the PID
// namespaces its processes ran in), no later step has started, the exit code
// says how it ended (130, 143, 129; 137), and a temporary session folder is
// gone (a kept one stays; one that SIGKILL left, the next run removes). The
// scripts run in a small copy of the project whose tools and build outputs
// are stand-ins that say when they start, one of which waits; nothing is
// built. The stand-in peer is the real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "pty_run.h"
#include "script_run.h"
#include "spawned.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using standin_test::slurp;

constexpr int kStartMs = 120000;  // a step's start: generous, for a busy machine
constexpr int kEndMs = 10000;     // what ending a run may take

// The stand-in of every tool and program the scripts run: it says that it
// started, and the one XRFS_STUB_BLOCK names (by the start of its name and
// arguments) waits there. That one ends on INT, TERM and HUP with exit code
// 0, as a program that handles them, and leaves a child behind that ignores
// INT (a shell's background command); with XRFS_STUB_PLAIN it is a plain
// sleep that such a signal ends; with XRFS_STUB_GO it waits for that file
// and ends (0) once it is there.
const char kStub[] = R"(#!/bin/bash
me="${0##*/} $*"
echo "started $me" >> "$XRFS_STUB_LOG"
if [ -n "${XRFS_STUB_BLOCK-}" ] && [[ $me == "$XRFS_STUB_BLOCK"* ]]; then
  [ -n "${XRFS_STUB_PLAIN-}" ] && exec sleep 300
  if [ -n "${XRFS_STUB_GO-}" ]; then
    until [ -e "$XRFS_STUB_GO" ]; do sleep 0.1; done
    exit 0
  fi
  trap 'exit 0' INT TERM HUP
  sleep 300 &
  wait
fi
case ${0##*/} in
  cmake)
    case $1 in
      --build) echo "ninja: no work to do." ;;
      --install)
        mkdir -p "$4"/{bin,config,debug,data,help}
        for p in xrntlabel XrNtFsmList xrntclnt2 xrntadmin xrntversions; do cp "$0" "$4/bin/$p"; done ;;
    esac ;;
  xrntadmin) echo "WINDOW stand-in"; exec sleep 300 ;;
  xrntversions) echo "BOX stand-in|" ;;
  xrnt*|XrNt*) echo "DIALOG stand-in" ;;
esac
exit 0
)";

void write_tool(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The tool's path on PATH, or "".
std::string which(const char* tool) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return dir + "/" + tool;
  return "";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

// Whether this machine gives a script a PID namespace of its own, as
// scripts/lib/alone.sh asks for one (why not, when it does not).
bool pid_namespaces_here(std::string* why) {
  std::vector<std::string> argv{"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"};
  if (geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
  const std::string err = xrfs_test::base_dir() + "/pidns-probe";
  standin_test::SpawnSpec s;
  s.argv = {"/usr/bin/env"};
  s.argv.insert(s.argv.end(), argv.begin(), argv.end());
  s.err = err;
  const bool ok = standin_test::run_spawned(s, 30000) == 0;
  *why = slurp(err);
  fs::remove(err);
  return ok;
}

struct Interruption {
  const char* what;
  std::vector<std::string> args;  // the script (under scripts/) and its arguments
  std::string block;              // the stand-in that waits
  int sig;
  const char* ignored = "";  // "INT QUIT": started as a shell starts a background command
};

// How a run stands to PID namespaces: one of its own; none, because the
// system refuses it (unshare fails on purpose here); none, by design.
enum class Ns { kOwn, kRefused, kNone };

class ScriptInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_test::become_reaper();
    // Under the binary's own folder (in TMPDIR, removed however the binary
    // ends but by SIGKILL).
    std::string templ = xrfs_test::base_dir() + "/script-interrupt-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
    chmod(base_.c_str(), 0755);
    project_ = base_ + "/project";
    const std::string source = std::string(XRFS_SCRIPTS_DIR) + "/..";
    fs::create_directories(project_);
    fs::copy(XRFS_SCRIPTS_DIR, project_ + "/scripts", fs::copy_options::recursive);
    for (const char* f : {"CMakePresets.json", "README.md"}) fs::copy_file(source + "/" + f, project_ + "/" + f);
    // The run supervisor as the scripts compile it for themselves (built for
    // the tests), newer than its sources.
    const std::string supervisor = project_ + "/build/supervisor/xrfs-supervisor";
    fs::create_directories(project_ + "/build/supervisor");
    fs::copy_file(SUPERVISOR_EXE, supervisor);
    fs::last_write_time(supervisor, fs::file_time_type::clock::now() + std::chrono::seconds(5));
    stubs_ = base_ + "/stubs";
    for (const char* tool : {"cmake", "ctest", "cpack", "dpkg-deb", "apt-get"}) write_tool(stubs_ + "/" + tool, kStub);
    // The package query finds nothing installed (setup.sh installs); the
    // cluster's namespaces are a list in a file.
    write_tool(stubs_ + "/dpkg-query", "#!/bin/sh\nexit 1\n");
    write_tool(stubs_ + "/ip", "#!/bin/sh\nexit 0\n");
    // The build folder: the programs the scripts run from it.
    const std::string build = project_ + "/build/release";
    for (const char* p : {"tests/xrfs-demo-driver", "standins/perfmon/perfmon-dump", "bench/hyadmin_load",
                          "bench/bench_stand_in"})
      write_tool(build + "/" + p, kStub);
    for (const char* f : {"programs/xrfskey/libxrversions_fixture_driver.so", "standins/countertools/lodctr",
                          "standins/countertools/unlodctr"})
      write_tool(build + "/" + f, "");
    fs::create_directories(build + "/programs/qtplugins");
    fs::create_directories(build + "/standins/cluster");
    fs::copy_file(XRFS_STANDIN_EXE, build + "/standins/cluster/xrfs-standin");
    // unshare as a system that refuses namespaces has it.
    write_tool(base_ + "/refused/unshare",
               "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n");
    fs::create_directories(base_ + "/tmp");
    const char* path = getenv("PATH");
    path_ = path ? path : "/usr/bin:/bin";
    env_ = {"TMPDIR=" + base_ + "/tmp",
            "XRFS_STUB_BLOCK",
            "XRFS_STUB_PLAIN",
            "XRFS_STUB_GO",
            "XRFS_SUPERVISED",
            "XRFS_RUN_WITHOUT_NAMESPACE",
            "XRFS_END_WITH_PARENT",
            "XRFS_HOST_DIR",
            "XRFSROOT",
            "XRFS_DEVMAP",
            "XRFS_CLUSTER_NAME=xrinttest",
            "XRFS_TEST_BASE",
            "XDG_RUNTIME_DIR",
            "XRFS_MOMENT_AT",
            "XRFS_CLUSTER_DIR=" + base_ + "/cluster"};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A kept demo session as the README's recipe takes it: the real stand-in
  // peer and stand-in window programs.
  std::string kept_session() {
    const std::string s = base_ + "/kept session";
    fs::create_directories(s + "/root/config");
    fs::create_directories(s + "/host");
    fs::create_directories(s + "/peer");
    for (const char* p : {"xrntlabel", "XrNtFsmList", "xrntclnt2", "xrntadmin", "xrntversions"})
      write_tool(s + "/root/bin/" + p, kStub);
    fs::copy_file(XRFS_STANDIN_EXE, s + "/root/bin/fsmpm.exe");
    std::ofstream(s + "/peer/scenario") << "auth off\n";
    std::ofstream(s + "/devices.map") << "# no disks\n";
    return s;
  }

  // Starts a run whose stand-in `block` waits, in a session of its own, and
  // returns its pid once that stand-in has started (-1, the test failed,
  // when it did not).
  pid_t start(const Interruption& row, Ns ns, const std::string& log, const std::vector<std::string>& extra = {}) {
    fs::remove(log);
    std::vector<std::string> env = env_;
    env.push_back("XRFS_STUB_LOG=" + log);
    env.push_back("XRFS_STUB_BLOCK=" + row.block);
    env.push_back("PATH=" + (ns == Ns::kRefused ? base_ + "/refused:" : "") + stubs_ + ":" + path_);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv{"/bin/bash", project_ + "/scripts/" + row.args[0]};
    argv.insert(argv.end(), row.args.begin() + 1, row.args.end());
    const pid_t pid =
        standin_test::start_in_session({argv, env, base_, out_path(), err_path()}, row.ignored);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    const std::string mark = "started " + row.block;
    const bool started = standin_test::wait_until(
        [&] {
          for (const std::string& l : lines_of(log))
            if (l.rfind(mark, 0) == 0) return true;
          return false;
        },
        kStartMs);
    if (!started) {
      kill(-pid, SIGKILL);
      standin_test::wait_code(pid, kEndMs);
      ADD_FAILURE() << "the step did not start\nlog:\n" << joined(lines_of(log)) << out() << err();
      return -1;
    }
    return pid;
  }

  // Runs one interruption and checks what is left of the run.
  void interrupt(const Interruption& row, Ns ns, const std::vector<std::string>& extra = {}) {
    SCOPED_TRACE(row.what);
    const std::string log = base_ + "/log";
    const pid_t pid = start(row, ns, log, extra);
    if (pid < 0) return;
    const standin_test::HeldNamespaces held(pid);
    const std::set<ino_t>& namespaces = held.inos();
    EXPECT_EQ(namespaces.empty(), ns != Ns::kOwn) << err();
    const size_t before = lines_of(log).size();

    const auto sent = std::chrono::steady_clock::now();
    kill(row.sig == SIGINT ? -pid : pid, row.sig);
    const int code = standin_test::wait_code_unreaped(pid, kEndMs);
    const int waited = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
    // (Whatever is left is killed: this test's to end.)
    const std::vector<std::string> left =
        standin_test::processes_left_after(pid, namespaces, std::max(kEndMs - waited, 0));
    EXPECT_EQ(code, 128 + row.sig) << out() << err();
    EXPECT_EQ(left, std::vector<std::string>{}) << "left 10 s after the signal";
    const std::vector<std::string> lines = lines_of(log);
    for (size_t i = before; i < lines.size(); ++i)
      EXPECT_NE(lines[i].rfind("started ", 0), 0u) << "a later step started: " << lines[i];
    if (row.sig != SIGKILL) {
      EXPECT_NE(err().find(std::string("interrupted (SIG") + sigabbrev_np(row.sig) + ")"), std::string::npos)
          << err();
    }
    EXPECT_EQ(err().find("no PID namespace of its own here") != std::string::npos, ns == Ns::kRefused) << err();
    waitpid(pid, nullptr, 0);
  }

  // The temporary sessions under TMPDIR.
  std::vector<std::string> temporary_sessions() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(base_ + "/tmp")) found.push_back(e.path().filename());
    return found;
  }
  void clear_temporary() const {
    for (const auto& e : fs::directory_iterator(base_ + "/tmp")) fs::remove_all(e.path());
  }


  // Every file and folder under TMPDIR, as paths from it.
  std::vector<std::string> left_in_tmpdir() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base_ + "/tmp", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      found.push_back(fs::relative(it->path(), base_ + "/tmp").string());
    }
    return found;
  }
  // The first folder under TMPDIR (at any depth) whose name begins with
  // prefix, or "".
  std::string found_in_tmpdir(const std::string& prefix) const {
    for (const std::string& p : left_in_tmpdir())
      if (fs::path(p).filename().string().rfind(prefix, 0) == 0) return p;
    return "";
  }
  // The environment of a run: the stand-ins first on PATH.
  std::vector<std::string> run_env(const std::string& log, const std::string& block,
                                   const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = env_;
    env.push_back("XRFS_STUB_LOG=" + log);
    env.push_back("XRFS_STUB_BLOCK=" + block);
    env.push_back("PATH=" + stubs_ + ":" + path_);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // The demo as started at a terminal (a pseudo-terminal of its own), its
  // stand-in `block` waiting.
  standin_test::SpawnSpec demo_at_terminal(const std::string& log, const std::string& block) const {
    standin_test::SpawnSpec spec;
    spec.argv = {"/bin/bash", project_ + "/scripts/demo.sh"};
    spec.env = run_env(log, block);
    spec.cwd = base_;
    return spec;
  }
  // The next run under the same TMPDIR, up to its first step, then ended
  // (TERM): it has cleared what runs before it left.
  void next_run(const std::string& script) {
    const std::string log = base_ + "/log.next";
    const pid_t pid = start({"next run", {script}, "cmake --preset", SIGTERM}, Ns::kOwn, log);
    if (pid < 0) return;
    kill(pid, SIGTERM);
    EXPECT_EQ(standin_test::wait_code(pid, kEndMs), 143) << "the next run\n" << err();
  }

  std::string out_path() const { return base_ + "/out.txt"; }
  std::string err_path() const { return base_ + "/err.txt"; }
  std::string out() const { return slurp(out_path()); }
  std::string err() const { return slurp(err_path()); }

  std::string base_, project_, stubs_, path_;
  std::vector<std::string> env_;
};

#define SKIP_WITHOUT_NAMESPACES()                                                             \
  do {                                                                                        \
    std::string why;                                                                          \
    if (!pid_namespaces_here(&why))                                                           \
      GTEST_SKIP() << "this machine refuses PID namespaces (" << why                          \
                   << "); WithoutANamespaceWhatTheScriptsStartEndsWithThem checks the fallback"; \
  } while (0)

// The sweeps judge the scripts, not this binary, and take their time:
// ThreadSanitizer, which slows this binary and moves its moments, leaves
// them to the other builds.
#ifdef __SANITIZE_THREAD__
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "swept in the release and AddressSanitizer builds"
#else
#define SKIP_UNDER_THREAD_SANITIZER() \
  do {                                \
  } while (0)
#endif

// The demo stopped at its steps: the build, an installed program's window
// (step 3), the drivers (steps 4, 5, 7: Ctrl-C at step 4 of a demo started
// as a shell's background command once ended only that step) and the
// counters (step 10). Its temporary session goes with it, unless kept.
TEST_F(ScriptInterrupt, TheDemoEndsWholeAtEachOfItsSteps) {
  SKIP_WITHOUT_NAMESPACES();
  const Interruption rows[] = {
      {"Ctrl-C at step 4, started as a background command", {"demo.sh"}, "xrfs-demo-driver labeler", SIGINT, "INT QUIT"},
      {"Ctrl-C in the build", {"demo.sh"}, "cmake --build", SIGINT},
      {"SIGTERM at step 3, a window program", {"demo.sh"}, "xrntadmin", SIGTERM},
      {"SIGHUP at step 7", {"demo.sh"}, "xrfs-demo-driver console", SIGHUP},
      {"SIGKILL at step 10", {"demo.sh"}, "perfmon-dump", SIGKILL},
  };
  for (const Interruption& row : rows) {
    clear_temporary();
    interrupt(row, Ns::kOwn);
    SCOPED_TRACE(row.what);
    EXPECT_EQ(temporary_sessions().size(), row.sig == SIGKILL ? 1u : 0u)
        << "SIGKILL, and only SIGKILL, leaves the temporary session (to the next run)";
  }
  // A kept session stays.
  const std::string kept = base_ + "/kept";
  interrupt({"Ctrl-C at step 5, --keep", {"demo.sh", "--keep", kept}, "xrfs-demo-driver wizard", SIGINT}, Ns::kOwn);
  EXPECT_TRUE(fs::exists(kept + "/session.log"));
}

// A demo started with HUP ignored (nohup) outlives its terminal: a closed
// terminal's SIGHUP to the group, sent while step 4 runs (a program that
// timeout runs), ends neither that step nor the run, which goes on to its
// end once the step has.
TEST_F(ScriptInterrupt, ANohupDemoOutlivesItsTerminal) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string log = base_ + "/log", go = base_ + "/go";
  const pid_t pid = start({"nohup", {"demo.sh"}, "xrfs-demo-driver labeler", SIGHUP, "HUP"}, Ns::kOwn, log,
                          {"XRFS_STUB_GO=" + go});
  ASSERT_GT(pid, 0);
  kill(-pid, SIGHUP);
  std::ofstream(go) << "go\n";
  // The demo's own verdict on its stand-in steps, not a signal's.
  const int code = standin_test::wait_code(pid, kStartMs);
  EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << out() << err();
  EXPECT_NE(slurp(log).find("started perfmon-dump"), std::string::npos) << "the run did not reach step 10";
}

// test.sh stopped at its steps, the demo it runs among them (a PID
// namespace inside its own): every process of both ends.
TEST_F(ScriptInterrupt, TestShEndsWholeAtEachOfItsStepsTheDemoWithIt) {
  SKIP_WITHOUT_NAMESPACES();
  const Interruption rows[] = {
      {"Ctrl-C in ctest", {"test.sh"}, "ctest --preset release", SIGINT, "INT QUIT"},
      {"SIGTERM in the load run", {"test.sh"}, "hyadmin_load", SIGTERM},
      {"SIGHUP in the demo's step 7", {"test.sh"}, "xrfs-demo-driver console", SIGHUP},
      {"SIGKILL in the demo's step 4", {"test.sh"}, "xrfs-demo-driver labeler", SIGKILL},
  };
  for (const Interruption& row : rows) interrupt(row, Ns::kOwn);
  // The killed run's folder goes once the next run has started.
  next_run("test.sh");
  EXPECT_EQ(temporary_sessions(), std::vector<std::string>{});
}

// The README recipe's check, whose recipe starts the stand-in peer: the
// peer ends with the run, however it ended.
TEST_F(ScriptInterrupt, TheRecipeCheckEndsWithThePeerItsRecipeStarted) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string session = kept_session();
  const Interruption rows[] = {
      {"Ctrl-C at the console", {"checks/readme-recipe.sh", session}, "xrntadmin", SIGINT},
      {"SIGKILL at the counters", {"checks/readme-recipe.sh", session}, "perfmon-dump", SIGKILL},
  };
  for (const Interruption& row : rows) interrupt(row, Ns::kOwn);
}

// The other long-running scripts stopped at their first steps. setup.sh
// and cluster.sh run without a namespace by design (a package install cut
// short, peers that outlive "up"); Ctrl-C and SIGTERM end their running
// step all the same, and "up" takes down what it made.
TEST_F(ScriptInterrupt, TheOtherScriptsEndWithTheirRunningStep) {
  std::string why;
  const bool namespaces = pid_namespaces_here(&why);
  const struct {
    Interruption row;
    Ns ns;
  } rows[] = {
      {{"bench.sh, Ctrl-C", {"bench.sh"}, "cmake --preset", SIGINT, "INT QUIT"}, Ns::kOwn},
      {{"crash-sweep.sh, SIGTERM", {"crash-sweep.sh"}, "cmake --build", SIGTERM}, Ns::kOwn},
      {{"model-check.sh, SIGKILL", {"model-check.sh"}, "cmake --preset", SIGKILL}, Ns::kOwn},
      {{"setup.sh, Ctrl-C", {"setup.sh"}, "apt-get update", SIGINT}, Ns::kNone},
      {{"cluster.sh up, SIGTERM", {"cluster.sh", "up"}, "cmake --build", SIGTERM}, Ns::kNone},
  };
  for (const auto& r : rows) {
    if (r.ns == Ns::kNone && geteuid() != 0) continue;  // both need root
    if (r.ns == Ns::kOwn && !namespaces) continue;
    // Without a namespace what a step starts itself is not the script's to
    // end: the step waits as a plain program.
    interrupt(r.row, r.ns, r.ns == Ns::kNone ? std::vector<std::string>{"XRFS_STUB_PLAIN=1"} : std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(base_ + "/cluster")) << "cluster.sh up left its folder";
}

// Where the system refuses namespaces (here unshare is made to fail), the
// scripts say so, and what they start ends with them all the same: each
// program a step runs, and the demo's peer, by the parent-death signal the
// script sets for it; the peer the recipe starts sets its own.
TEST_F(ScriptInterrupt, WithoutANamespaceWhatTheScriptsStartEndsWithThem) {
  std::string why;
  if (!pid_namespaces_here(&why)) {
    std::cout << "this machine refuses PID namespaces (" << why << "): the scripts run as checked here\n";
  }
  const std::string session = kept_session();
  const struct {
    Interruption row;
    bool needs_root;  // the demo's administrator rights, without a user namespace
  } rows[] = {
      {{"the demo, SIGKILL at step 4", {"demo.sh"}, "xrfs-demo-driver labeler", SIGKILL}, true},
      {{"the demo, Ctrl-C at step 7", {"demo.sh"}, "xrfs-demo-driver console", SIGINT, "INT QUIT"}, true},
      {{"the recipe check, SIGKILL at a window program", {"checks/readme-recipe.sh", session}, "xrntlabel", SIGKILL},
       false},
      {{"test.sh, SIGKILL in ctest", {"test.sh"}, "ctest --preset release", SIGKILL}, false},
  };
  for (const auto& r : rows) {
    if (r.needs_root && geteuid() != 0) continue;
    // The step waits as a plain program: what it would start itself is not
    // the script's to end without a namespace.
    interrupt(r.row, Ns::kRefused, {"XRFS_STUB_PLAIN=1"});
  }
}

// Without a namespace, a program that test.sh runs from a function of its
// own (the second configure and build, whose output it reads) ends with the
// script all the same when the run is killed outright.
TEST_F(ScriptInterrupt, WithoutANamespaceTestShsOwnFunctionsEndWithIt) {
  // cmake's second build (the one that must build nothing) waits.
  fs::create_directories(base_ + "/orig");
  fs::copy_file(stubs_ + "/cmake", base_ + "/orig/cmake");
  write_tool(stubs_ + "/cmake",
             "#!/bin/bash\n"
             "if [ \"$1\" = --build ]; then\n"
             "  if [ -e \"$XRFS_STUB_LOG.built\" ]; then echo 'started cmake second build' >> \"$XRFS_STUB_LOG\"; "
             "exec sleep 300; fi\n"
             "  : > \"$XRFS_STUB_LOG.built\"\n"
             "fi\n"
             "exec \"" + base_ + "/orig/cmake\" \"$@\"\n");
  fs::remove(base_ + "/log.built");
  interrupt({"test.sh, SIGKILL in the second build", {"test.sh"}, "cmake second build", SIGKILL}, Ns::kRefused);
}

// A demo killed outright leaves its temporary session: the next run
// removes it, and leaves a running demo's session and a folder no demo
// made as they are.
TEST_F(ScriptInterrupt, TheNextDemoRemovesTheSessionAKilledOneLeft) {
  SKIP_WITHOUT_NAMESPACES();
  const Interruption killed{"killed", {"demo.sh"}, "xrfs-demo-driver labeler", SIGKILL};
  interrupt(killed, Ns::kOwn);
  ASSERT_EQ(temporary_sessions().size(), 1u);
  const std::string dead = temporary_sessions()[0];
  fs::create_directories(base_ + "/tmp/xrfs demo.alien1");
  const pid_t running = start({"running", {"demo.sh"}, "xrfs-demo-driver wizard", SIGINT}, Ns::kOwn, base_ + "/log.running");
  ASSERT_GT(running, 0);
  std::vector<std::string> two = temporary_sessions();
  EXPECT_EQ(two.size(), 2u) << "the second run removed the first one's session too early";
  const pid_t next = start({"next", {"demo.sh"}, "cmake --preset", SIGINT}, Ns::kOwn, base_ + "/log.next");
  ASSERT_GT(next, 0);
  const std::vector<std::string> now = temporary_sessions();
  EXPECT_EQ(std::count(now.begin(), now.end(), dead), 0) << "the killed run's session was left";
  EXPECT_EQ(std::count(now.begin(), now.end(), std::string("xrfs demo.alien1")), 1);
  EXPECT_EQ(now.size(), 3u) << "the running demo's session, the next one's and the alien folder";
  for (pid_t p : {next, running}) {
    kill(-p, SIGINT);
    EXPECT_EQ(standin_test::wait_code(p, kEndMs), 130) << err();
  }
  EXPECT_EQ(temporary_sessions(), std::vector<std::string>{"xrfs demo.alien1"});
}

// A signal that comes while the script's shell takes a "$(...)" word apart
// loses the script's own trap: the run ends as interrupted all the same,
// with no later step nor success line (the script's table of cases, each
// tried many times, with and without a namespace).
TEST_F(ScriptInterrupt, ASignalInACommandSubstitutionStillEndsTheRun) {
  standin_test::SpawnSpec s;
  s.argv = {"/bin/bash", std::string(XRFS_SCRIPTS_DIR) + "/../tests/scripts/signal_during_command_substitution.sh"};
  s.out = s.err = base_ + "/log.comsub";
  EXPECT_EQ(standin_test::run_spawned(s, 900000), 0) << slurp(s.out);
}

// "cluster.sh up" over a stale cluster of its name (its namespaces left, no
// peer running, its pid file naming a process long gone): SIGTERM while it
// takes the stale one down still ends with the namespaces and the cluster's
// folder gone, nothing built, and no word of the gone peer.
TEST_F(ScriptInterrupt, ClusterUpEndedWhileClearingAStaleClusterLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "cluster.sh needs root";
  const std::string cluster = base_ + "/cluster", gone = base_ + "/stale-gone", log = base_ + "/log";
  fs::create_directories(cluster + "/a");
  std::ofstream(cluster + "/.xrfs-cluster") << "xrinttest\n";
  std::ofstream(cluster + "/a/pid") << "999999999\n";  // a peer long gone: nothing to say of it
  // The namespaces as ip lists them until deleted; the first deletion
  // sends SIGTERM to the script (its session's leader).
  write_tool(stubs_ + "/ip",
             "#!/bin/bash\n"
             "case \"$*\" in\n"
             "  'netns list') [ -e \"$XRFS_STALE_GONE\" ] || printf 'xrinttest-a\\nxrinttest-client\\n' ;;\n"
             "  'netns del '*) [ -e \"$XRFS_STALE_GONE\" ] && exit 0\n"
             "    : > \"$XRFS_STALE_GONE\"; kill -TERM \"$(ps -o sid= -p $$ | tr -d ' ')\" ;;\n"
             "esac\n"
             "exit 0\n");
  std::vector<std::string> env = env_;
  env.push_back("XRFS_STUB_LOG=" + log);
  env.push_back("XRFS_STALE_GONE=" + gone);
  env.push_back("PATH=" + stubs_ + ":" + path_);
  const pid_t pid = standin_test::start_in_session(
      {{"/bin/bash", project_ + "/scripts/cluster.sh", "up"}, env, base_, out_path(), err_path()});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(standin_test::wait_code(pid, kStartMs), 143) << out() << err();
  EXPECT_TRUE(fs::exists(gone)) << "the stale namespaces were not taken down\n" << err();
  EXPECT_FALSE(fs::exists(cluster)) << "the stale cluster's folder was left\n" << err();
  EXPECT_EQ(slurp(log).find("started "), std::string::npos) << "a step started:\n" << slurp(log);
  EXPECT_EQ(err().find("/proc/"), std::string::npos) << err();
}

// Interruptions at a run's edges, each script's table of cases with
// stand-ins for the tools the scripts call there that make the moment
// certain: INT, TERM or HUP while the supervisor sets the run up (tries
// its namespace) ends it with no step and nothing left; the demo's session
// folder interrupted or killed right after it is made is removed (by the
// run, or by the next run after SIGKILL); SIGKILL while the run starts
// leaves nothing of it running; and a test binary ended by a signal leaves
// nothing outside TMPDIR (and nothing at all unless killed).
TEST_F(ScriptInterrupt, InterruptionsAtARunsEdgesLeaveNothing) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::vector<std::string>> rows = {
      {"signal_while_the_run_is_set_up.sh"},
      {"demo_session_folder_when_interrupted_early.sh"},
      {"script_killed_while_it_starts_its_run.sh", "7"},
      {"ctrl_c_to_a_run_started_with_int_ignored.sh"},
      {"demo_keeps_folders_it_did_not_make.sh"},
  };
#ifndef __SANITIZE_THREAD__
  // This binary as the interrupted one: ThreadSanitizer runs a signal's
  // handler at a point of its own choosing and a fork there does not run
  // the removal, so the release and AddressSanitizer builds check it.
  rows.push_back({"test_binary_interrupted_leaves_nothing.sh", self});
#endif
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    standin_test::SpawnSpec s;
    s.argv = {"/bin/bash", std::string(XRFS_SCRIPTS_DIR) + "/../tests/scripts/" + row[0]};
    s.argv.insert(s.argv.end(), row.begin() + 1, row.end());
    // The test binary run there makes folders of its own, as a binary the
    // user started does.
    s.env = {"TMPDIR=" + base_ + "/tmp", "XRFS_TEST_BASE", "XRFS_SUPERVISED", "XRFS_RUN_WITHOUT_NAMESPACE"};
    s.out = s.err = base_ + "/log.edges";
    EXPECT_EQ(standin_test::run_spawned(s, 600000), 0) << slurp(s.out);
  }
}

// How a run ended, told apart as a shell cannot: killed outright by a
// signal (before it could say anything), or exited with a code.
struct Ending {
  bool killed = false;
  int code = -2;  // -2: still running after the time-out (then killed)
};
Ending wait_ending(pid_t pid, int timeout_ms) {
  siginfo_t info{};
  const bool ended = standin_test::wait_until(
      [&] {
        info = siginfo_t{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      timeout_ms);
  if (!ended) return {};
  return {info.si_code != CLD_EXITED, info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status};
}

// How many times text holds what.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ctrl-C from the terminal at moments swept over the demo's first second,
// its start among them: each run ends with 130 and says so in one line
// (or, when the Ctrl-C comes before the script could start anything, is
// ended by it outright with nothing made), never goes on to a later step
// nor to its success line, reads no interruption as a wrong command line,
// and leaves no process and nothing in TMPDIR.
TEST_F(ScriptInterrupt, CtrlCFromATerminalInTheDemosFirstSecondEndsItAndSaysSo) {
  SKIP_WITHOUT_NAMESPACES();
  SKIP_UNDER_THREAD_SANITIZER();
  std::vector<int> delays;
  for (int ms = 0; ms < 120; ms += 8) delays.push_back(ms);
  for (int ms = 150; ms <= 1000; ms += 85) delays.push_back(ms);
  for (int ms : delays) {
    SCOPED_TRACE("Ctrl-C " + std::to_string(ms) + " ms after the start");
    clear_temporary();
    const std::string log = base_ + "/log";
    fs::remove(log);
    standin_test::PtyRun run(demo_at_terminal(log, "perfmon-dump"));
    ASSERT_GT(run.pid(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const standin_test::HeldNamespaces held(run.pid());
    run.ctrl_c();
    const Ending end = wait_ending(run.pid(), kEndMs);
    const std::vector<std::string> left = standin_test::processes_left_after(run.pid(), held.inos(), kEndMs);
    standin_test::wait_until([&] { return run.output().find("interrupted") != std::string::npos; }, 500);
    const std::string said = run.output();
    EXPECT_EQ(end.code, 130) << said;
    if (end.killed) {
      EXPECT_EQ(slurp(log), "") << "the script was ended outright after it had started a step\n" << said;
    } else {
      EXPECT_EQ(count_of(said, "demo.sh: interrupted (SIGINT)"), 1u) << said;
    }
    EXPECT_EQ(said.find("every step held"), std::string::npos) << said;
    EXPECT_EQ(said.find("usage"), std::string::npos) << said;
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
    waitpid(run.pid(), nullptr, 0);
  }
}

// An interruption while the script's shell still reads its shared start
// (lib/job.sh sourcing lib/supervisor.sh), before the supervisor has taken
// over: Ctrl-C to the terminal's group, TERM or HUP to the script. The
// moment is made certain: lib/supervisor.sh is a named pipe here, filled
// only once the signal is sent, so that the shell waits in its read. Each
// script ends with its code and one line saying so (not by the signal
// itself, silently), starts no step, and leaves nothing.
TEST_F(ScriptInterrupt, AnInterruptionBeforeTheSupervisorTakesOverIsSaid) {
  const std::string lib = project_ + "/scripts/lib/supervisor.sh";
  const std::string text = slurp(lib);
  const struct {
    const char* script;
    int sig;
  } rows[] = {
      {"demo.sh", SIGINT}, {"demo.sh", SIGTERM}, {"demo.sh", SIGHUP},
      {"test.sh", SIGINT}, {"bench.sh", SIGTERM}, {"setup.sh", SIGHUP},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.script) + ", SIG" + sigabbrev_np(row.sig));
    clear_temporary();
    fs::remove(lib);
    ASSERT_EQ(mkfifo(lib.c_str(), 0644), 0);
    const std::string log = base_ + "/log";
    fs::remove(log);
    const pid_t pid = standin_test::start_in_session(
        {{"/bin/bash", project_ + "/scripts/" + row.script}, run_env(log, "none"), base_, out_path(), err_path()});
    ASSERT_GT(pid, 0);
    // Opened for writing once the shell has opened it to read.
    int fifo = -1;
    standin_test::wait_until([&] { return (fifo = open(lib.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                             kStartMs);
    ASSERT_GE(fifo, 0) << err();
    kill(row.sig == SIGINT ? -pid : pid, row.sig);
    // (A shell ended by the signal has left no reader: nothing to write.)
    const auto pipe_action = signal(SIGPIPE, SIG_IGN);
    if (write(fifo, text.data(), text.size()) < 0) {
    }
    signal(SIGPIPE, pipe_action);
    close(fifo);
    const Ending end = wait_ending(pid, kEndMs);
    const std::vector<std::string> left = standin_test::processes_left_after(pid, {}, kEndMs);
    EXPECT_FALSE(end.killed) << "ended by the signal itself, saying nothing";
    EXPECT_EQ(end.code, 128 + row.sig) << err();
    EXPECT_EQ(count_of(err(), std::string(row.script) + ": interrupted (SIG" + sigabbrev_np(row.sig) + ")"), 1u)
        << err();
    EXPECT_EQ(slurp(log), "") << "a step started";
    EXPECT_EQ(left, std::vector<std::string>{});
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
  }
  fs::remove(lib);
  std::ofstream(lib) << text;
}

// An interruption as each tool the demo's start calls has ended (the k-th
// call of any of them; the tools here are stand-ins that run the real one,
// then wait for it, the script not yet knowing the tool's end), from the
// script's first line to its first step, inside the run's PID namespace
// too: at each, Ctrl-C to the terminal's group, and TERM, HUP or KILL (in
// turn) to the process the user started. Each run ends with its code,
// says so in one line (but for KILL, and for a script ended outright
// before it could start anything), starts no step, and leaves no process;
// nothing of it is left in TMPDIR (after KILL, once the next run has
// started).
TEST_F(ScriptInterrupt, AnInterruptionAtEachToolOfTheDemosStartEndsItWhole) {
  SKIP_WITHOUT_NAMESPACES();
  SKIP_UNDER_THREAD_SANITIZER();
  const std::string shims = base_ + "/shims", moments = base_ + "/moments";
  fs::create_directories(shims);
  for (const char* tool : {"readlink", "dirname", "basename", "sed", "grep", "cat", "id", "mktemp", "mkfifo", "rm",
                           "mkdir", "mv", "flock", "ls", "chmod", "unshare", "setpriv", "env", "g++", "nproc"}) {
    const std::string real = which(tool);
    if (real.empty()) continue;
    write_tool(shims + "/" + tool,
               "#!/bin/bash\n"
               "" + real + " \"$@\"\n"
               "rc=$?\n"
               "if [ -n \"${XRFS_MOMENT_AT-}\" ] && [ ! -e \"" + moments + "/sent\" ]; then\n"
               "  printf x >> \"" + moments + "/count\"\n"
               "  IFS= read -r -d '' c < \"" + moments + "/count\"\n"
               "  if [ \"${#c}\" -eq \"$XRFS_MOMENT_AT\" ]; then\n"
               "    trap '' INT TERM HUP\n"
               "    echo \"${0##*/} $*\" > \"" + moments + "/moment\"\n"
               "    for ((i = 0; i < 1000; i++)); do [ -e \"" + moments + "/sent\" ] && break; sleep 0.01; done\n"
               "  fi\n"
               "fi\n"
               "exit $rc\n");
  }
  // Each moment twice: Ctrl-C, and TERM, HUP or KILL in turn.
  const int others[] = {SIGTERM, SIGHUP, SIGKILL};
  int reached = 0;
  for (int run = 2; run < 240; ++run) {
    const int k = run / 2;
    const int sig = run % 2 == 0 ? SIGINT : others[k % 3];
    clear_temporary();
    fs::remove_all(moments);
    fs::create_directories(moments);
    const std::string log = base_ + "/log";
    fs::remove(log);
    std::vector<std::string> env = run_env(log, "cmake --preset", {"XRFS_MOMENT_AT=" + std::to_string(k)});
    env.back() = "XRFS_MOMENT_AT=" + std::to_string(k);
    for (std::string& e : env)
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + shims + ":" + e.substr(5);
    const pid_t pid = standin_test::start_in_session({{"/bin/bash", project_ + "/scripts/demo.sh"}, env, base_,
                                                      out_path(), err_path()});
    ASSERT_GT(pid, 0);
    bool at_moment = false;
    standin_test::wait_until(
        [&] {
          at_moment = fs::exists(moments + "/moment");
          return at_moment || !slurp(log).empty() || wait_ending(pid, 0).code != -2;
        },
        kStartMs);
    if (!at_moment) {
      // Past the last tool of the start: the sweep is done.
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    reached = k;
    const std::string moment = slurp(moments + "/moment");
    SCOPED_TRACE(std::string("SIG") + sigabbrev_np(sig) + " after call " + std::to_string(k) + ": " + moment);
    const standin_test::HeldNamespaces held(pid);
    kill(sig == SIGINT ? -pid : pid, sig);
    std::ofstream(moments + "/sent") << "sent\n";
    const Ending end = wait_ending(pid, kEndMs);
    const std::vector<std::string> left = standin_test::processes_left_after(pid, held.inos(), kEndMs);
    EXPECT_EQ(end.code, 128 + sig) << err();
    const std::string line = std::string("demo.sh: interrupted (SIG") + sigabbrev_np(sig) + ")";
    if (sig != SIGKILL && !end.killed) {
      EXPECT_EQ(count_of(err(), line), 1u) << err();
    }
    EXPECT_EQ(slurp(log), "") << "a step started";
    EXPECT_EQ(left, std::vector<std::string>{});
    waitpid(pid, nullptr, 0);
    if (sig == SIGKILL) next_run("demo.sh");
    EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
  }
  EXPECT_GE(reached, 4) << "the sweep did not reach the demo's start";
}

// A benchmark killed outright (SIGKILL to bench.sh) while it runs with its
// scratch folder made: the next run leaves nothing of it in TMPDIR. The
// benchmark is a real one of the build.
TEST_F(ScriptInterrupt, BenchShKilledLeavesNothingOnceTheNextRunHasStarted) {
  SKIP_WITHOUT_NAMESPACES();
#ifndef XRFS_BENCH_DIR
  GTEST_SKIP() << "this build has no benchmarks";
#else
  const std::string real = std::string(XRFS_BENCH_DIR) + "/bench_cfgdb";
  if (!fs::exists(real)) GTEST_SKIP() << "no " << real << " (the release build has it)";
  // The first program bench.sh runs is the real benchmark, for many rounds.
  fs::copy_file(real, project_ + "/build/release/bench/bench_fsm_request");
  const std::string log = base_ + "/log";
  const pid_t pid = standin_test::start_in_session(
      {{"/bin/bash", project_ + "/scripts/bench.sh", "--reps", "9999"}, run_env(log, "none"), base_, out_path(),
       err_path()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(standin_test::wait_until([&] { return !found_in_tmpdir("xrfs-bench-").empty(); }, kStartMs))
      << err();
  const standin_test::HeldNamespaces held(pid);
  kill(pid, SIGKILL);
  EXPECT_EQ(standin_test::wait_code(pid, kEndMs), 137);
  const std::vector<std::string> left = standin_test::processes_left_after(pid, held.inos(), kEndMs);
  EXPECT_EQ(left, std::vector<std::string>{});
  next_run("bench.sh");
  EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
#endif
}

// test.sh ended (TERM, or SIGKILL) while ctest runs a real test binary (this
// one, a quick test over and over), whose folders are made: nothing of the
// run is left in TMPDIR once the next run has started.
TEST_F(ScriptInterrupt, TestShEndedDuringCtestLeavesNothingOnceTheNextRunHasStarted) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  write_tool(stubs_ + "/ctest",
             "#!/bin/bash\n"
             "case \"$*\" in\n"
             "  '--preset release'*) exec \"" + self +
                 "\" --gtest_filter=StandinWire.FrameHeaderGoldenBytes --gtest_repeat=-1 > /dev/null ;;\n"
             "esac\n"
             "exit 0\n");
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    clear_temporary();
    const std::string log = base_ + "/log";
    const pid_t pid = standin_test::start_in_session(
        {{"/bin/bash", project_ + "/scripts/test.sh"}, run_env(log, "none"), base_, out_path(), err_path()});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(standin_test::wait_until([&] { return !found_in_tmpdir("xrfs-test-").empty(); }, kStartMs)) << err();
    const standin_test::HeldNamespaces held(pid);
    kill(pid, sig);
    EXPECT_EQ(standin_test::wait_code_unreaped(pid, kEndMs), 128 + sig) << err();
    const std::vector<std::string> left = standin_test::processes_left_after(pid, held.inos(), kEndMs);
    EXPECT_EQ(left, std::vector<std::string>{});
    waitpid(pid, nullptr, 0);
    next_run("test.sh");
    EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
  }
}

// test.sh ended (TERM) while ctest runs the restore journal's lives (a real
// test binary of the build), whose folders are made: nothing the run made is
// left on the machine once the next run has started, in TMPDIR or in memory.
TEST_F(ScriptInterrupt, TestShEndedDuringCtestLeavesNoFolderOutsideTmpdir) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string binary = fs::read_symlink("/proc/self/exe").parent_path().string() + "/test_metadata";
  if (!fs::exists(binary)) GTEST_SKIP() << "no " << binary;
  write_tool(stubs_ + "/ctest",
             "#!/bin/bash\n"
             "case \"$*\" in\n"
             "  '--preset release'*) echo 'started ctest' >> \"$XRFS_STUB_LOG\"; exec \"" + binary +
                 "\" --gtest_filter=RjLives.KillAtEveryStepOfALife --gtest_repeat=-1 > /dev/null ;;\n"
             "esac\n"
             "exit 0\n");
  const std::string log = base_ + "/log";
  const pid_t pid = standin_test::start_in_session(
      {{"/bin/bash", project_ + "/scripts/test.sh"}, run_env(log, "none"), base_, out_path(), err_path()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(standin_test::wait_until([&] { return slurp(log).find("started ctest") != std::string::npos; },
                                       kStartMs))
      << err();
  const standin_test::HeldNamespaces held(pid);
  // The folders the test binary of this run made, by the number its
  // namespace gives it.
  std::vector<std::string> made;
  ASSERT_TRUE(standin_test::wait_until(
      [&] {
        for (const standin_test::ProcEntry& p : standin_test::all_processes()) {
          if (held.inos().count(p.pid_ns) == 0) continue;
          const std::string proc = "/proc/" + std::to_string(p.pid);
          if (standin_test::proc_text(proc + "/cmdline").rfind(binary + '\0', 0) != 0) continue;
          std::istringstream status(standin_test::proc_text(proc + "/status"));
          std::string nspid;
          for (std::string line; std::getline(status, line);)
            if (line.rfind("NSpid:", 0) == 0) nspid = line.substr(line.find_last_of(" \t") + 1);
          // In the run's own /dev/shm (as the binary sees it), or in the
          // run's TMPDIR.
          const std::string name = "xrfs-rjlives-" + nspid + "-";
          std::error_code ec;
          // Checked after the run under the machine's /dev/shm, where it
          // would stay were the run's own not made.
          for (const auto& e : fs::directory_iterator(proc + "/root/dev/shm", ec))
            if (e.path().filename().string().rfind(name, 0) == 0)
              made.push_back("/dev/shm/" + e.path().filename().string());
          for (auto it = fs::recursive_directory_iterator(base_ + "/tmp", fs::directory_options::skip_permission_denied, ec);
               !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().rfind(name, 0) != 0) continue;
            made.push_back(it->path());
            it.disable_recursion_pending();
          }
        }
        return !made.empty();
      },
      kStartMs))
      << "the test binary made no folder of its lives";
  kill(pid, SIGTERM);
  EXPECT_EQ(standin_test::wait_code_unreaped(pid, kEndMs), 143) << err();
  EXPECT_EQ(standin_test::processes_left_after(pid, held.inos(), kEndMs), std::vector<std::string>{});
  waitpid(pid, nullptr, 0);
  next_run("test.sh");
  EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
  std::vector<std::string> left;
  for (const std::string& m : made)
    if (fs::exists(m)) left.push_back(m);
  EXPECT_EQ(left, std::vector<std::string>{}) << "left beside TMPDIR";
  for (const std::string& m : left) fs::remove_all(m);
}

// A run that was not interrupted leaves nothing in TMPDIR either: here
// bench.sh --smoke, whose first program is a real window program (the
// demo's driver, which starts Qt and ends at once, as it has no session):
// Qt must find a runtime folder of the run's own.
TEST_F(ScriptInterrupt, ARunThatEndsByItselfLeavesNothingInTmpdir) {
  SKIP_WITHOUT_NAMESPACES();
  write_tool(project_ + "/build/release/bench/bench_fsm_request",
             "#!/bin/bash\nQT_QPA_PLATFORM=offscreen XRFS_HOST_DIR=\"" + base_ + "/host\" XRFSROOT=\"" + base_ +
                 "/root\" \"" DEMO_DRIVER_EXE "\" versions > /dev/null 2>&1\nexit 0\n");
  const std::string log = base_ + "/log";
  const pid_t pid = standin_test::start_in_session(
      {{"/bin/bash", project_ + "/scripts/bench.sh", "--smoke"}, run_env(log, "none"), base_, out_path(), err_path()});
  ASSERT_GT(pid, 0);
  EXPECT_NE(standin_test::wait_code(pid, kStartMs), -2) << err();
  EXPECT_NE(slurp(log).find("started cmake --build"), std::string::npos) << "the run did not get to its steps\n"
                                                                          << err();
  EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
}

// TERM to the demo's script as ps shows it ("bash .../scripts/demo.sh",
// inside the run), while it expands a command substitution in step 3 (each
// installed program's check line) with the console running: the run ends
// within 3 s, whole, with 143 and the line, and no later step starts.
TEST_F(ScriptInterrupt, TermToTheDemosScriptAsPsShowsItEndsTheRun) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string shims = base_ + "/shims", moments = base_ + "/moments";
  const std::string real = which("grep");
  // grep in step 3, taking the console's window line for its check line
  // (a stand-in console says another title: the failing check's), waits
  // there for the TERM.
  write_tool(shims + "/grep",
             "#!/bin/bash\n"
             "case \"$*\" in\n"
             "  *'^(BOX'*installed-xrntadmin*)\n"
             "    if [ ! -e \"" + moments + "/moment\" ]; then\n"
             "      : > \"" + moments + "/moment\"\n"
             "      for ((i = 0; i < 1000; i++)); do [ -e \"" + moments + "/sent\" ] && break; sleep 0.01; done\n"
             "    fi ;;\n"
             "esac\n"
             "exec " + real + " \"$@\"\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    clear_temporary();
    fs::remove_all(moments);
    fs::create_directories(moments);
    const std::string log = base_ + "/log";
    fs::remove(log);
    std::vector<std::string> env = run_env(log, "none");
    for (std::string& e : env)
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + shims + ":" + e.substr(5);
    const pid_t pid = standin_test::start_in_session(
        {{"/bin/bash", project_ + "/scripts/demo.sh"}, env, base_, out_path(), err_path()});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(standin_test::wait_until([&] { return fs::exists(moments + "/moment"); }, kStartMs)) << err();
    const standin_test::HeldNamespaces held(pid);
    // The script: "bash <project>/scripts/demo.sh" whose parent is not one
    // (a command substitution's subshell is the script's child), and not
    // the process the test started.
    pid_t script = 0;
    for (const standin_test::ProcEntry& p : standin_test::all_processes()) {
      const auto is_script = [&](pid_t q) {
        const std::string cmdline = standin_test::proc_text("/proc/" + std::to_string(q) + "/cmdline");
        const std::string script = project_ + "/scripts/demo.sh" + std::string(1, '\0');
        return cmdline == std::string("/bin/bash\0", 10) + script || cmdline == std::string("bash\0", 5) + script;
      };
      if (p.sid == pid && p.pid != pid && is_script(p.pid) && !is_script(p.ppid)) script = p.pid;
    }
    ASSERT_GT(script, 0) << "no script process found";
    const size_t before = lines_of(log).size();
    kill(script, SIGTERM);
    std::ofstream(moments + "/sent") << "sent\n";
    const Ending end = wait_ending(pid, 3000);
    const std::vector<std::string> left = standin_test::processes_left_after(pid, held.inos(), 3000);
    EXPECT_EQ(end.code, 143) << err();
    EXPECT_EQ(count_of(err(), "demo.sh: interrupted (SIGTERM)"), 1u) << err();
    EXPECT_EQ(left, std::vector<std::string>{}) << "left 3 s after the signal";
    const std::vector<std::string> lines = lines_of(log);
    for (size_t i = before; i < lines.size(); ++i)
      EXPECT_NE(lines[i].rfind("started ", 0), 0u) << "a later step started: " << lines[i];
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
  }
}

// The script killed outright (SIGKILL) while it compiles its supervisor
// (g++ here a stand-in that takes its time): the compile ends with it.
TEST_F(ScriptInterrupt, TheSupervisorsCompileEndsWithTheScriptKilledOutright) {
  fs::remove_all(project_ + "/build/supervisor");
  write_tool(stubs_ + "/g++", "#!/bin/bash\necho 'started g++' >> \"$XRFS_STUB_LOG\"\nexec sleep 300\n");
  interrupt({"SIGKILL while g++ compiles the supervisor", {"demo.sh"}, "g++", SIGKILL}, Ns::kNone);
}

// The run supervisor is compiled by the script itself before anything else
// (here in a copy of the project that has none yet): Ctrl-C from the
// terminal while g++ runs ends the script with 130, says so, and leaves
// nothing (no program, no half-made one, nothing in TMPDIR); the next run
// compiles it and runs its steps; a run after that compiles nothing, and
// one after a source changed compiles it again.
TEST_F(ScriptInterrupt, TheSupervisorsCompileCutByCtrlCLeavesNothing) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string made = project_ + "/build/supervisor", program = made + "/xrfs-supervisor";
  fs::remove_all(made);
  const std::string log = base_ + "/log";
  {
    standin_test::PtyRun run(demo_at_terminal(log, "cmake --preset"));
    ASSERT_GT(run.pid(), 0);
    // The compile's own folder is there while it lasts.
    const bool compiling = standin_test::wait_until([&] { return fs::exists(made + "/.make"); }, kStartMs);
    ASSERT_TRUE(compiling) << run.output();
    run.ctrl_c();
    const Ending end = wait_ending(run.pid(), kStartMs);
    standin_test::wait_until([&] { return run.output().find("interrupted") != std::string::npos; }, 2000);
    EXPECT_EQ(end.code, 130) << run.output();
    EXPECT_FALSE(end.killed);
    EXPECT_EQ(count_of(run.output(), "demo.sh: interrupted (SIGINT)"), 1u) << run.output();
    EXPECT_EQ(slurp(log), "") << "a step started";
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(made)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
    waitpid(run.pid(), nullptr, 0);
  }
  // The next runs: each to its first step, then ended.
  const auto run_to_first_step = [&] {
    fs::remove(log);
    const pid_t pid = start({"a run", {"demo.sh"}, "cmake --preset", SIGTERM}, Ns::kOwn, log);
    if (pid < 0) return;
    kill(pid, SIGTERM);
    EXPECT_EQ(standin_test::wait_code(pid, kStartMs), 143) << err();
  };
  run_to_first_step();
  ASSERT_TRUE(fs::exists(program));
  const auto built = fs::last_write_time(program);
  run_to_first_step();
  EXPECT_EQ(fs::last_write_time(program), built) << "compiled again, its sources unchanged";
  fs::last_write_time(project_ + "/scripts/supervisor/main.cpp", built + std::chrono::seconds(1));
  run_to_first_step();
  EXPECT_GT(fs::last_write_time(program), built) << "not compiled again after a source changed";
  EXPECT_EQ(left_in_tmpdir(), std::vector<std::string>{});
}

}  // namespace
