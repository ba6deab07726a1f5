// The window programs as built, started under the offscreen platform: a start
// that cannot go on is shown to the user in a Qt message box (not only on
// standard error), with paths in the system's backslash form, and the
// versions tool shows its report as a Qt box. The box-watch plugin
// (boxwatch/) reports each box on the program's standard output and answers
// it, so each program runs to its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_env.h"
#include "support/test_env.h"
#include "winsim/paths.h"

namespace {

struct ProgramRun {
  std::vector<std::string> lines;  // the watcher's BOX and DIALOG lines
  int exit_code = -1;              // -1 when the test ended the program
  std::string err;
};

// A safety bound only: every run here ends within a second.
constexpr int kRunLimitMs = 30000;

// Runs a program with the test's environment, the given variables changed
// (a value-less name removes the variable), the offscreen platform and the
// box watcher. When enough() holds for the lines read so far the program is
// ended; otherwise it runs to its end.
ProgramRun run_program(const char* exe, const std::vector<std::string>& changes,
                       const std::function<bool(const std::vector<std::string>&)>& enough = {}) {
  std::vector<std::string> all{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen",
                               std::string("QT_PLUGIN_PATH=") + BOXWATCH_PLUGIN_PATH,
                               "QT_QPA_GENERIC_PLUGINS=xrfsboxwatch"};
  all.insert(all.end(), changes.begin(), changes.end());
  xrfs_test::ChildEnvironment child_env(all);

  ProgramRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  std::string err_path = xrfs_test::base_dir() + "/program.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(exe), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, child_env.envp());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start " << exe;
    return run;
  }

  std::string pending;
  bool ended_by_test = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
  for (;;) {
    if (enough && enough(run.lines)) {
      ended_by_test = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << exe << " did not end; lines so far: " << run.lines.size();
      ended_by_test = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the program ended
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string line = pending.substr(0, nl);
      if (line.rfind("BOX ", 0) == 0 || line.rfind("DIALOG ", 0) == 0) run.lines.push_back(line);
    }
  }
  close(out[0]);
  if (ended_by_test) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended_by_test && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::ifstream in(err_path);
  std::stringstream ss;
  ss << in.rdbuf();
  run.err = ss.str();
  return run;
}

// An installation root under the test's folder: the folders, and the product
// syslog library when given (with the file mode given).
std::string make_root(const std::string& name, const char* syslog_library,
                      std::filesystem::perms mode = std::filesystem::perms(0755)) {
  std::string root = xrfs_test::base_dir() + "/" + name;
  for (const char* sub : {"bin", "config", "debug", "data", "help"})
    std::filesystem::create_directories(root + "/" + sub);
  if (syslog_library) {
    std::filesystem::copy_file(syslog_library, root + "/bin/syslog.so",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(root + "/bin/syslog.so", mode);
  }
  return root;
}

}  // namespace

// An empty installation root names no folder, so the default root is used
// (not the top of the machine): each program that starts the common library
// shows why it cannot start there in an error box without owner and ends as
// its start says.
TEST(WindowProgramStart, EmptyRootIsShownInABox) {
  const std::string root = "C:\\Program Files\\Halcyra";
  // The system's line, and below it why (the box shows a line break as \n).
  const std::string not_loaded = "Cannot load " + root + "\\bin\\syslog (error 126)!\\n" +
                                 winsim::host_path(root + "\\bin\\syslog.so") +
                                 ": No such file or directory";
  struct {
    const char* exe;
    std::string box;
    int exit_code;
  } cases[] = {
      {XRNTFSMLIST_EXE, "BOX XrNtFsmList|" + not_loaded + "|critical|400|none", 1},
      {XRNTLABEL_EXE, "BOX xrntlabel|" + not_loaded + "|critical|400|none", 1},
      {XRNTVERSIONS_EXE, "BOX xrfsvers|" + not_loaded + "|critical|400|none", 1},
      // The client configuration program's own check comes first.
      {XRNTCLNT2_EXE,
       "BOX Client Configuration|Cannot determine installation location.\\n\\nPlease verify "
       "installation.|critical|400|none",
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    ProgramRun r = run_program(c.exe, {"XRFSROOT="});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    EXPECT_EQ(r.lines[0], c.box);
  }
}

// A root given as a host path appears in the system's line in the system's
// form, one kind of separator throughout, and the line below names the host
// file; the client configuration program, past its own check, shows the
// library's refusal too.
TEST(WindowProgramStart, RootPathIsShownWithBackslashes) {
  std::string bare = make_root("bare", nullptr);
  std::string shown = winsim::backslashed(bare);
  ProgramRun r = run_program(XRNTFSMLIST_EXE, {"XRFSROOT=" + bare});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.lines.size(), 1u) << r.err;
  const std::string line = "Cannot load " + shown + "\\bin\\syslog (error 126)!";
  EXPECT_EQ(r.lines[0], "BOX XrNtFsmList|" + line + "\\n" + bare +
                            "/bin/syslog.so: No such file or directory|critical|400|none");
  EXPECT_EQ(line.find('/'), std::string::npos);

  std::string writable = make_root("writable", XRFS_SYSLOG_SO, std::filesystem::perms(0775));
  r = run_program(XRNTCLNT2_EXE, {"XRFSROOT=" + writable});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.lines.size(), 1u) << r.err;
  EXPECT_EQ(r.lines[0], "BOX xrntclnt2|Cannot load " + winsim::backslashed(writable) +
                            "\\bin\\syslog (error 5)!\\n" + writable +
                            "/bin/syslog.so: refusing to load a file writable by its group: it must "
                            "be owned by root or the current user and writable by its owner "
                            "only|critical|400|none");
}

// The console needs no syslog library; without a name server (its port
// mapper on a port where nothing listens) its start-up box comes after the
// "Connect to..." dialog, without owner.
TEST(WindowProgramStart, ConsoleStartupBoxIsShown) {
  std::string root = make_root("console", nullptr);
  std::ofstream(root + "/config/fsports") << "altpmap 1\n";
  ProgramRun r = run_program(XRNTADMIN_EXE, {"XRFSROOT=" + root},
                             [](const std::vector<std::string>& lines) {
                               for (const std::string& l : lines)
                                 if (l.rfind("BOX ", 0) == 0) return true;
                               return false;
                             });
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  EXPECT_EQ(r.lines[0], "DIALOG Connect to...");
  EXPECT_EQ(r.lines[1].rfind("BOX ERROR|Failed to connect to PortMapper - ", 0), 0u) << r.lines[1];
  const std::string tail = "|critical|400|none";
  EXPECT_EQ(r.lines[1].substr(r.lines[1].size() - tail.size()), tail);
}

// A display named but not reachable (an X11 display nobody serves): each
// window program says so on standard error and ends with exit code 1, where
// Qt alone would abort.
TEST(WindowProgramStart, UnreachableDisplayIsSaidNotAborted) {
  std::string root = make_root("nodisplay", XRFS_SYSLOG_SO);
  const std::pair<const char*, std::string> programs[] = {
      {XRNTFSMLIST_EXE, "XrNtFsmList"},
      {XRNTLABEL_EXE, "xrntlabel"},
      {XRNTCLNT2_EXE, "xrntclnt2"},
      {XRNTADMIN_EXE, "xrntadmin"},
  };
  for (const auto& [exe, name] : programs) {
    SCOPED_TRACE(name);
    ProgramRun r = run_program(exe, {"XRFSROOT=" + root, "DISPLAY=:93", "QT_QPA_PLATFORM",
                                     "QT_QPA_GENERIC_PLUGINS", "XDG_SESSION_TYPE"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.lines.empty());
    EXPECT_NE(r.err.find(name + ": no display can be opened (DISPLAY \":93\""),
              std::string::npos)
        << r.err;
  }
}

// With a display the versions tool's report is a Qt box (information icon,
// OK, no owner), and nothing is printed; the window can be captured.
TEST(WindowProgramStart, VersionsReportIsAQtBox) {
  std::string root = make_root("versions", XRFS_SYSLOG_SO);
  std::string shots = xrfs_test::base_dir() + "/shots";
  std::filesystem::create_directories(shots);
  ProgramRun r = run_program(XRNTVERSIONS_EXE, {"XRFSROOT=" + root,
                                                "SystemRoot=" + root + "/windows",
                                                "XRFS_BOXWATCH_SHOTS=" + shots});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u) << r.err;
  EXPECT_EQ(r.lines[0],
            "BOX Halcyra Subsystem Versions|\\nServer not installed.\\n\\nClient not "
            "installed.\\n|information|400|none");
  std::ifstream shot(shots + "/box-1.png", std::ios::binary);
  char signature[8] = {};
  shot.read(signature, sizeof signature);
  EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
}
