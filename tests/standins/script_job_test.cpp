// The scripts as a user meets them at the shell: a step's exit code, its
// time limit and its SIGINT; paths are taken from the folder the script was
// started in; an ordinary user's start from scripts/ runs the script again
// by its absolute path in namespaces of its own; a session folder the
// programs cannot carry is refused at the start; the cluster's namespaces.
// (How each script ends when interrupted: script_interrupt_test.cpp.) The
// steps are small stand-ins first on PATH (cmake and the like), so nothing
// is built or reached; every run has a time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"
#include "program_run.h"
#include "spawned.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using standin_test::SpawnSpec;
using standin_test::slurp;

constexpr int kTimeoutMs = 120000;  // a safety bound: a busy machine stays far below it

using standin_test::script;

void write_tool(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// Whether a process is gone (a zombie waiting for its reaper counts).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

std::vector<pid_t> read_pids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

class ScriptJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must be reachable by an unprivileged user (the non-root
    // start): a fresh folder under TMPDIR, open to all.
    base_ = xrfs_test::make_scratch_folder("xrfs-script-job-");
    ASSERT_FALSE(base_.empty());
    chmod(base_.c_str(), 0755);
    stubs_ = base_ + "/stubs";
    fs::create_directories(stubs_);
    fs::create_directories(base_ + "/tmp");
    pids_ = base_ + "/step-pids";
    // The long step: it records its pid and its child's (which, started in
    // the background by sh, ignores INT) and waits. Configure and build
    // succeed at once unless every call is to be the long step.
    const std::string long_step =
        "echo $$ >> \"$XRFS_STUB_PIDS\"\n"
        "sleep 300 &\n"
        "echo $! >> \"$XRFS_STUB_PIDS\"\n"
        "wait\n";
    write_tool(stubs_ + "/cmake",
               "#!/bin/sh\n"
               "if [ -z \"$XRFS_STUB_LONG_ALL\" ]; then\n"
               "  case \"$1\" in --preset|--build) exit 0 ;; esac\n"
               "fi\n" + long_step);
    // The package tool is the long step of scripts/setup.sh, whose package
    // query finds nothing installed.
    write_tool(stubs_ + "/apt-get",
               "#!/bin/sh\n"
               "[ -n \"$XRFS_STUB_LONG_ALL\" ] || { echo \"stub $0 was run\" >&2; exit 97; }\n" +
                   long_step);
    for (const char* tool : {"ctest", "cpack", "sudo", "dpkg-query", "ip"})
      write_tool(stubs_ + "/" + tool, "#!/bin/sh\necho \"stub $0 was run\" >&2\nexit 97\n");
    const char* path = getenv("PATH");
    env_ = {"PATH=" + stubs_ + ":" + (path ? path : "/usr/bin:/bin"),
            "TMPDIR=" + base_ + "/tmp",
            "XRFS_STUB_PIDS=" + pids_,
            "XRFS_CLUSTER_DIR=" + base_ + "/cluster",
            "XRFS_CLUSTER_NAME=xrjobtest",
            "XRFS_STUB_LONG_ALL",
            "XRFS_HOST_DIR",
            "XRFSROOT",
            "XRFS_DEVMAP"};
  }
  void TearDown() override {
    for (const std::string& file : {pids_, pids_ + ".child"})
      for (pid_t p : read_pids(file)) kill(p, SIGKILL);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  SpawnSpec spec(std::vector<std::string> argv, const std::string& cwd = "") {
    SpawnSpec s;
    argv.insert(argv.begin(), "/bin/bash");
    s.argv = argv;
    s.env = env_;
    s.cwd = cwd.empty() ? base_ : cwd;
    s.out = base_ + "/out.txt";
    s.err = base_ + "/err.txt";
    return s;
  }
  // The "ip" tool of the cluster tests: the namespaces as a list in the
  // file netns; "netns pids NAME" reports the pids listed in netns.NAME
  // while they run; "netns exec" runs exec_lines (a shell's, "$3" the
  // namespace).
  void ip_stub(const std::string& netns, const std::string& exec_lines) {
    write_tool(stubs_ + "/ip",
               "#!/bin/bash\n"
               "state=\"" + netns + "\"\n"
               "case \"$1 $2\" in\n"
               "  'netns list') cat \"$state\" 2>/dev/null ;;\n"
               "  'netns add') echo \"$3\" >> \"$state\" ;;\n"
               "  'netns del') grep -vxF \"$3\" \"$state\" > \"$state.new\"; mv \"$state.new\" \"$state\" ;;\n"
               "  'netns pids') for p in $(cat \"$state.$3\" 2>/dev/null); do\n"
               "      { read -r _ _ st _ < /proc/$p/stat; } 2>/dev/null && [ \"$st\" != Z ] && echo $p; done ;;\n"
               "  'netns exec') " + exec_lines + " ;;\n"
               "esac\n"
               "exit 0\n");
  }
  std::string out() const { return slurp(base_ + "/out.txt"); }
  std::string err() const { return slurp(base_ + "/err.txt"); }
  // Whether every process is gone within 10 s.
  static void expect_gone(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) {
      for (int i = 0; i < 500 && !gone(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(gone(p)) << "process " << p << " of the step still runs";
    }
  }

  std::string base_, stubs_, pids_;
  std::vector<std::string> env_;
};

// A step as a script runs it (scripts/lib/job.sh): its own exit code at
// once; one that ends before its time limit untouched; one that outlasts it
// ended at the limit (124); and one that ended on SIGINT, a signal the
// script itself did not see, ends the script (130) before its next step.
TEST_F(ScriptJob, AStepEndsWithItsOwnCodeAtItsLimitOrTheScriptOnSigint) {
  const std::string driver = base_ + "/driver.sh";
  write_tool(driver,
             "set -euo pipefail\n"
             ". \"$XRFS_JOB_LIB\"\n"
             "ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }\n"
             "fails() { return 7; }\n"
             "step() { local name=$1 t rc=0; shift; t=$(ms); run_step \"$@\" || rc=$?; echo \"$name $rc $(( $(ms) - t ))\"; }\n"
             "step fails fails\n"
             "step short --limit 3 sleep 1\n"
             "step long --limit 2 sleep 300\n"
             "step interrupted bash -c 'kill -INT $$'\n"
             "echo 'the next step'\n");
  // Under the run supervisor (signal handling and exit code only), which
  // says how the run was interrupted.
  SpawnSpec sp = spec({driver});
  sp.argv = {SUPERVISOR_EXE, "--name", "driver.sh", "--plain", "--", "/bin/bash", driver};
  sp.own_group = true;
  sp.env.push_back("XRFS_JOB_LIB=" + script("lib/job.sh"));
  EXPECT_EQ(standin_test::run_spawned(sp, kTimeoutMs), 130) << out() << err();
  EXPECT_NE(err().find("driver.sh: interrupted (SIGINT)"), std::string::npos) << err();
  std::istringstream lines(out());
  // The upper bounds only tell a step that ran to its limit from one that
  // did not; a busy machine stays far below them.
  const struct {
    const char* step;
    int code;
    long min_ms, max_ms;
  } rows[] = {{"fails", 7, 0, 60000}, {"short", 0, 900, 60000}, {"long", 124, 1900, 60000}};
  for (const auto& row : rows) {
    std::string step;
    int code = -1;
    long ms = -1;
    lines >> step >> code >> ms;
    SCOPED_TRACE(row.step);
    EXPECT_EQ(step, row.step) << out();
    EXPECT_EQ(code, row.code) << out();
    EXPECT_GE(ms, row.min_ms) << out();
    EXPECT_LE(ms, row.max_ms) << out();
  }
  EXPECT_EQ(out().find("interrupted 130"), std::string::npos) << "the script went on after the step";
  EXPECT_EQ(out().find("the next step"), std::string::npos) << out();
}

// Paths a user gives are taken from the folder the script was started in:
// the same refusals as for the absolute paths, naming the user's folder. A
// script started through a symbolic link (a user's bin/demo) is the script
// the link leads to.
TEST_F(ScriptJob, RelativePathsAreTakenFromWhereTheUserStands) {
  const std::string user = base_ + "/user";
  fs::create_directories(user + "/full");
  fs::create_directories(user + "/bin");
  fs::create_symlink(script("demo.sh"), user + "/bin/demo");
  std::ofstream(user + "/full/notes.txt") << "the user's\n";
  std::ofstream(user + "/afile") << "not a folder\n";
  const struct {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool needs_root;
    int code;
    std::string err;
  } rows[] = {
      {{script("demo.sh"), "--keep", "afile"}, {}, false, 2, user + "/afile is not a folder"},
      {{script("demo.sh"), "--keep", "full"}, {}, false, 2, user + "/full is not empty"},
      {{"bin/demo", "--keep", "afile"}, {}, false, 2, user + "/afile is not a folder"},
      {{"bin/demo", "--help"}, {}, false, 0, ""},
      {{script("cluster.sh"), "up"}, {"XRFS_CLUSTER_DIR=full"}, true, 1,
       user + "/full is not a cluster session"},
  };
  for (const auto& row : rows) {
    if (row.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(row.argv[1] + " " + row.argv.back());
    SpawnSpec sp = spec(row.argv, user);
    sp.env.insert(sp.env.end(), row.env.begin(), row.env.end());
    EXPECT_EQ(standin_test::run_spawned(sp, kTimeoutMs), row.code) << out() << err();
    EXPECT_NE(err().find(row.err), std::string::npos) << err();
    if (row.code == 0) {
      EXPECT_EQ(out().rfind("The main job", 0), 0u) << out();
    }
    EXPECT_EQ(slurp(user + "/full/notes.txt"), "the user's\n");
  }
}

// A relative TMPDIR names a folder from where the user stands: the steps
// (which run in the project's folder) get the run's folder in the user's
// folder, and it is gone once the run is.
TEST_F(ScriptJob, ARelativeTmpdirIsTheUsersFolderForEveryStep) {
  const std::string user = base_ + "/user";
  fs::create_directories(user + "/scratch");
  const std::string seen = base_ + "/tmpdir-seen";
  write_tool(stubs_ + "/cmake", "#!/bin/sh\nprintf '%s' \"$TMPDIR\" > \"" + seen + "\"\nexit 1\n");
  for (const char* name : {"test.sh", "crash-sweep.sh", "model-check.sh", "bench.sh", "demo.sh"}) {
    SCOPED_TRACE(name);
    fs::remove(seen);
    SpawnSpec sp = spec({script(name)}, user);
    sp.env.push_back("TMPDIR=scratch");
    EXPECT_NE(standin_test::run_spawned(sp, kTimeoutMs), 0) << out() << err();
    const std::string tmpdir = slurp(seen);
    EXPECT_EQ(tmpdir.rfind(user + "/scratch/xrfs-run.", 0), 0u) << tmpdir << "\n" << err();
    EXPECT_EQ(fs::path(tmpdir).filename(), "tmp") << tmpdir;
    EXPECT_TRUE(fs::is_empty(user + "/scratch"));
  }
}

// An ordinary user's start from scripts/, as the README gives it: the
// script runs again by its absolute path, with the arguments it was given,
// in a PID namespace inside a user namespace where the user is root (the
// programs' administrator rights). unshare here is a stand-in that, as for
// an ordinary user, gives a PID namespace only inside a user namespace,
// and says what it would run. The scripts (and the presets) are copied
// where that user may read them, whoever owns the tree.
TEST_F(ScriptJob, AnOrdinaryUsersStartFromScriptsRunsAgainByAbsolutePath) {
  const std::string scripts = base_ + "/project/scripts";
  fs::create_directories(scripts);
  fs::copy(XRFS_SCRIPTS_DIR, scripts, fs::copy_options::recursive);
  // The presets the script checks its --preset against.
  fs::copy_file(std::string(XRFS_SCRIPTS_DIR) + "/../CMakePresets.json",
                base_ + "/project/CMakePresets.json");
  // The run supervisor as the script compiles it (built for the tests).
  fs::create_directories(base_ + "/project/build/supervisor");
  fs::copy_file(SUPERVISOR_EXE, base_ + "/project/build/supervisor/xrfs-supervisor");
  fs::last_write_time(base_ + "/project/build/supervisor/xrfs-supervisor",
                      fs::file_time_type::clock::now() + std::chrono::seconds(5));
  for (const auto& e : fs::recursive_directory_iterator(base_ + "/project"))
    chmod(e.path().c_str(), e.is_directory() || e.path().filename() == "xrfs-supervisor" ? 0755 : 0644);
  chmod((base_ + "/project").c_str(), 0755);
  // A TMPDIR that user may write in, for the run's folder.
  chmod((base_ + "/tmp").c_str(), 01777);
  fs::create_directories(base_ + "/userns");
  write_tool(base_ + "/userns/unshare",
             "#!/bin/sh\n"
             "case \" $* \" in *' --user '*) ;; *) echo 'unshare: unshare failed: Operation not permitted' >&2; exit 1 ;; esac\n"
             "for a in \"$@\"; do last=$a; done\n"
             "[ \"$last\" = true ] && exit 0\n"
             "echo \"unshare $*\"\n");
  chmod((base_ + "/userns").c_str(), 0755);
  std::vector<std::string> argv{"demo.sh", "--preset", "release"};
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", "--inh-caps=-all", "/bin/bash"});
  } else {
    argv.insert(argv.begin(), "/bin/bash");
  }
  SpawnSpec sp = spec({}, scripts);
  sp.argv = argv;
  const char* path = getenv("PATH");
  sp.env.push_back("PATH=" + base_ + "/userns:" + (path ? path : "/usr/bin:/bin"));
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  EXPECT_EQ(standin_test::run_spawned(sp, kTimeoutMs), 0) << out() << err();
  std::istringstream said(out());
  std::vector<std::string> words;
  for (std::string w; said >> w;) words.push_back(w);
  ASSERT_FALSE(words.empty()) << err();
  EXPECT_EQ(words[0], "unshare") << out();
  // The namespaces come from unshare; the namespace's PID 1 is the
  // supervisor's own init, which it forks bound to itself.
  for (const char* option : {"--user", "--map-root-user", "--pid", "--mount", "--init"})
    EXPECT_NE(std::find(words.begin(), words.end(), option), words.end()) << option << " in " << out();
  // ... (PID 1: the supervisor's init) -- bash SCRIPT ARGUMENTS
  const auto bash = std::find(words.begin(), words.end(), "bash");
  ASSERT_LE(bash + 4, words.end()) << out();
  EXPECT_EQ(bash[-1], "--") << out();
  std::error_code ec;
  EXPECT_EQ(bash[1].front(), '/') << out();
  EXPECT_TRUE(fs::equivalent(bash[1], scripts + "/demo.sh", ec)) << out();
  EXPECT_EQ(std::vector<std::string>(bash + 2, words.end()), (std::vector<std::string>{"--preset", "release"}));
}

// A session folder whose path the programs cannot carry (the wizard's
// command line for the creation program quotes the root in double quotes;
// their paths are Windows paths, where a backslash separates folders; they
// take paths as UTF-8 text) is refused before anything is built, saying
// why.
TEST_F(ScriptJob, ASessionPathTheProgramsCannotCarryIsRefusedAtTheStart) {
  const std::string quoted = base_ + "/say \"hi\"";
  const std::string slashed = base_ + "/back\\slash";
  const std::string latin = base_ + "/caf\xe9";  // Latin-1: not UTF-8
  fs::create_directories(quoted);
  fs::create_directories(slashed);
  fs::create_directories(latin);
  const struct {
    std::vector<std::string> argv;
    std::string tmpdir;
    const char* why;
  } rows[] = {
      {{script("demo.sh"), "--keep", quoted + "/session"}, "", "double quote"},
      {{script("demo.sh")}, quoted, "double quote"},
      {{script("demo.sh"), "--keep", slashed + "/session"}, "", "backslash"},
      {{script("demo.sh"), "--keep", base_ + "/two\nlines"}, "", "line break"},
      {{script("demo.sh")}, latin, "UTF-8"},
      {{script("demo.sh"), "--keep", latin + "/session"}, "", "UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv.back() + " " + row.tmpdir);
    SpawnSpec sp = spec(row.argv);
    sp.env.push_back("XRFS_STUB_LONG_ALL=1");
    if (!row.tmpdir.empty()) sp.env.push_back("TMPDIR=" + row.tmpdir);
    EXPECT_EQ(standin_test::run_spawned(sp, kTimeoutMs), 2) << out() << err();
    EXPECT_NE(err().find(row.why), std::string::npos) << err();
    EXPECT_TRUE(read_pids(pids_).empty()) << "a step ran";
    EXPECT_TRUE(fs::is_empty(quoted));
    EXPECT_TRUE(fs::is_empty(slashed));
    EXPECT_TRUE(fs::is_empty(latin));
    EXPECT_FALSE(fs::exists(base_ + "/two\nlines"));
  }
}

// The cluster's namespaces are known by their whole names: namespaces whose
// names only begin with them (another cluster's, a user's) are neither
// reported as the cluster's nor deleted, and a report that cannot be
// written fails the command.
TEST_F(ScriptJob, TheClusterKnowsItsNamespacesByTheirWholeNames) {
  if (geteuid() != 0) GTEST_SKIP() << "cluster.sh needs root";
  const std::string calls = base_ + "/ip-calls";
  write_tool(stubs_ + "/ip",
             "#!/bin/sh\n"
             "if [ \"$*\" = \"netns list\" ]; then\n"
             "  echo 'xrjobtest-client-old (id: 3)'; echo 'xrjobtest-a-old'; exit 0\n"
             "fi\n"
             "echo \"ip $*\" >> \"" + calls + "\"\n");
  EXPECT_EQ(standin_test::run_spawned(spec({script("cluster.sh"), "status"}), kTimeoutMs), 1) << err();
  EXPECT_NE(out().find("client  down"), std::string::npos) << out();
  SpawnSpec full = spec({script("cluster.sh"), "status"});
  full.out = "/dev/full";
  EXPECT_EQ(standin_test::run_spawned(full, kTimeoutMs), 1) << err();
  EXPECT_NE(err().find("cannot write the status"), std::string::npos) << err();
  EXPECT_EQ(standin_test::run_spawned(spec({script("cluster.sh"), "down"}), kTimeoutMs), 0) << err();
  EXPECT_EQ(slurp(calls), "") << "a namespace that is not the cluster's was deleted";
}

// Two sessions of one cluster name: the second (another folder) neither
// clears nor takes down the namespaces the first one's peers run in, all of
// them kept; and the peers "up" leaves running hold none of the script's
// descriptors (a caller that reads its output to the end would wait for
// them).
TEST_F(ScriptJob, AClusterTouchesOnlyNamespacesItsOwnPeersRunIn) {
  if (geteuid() != 0) GTEST_SKIP() << "cluster.sh needs root";
  const std::string netns = base_ + "/netns";
  // "netns exec" starts a stand-in peer (it says what a peer says, then
  // waits), whose pid "netns pids" reports while it runs.
  ip_stub(netns,
          "echo $$ >> \"$state.$3\"; echo $$ >> \"$XRFS_STUB_PIDS\"\n"
          "    echo 'xrfs-standin: port mapper on port 5164'\n"
          "    exec bash -c 'sleep 600 & echo $! >> \"$XRFS_STUB_PIDS.child\"; wait' \"$@\"");
  ASSERT_EQ(standin_test::run_spawned(spec({script("cluster.sh"), "up"}), kTimeoutMs), 0) << out() << err();
  // The peers start side by side, so their pids and their children's are
  // kept apart: only the peers are the script's to end.
  const std::vector<pid_t> peers = read_pids(pids_);
  ASSERT_EQ(peers.size(), 3u);
  std::vector<pid_t> holders = peers;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       read_pids(pids_ + ".child").size() < 3 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (pid_t c : read_pids(pids_ + ".child")) holders.push_back(c);
  ASSERT_EQ(holders.size(), 6u);
  for (pid_t p : holders) {
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd")) {
      std::error_code ec;
      EXPECT_NE(fs::read_symlink(fd.path(), ec), fs::path(base_ + "/err.txt"))
          << "peer " << p << " holds the script's standard error as " << fd.path();
    }
  }
  const std::string four = slurp(netns);
  for (const char* command : {"up", "down"}) {
    SCOPED_TRACE(command);
    SpawnSpec other = spec({script("cluster.sh"), command});
    other.env.push_back("XRFS_CLUSTER_DIR=" + base_ + "/other");
    EXPECT_EQ(standin_test::run_spawned(other, kTimeoutMs), 1) << out() << err();
    EXPECT_NE(err().find("processes this session did not start"), std::string::npos) << err();
    EXPECT_EQ(slurp(netns), four) << "another session's namespaces were removed";
    for (pid_t p : peers) EXPECT_FALSE(gone(p));
  }
  EXPECT_EQ(standin_test::run_spawned(spec({script("cluster.sh"), "down"}), kTimeoutMs), 0) << err();
  EXPECT_EQ(slurp(netns), "");
  expect_gone(peers);
}

// An "up" that fails half-way (its peers do not start) takes down the
// namespaces and the folder it made; a folder that cannot be made is
// refused before anything is made.
TEST_F(ScriptJob, AClusterUpThatFailsTakesDownWhatItMade) {
  if (geteuid() != 0) GTEST_SKIP() << "cluster.sh needs root";
  const std::string netns = base_ + "/netns";
  // "netns exec" runs no peer, only says what a peer says when it starts
  // (so the wait for them ends at once).
  ip_stub(netns, "echo 'xrfs-standin: port mapper on port 1'");
  EXPECT_EQ(standin_test::run_spawned(spec({script("cluster.sh"), "up"}), kTimeoutMs), 1) << out() << err();
  EXPECT_NE(err().find("a peer did not start"), std::string::npos) << err();
  EXPECT_TRUE(fs::exists(netns)) << "no namespace was made";
  EXPECT_EQ(slurp(netns), "") << "namespaces were left";
  EXPECT_FALSE(fs::exists(base_ + "/cluster"));

  fs::remove(netns);
  std::ofstream(base_ + "/afile") << "not a folder\n";
  SpawnSpec in_a_file = spec({script("cluster.sh"), "up"});
  in_a_file.env.push_back("XRFS_CLUSTER_DIR=" + base_ + "/afile/cluster");
  EXPECT_EQ(standin_test::run_spawned(in_a_file, kTimeoutMs), 2) << out() << err();
  EXPECT_NE(err().find("cannot make the cluster's folder"), std::string::npos) << err();
  EXPECT_FALSE(fs::exists(netns)) << "a namespace was made";
}

// A session folder that cannot be made (a file where a folder belongs, a
// dangling link, a TMPDIR that is a file) is refused before anything is
// built, saying why: no step runs in a session that is not there.
TEST_F(ScriptJob, ASessionFolderThatCannotBeMadeIsRefusedBeforeTheBuild) {
  const std::string user = base_ + "/user";
  fs::create_directories(user);
  std::ofstream(user + "/afile") << "not a folder\n";
  fs::create_symlink(base_ + "/nowhere/at/all", user + "/dangling");
  const struct {
    std::vector<std::string> argv;
    std::string tmpdir;
    std::string why;
  } rows[] = {
      {{script("demo.sh"), "--keep", "afile/session"}, "", "cannot make the session in " + user + "/"},
      {{script("demo.sh"), "--keep", "dangling"}, "", "cannot make the session in " + user + "/"},
      // The run's own folder is the first thing made.
      {{script("demo.sh")}, "afile", "cannot make the run's folder in " + user + "/afile"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv.back() + " " + row.tmpdir);
    fs::remove(pids_);
    SpawnSpec sp = spec(row.argv, user);
    sp.env.push_back("XRFS_STUB_LONG_ALL=1");
    if (!row.tmpdir.empty()) sp.env.push_back("TMPDIR=" + row.tmpdir);
    EXPECT_EQ(standin_test::run_spawned(sp, kTimeoutMs), 2) << out() << err();
    EXPECT_NE(err().find(row.why), std::string::npos) << err();
    EXPECT_TRUE(read_pids(pids_).empty()) << "a step ran";
    EXPECT_EQ(slurp(user + "/afile"), "not a folder\n");
  }
}

}  // namespace
