// Benchmark table rows; see bench_table.h.
#include "bench/harness/bench_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "winsim/checked_output.h"

namespace xrbench {

bool parse_count(const char* text, long lo, long hi, long* out) {
  if (!text || !*text || std::strlen(text) > 18 || std::strspn(text, "0123456789") != std::strlen(text))
    return false;
  const long v = std::strtol(text, nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

namespace {

constexpr long kMaxReps = 9999;

[[noreturn]] void refuse(const char* program, const std::string& why, bool takes_reps) {
  std::fprintf(stderr, "%s: %s\nusage: %s [--smoke]%s\n", program, why.c_str(), program,
               takes_reps ? " [--reps N]" : "");
  std::exit(2);
}

}  // namespace

Args parse_args(int argc, char** argv, bool takes_reps) {
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const char* program = argc > 0 ? (slash ? slash + 1 : argv[0]) : "benchmark";
  winsim::check_stdout_at_exit(program);
  Args a;
  bool smoke = false;
  long reps = a.reps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s [--smoke]%s\n", program, takes_reps ? " [--reps N]" : "");
      std::printf("--smoke: tiny sizes, one round (a check that the program works, not a timing)\n");
      if (takes_reps) std::printf("--reps N: rounds, 1 to %ld (5 unless given)\n", kMaxReps);
      std::exit(0);
    } else if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--reps" && takes_reps) {
      if (i + 1 >= argc) refuse(program, "--reps needs a number", takes_reps);
      if (!parse_count(argv[++i], 1, kMaxReps, &reps))
        refuse(program,
               "'" + std::string(argv[i]) + "' is not a number of rounds (1 to " +
                   std::to_string(kMaxReps) + ")",
               takes_reps);
    } else {
      refuse(program, "unknown argument '" + arg + "'", takes_reps);
    }
  }
  a.smoke = smoke;
  a.reps = smoke ? 1 : static_cast<int>(reps);
  return a;
}

void interleave(Row* row, int reps, const std::function<double()>& ours,
                const std::function<double()>& anchor) {
  for (int i = 0; i < reps; ++i) {
    double o, a;
    if (i % 2 == 0) {
      o = ours();
      a = anchor();
    } else {
      a = anchor();
      o = ours();
    }
    row->ours.push_back(o);
    row->anchor.push_back(a);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {

std::string number(double v) {
  char b[32];
  if (v >= 100)
    std::snprintf(b, sizeof b, "%.0f", v);
  else if (v >= 10)
    std::snprintf(b, sizeof b, "%.1f", v);
  else
    std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

}  // namespace

bool print_row(const Row& row, const std::string& conditions) {
  std::vector<double> ratios;
  for (size_t i = 0; i < row.ours.size() && i < row.anchor.size(); ++i)
    ratios.push_back(row.anchor[i] > 0 ? row.ours[i] / row.anchor[i] : 0);
  const double r = median(ratios);
  const double lo = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  const double hi = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  const bool holds = row.kind == Goal::AtMost ? r <= row.goal : r >= row.goal;
  const std::string ours = number(median(row.ours)) + " " + row.unit;
  const std::string anchor = number(median(row.anchor)) + " " + row.unit;
  char ratio[64], goal[32];
  std::snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", r, lo, hi);
  std::snprintf(goal, sizeof goal, "%s %.2fx", row.kind == Goal::AtMost ? "<=" : ">=", row.goal);
  const std::string beside = conditions.empty() ? "" : ", " + conditions;
  const std::string shown = ratio + beside;
  std::printf("%s: ours %s, anchor %s, ratio %s over %zu rounds%s, goal %s: %s\n",
              row.measure.c_str(), ours.c_str(), anchor.c_str(), ratio, ratios.size(),
              beside.c_str(), goal, holds ? "holds" : "DOES NOT HOLD");
  std::printf("@row\t%s\t%s\t%s\t%s\t%s\t%s\n", row.measure.c_str(), ours.c_str(),
              anchor.c_str(), shown.c_str(), goal, holds ? "yes" : "no");
  std::fflush(stdout);
  return holds;
}

void print_skip(const std::string& measure, const std::string& goal, const std::string& why) {
  std::printf("%s: skipped: %s\n", measure.c_str(), why.c_str());
  std::printf("@row\t%s\t-\t-\t-\t%s\tskipped: %s\n", measure.c_str(), goal.c_str(), why.c_str());
  std::fflush(stdout);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// The signals that end a program by default at a terminal or by a script.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Six letters and digits of a fresh folder name.
std::string random_suffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return out;
}

}  // namespace

// The folder goes with its benchmark however the benchmark ends (Ctrl-C,
// SIGTERM, SIGKILL, an exit past the destructor, a crash): a guard process
// makes it, then waits on a socket whose other end only the benchmark holds
// and removes the folder when that end closes without the benchmark's word
// that it removed it itself. The guard leaves the benchmark's process group
// and session and ignores the signals that end programs, so the signal that
// ends the benchmark (a terminal's Ctrl-C reaches the whole group) does not
// end the guard too; and since the guard makes the folder, no moment of the
// benchmark's has a folder without its guard.
ScratchDir::ScratchDir(const std::string& tag) {
  const sigset_t ending = ending_signals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  const char* t = std::getenv("TMPDIR");
  const std::string prefix = std::string(t && *t ? t : "/tmp") + "/xrfs-bench-" + tag + "-";
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    path_ = prefix + random_suffix();
    err = start_guard(before);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (err != 0) {
    std::fprintf(stderr, "cannot make a scratch folder %s: %s\n", path_.c_str(), std::strerror(err));
    std::exit(1);
  }
}

int ScratchDir::start_guard(const sigset_t& mask) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  const char* path = path_.c_str();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    return e;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec (the benchmark may have
    // threads). A signal sent to the benchmark's group before the guard left
    // it stays pending: ignoring the ending signals drops it.
    setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    int made = mkdir(path, 0700) == 0 ? 0 : errno;
    if (write(fds[0], &made, sizeof made) != sizeof made || made != 0) _exit(0);
    // The guard holds nothing of the benchmark's but its socket.
    const int in = fds[0] > 2 ? fds[0] : fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (in > 3) close_range(3, static_cast<unsigned>(in) - 1, 0);
    close_range(static_cast<unsigned>(in) + 1, ~0U, 0);
    char word = 0;
    ssize_t n;
    do n = read(in, &word, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) _exit(0);  // removed by the benchmark
    execl("/bin/rm", "rm", "-rf", "--", path, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  int made = EIO;
  ssize_t n;
  do n = read(fds[1], &made, sizeof made);
  while (n < 0 && errno == EINTR);
  if (n != sizeof made) made = EIO;
  if (made != 0) {
    close(fds[1]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return made;
  }
  guard_fd_ = fds[1];
  guard_pid_ = pid;
  return 0;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // The guard's word: nothing left to remove (a folder of that name made
  // by another program since is not this one).
  if (send(guard_fd_, "x", 1, MSG_NOSIGNAL) != 1) {
  }
  close(guard_fd_);
  while (waitpid(guard_pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace xrbench
