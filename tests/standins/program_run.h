// Programs a test starts as a person would (no shell): run one to its end
// within a time-out, or keep one running and read its output as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_env.h"

namespace standin_test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A started program: standard input from /dev/null, standard output on a
// pipe the test reads, standard error into err_path, in the folder cwd.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd, const std::string& err_path)
      : err_path_(err_path) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    xrfs_test::ChildEnvironment child_env(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), child_env.envp()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard output until it holds text followed by a line end, or
  // until timeout_ms passed or the output ended; whether it came.
  bool wait_for(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t at = out_text_.find(text);
      if (at != std::string::npos && out_text_.find('\n', at) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || out_ < 0) return false;
      read_some(static_cast<int>(left));
    }
  }

  // Waits up to timeout_ms for the program to end (sending sig first unless
  // 0); its exit code, or -1 when a signal ended it, -2 when it did not end
  // in time (it is then killed).
  int finish(int sig, int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (sig) kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0, code = -1;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        code = -2;
        break;
      }
      read_some(10);  // the pipe stays drained, so the program never blocks on it
    }
    pid_ = -1;
    // What is left, unless something the program started still holds the pipe.
    for (int i = 0; i < 100 && out_ >= 0; ++i) read_some(10);
    return code;
  }

  const std::string& out() const { return out_text_; }
  std::string err() const { return slurp(err_path_); }
  // Waits until standard error holds text, at most timeout_ms; whether it came.
  bool wait_for_err(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      read_some(10);
    }
    return true;
  }

 private:
  // Takes what standard output holds within timeout_ms; closes it at its end.
  void read_some(int timeout_ms) {
    if (out_ < 0) return;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      out_text_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(out_);
      out_ = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_text_;
  std::string err_path_;
};

struct ProgramRun {
  int code = -1;  // exit code; -1 a signal ended it, -2 it ran past its time-out
  std::string out, err;
};

// Runs a program to its end, killing it after timeout_ms.
inline ProgramRun run_program(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, const std::string& cwd,
                              const std::string& err_path, int timeout_ms) {
  RunningProgram p(argv, env, cwd, err_path);
  ProgramRun r;
  if (!p.started()) return r;
  r.code = p.finish(0, timeout_ms);
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace standin_test
