// Network namespaces of the cluster tests; see netns.h.
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace cluster_test {

namespace {

// Set before main; a plain buffer, since static strings may not exist yet.
bool g_private = false;
// Filled only on failure, and read by private_network only while g_private stays false.
char g_why[256] = "";

// Returns false when the open fails or the write is short, so a partial write to a /proc map file
// counts as failure.
bool write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == ssize_t(strlen(text));
}

// Runs while the process has one thread: unshare refuses a user namespace
// to a threaded process.
__attribute__((constructor)) void enter_private_network() {
  // Keeps the root attempt's refusal so g_why can report it ahead of the fallback's error.
  char first[128] = "";
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) == 0) {
      g_private = true;
      return;
    }
    snprintf(first, sizeof first, "unshare(CLONE_NEWNET): %s; ", strerror(errno));
  }
  // Read before unshare, since the caller's ids are unmapped inside the new user namespace until
  // the maps are written.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    snprintf(g_why, sizeof g_why, "%sunshare(CLONE_NEWUSER|CLONE_NEWNET): %s", first,
             strerror(errno));
    return;
  }
  char map[64];
  snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
  // setgroups must read "deny" before an unprivileged gid_map write is allowed. "0 <id> 1" maps
  // the caller to root inside.
  bool mapped = write_file("/proc/self/setgroups", "deny") &&
                write_file("/proc/self/uid_map", map);
  snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
  mapped = mapped && write_file("/proc/self/gid_map", map);
  if (!mapped) {
    snprintf(g_why, sizeof g_why, "%suser namespace id maps: %s", first, strerror(errno));
    return;
  }
  g_private = true;
}

}  // namespace

bool private_network(std::string* why) {
  if (!g_private && why) *why = g_why;
  return g_private;
}

std::unique_ptr<NetNs> NetNs::create(std::string* error) {
  int fd = -1;
  int err = 0;
  // A throwaway thread unshares, so the calling thread keeps its namespace. thread-self names the
  // new one, and the descriptor keeps it alive after the thread ends. fd and err are read only
  // after join.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }).join();
  if (fd < 0) {
    *error = std::string("new network namespace: ") + strerror(err);
    return nullptr;
  }
  return std::unique_ptr<NetNs>(new NetNs(fd));
}

NetNs::~NetNs() { close(fd_); }

void run_in(const NetNs* ns, const std::function<void()>& fn) {
  std::thread([&] {
    if (ns && setns(ns->fd(), CLONE_NEWNET) != 0) {
      perror("setns");
      abort();  // running fn in the wrong namespace would test the wrong host
    }
    fn();
  }).join();
}

const std::string& ip_program() {
  // Resolved once, then cached, even when empty.
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (access(p, X_OK) == 0) return std::string(p);
    return std::string();
  }();
  return path;
}

bool ip(const NetNs* ns, const std::vector<std::string>& args, std::string* error,
        const NetNs* target) {
  std::string command = "ip";
  std::vector<std::string> words;
  // Replaced by /proc/self/fd/N, a path the child can open because it inherits the descriptor
  // under the same number.
  std::string target_path = target ? "/proc/self/fd/" + std::to_string(target->fd()) : "";
  for (const auto& a : args) {
    words.push_back(a == "{target}" ? target_path : a);
    command += " " + words.back();
  }
  if (ip_program().empty()) {
    *error = command + ": iproute2's ip is not installed";
    return false;
  }
  // Built before fork, since allocating is not async-signal-safe in the child.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ip_program().c_str()));
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = command + ": pipe: " + strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (ns && setns(ns->fd(), CLONE_NEWNET) != 0) _exit(126);
    // Clears O_CLOEXEC so the descriptor survives exec.
    if (target) fcntl(target->fd(), F_SETFD, 0);  // ip opens it by its /proc path
    // The dup2 copies lack O_CLOEXEC, so output reaches the pipe after exec while the pipe's own
    // ends close.
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Closing the write end lets read hit end-of-file when the child exits. On a failed fork, read
  // ends at once and the status check reports failure.
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = command + " failed: " + text;
    return false;
  }
  return true;
}

}  // namespace cluster_test
