// The stand-in peer as a child process; see standin_proc.h.
#include "hyload/standin_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace hyload {

StandinProcess::~StandinProcess() { stop(); }

bool StandinProcess::start(const std::string& program, const std::string& root,
                           const std::string& scenario_path, std::string* error) {
  scenario_path_ = scenario_path;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'ed program; only the copy that dup2 places on
  // descriptor 1 survives the exec, since dup2 does not carry the flag over.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  // Taken before the fork so the child can tell whether the parent had already died before its
  // death signal was set.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, no SIGTERM would ever come, so the child leaves
    // at once.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    const char* argv[] = {program.c_str(), "--root",      root.c_str(), "--scenario",
                          scenario_path.c_str(), "--pmap-port", "0",          nullptr};
    execv(program.c_str(), const_cast<char* const*>(argv));
    _exit(127);
  }
  // Without this close the parent's own write end would keep the pipe open, and a dead child would
  // show as a time-out rather than as end of file.
  close(fds[1]);
  pid_ = pid;
  out_ = fds[0];
  std::string line;
  if (!read_line(&line, 10000)) {
    *error = "the stand-in peer did not start (" + program + ")";
    stop();
    return false;
  }
  unsigned pmap = 0, ns = 0;
  // Only the port mapper's port is kept; the name server's port is read just so the whole line has
  // to match.
  if (sscanf(line.c_str(), "xrfs-standin: port mapper on port %u, name server on port %u", &pmap,
             &ns) != 2) {
    *error = "unexpected first line of the stand-in peer: " + line;
    stop();
    return false;
  }
  pmap_port_ = uint16_t(pmap);
  return true;
}

// pending_ keeps bytes read past the last newline, so when one read brings several lines, the rest
// wait for later calls; the deadline covers the whole call, not each poll.
bool StandinProcess::read_line(std::string* line, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    int rc = poll(&p, 1, int(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    // Zero means the child closed its output, for example because it exited.
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
  }
}

bool StandinProcess::reload(const std::string& text, int timeout_ms, std::string* error) {
  {
    // Written whole under another name and renamed over, so the child never
    // reads half a file.
    std::string tmp = scenario_path_ + ".new";
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
    f.close();
    if (!f || rename(tmp.c_str(), scenario_path_.c_str()) != 0) {
      *error = "cannot write " + scenario_path_;
      return false;
    }
  }
  if (kill(pid_, SIGHUP) != 0) {
    *error = std::string("kill: ") + strerror(errno);
    return false;
  }
  std::string line;
  // Other lines of the child are skipped until the confirmation comes.
  while (read_line(&line, timeout_ms)) {
    if (line == "xrfs-standin: scenario reloaded") return true;
  }
  *error = "the stand-in peer did not confirm a reload";
  return false;
}

void StandinProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Retried on EINTR so the child is reaped rather than left behind.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
}

}  // namespace hyload
