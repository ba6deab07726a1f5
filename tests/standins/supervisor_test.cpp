// The run supervisor (scripts/supervisor) as the scripts start it, driving
// the real program: each interruption at each phase of a run's start and
// end (before its command starts, while it runs, while it ends, while its
// folder is removed), SIGKILL of the supervisor, a command that ignores
// TERM, one that leaves a grandchild in a session of its own, two runs at
// once under one TMPDIR, and runs without a PID namespace, by design or
// because the system refuses one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "script_run.h"
#include "spawned.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using standin_test::slurp;

constexpr int kMs = 20000;  // a bound a busy machine stays far below

void write_tool(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// The process whose name (argv[0]) is marker, or 0: a run's processes
// know their pids as their own namespace numbers them, not as this one does.
pid_t find_marked(const std::string& marker) {
  for (const standin_test::ProcEntry& p : standin_test::all_processes())
    if (standin_test::proc_text("/proc/" + std::to_string(p.pid) + "/cmdline").rfind(marker + '\0', 0) == 0)
      return p.pid;
  return 0;
}

bool process_runs(pid_t pid) {
  const std::string stat = standin_test::proc_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// How the supervisor started a command: in its own namespace, without one
// because the system refuses it (unshare fails here), or without one by
// design (--plain).
enum class Mode { kNamespace, kRefused, kPlain };

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_test::become_reaper();
    base_ = xrfs_test::base_dir() + "/supervisor-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(base_);
    fs::create_directories(base_ + "/tmp");
    fs::create_directories(base_ + "/refused");
    write_tool(base_ + "/refused/unshare", "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n");
    const char* path = getenv("PATH");
    path_ = path ? path : "/usr/bin:/bin";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Starts the supervisor over a shell command, in a session of its own.
  // outer: what the supervisor is started under (a container's namespace).
  pid_t start(const std::string& command, Mode mode = Mode::kNamespace, const std::string& ignored = "",
              const std::vector<std::string>& outer = {}) {
    standin_test::SpawnSpec s;
    s.argv = outer;
    s.argv.insert(s.argv.end(), {SUPERVISOR_EXE, "--name", "run.sh"});
    if (mode == Mode::kPlain) s.argv.push_back("--plain");
    s.argv.insert(s.argv.end(), {"--", "/bin/bash", "-c", command});
    s.env = {"TMPDIR=" + base_ + "/tmp", "XDG_RUNTIME_DIR", "XRFS_SUPERVISED", "XRFS_RUN_WITHOUT_NAMESPACE",
             "PATH=" + (mode == Mode::kRefused ? base_ + "/refused:" : "") + path_, "MARK=" + base_};
    s.cwd = base_;
    s.out = base_ + "/out.txt";
    s.err = base_ + "/err.txt";
    return standin_test::start_in_session(s, ignored);
  }
  bool wait_for(const std::string& file) const {
    return standin_test::wait_until([&] { return fs::exists(base_ + "/" + file); }, kMs);
  }
  std::vector<std::string> in_tmpdir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_ + "/tmp")) names.push_back(e.path().filename());
    return names;
  }
  std::string err() const { return slurp(base_ + "/err.txt"); }
  std::string out() const { return slurp(base_ + "/out.txt"); }

  std::string base_, path_;
};

// Each interruption at each phase: while the run is set up (its namespace
// tried: an unshare that takes its time), while the command runs, and while
// the command ends (it takes its time over TERM; a second interruption
// then changes nothing). The run ends with the first one's code and says
// so once; a command interrupted before it started never starts; nothing
// is left in TMPDIR and no process of the run runs.
TEST_F(Supervisor, EachInterruptionAtEachPhaseEndsTheRunWithItsCode) {
  fs::create_directories(base_ + "/slow");
  write_tool(base_ + "/slow/unshare",
             "#!/bin/bash\ncase \" $* \" in *' true '*) : > \"$MARK/probing\"; sleep 1 ;; esac\nexec /usr/bin/unshare \"$@\"\n");
  const struct {
    const char* phase;
    const char* command;
    const char* ready;  // the file that says the phase has come
    int second;         // a second interruption, or 0
  } phases[] = {
      {"set-up", "echo started > \"$MARK/started\"; sleep 300", "probing", 0},
      {"running", "echo started > \"$MARK/started\"; : > \"$MARK/ready\"; sleep 300", "ready", 0},
      {"ending", "exec 2> /dev/null; trap 'sleep 0.5; exit 0' TERM HUP INT; : > \"$MARK/ready\"; sleep 300 & wait",
       "ready", SIGTERM},
  };
  for (const auto& phase : phases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(phase.phase) + " SIG" + sigabbrev_np(sig));
      for (const char* f : {"probing", "ready", "started"}) fs::remove(base_ + "/" + f);
      std::string saved = path_;
      path_ = base_ + "/slow:" + path_;
      const pid_t pid = start(phase.command);
      path_ = saved;
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(wait_for(phase.ready)) << err();
      const standin_test::HeldNamespaces held(pid);
      kill(sig == SIGINT ? -pid : pid, sig);
      if (phase.second != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, phase.second);
      }
      EXPECT_EQ(standin_test::wait_code_unreaped(pid, kMs), 128 + sig) << err();
      const std::vector<std::string> left = standin_test::processes_left_after(pid, held.inos(), kMs);
      EXPECT_EQ(left, std::vector<std::string>{});
      waitpid(pid, nullptr, 0);
      const std::string line = std::string("run.sh: interrupted (SIG") + sigabbrev_np(sig) + ")\n";
      EXPECT_EQ(err(), line);
      EXPECT_EQ(in_tmpdir(), std::vector<std::string>{});
      if (std::string(phase.phase) == "set-up") {
        EXPECT_FALSE(fs::exists(base_ + "/started")) << "the command started after the interruption";
      }
    }
  }
}

// A signal to each process of a run that a user finds with ps (the
// supervisor, unshare, the namespace's first process, the script) ends the
// run: its code is the signal's, one line says so, nothing of the run is
// left.
TEST_F(Supervisor, ASignalToEachProcessOfTheRunEndsIt) {
  // The process of the run `depth` generations below the supervisor.
  const auto below = [](pid_t top, int depth) {
    pid_t at = top;
    for (int i = 0; i < depth && at != 0; ++i) {
      pid_t child = 0;
      for (const standin_test::ProcEntry& p : standin_test::all_processes())
        if (p.ppid == at && p.state != 'Z') child = p.pid;
      at = child;
    }
    return at;
  };
  const struct {
    const char* process;
    int depth;  // 0 the supervisor, 1 unshare, 2 the namespace's first process, 3 the script
    int sig;
  } rows[] = {
      {"the supervisor", 0, SIGTERM},
      {"unshare", 1, SIGTERM},
      {"unshare", 1, SIGINT},
      {"unshare", 1, SIGKILL},
      {"the namespace's first process", 2, SIGTERM},
      {"the namespace's first process", 2, SIGKILL},
      {"the script", 3, SIGHUP},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.process) + " SIG" + sigabbrev_np(row.sig));
    fs::remove(base_ + "/ready");
    const pid_t pid = start(": > \"$MARK/ready\"; sleep 3; echo held");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for("ready")) << err();
    const standin_test::HeldNamespaces held(pid);
    const pid_t target = below(pid, row.depth);
    ASSERT_NE(target, 0);
    kill(target, row.sig);
    EXPECT_EQ(standin_test::wait_code_unreaped(pid, kMs), 128 + row.sig) << err();
    EXPECT_EQ(standin_test::processes_left_after(pid, held.inos(), kMs), std::vector<std::string>{});
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(out(), "") << "the run went on";
    EXPECT_EQ(err(), std::string("run.sh: interrupted (SIG") + sigabbrev_np(row.sig) + ")\n");
    EXPECT_EQ(in_tmpdir(), std::vector<std::string>{});
  }
}

// SIGKILL of the supervisor while its command runs: the run's processes
// end with it (in its namespace, the grandchild in a session of its own
// too), and the run's folder, named for the killed supervisor, is what is
// left, until the next run under that TMPDIR removes it.
TEST_F(Supervisor, SigkillLeavesOnlyTheFolderWhichTheNextRunRemoves) {
  for (Mode mode : {Mode::kNamespace, Mode::kRefused}) {
    SCOPED_TRACE(mode == Mode::kNamespace ? "namespace" : "refused");
    const std::string marker = "grandchild-" + std::to_string(getpid()) + "-" + std::to_string(int(mode));
    const pid_t pid = start("setsid bash -c 'exec -a " + marker + " sleep 300' & wait", mode);
    ASSERT_GT(pid, 0);
    pid_t grandchild = 0;
    ASSERT_TRUE(standin_test::wait_until([&] { return (grandchild = find_marked(marker)) != 0; }, kMs)) << err();
    kill(pid, SIGKILL);
    EXPECT_EQ(standin_test::wait_code(pid, kMs), 137);
    if (mode == Mode::kNamespace) {
      EXPECT_TRUE(standin_test::wait_until([&] { return !process_runs(grandchild); }, kMs))
          << "the grandchild runs on";
    } else {
      // Without a namespace only the script ends with the supervisor (its
      // parent-death signal): what it left is beyond reach.
      kill(grandchild, SIGKILL);
    }
    const std::vector<std::string> left = in_tmpdir();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("xrfs-run." + std::to_string(pid) + ".", 0), 0u) << left[0];
    // The next run.
    const pid_t next = start("ls \"$TMPDIR/../..\"");
    EXPECT_EQ(standin_test::wait_code(next, kMs), 0) << err();
    EXPECT_EQ(out().find(left[0]), std::string::npos) << "the next run saw the dead run's folder: " << out();
    EXPECT_EQ(in_tmpdir(), std::vector<std::string>{});
  }
}

// What a run gets and leaves: its TMPDIR and XDG_RUNTIME_DIR (mode 0700) in
// its folder, its command's exit code, no line for a run that was not
// interrupted, and one for a command a signal killed (whichever process of
// the run the user signalled); a command that ignores TERM is killed after
// a grace time; what a command leaves running (a grandchild in a session
// of its own) is ended with the run. With and without a namespace.
TEST_F(Supervisor, ARunGetsItsFoldersItsCodeAndNothingOutlivesIt) {
  for (Mode mode : {Mode::kNamespace, Mode::kRefused}) {
    SCOPED_TRACE(mode == Mode::kNamespace ? "namespace" : "refused");
    pid_t pid = start("stat -c '%a' \"$XDG_RUNTIME_DIR\"; echo \"$TMPDIR\"; exit 3", mode);
    EXPECT_EQ(standin_test::wait_code(pid, kMs), 3);
    const std::string said = out();
    EXPECT_EQ(said.rfind("700\n" + base_ + "/tmp/xrfs-run.", 0), 0u) << said;
    EXPECT_NE(said.find("/tmp\n"), std::string::npos) << said;
    EXPECT_EQ(err().find("interrupted"), std::string::npos) << err();
    EXPECT_EQ(err().find("no PID namespace of its own here") != std::string::npos, mode == Mode::kRefused) << err();

    pid = start("kill -TERM $$", mode);
    EXPECT_EQ(standin_test::wait_code(pid, kMs), 143);
    EXPECT_NE(err().find("run.sh: interrupted (SIGTERM)"), std::string::npos) << err();

    fs::remove(base_ + "/ready");
    pid = start("trap '' TERM; : > \"$MARK/ready\"; while :; do sleep 0.1; done", mode);
    ASSERT_TRUE(wait_for("ready"));
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    EXPECT_EQ(standin_test::wait_code(pid, kMs), 143);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << "the grace time is not kept";

    const std::string marker = "left-" + std::to_string(getpid()) + "-" + std::to_string(int(mode));
    fs::remove(base_ + "/left");
    pid = start("setsid bash -c ': > \"$MARK/left\"; exec -a " + marker + " sleep 300' & "
                "until [ -e \"$MARK/left\" ]; do sleep 0.05; done",
                mode);
    EXPECT_EQ(standin_test::wait_code(pid, kMs), 0) << err();
    EXPECT_TRUE(fs::exists(base_ + "/left")) << "the grandchild did not start";
    EXPECT_FALSE(standin_test::wait_until(
        [&] {
          const pid_t grandchild = find_marked(marker);
          return grandchild != 0 && process_runs(grandchild);
        },
        1000))
        << "the grandchild outlived the run";
    EXPECT_EQ(in_tmpdir(), std::vector<std::string>{});
  }
}

// A run without a namespace by design (--plain): no folder, its command's
// code and interruptions, and what it leaves running (a peer) runs on. A
// run started with HUP ignored (nohup) keeps it ignored: a closed
// terminal's HUP ends nothing. One started with INT ignored (a shell's
// background command) still ends on Ctrl-C.
TEST_F(Supervisor, PlainRunsAndIgnoredSignals) {
  fs::remove(base_ + "/peer");
  pid_t pid = start("echo \"$TMPDIR\"; setsid bash -c 'echo $$ > \"$MARK/peer\"; exec sleep 300' & "
                    "until [ -e \"$MARK/peer\" ]; do sleep 0.05; done; exit 4",
                    Mode::kPlain);
  EXPECT_EQ(standin_test::wait_code(pid, kMs), 4);
  EXPECT_EQ(out(), base_ + "/tmp\n");
  const pid_t peer = static_cast<pid_t>(std::stol(slurp(base_ + "/peer")));
  EXPECT_TRUE(process_runs(peer)) << "the peer did not outlive the run";
  kill(peer, SIGKILL);

  fs::remove(base_ + "/ready");
  pid = start(": > \"$MARK/ready\"; sleep 1; echo held", Mode::kNamespace, "HUP");
  ASSERT_TRUE(wait_for("ready"));
  kill(-pid, SIGHUP);
  EXPECT_EQ(standin_test::wait_code(pid, kMs), 0) << err();
  EXPECT_EQ(out(), "held\n");

  fs::remove(base_ + "/ready");
  pid = start(": > \"$MARK/ready\"; sleep 300", Mode::kNamespace, "INT QUIT");
  ASSERT_TRUE(wait_for("ready"));
  kill(-pid, SIGINT);
  EXPECT_EQ(standin_test::wait_code(pid, kMs), 130) << err();
  EXPECT_EQ(in_tmpdir(), std::vector<std::string>{});
}

// Two runs at once under one TMPDIR: each has a folder of its own, neither
// removes the other's (nor a folder whose owner runs, nor one that only
// looks like a run's), and a folder whose owner's pid now names another
// process (its start time differs) is taken for a dead run's.
TEST_F(Supervisor, TwoRunsAtOnceKeepToTheirOwnFolders) {
  const std::string self_start = [] {
    const std::string stat = standin_test::proc_text("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 22; ++i) fields >> f;
    return f;
  }();
  const std::string live = "xrfs-run." + std::to_string(getpid()) + "." + self_start + ".Abc123";
  const std::string reused = "xrfs-run." + std::to_string(getpid()) + ".1.Abc123";
  const std::string alike = "xrfs-run.notes";
  for (const std::string& name : {live, reused, alike}) fs::create_directories(base_ + "/tmp/" + name + "/x");
  std::vector<pid_t> runs;
  for (const char* name : {"one", "two"}) {
    runs.push_back(start(std::string(": > \"$MARK/") + name + "\"; echo \"$TMPDIR\" > \"$MARK/" + name +
                         ".tmp\"; while [ ! -e \"$MARK/go\" ]; do sleep 0.05; done; ls \"$TMPDIR\""));
    ASSERT_TRUE(wait_for(name));
  }
  ASSERT_TRUE(wait_for("two.tmp"));
  EXPECT_NE(slurp(base_ + "/one.tmp"), slurp(base_ + "/two.tmp"));
  std::vector<std::string> names = in_tmpdir();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.size(), 4u) << "the two runs' folders, the live owner's and the one alike";
  EXPECT_TRUE(std::count(names.begin(), names.end(), live) == 1 && std::count(names.begin(), names.end(), alike) == 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), reused), 0);
  std::ofstream(base_ + "/go") << "go\n";
  for (pid_t p : runs) EXPECT_EQ(standin_test::wait_code(p, kMs), 0) << err();
  names = in_tmpdir();
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept{alike, live};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
}

// A run started in a PID namespace of another's making (a container that
// shares TMPDIR with the machine) numbers its supervisor as that namespace
// does: a run started beside it on the machine keeps to its own folder and
// leaves the live run's alone.
TEST_F(Supervisor, ARunInAnotherPidNamespaceKeepsItsFolder) {
  std::vector<std::string> container{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc"};
  if (geteuid() != 0) container.insert(container.begin() + 1, {"--user", "--map-root-user"});
  const pid_t inner = start(": > \"$MARK/ready\"; while [ ! -e \"$MARK/go\" ]; do sleep 0.05; done; "
                            "ls -d \"$TMPDIR\" > /dev/null && echo kept",
                            Mode::kNamespace, "", container);
  ASSERT_GT(inner, 0);
  ASSERT_TRUE(wait_for("ready")) << err();
  const std::vector<std::string> before = in_tmpdir();
  ASSERT_EQ(before.size(), 1u);
  standin_test::SpawnSpec beside;
  beside.argv = {SUPERVISOR_EXE, "--name", "beside.sh", "--", "/bin/true"};
  beside.env = {"TMPDIR=" + base_ + "/tmp", "XDG_RUNTIME_DIR", "XRFS_SUPERVISED", "XRFS_RUN_WITHOUT_NAMESPACE"};
  EXPECT_EQ(standin_test::run_spawned(beside, kMs), 0);
  EXPECT_EQ(in_tmpdir(), before) << "the live run's folder was removed";
  std::ofstream(base_ + "/go") << "go\n";
  EXPECT_EQ(standin_test::wait_code(inner, kMs), 0) << err();
  EXPECT_EQ(out(), "kept\n") << err();
}

// SIGKILL while the run's folder is removed (a large one, after its
// command ended): what is left is still known for the dead run's and the
// next run removes it; a folder a test made read-only is removed too.
TEST_F(Supervisor, SigkillWhileTheFolderIsRemovedLeavesItToTheNextRun) {
  const pid_t pid = start(
      "mkdir -p \"$TMPDIR/locked/in\"; for d in $(seq 40); do mkdir \"$TMPDIR/$d\"; "
      "(cd \"$TMPDIR/$d\" && touch $(seq 500)); done; chmod 500 \"$TMPDIR/locked\"; : > \"$MARK/made\"; "
      "while [ ! -e \"$MARK/go\" ]; do sleep 0.05; done");
  ASSERT_TRUE(wait_for("made"));
  std::string folder;
  for (const auto& e : fs::directory_iterator(base_ + "/tmp")) folder = e.path();
  std::ofstream(base_ + "/go") << "go\n";
  // Once the removal has begun (fewer entries), the kill.
  const bool removing = standin_test::wait_until(
      [&] {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(folder + "/tmp", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return ec || n < 41;
      },
      kMs);
  kill(pid, SIGKILL);
  standin_test::wait_code(pid, kMs);
  EXPECT_TRUE(removing);
  const pid_t next = start("true");
  EXPECT_EQ(standin_test::wait_code(next, kMs), 0) << err();
  EXPECT_EQ(in_tmpdir(), std::vector<std::string>{});
}

}  // namespace
