// The xrfs-standin program as a person starts it: it prints its ports, and
// what the libraries it runs log (the disk scan's notices) goes to its own
// log on standard error from the first line on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_env.h"
#include "support/test_env.h"

namespace {

struct StandinRun {
  std::string out;  // standard output up to the port line
  std::string err;
  int exit_code = -1;
};

// Starts the program with --scan-disks on an empty scenario, waits (at most
// 10 s, a safety bound) for its port line, then ends it with SIGTERM.
StandinRun run_standin() {
  StandinRun run;
  const std::string base = xrfs_test::base_dir() + "/standin";
  std::filesystem::create_directories(base + "/root/config");
  std::ofstream(base + "/scenario") << "";
  const std::string err_path = base + "/err.txt";
  xrfs_test::ChildEnvironment env({"XRFS_DEVMAP=" + base + "/devices.map"});
  std::ofstream(base + "/devices.map") << "";

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string root = base + "/root", scenario = base + "/scenario";
  char* argv[] = {const_cast<char*>(XRFS_STANDIN_EXE), const_cast<char*>("--root"), root.data(),
                  const_cast<char*>("--scenario"), scenario.data(),
                  const_cast<char*>("--pmap-port"), const_cast<char*>("0"),
                  const_cast<char*>("--scan-disks"), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, XRFS_STANDIN_EXE, &fa, nullptr, argv, env.envp());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start " << XRFS_STANDIN_EXE;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run.out.find("port mapper on port") == std::string::npos ||
         run.out.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no port line; so far: " << run.out;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::ifstream in(err_path);
  std::stringstream ss;
  ss << in.rdbuf();
  run.err = ss.str();
  return run;
}

}  // namespace

// The disk scan at start logs a notice on a host whose filter driver keeps
// no drive list yet; it reaches the program's log, not the library's
// "called before library initialized" complaint.
TEST(StandinProgram, LogsFromTheStart) {
  StandinRun r = run_standin();
  EXPECT_NE(r.out.find("xrfs-standin: port mapper on port "), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("before library initialized"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("xrfs-standin: *Notice*: Can't clear registry entries for filter\n"),
            std::string::npos)
      << r.err;
}
