// Helper processes a multi-process test starts and releases together.
//
// Each child gets a "go" pipe of its own on descriptor 3 and the group's
// report pipe on descriptor 4. A child announces itself ready (or reports a
// result) with one short line on 4 and waits for its next round by reading
// one byte from 3 (proc_group_child.h). The test calls go() once all children
// of a round have reported, so every round starts in all children within the
// same moment and a race between them is met in every run, not once in many.
// Children still running when the group ends are killed and reaped.
// One thread uses a group.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace xrfs_test {

class ProcGroup {
 public:
  ProcGroup() {
    if (pipe2(report_, O_CLOEXEC) != 0) report_[0] = report_[1] = -1;
  }
  ~ProcGroup() {
    for (auto& [pid, go] : children_) {
      close(go);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(report_[0]);
    close(report_[1]);
  }
  ProcGroup(const ProcGroup&) = delete;
  ProcGroup& operator=(const ProcGroup&) = delete;

  // Starts argv[0] with argv (no shell); standard output goes to out_path
  // (appended) when given, else to /dev/null. The pid, or -1.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path = "") {
    int go[2];
    if (report_[1] < 0 || pipe2(go, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, go[0], 3);
    posix_spawn_file_actions_adddup2(&fa, report_[1], 4);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(go[0]);
    if (rc != 0) {
      close(go[1]);
      return -1;
    }
    children_[pid] = go[1];
    return pid;
  }

  // Starts the next round in every child.
  void go() {
    for (auto& [pid, fd] : children_) {
      ssize_t n = write(fd, "g", 1);
      (void)n;
    }
  }
  // Starts the next round in one child.
  void go(pid_t pid) {
    auto it = children_.find(pid);
    if (it == children_.end()) return;
    ssize_t n = write(it->second, "g", 1);
    (void)n;
  }

  // The next report line of any child; false when none comes within
  // timeout_ms (a safety bound) or every child has ended.
  bool report(std::string* line, int timeout_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{report_[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(report_[0], buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends sig to a child and reaps it; its exit status as waitpid gives it.
  int end(pid_t pid, int sig) {
    auto it = children_.find(pid);
    if (it == children_.end()) return -1;
    if (sig) kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(it->second);
    children_.erase(it);
    return status;
  }

  // Waits for a child to end by itself: its exit code, or -1 when a signal
  // ended it.
  int wait(pid_t pid) {
    int status = end(pid, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& [pid, fd] : children_) out.push_back(pid);
    return out;
  }

 private:
  int report_[2] = {-1, -1};
  std::map<pid_t, int> children_;  // pid -> write end of its go pipe
  std::string pending_;
};

}  // namespace xrfs_test
