// Trace log writer and rotation.
//
// Rotation is split in two so that writers are stalled only for a rename and
// an open, however many predecessors are kept:
//  1. under the write lock the live file is renamed to a private staging name
//     in the same folder and a new live file is opened (when that open fails,
//     the staging file is renamed back and writing goes on in the old file);
//  2. after the lock is released, the rotating thread moves the predecessors
//     up by one (deleting the oldest) and renames the staging file to
//     "<path>_1.txt". A second mutex keeps these shifts in the order their
//     rotations were staged.
// Every line is one append-mode write of a whole line under the write lock, so
// lines never interleave or tear. No step overwrites or deletes a file that
// still holds log lines other than the oldest predecessor: the renames never
// replace an existing file (as on the system's original platform), so when one
// of them fails its file stays where it was and the files behind it stay too
// (the staging file then keeps the rotated-out log under its staging name).
#include "common/base/tracelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "winsim/paths.h"

namespace {

pthread_mutex_t g_write_lock = PTHREAD_MUTEX_INITIALIZER;
// Descriptor: 1 until a file is opened, negative when writing is off. Read
// without the lock only for the early "writing is off" test.
std::atomic<int> g_fd{1};
int g_opened;
char* g_path;             // the system path as given, or null
std::string g_host_path;  // its host form
uint64_t g_limit;
int g_count;
uint64_t g_size;
unsigned g_stage_seq;
std::atomic<int> g_fail_opens{0};

// Rotations staged under the write lock whose predecessors are not yet moved.
struct pending_shift {
  std::string base;     // host path of the live file
  std::string staging;  // the rotated-out live file, or empty
  int count;
};
std::deque<pending_shift> g_pending;  // guarded by g_write_lock
std::mutex g_shift_lock;              // taken before g_write_lock, never after
thread_local uint64_t t_rotations;

const char kLetters[] = "DIWEFC";
const char kRotating[] = "Rotating Log File\n";

int open_log(const std::string& host) {
  if (g_fail_opens.load() > 0) {
    g_fail_opens.fetch_sub(1);
    return -1;
  }
  return open(host.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Writes all of len bytes unless the descriptor fails; returns the bytes written.
size_t write_all(int fd, const char* p, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Renames from to to unless to exists. Returns 0 or -1.
int rename_noreplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing
  // target just the same.
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno == EEXIST || errno == ENOENT) return -1;
  struct stat st;
  if (lstat(to, &st) == 0) return -1;
  return rename(from, to);
}

void close_fd(int fd) {
  if (fd > 2) close(fd);
}

std::string numbered(const std::string& base, int k) {
  return base + "_" + std::to_string(k) + ".txt";
}

// Step 1 of a rotation; the write lock is held. Returns true when a shift is
// to follow (filled into *out).
bool stage_rotation(int count, const std::string& host, pending_shift* out) {
  if (host.empty()) return false;
  int old_fd = g_fd.load();
  if (count == 0) {
    // No predecessors are kept: reopen the same path (it may have been
    // removed or replaced meanwhile).
    int fd = open_log(host);
    if (fd < 0) return false;
    g_fd.store(fd);
    close_fd(old_fd);
    return false;
  }
  std::string staging = host + ".rotating." + std::to_string(getpid()) + "." +
                        std::to_string(++g_stage_seq);
  if (rename_noreplace(host.c_str(), staging.c_str()) != 0) staging.clear();
  int fd = open_log(host);
  if (fd < 0) {
    // Keep writing into the old file under its old name.
    if (!staging.empty()) rename_noreplace(staging.c_str(), host.c_str());
    return false;
  }
  g_fd.store(fd);
  close_fd(old_fd);
  *out = pending_shift{host, staging, count};
  return true;
}

// Step 2: moves the predecessors up and names the staged file "_1".
void run_shift(const pending_shift& s) {
  unlink(numbered(s.base, s.count).c_str());
  for (int k = s.count; k >= 2; --k)
    rename_noreplace(numbered(s.base, k - 1).c_str(), numbered(s.base, k).c_str());
  if (!s.staging.empty()) rename_noreplace(s.staging.c_str(), numbered(s.base, 1).c_str());
}

// Runs every staged shift, oldest first.
void drain_shifts() {
  std::lock_guard<std::mutex> order(g_shift_lock);
  for (;;) {
    pending_shift s;
    mutex_lock(&g_write_lock);
    bool have = !g_pending.empty();
    if (have) {
      s = std::move(g_pending.front());
      g_pending.pop_front();
    }
    mutex_unlock(&g_write_lock);
    if (!have) return;
    run_shift(s);
  }
}

// "mmdd HH:MM:SS" of the seconds into buf, or "????".
void format_stamp(int64_t seconds, char* buf, size_t size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tmv;
  if (!localtime_r(&t, &tmv) || strftime(buf, size, "%m%d %H:%M:%S", &tmv) == 0)
    snprintf(buf, size, "????");
}

}  // namespace

void log_clock(int64_t* seconds, int32_t* microseconds) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = ts.tv_sec;
  *microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
}

int log_file_open(const char* path, int limit, int count) {
  bool to_stderr = strcmp(path, "-") == 0;
  // The path is translated before the lock is taken: the translation may take
  // the host store's locks, and the write lock is never held around another.
  std::string host = to_stderr ? std::string() : winsim::host_path(path);
  mutex_lock(&g_write_lock);
  g_limit = static_cast<uint64_t>(static_cast<int64_t>(limit));
  g_count = count;
  g_opened = 1;
  int old_fd = g_fd.load();
  free(g_path);
  g_path = nullptr;
  g_host_path.clear();
  if (to_stderr) {
    g_fd.store(2);
    g_limit = 0;
  } else {
    int fd = host.empty() ? -1 : open_log(host);
    g_size = 0;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) g_size = static_cast<uint64_t>(st.st_size);
    g_fd.store(fd);
    g_path = strdup(path);
    g_host_path = host;
  }
  if (old_fd != g_fd.load()) close_fd(old_fd);
  int ok = g_fd.load() != -1;
  mutex_unlock(&g_write_lock);
  return ok;
}

void log_file_settings(int* opened, int* descriptor, const char** path, uint64_t* limit,
                       int* count) {
  if (opened) *opened = g_opened;
  if (descriptor) *descriptor = g_fd.load();
  if (path) *path = g_path;
  if (limit) *limit = g_limit;
  if (count) *count = g_count;
}

void log_noop(int, const char*, ...) {}

uint64_t log_file_rotations_by_thread() { return t_rotations; }

void log_to_file(int letter_index, const char* format, ...) {
  if (g_fd.load(std::memory_order_relaxed) < 0) return;

  int64_t sec;
  int32_t usec;
  log_clock(&sec, &usec);
  char stamp[64];
  format_stamp(sec, stamp, sizeof stamp);

  char line[LOG_LINE_SIZE];
  int head;
  if (letter_index == 0)
    head = snprintf(line, sizeof line, "(D) [%s.%06d] ", stamp, static_cast<int>(usec));
  else {
    // A letter index outside the table is written as "?" rather than read
    // from past its end.
    char letter = (letter_index > 0 && letter_index < 6) ? kLetters[letter_index] : '?';
    head = snprintf(line, sizeof line, "(%c) [%s] ", letter, stamp);
  }
  va_list ap;
  va_start(ap, format);
  int body = vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, ap);
  va_end(ap);
  size_t len;
  if (body < 0 || head + body >= LOG_LINE_SIZE) {
    len = static_cast<size_t>(
        snprintf(line, sizeof line, "(E) [%s] log message overflowed\n", stamp));
  } else {
    len = static_cast<size_t>(head + body);
  }

  bool shift = false;
  mutex_lock(&g_write_lock);
  int fd = g_fd.load();
  if (fd >= 0) {
    g_size += write_all(fd, line, len);
    if (g_limit != 0 && g_size > g_limit) {
      write_all(fd, kRotating, sizeof kRotating - 1);
      pending_shift s;
      if (stage_rotation(g_count, g_host_path, &s)) {
        g_pending.push_back(std::move(s));
        shift = true;
      }
      ++t_rotations;
      g_size = 0;
    }
  }
  mutex_unlock(&g_write_lock);
  if (shift) drain_shifts();
}

void log_file_rotate(int count, const char* path) {
  std::string host = path ? winsim::host_path(path) : std::string();
  pending_shift s;
  if (stage_rotation(count, host, &s)) run_shift(s);
}

void log_file_close() {
  mutex_lock(&g_write_lock);
  int fd = g_fd.exchange(-1);
  if (fd > 2) {
    fsync(fd);
    close(fd);
  }
  mutex_unlock(&g_write_lock);
}

void log_msg_to_file(int level, const char* text) {
  int index;
  switch (level) {
    case 0: index = 1; break;
    case 1: index = 0; break;
    case 2: index = 2; break;
    case 3: index = 3; break;
    case 4: index = 4; break;
    case 7: index = 5; break;
    default: return;
  }
  trace_hook_fn hook = lib_hooks.trace_hook;
  if (hook) hook(index, "%s", text ? text : "");
}

#ifdef XRFS_TESTING
void log_file_reset_for_tests() {
  drain_shifts();
  mutex_lock(&g_write_lock);
  close_fd(g_fd.exchange(1));
  g_opened = 0;
  free(g_path);
  g_path = nullptr;
  g_host_path.clear();
  g_limit = 0;
  g_count = 0;
  g_size = 0;
  g_fail_opens.store(0);
  mutex_unlock(&g_write_lock);
}

void log_file_fail_open_for_tests(int count) { g_fail_opens.store(count); }
#endif
