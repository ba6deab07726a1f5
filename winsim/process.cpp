// Child processes and folders; see process.h.
#include "winsim/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/status.h"
#include "winsim/winio.h"

extern char** environ;

namespace winsim {

struct Process {
  pid_t pid = -1;
  int exit_pipe = -1;  // read end of the child's exit-code pipe
  bool ended = false;
  int status = 0;      // waitpid status once ended
};

namespace {

constexpr const char* kSystemDir = "C:\\WINDOWS\\system32";
constexpr const char* kExitFdVar = "WINSIM_EXIT_FD";
constexpr const char* kHostDirVar = "XRFS_HOST_DIR";
// The descriptor the child finds its exit-code pipe on.
constexpr int kChildExitFd = 63;

bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool runnable(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(host.c_str(), X_OK) == 0;
}

// The host path of the program a command line names, or "".
std::string find_program(const std::string& name) {
  std::vector<std::string> names;
  std::string base = name.substr(name.find_last_of("\\/:") == std::string::npos
                                     ? 0
                                     : name.find_last_of("\\/:") + 1);
  if (base.find('.') == std::string::npos) names.push_back(name + ".exe");
  names.push_back(name);
  if (name.find_first_of("\\/:") != std::string::npos) {
    for (const auto& n : names) {
      std::string host;
      if (host_path(n, &host) && runnable(host)) return host;
    }
    return "";
  }
  std::vector<std::string> dirs{".", kSystemDir};
  std::string extra = host_setting_get("process.path", "");
  for (size_t at = 0; at <= extra.size();) {
    size_t end = extra.find(';', at);
    if (end == std::string::npos) end = extra.size();
    if (end > at) dirs.push_back(extra.substr(at, end - at));
    at = end + 1;
  }
  for (const auto& dir : dirs)
    for (const auto& n : names) {
      std::string host;
      if (host_path(dir + "\\" + n, &host) && runnable(host)) return host;
    }
  return "";
}


// The state letter and the start time (field 22) of a /proc stat file
// ("pid (name) state ..."); false when it cannot be read.
bool read_stat(const char* path, char* state, uint64_t* start) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name may hold blanks and parentheses: fields count from the last ')'.
  const char* p = strrchr(buf, ')');
  if (!p) return false;
  ++p;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    if (field == 3) *state = *p;
    if (field == 22) *start = strtoull(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  return true;
}

// The text of a /proc file of any length ("" when it cannot be read).
std::string read_small_file(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Waits (a bounded while) until the task of the stat file has stopped or
// ended: a stopped task forks no more, so its list of children is final.
void await_stop(const char* stat_path) {
  long step_ns = 10000;  // 10 us, growing to 1 ms; about 100 ms in all
  for (int i = 0; i < 110; ++i) {
    char state = 0;
    uint64_t start = 0;
    if (!read_stat(stat_path, &state, &start) || (state && strchr("TtZXx", state))) return;
    timespec ts{0, step_ns};
    nanosleep(&ts, nullptr);
    if (step_ns < 1000000) step_ns *= 2;
  }
}

// Ends the child pid with every process under it. Each is stopped before
// its children are read (none can start more, nor act on the end of
// another), then all are killed, each before its parent: a stopped parent
// cannot reap, so every id killed still names the process that was found.
void end_with_descendants(pid_t pid) {
  std::vector<pid_t> found{pid};
  kill(pid, SIGSTOP);
  for (size_t i = 0; i < found.size(); ++i) {
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(found[i]));
    DIR* tasks = opendir(path);
    if (!tasks) continue;
    while (const dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      // Each thread lists the children it started.
      snprintf(path, sizeof path, "/proc/%d/task/%s/stat", static_cast<int>(found[i]), e->d_name);
      await_stop(path);
      snprintf(path, sizeof path, "/proc/%d/task/%s/children", static_cast<int>(found[i]), e->d_name);
      std::string ids = read_small_file(path);
      for (const char* p = ids.c_str();;) {
        char* end = nullptr;
        long child = strtol(p, &end, 10);
        if (end == p || child <= 0) break;
        p = end;
        kill(static_cast<pid_t>(child), SIGSTOP);
        found.push_back(static_cast<pid_t>(child));
      }
    }
    closedir(tasks);
  }
  for (size_t i = found.size(); i-- > 0;) kill(found[i], SIGKILL);
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && blank(line[i])) ++i;
  if (i >= n) return out;
  // The program name: quoted, or up to the first blank; backslashes are plain.
  std::string program;
  if (line[i] == '"') {
    size_t end = line.find('"', i + 1);
    program = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? n : end + 1;
  } else {
    while (i < n && !blank(line[i])) program.push_back(line[i++]);
  }
  out.push_back(program);
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (blank(c) && !quoted) break;
      if (c == '\\') {
        size_t run = 0;
        while (i + run < n && line[i + run] == '\\') ++run;
        if (i + run < n && line[i + run] == '"') {
          arg.append(run / 2, '\\');
          i += run;
          if (run % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(run, '\\');
          i += run;
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

Process* process_start(const char* command_line, bool show) {
  (void)show;
  if (!command_line) return fail(ERROR_INVALID_PARAMETER), nullptr;
  std::vector<std::string> args = split_command_line(command_line);
  if (args.empty() || args[0].empty()) return fail(ERROR_INVALID_NAME), nullptr;
  std::string program = find_program(args[0]);
  if (program.empty()) return fail(ERROR_FILE_NOT_FOUND), nullptr;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(static_cast<DWORD>(set_last_error_from_errno(errno))), nullptr;
  std::vector<std::string> env_text;
  auto is_var = [](const char* entry, const char* name) {
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
  };
  for (char** e = environ; e && *e; ++e) {
    if (is_var(*e, kExitFdVar)) continue;
    // The child finds the host this process uses, from whatever folder.
    if (is_var(*e, kHostDirVar) && (*e)[strlen(kHostDirVar) + 1] != '\0') {
      env_text.push_back(std::string(kHostDirVar) + "=" + host_dir());
      continue;
    }
    env_text.emplace_back(*e);
  }
  // The descriptor and this process: only the program started here (its
  // parent is this process) hands its code back; descendants that inherit
  // the variable leave the pipe alone.
  env_text.push_back(std::string(kExitFdVar) + "=" + std::to_string(kChildExitFd) + ":" +
                     std::to_string(getpid()));
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildExitFd);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail(static_cast<DWORD>(set_last_error_from_errno(rc))), nullptr;
  }
  auto* p = new Process;
  p->pid = pid;
  p->exit_pipe = fds[0];
  return p;
}

DWORD process_wait(Process* p, DWORD ms) {
  if (!p) return fail(ERROR_INVALID_HANDLE), WAIT_FAILED;
  uint64_t deadline = ms == INFINITE ? UINT64_MAX : monotonic_ms() + ms;
  long step_ns = 1000000;  // 1 ms, growing to 20 ms
  for (;;) {
    if (p->ended) return WAIT_OBJECT_0;
    int status = 0;
    pid_t r = waitpid(p->pid, &status, WNOHANG);
    if (r == p->pid) {
      p->ended = true;
      p->status = status;
      return WAIT_OBJECT_0;
    }
    if (r < 0 && errno != EINTR) {
      set_last_error_from_errno(errno);
      return WAIT_FAILED;
    }
    uint64_t now = monotonic_ms();
    if (now >= deadline) return WAIT_TIMEOUT;
    uint64_t left_ns = (deadline - now) * 1000000u;
    timespec ts{0, static_cast<long>(std::min<uint64_t>(left_ns, static_cast<uint64_t>(step_ns)))};
    nanosleep(&ts, nullptr);
    if (step_ns < 20000000) step_ns *= 2;
  }
}

bool process_exit_code(Process* p, DWORD* code) {
  if (!p || !code) return fail(ERROR_INVALID_PARAMETER);
  if (!p->ended) return fail(ERROR_INVALID_STATE);
  uint8_t b[4];
  int flags = fcntl(p->exit_pipe, F_GETFL);
  if (flags >= 0) fcntl(p->exit_pipe, F_SETFL, flags | O_NONBLOCK);
  ssize_t got = read(p->exit_pipe, b, sizeof b);
  if (got == 4) {
    *code = DWORD{b[0]} | DWORD{b[1]} << 8 | DWORD{b[2]} << 16 | DWORD{b[3]} << 24;
  } else if (WIFEXITED(p->status)) {
    *code = static_cast<DWORD>(WEXITSTATUS(p->status));
  } else {
    *code = ERROR_PROCESS_ABORTED;
  }
  return true;
}

void process_close(Process* p) {
  if (!p) return;
  if (p->exit_pipe >= 0) close(p->exit_pipe);
  // A child the caller stops waiting for (a wait that timed out or failed)
  // must not go on changing things behind it: it is ended here with what it
  // started, and reaped before the caller goes on. Until it is reaped its id
  // names no other process. The first wait finds it running only in the
  // process that started it: a forked copy of the caller closing its copy of
  // the Process leaves its parent's child alone.
  if (!p->ended && waitpid(p->pid, nullptr, WNOHANG) == 0) {
    end_with_descendants(p->pid);
    while (waitpid(p->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  delete p;
}

int process_id(const Process* p) { return p ? static_cast<int>(p->pid) : -1; }

void process_exit(DWORD code) {
  // "<descriptor>:<parent>": written only when that parent started this
  // process, so that a program run by a script the parent started cannot
  // answer for the script.
  const char* fd_text = getenv(kExitFdVar);
  if (fd_text && *fd_text) {
    char* end = nullptr;
    long fd = strtol(fd_text, &end, 10);
    long parent = end && *end == ':' ? strtol(end + 1, &end, 10) : -1;
    if (end && *end == '\0' && fd >= 0 && fd <= INT_MAX && parent > 0 &&
        parent == static_cast<long>(getppid())) {
      uint8_t b[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                      static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
      // A parent that stopped waiting has closed its end: the write fails
      // instead of ending this process by the signal.
      signal(SIGPIPE, SIG_IGN);
      ssize_t ignored = write(static_cast<int>(fd), b, sizeof b);
      (void)ignored;
    }
  }
  // Only the low byte reaches any other parent: a failure must not read as 0.
  int status = static_cast<int>(code & 0xFF);
  if (status == 0 && code != 0) status = 255;
  exit(status);
}

uint64_t process_start_ticks(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  char state = 0;
  uint64_t start = 0;
  if (!read_stat(path, &state, &start) || state == 'Z' || state == 'X' || state == 'x') return 0;
  return start;
}

bool process_alive(int pid, uint64_t start_ticks) {
  uint64_t now = process_start_ticks(pid);
  return now != 0 && now == start_ticks;
}

}  // namespace winsim

UINT GetSystemDirectoryA(char* buffer, UINT size) {
  UINT n = static_cast<UINT>(strlen(winsim::kSystemDir));
  if (!buffer || size <= n) return n + 1;
  memcpy(buffer, winsim::kSystemDir, n + 1);
  return n;
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  std::vector<char> cwd(PATH_MAX + 1);
  if (!getcwd(cwd.data(), cwd.size())) {
    winsim::set_last_error_from_errno(errno);
    return 0;
  }
  DWORD n = static_cast<DWORD>(strlen(cwd.data()));
  if (!buffer || size <= n) return n + 1;
  memcpy(buffer, cwd.data(), n + 1);
  return n;
}

BOOL SetCurrentDirectoryA(const char* path) {
  std::string host;
  if (!path || !winsim::host_path(path, &host)) return FALSE;
  if (chdir(host.c_str()) != 0) {
    winsim::set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}
