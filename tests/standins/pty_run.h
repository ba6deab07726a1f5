// A script started as a user starts it at a terminal: in a session of its
// own whose controlling terminal is a pseudo-terminal the test holds, so
// that Ctrl-C is what a user's is, the terminal's INT to its foreground
// process group. What it writes to the terminal is read as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spawned.h"
#include "support/child_env.h"

namespace standin_test {

class PtyRun {
 public:
  // Starts s.argv (s.env, s.cwd; its output is the terminal's) and returns
  // once it runs.
  explicit PtyRun(const SpawnSpec& s) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    xrfs_test::ChildEnvironment env(s.env);
    std::vector<char*> args;
    for (const std::string& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The time starts once the program runs with the terminal its own: a
    // pipe that its exec closes.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(started[0]);
      setsid();
      const int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0) _exit(126);
      ioctl(fd, TIOCSCTTY, 0);
      for (int i = 0; i < 3; ++i) dup2(fd, i);
      if (fd > 2) close(fd);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), env.envp());
      _exit(127);
    }
    close(started[1]);
    char none;
    while (read(started[0], &none, 1) < 0 && errno == EINTR) {
    }
    close(started[0]);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN) break;  // EIO: no process holds the terminal
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PtyRun() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  pid_t pid() const { return pid_; }
  // Ctrl-C at the terminal.
  void ctrl_c() const {
    if (write(master_, "\x03", 1) != 1) {
    }
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace standin_test
