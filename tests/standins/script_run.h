// A script run as a user runs it at a terminal, seen from outside: started
// in a session of its own (setsid), signalled as a terminal or a user
// signals it, and its processes found by that session and by the PID
// namespaces its processes run in (/proc as this process sees it). The
// test is the reaper of what its runs leave (become_reaper), as the user's
// init is: a process that ended is gone once reaped, whatever reaper the
// test itself has.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spawned.h"

namespace standin_test {

struct ProcEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t sid = 0;
  ino_t pid_ns = 0;  // 0 where it cannot be read
};

// The whole text of a /proc file, "" when it cannot be read (its process
// may end while it is read).
inline std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

inline ino_t pid_namespace_of(pid_t pid) {
  struct stat st;
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
  return stat(link.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every process this process can see, zombies too.
inline std::vector<ProcEntry> all_processes() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text("/proc/" + name + "/stat");
    if (stat.empty()) continue;
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    ProcEntry p;
    std::string state, ppid, pgrp, sid;
    fields >> state >> ppid >> pgrp >> sid;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.state = state.empty() ? '?' : state[0];
    p.ppid = static_cast<pid_t>(std::atol(ppid.c_str()));
    p.sid = static_cast<pid_t>(std::atol(sid.c_str()));
    p.pid_ns = pid_namespace_of(p.pid);
    out.push_back(p);
  }
  return out;
}

// Orphans of a killed run come to this process, not to an init that may
// not reap them.
inline void become_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Reaps the children of this process that have ended, but for kept (a
// run's leader, whose number stays its session's while it is not reaped).
inline void reap_ended_children(pid_t kept = 0) {
  for (const ProcEntry& p : all_processes())
    if (p.ppid == getpid() && p.state == 'Z' && p.pid != kept) waitpid(p.pid, nullptr, WNOHANG);
}

// What is left of a run: the processes of its session, and those of the
// PID namespaces given (wherever they are), as "pid state" texts.
inline std::vector<std::string> processes_left(pid_t sid, const std::set<ino_t>& namespaces) {
  reap_ended_children(sid);
  std::vector<std::string> left;
  for (const ProcEntry& p : all_processes()) {
    if (p.pid == sid && p.state == 'Z') continue;
    const bool in_ns = p.pid_ns != 0 && namespaces.count(p.pid_ns) != 0;
    if (p.sid == sid || in_ns) {
      std::string text = proc_text("/proc/" + std::to_string(p.pid) + "/cmdline");
      for (char& c : text)
        if (c == '\0') c = ' ';
      left.push_back(std::to_string(p.pid) + " " + p.state + " " + text);
    }
  }
  return left;
}

// What is left of a run once timeout_ms passed or nothing is (see
// processes_left); what is left is then killed.
inline std::vector<std::string> processes_left_after(pid_t sid, const std::set<ino_t>& namespaces, int timeout_ms);

// The PID namespaces of a session's processes other than this process's,
// each held open while this lives: the number of a namespace that has ended
// goes to the next one made, and another run's processes (a test running
// beside this one) would be taken for this run's.
class HeldNamespaces {
 public:
  explicit HeldNamespaces(pid_t sid) {
    const ino_t own = pid_namespace_of(getpid());
    for (const ProcEntry& p : all_processes()) {
      if (p.sid != sid || p.pid_ns == 0 || p.pid_ns == own || inos_.count(p.pid_ns) != 0) continue;
      const int fd = open(("/proc/" + std::to_string(p.pid) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_ino == p.pid_ns) {
        inos_.insert(p.pid_ns);
        fds_.push_back(fd);
      } else {
        close(fd);
      }
    }
  }
  ~HeldNamespaces() {
    for (int fd : fds_) close(fd);
  }
  HeldNamespaces(const HeldNamespaces&) = delete;
  HeldNamespaces& operator=(const HeldNamespaces&) = delete;
  const std::set<ino_t>& inos() const { return inos_; }

 private:
  std::set<ino_t> inos_;
  std::vector<int> fds_;
};

// Polls cond every 20 ms until it holds or timeout_ms passed; whether it held.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::vector<std::string> processes_left_after(pid_t sid, const std::set<ino_t>& namespaces, int timeout_ms) {
  std::vector<std::string> left;
  wait_until(
      [&] {
        left = processes_left(sid, namespaces);
        return left.empty();
      },
      timeout_ms);
  for (const std::string& l : left) kill(static_cast<pid_t>(std::stol(l)), SIGKILL);
  return left;
}

// Starts s in a session of its own (its pid is the session's and the
// process group's), with the signals `ignored` names (as trap takes them)
// ignored: "INT QUIT" as a shell starts its background commands, "HUP" as
// nohup does; with the others at their defaults. -1 on failure.
inline pid_t start_in_session(SpawnSpec s, const std::string& ignored = "") {
  if (!ignored.empty())
    s.argv.insert(s.argv.begin(), {"/bin/sh", "-c", "trap '' " + ignored + "; exec \"$@\"", "sh"});
  s.own_session = true;
  return spawn(s);
}

// The exit code of pid as a shell gives it, pid left unreaped (its number
// stays its session's until reaped), or -2 when it runs past timeout_ms (it
// is then killed with its session's group, and reaped).
inline int wait_code_unreaped(pid_t pid, int timeout_ms) {
  siginfo_t info{};
  const bool ended = wait_until(
      [&] {
        info = siginfo_t{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      timeout_ms);
  if (!ended) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
  }
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// The exit code of pid as a shell gives it (128 + the signal that ended
// it), or -2 when it runs past timeout_ms (it is then killed with its
// session's group).
inline int wait_code(pid_t pid, int timeout_ms) {
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
  if (!ended) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace standin_test
