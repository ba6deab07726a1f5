#include "reaper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "signals.h"

namespace supervisor {

namespace {

constexpr long long kGraceMs = 2000;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The whole text of a small /proc file (malloc'd), or null.
char* read_text(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t size = 0, cap = 256;
  char* text = static_cast<char*>(malloc(cap));
  for (ssize_t n; text != nullptr && (n = read(fd, text + size, cap - size - 1)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size += static_cast<size_t>(n);
    if (cap - size < 64) {
      char* bigger = static_cast<char*>(realloc(text, cap *= 2));
      if (bigger == nullptr) free(text);
      text = bigger;
    }
  }
  close(fd);
  if (text != nullptr) text[size] = '\0';
  return text;
}

// Sends sig to every process under pid, as /proc lists each of its
// threads' children: deepest first (each one's children read before it is
// signalled), or each one before its children.
void signal_each_under(pid_t pid, int sig, bool parents_first) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = opendir(path);
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char children[512];
    snprintf(children, sizeof children, "%s/%s/children", path, e->d_name);
    char* text = read_text(children);
    if (text == nullptr) continue;
    for (char* p = text;;) {
      char* end = nullptr;
      const long child = strtol(p, &end, 10);
      if (end == p || child <= 0) break;
      p = end;
      if (parents_first) kill(static_cast<pid_t>(child), sig);
      signal_each_under(static_cast<pid_t>(child), sig, parents_first);
      if (!parents_first) kill(static_cast<pid_t>(child), sig);
    }
    free(text);
  }
  closedir(d);
}

}  // namespace

void signal_under(pid_t pid, int sig) {
  // Before a KILL every process is stopped, each before its children, so
  // none acts on the end of another killed before it (a script going on to
  // its next line once the step it waited for was killed).
  if (sig == SIGKILL) signal_each_under(pid, SIGSTOP, true);
  signal_each_under(pid, sig, false);
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void Reaper::signal_all(int sig) {
  if (scope_ == Scope::kNamespace) {
    kill(-1, sig);
  } else {
    signal_under(getpid(), sig);
  }
}

void Reaper::interrupt(int sig) {
  if (first_ != 0) return;
  first_ = sig;
  deadline_ms_ = now_ms() + kGraceMs;
  signal_all(sig == SIGHUP ? SIGHUP : SIGTERM);
}

bool Reaper::reap() {
  for (;;) {
    int status = 0;
    const pid_t p = waitpid(-1, &status, WNOHANG);
    if (p == script_) {
      status_ = status;
      script_done_ = true;
    }
    if (p > 0 || (p < 0 && errno == EINTR)) continue;
    return p == 0;
  }
}

int Reaper::wait(int sfd, int order_fd) {
  for (;;) {
    const bool left = reap();
    if (script_done_ && (first_ == 0 || !left || scope_ == Scope::kPlain || now_ms() >= deadline_ms_)) break;
    // A plain run's script may take its time over its own clean-up.
    if (first_ != 0 && !killed_ && scope_ != Scope::kPlain && now_ms() >= deadline_ms_) {
      killed_ = true;
      signal_all(SIGKILL);
      continue;
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {order_fd, POLLIN, 0}};
    long long timeout = -1;
    if (first_ != 0 && !killed_ && scope_ != Scope::kPlain)
      timeout = deadline_ms_ > now_ms() ? deadline_ms_ - now_ms() : 0;
    if (poll(fds, order_fd >= 0 ? 2 : 1, static_cast<int>(timeout)) < 0 && errno != EINTR) break;
    for (int sig; (sig = take_signal(sfd)) != 0;)
      if (sig != SIGCHLD) interrupt(sig);
    if (order_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      unsigned char order[16];
      const ssize_t n = read(order_fd, order, sizeof order);
      // The process above the run is gone: the run ends with it.
      if (n == 0) {
        first_ = SIGKILL;
        break;
      }
      for (ssize_t i = 0; i < n; ++i) interrupt(order[i]);
    }
  }
  if (scope_ == Scope::kSubreaper) {
    // What the script left is killed and waited for until none is left (one
    // may fork while it is found: its child comes here in turn).
    while (reap()) {
      signal_all(SIGKILL);
      waitpid(-1, nullptr, 0);
    }
  }
  return first_ != 0 ? 128 + first_ : exit_code(status_);
}

}  // namespace supervisor
