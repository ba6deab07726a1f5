// A program a test starts as a shell would: standard output and error into
// files (or /dev/full), optionally as the leader of a process group of its
// own (as a terminal's job is) or of a session of its own (setsid), with
// INT, TERM and HUP at their defaults so a script can trap them. Waits end
// within a time-out; what is still running then is killed, group and all.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_env.h"

namespace standin_test {

struct SpawnSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // changes, as ChildEnvironment takes them
  std::string cwd;
  std::string out = "/dev/null";
  std::string err = "/dev/null";
  bool own_group = false;
  bool own_session = false;
};

inline pid_t spawn(const SpawnSpec& s) {
  xrfs_test::ChildEnvironment env(s.env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (s.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (s.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  for (const std::string& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.envp()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit code of pid, -1 when a signal ended it, -2 when it ran past
// timeout_ms (it is then killed, with its group when it leads one).
inline int wait_exit(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A script of the source tree's scripts/ folder.
inline std::string script(const char* name) { return std::string(XRFS_SCRIPTS_DIR) + "/" + name; }

// Runs s to its end within timeout_ms (see wait_exit).
inline int run_spawned(const SpawnSpec& s, int timeout_ms) {
  pid_t pid = spawn(s);
  return pid > 0 ? wait_exit(pid, timeout_ms) : -3;
}

}  // namespace standin_test
