// Trace log writer and rotation.
//
// Several processes may write one log (the administration library, the
// console and the wizard share hyadmin.log), so what decides a rotation and
// where a line goes is the file itself, not what one process remembers:
//  - before each line a writer whose descriptor no longer names the file at
//    the log's path (another process rotated it away, or it was removed)
//    opens the path again, so its lines go to the live file and never into a
//    rotated-out one that a later rotation deletes;
//  - the size that is held against the limit is the live file's size, every
//    writer's lines counted (less what it held when a rotation of it failed,
//    so that the next try waits for another limit's worth; with a count of 0
//    or less, where the file is only reopened and never emptied, the bytes
//    this process wrote since the last rotation);
//  - one rotation per file: the rotating process holds a lock on the file
//    itself and renames it only while the path still names it, so of several
//    processes crossing the limit at once one rotates and the others follow
//    it to the new file.
// Rotation is split in two so that writers are stalled only for a rename and
// an open, however many predecessors are kept:
//  1. under the write lock the live file is renamed to a staging name in the
//     same folder, "<name>.rotating.<ns>.<pid>.<seq>" (the wall-clock time of
//     the rotation, the process and its rotation number), and a new live file
//     is opened (when that open fails, the staging file is renamed back and
//     writing goes on in the old file);
//  2. after the write lock is released, the rotating thread renumbers the
//     rotated-out files under an exclusive lock on the log's folder, which
//     every process that writes a log there takes for its shifts: it adopts
//     every staging file present (its own, those of other rotations that found
//     the lock taken, and those of writers killed half-way), newest first, and
//     gives them and the existing "<name>_<k>.txt" files the numbers 1, 2, ...
//     in age order without a gap, deleting the oldest beyond the count; the
//     folder is flushed once, when the shift is done. So two processes
//     rotating one log at once, or a writer killed during a rotation, leave no
//     file under a staging name and no gap for longer than the next rotation,
//     and the count bounds the files kept.
// No writer waits on another's lock: both locks are only tried, so neither a
// line nor a fork waits for another process, however long that one holds a
// lock or is stopped. A file whose lock is taken is being rotated by its
// holder: this line was written, and the writer waits, holding no lock, for
// at most a bound until the path names the new file (see await_rotation). A
// shift that finds the folder lock taken leaves its staging file to the
// holder, which looks for staging files again once it has let the lock go
// (and this process tries again at its next line).
// A number held by something that is not a regular file (a folder) is skipped,
// never replaced. Every line is one append-mode write of a whole line under the
// write lock, so lines never interleave or tear. The renames never replace an
// existing file (as on the system's original platform), so a rename that
// fails leaves its file where it was, to be placed by a later rotation; no
// step deletes a file that still holds log lines but the oldest beyond the
// count.
// A fork is made with none of the writer's locks held by another thread, nor
// the runtime's time-zone lock (the fork handlers take them; none is held
// across a wait), so a child's first line never waits for a thread it does
// not have. Both file locks are taken on descriptors opened for the purpose
// and never shared with a child: the file's lock is opened, taken and let go
// under the write lock, and the folder lock's descriptor is known to the fork
// handlers, so a child closes its copy and holds no lock of its parent's.
#include "common/base/tracelog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/durable_write.h"
#include "winsim/fork_hooks.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"

namespace {

pthread_mutex_t g_write_lock = PTHREAD_MUTEX_INITIALIZER;
// Descriptor: 1 until a file is opened, negative when writing is off. Read
// without the lock only for the early "writing is off" test.
std::atomic<int> g_fd{1};
int g_opened;
// The system path as given and its host form, or null. Plain blocks, not
// objects: the library's unload handler closes the log, and at a process's
// exit it runs after this code's static objects are destroyed.
char* g_path;
char* g_host_path;
uint64_t g_limit;
int g_count;
uint64_t g_size;
// With a count above 0: the live file's size when a rotation of it failed
// (its bytes up to there no longer count), else 0.
uint64_t g_size_base;
unsigned g_stage_seq;
std::atomic<int> g_fail_opens{0};

// Held around the local time conversion of a line's stamp, alone.
pthread_mutex_t g_stamp_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local uint64_t t_rotations;
// The descriptor that holds the folder lock of a shift under way in this
// process, or -1; it is opened, locked and closed under g_folder_fd_lock,
// held for those calls alone.
pthread_mutex_t g_folder_fd_lock = PTHREAD_MUTEX_INITIALIZER;
int g_folder_fd = -1;
// A shift of this process found the folder lock taken: the next line tries
// it again.
std::atomic<bool> g_shift_pending{false};

void fork_prepare() {
  pthread_mutex_lock(&g_write_lock);
  pthread_mutex_lock(&g_stamp_lock);
  pthread_mutex_lock(&g_folder_fd_lock);
}

void fork_parent() {
  pthread_mutex_unlock(&g_folder_fd_lock);
  pthread_mutex_unlock(&g_stamp_lock);
  pthread_mutex_unlock(&g_write_lock);
}

void fork_child() {
  // The folder lock is the parent's shift's: the child's copy of its
  // descriptor would keep it held after the parent let go.
  if (g_folder_fd >= 0) close(g_folder_fd);
  g_folder_fd = -1;
  fork_parent();
}

struct ForkHandlers {
  ForkHandlers() {
    winsim::fork_hooks_set(winsim::FORK_TRACE_LOG, fork_prepare, fork_parent, fork_child);
  }
} g_fork_handlers;

const char kLetters[] = "DIWEFC";
const char kRotating[] = "Rotating Log File\n";
const char kStaging[] = ".rotating.";

// Opens (or makes) the log at host. Only a regular file is a log: a pipe
// left at the path would hold the writer until a reader came, and a
// device or folder is no place for lines; such a path is not opened.
int open_log(const std::string& host) {
  if (g_fail_opens.load() > 0) {
    g_fail_opens.fetch_sub(1);
    return -1;
  }
  return winsim::open_regular_file(host.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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

// Renames from to to unless to exists, and flushes the folder so that the
// rotation survives a power cut (durable_rename). Returns 0 when the file
// took its new name, else -1. A log has no one to tell of a flush that
// failed: the renamed file is where the rotation put it either way.
int rename_noreplace(const char* from, const char* to) {
  return durable_rename(from, to, DURABLE_NO_REPLACE).done ? 0 : -1;
}

void close_fd(int fd) {
  if (fd > 2) close(fd);
}

// The folder and the file name of a host path.
std::string folder_of(const std::string& host) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}
std::string leaf_of(const std::string& host) {
  size_t slash = host.find_last_of('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

std::string numbered(const std::string& base, int k) {
  return base + "_" + std::to_string(k) + ".txt";
}

// Whether the file at host is the one open on fd.
bool names_file(const std::string& host, int fd) {
  struct stat open_st, path_st;
  return fstat(fd, &open_st) == 0 && stat(host.c_str(), &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// The write lock is held. When the path no longer names the file open on
// g_fd (another process rotated it away, or it was removed), opens the path
// again and writes there from now on; the descriptor to write to.
int follow_live_file(const char* host) {
  int fd = g_fd.load();
  if (!host || fd < 0) return fd;
  struct stat open_st, path_st;
  if (fstat(fd, &open_st) != 0) return fd;
  if (stat(host, &path_st) == 0) {
    if (open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino) return fd;
  } else if (errno != ENOENT) {
    return fd;  // cannot tell: keep the file at hand
  }
  int fresh = open_log(host);
  if (fresh < 0) return fd;
  g_fd.store(fresh);
  g_size_base = 0;
  close_fd(fd);
  return fresh;
}

// The size held against the limit after a write of n bytes (see above).
uint64_t size_after_write(int fd, size_t n) {
  struct stat st;
  if (g_count > 0 && fstat(fd, &st) == 0) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    return size > g_size_base ? size - g_size_base : 0;
  }
  return g_size + n;
}

// Whether two descriptors name one file.
bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A file, by its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Step 1 of a rotation; the write lock is held. marker, when given, is
// written into the file that is rotated out, as its last line. Returns true
// when the rotated-out file is to be numbered (step 2). When another thread
// or process holds the file's lock (it is rotating the file), *busy names
// the file.
bool stage_rotation(int count, const std::string& host, const char* marker,
                    FileId* busy = nullptr) {
  if (host.empty()) return false;
  int old_fd = g_fd.load();
  if (count <= 0) {
    if (marker) write_all(old_fd, marker, strlen(marker));
    // No predecessors are kept: reopen the same path (it may have been
    // removed or replaced meanwhile).
    int fd = open_log(host);
    if (fd < 0) return false;
    g_fd.store(fd);
    close_fd(old_fd);
    return false;
  }
  // One rotation per file across processes: the lock is on the file itself,
  // on a descriptor of its own (the one written through is shared with every
  // child forked since it was opened, and a lock on it with them), and a
  // process that finds the path naming another file once it holds it knows
  // that another process rotated this one already. The lock goes with its
  // descriptor (and with a process that is killed). It is only tried: a
  // holder is rotating the file now.
  const int lock_fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (lock_fd < 0 || !same_file(lock_fd, old_fd)) {
    if (lock_fd >= 0) close(lock_fd);
    follow_live_file(host.c_str());
    return false;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    struct stat st;
    if (busy && fstat(lock_fd, &st) == 0) *busy = {st.st_dev, st.st_ino};
    close(lock_fd);
    return false;
  }
  if (!names_file(host, lock_fd)) {
    close(lock_fd);
    follow_live_file(host.c_str());
    return false;
  }
  if (marker) write_all(old_fd, marker, strlen(marker));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string staging = host + kStaging +
                        std::to_string(static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                                       static_cast<uint64_t>(now.tv_nsec)) +
                        "." + std::to_string(getpid()) + "." + std::to_string(++g_stage_seq);
  bool staged = rename_noreplace(host.c_str(), staging.c_str()) == 0;
  int fd = open_log(host);
  if (fd < 0) {
    // Keep writing into the old file under its old name. (Another process's
    // shift may have numbered it already: then it stays numbered.)
    if (staged) rename_noreplace(staging.c_str(), host.c_str());
    struct stat st;
    g_size_base = fstat(old_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    close(lock_fd);
    return false;
  }
  g_fd.store(fd);
  g_size_base = 0;
  close_fd(old_fd);
  close(lock_fd);
  return staged;
}

// The folder lock: every process that rotates a log in the folder takes it
// for its shift, without waiting. 1 when this thread holds it, 0 when another
// thread or process does, -1 when the file system has no such locks (the
// shift then goes on unlocked).
int folder_lock_try(const std::string& folder) {
  pthread_mutex_lock(&g_folder_fd_lock);
  int held = -1;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_folder_fd = fd;
      held = 1;
    } else {
      held = errno == EWOULDBLOCK ? 0 : -1;
      close(fd);
    }
  }
  pthread_mutex_unlock(&g_folder_fd_lock);
  return held;
}

// The file whose rotation a writer last waited for in vain.
std::atomic<uint64_t> g_waited_dev{0}, g_waited_ino{0};

// A line has taken the file past the limit while another writer holds the
// file's lock to rotate it: this writer waits, holding no lock, until the
// path names another file (its next line goes there), so each writer adds
// at most its one line to a file being rotated. The wait is bounded: a
// holder stopped with the lock costs the bound once per file, and the lines
// go on into the file it holds.
void await_rotation(const std::string& host, const FileId& file) {
  constexpr uint64_t kBoundUs = 200000;
  if (g_waited_dev.load() == uint64_t(file.dev) && g_waited_ino.load() == uint64_t(file.ino))
    return;
  uint64_t waited = 0, step = 50;
  for (;;) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino) return;
    if (waited >= kBoundUs) break;
    usleep(static_cast<useconds_t>(step));
    waited += step;
    step = std::min<uint64_t>(step * 2, 5000);
  }
  g_waited_dev.store(uint64_t(file.dev));
  g_waited_ino.store(uint64_t(file.ino));
}

void folder_lock_release() {
  pthread_mutex_lock(&g_folder_fd_lock);
  if (g_folder_fd >= 0) close(g_folder_fd);  // releases the lock
  g_folder_fd = -1;
  pthread_mutex_unlock(&g_folder_fd_lock);
}

// A rotated-out file of one log: a staging file (number 0, ordered by its
// name's numbers) or a numbered one.
struct Rotated {
  std::string name;
  int number = 0;
  std::vector<uint64_t> key;
};

// The numbers of a staging name's tail ("<ns>.<pid>.<seq>"); names written
// by other versions sort by whatever numbers they hold.
std::vector<uint64_t> staging_key(const char* tail) {
  std::vector<uint64_t> key;
  while (*tail) {
    char* end = nullptr;
    errno = 0;
    uint64_t v = strtoull(tail, &end, 10);
    if (end == tail || errno) break;
    key.push_back(v);
    tail = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  return key;
}

// The k of "<leaf>_<k>.txt" (1 to 999999999, no leading zero), else 0.
int number_of(const std::string& name, const std::string& leaf) {
  const size_t head = leaf.size() + 1;
  if (name.size() <= head + 4 || name.compare(0, leaf.size(), leaf) != 0 || name[leaf.size()] != '_' ||
      name.compare(name.size() - 4, 4, ".txt") != 0)
    return 0;
  const std::string digits = name.substr(head, name.size() - head - 4);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  return std::atoi(digits.c_str());
}

// Whether a staging file of the log leaf that is not in seen is in the folder.
bool staging_new(const std::string& folder, const std::string& leaf,
                 const std::set<std::string>& seen) {
  const std::string head = leaf + kStaging;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir))
    if (strncmp(e->d_name, head.c_str(), head.size()) == 0 && !seen.count(e->d_name)) found = true;
  closedir(dir);
  return found;
}

// Step 2, the folder lock held: numbers every rotated-out file of the log at
// host from 1 (the newest) without a gap and deletes the oldest beyond count;
// then flushes the folder once. The staging files found are added to seen.
void shift_locked(const std::string& host, int count, std::set<std::string>* seen) {
  const std::string folder = folder_of(host), leaf = leaf_of(host);
  const std::string staging_head = leaf + kStaging;
  std::vector<Rotated> staged, numbered_files;
  std::set<int> foreign;  // numbers held by something other than a regular file
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    const bool is_staging = name.compare(0, staging_head.size(), staging_head) == 0;
    const int number = is_staging ? 0 : number_of(name, leaf);
    if (!is_staging && number == 0) continue;
    struct stat st;
    const bool regular = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode);
    if (is_staging) {
      seen->insert(name);
      if (regular) staged.push_back({name, 0, staging_key(e->d_name + staging_head.size())});
    } else if (regular) {
      numbered_files.push_back({name, number, {}});
    } else {
      foreign.insert(number);
    }
  }
  closedir(dir);
  if (staged.empty() && numbered_files.empty()) return;

  // Newest first: the staging files by their stamps, then the numbered files.
  std::sort(staged.begin(), staged.end(),
            [](const Rotated& a, const Rotated& b) { return a.key > b.key; });
  std::sort(numbered_files.begin(), numbered_files.end(),
            [](const Rotated& a, const Rotated& b) { return a.number < b.number; });
  std::vector<Rotated> all = std::move(staged);
  const size_t staged_count = all.size();
  all.insert(all.end(), numbered_files.begin(), numbered_files.end());

  const std::string base = folder + "/" + leaf;
  auto path_of = [&folder](const Rotated& r) { return folder + "/" + r.name; };
  auto move = [](const std::string& from, const std::string& to) {
    return dur_rename_noreplace(from.c_str(), to.c_str()) == 0;
  };
  // The oldest beyond the count go first, so that their numbers are free.
  const size_t keep = std::min(all.size(), static_cast<size_t>(count));
  bool changed = false;
  for (size_t i = all.size(); i > keep; --i)
    changed |= dur_unlink(path_of(all[i - 1]).c_str()) == 0;
  all.resize(keep);

  std::vector<int> target(keep);
  int slot = 0;
  for (size_t i = 0; i < keep; ++i) {
    do ++slot;
    while (foreign.count(slot));
    target[i] = slot;
  }
  // The order is kept, so files moving up go highest first, files moving
  // down lowest first, and the staging files last, into the numbers freed.
  for (size_t i = keep; i > staged_count; --i) {
    const Rotated& r = all[i - 1];
    if (target[i - 1] > r.number)
      changed |= move(path_of(r), numbered(base, target[i - 1]));
  }
  for (size_t i = staged_count; i < keep; ++i) {
    const Rotated& r = all[i];
    if (target[i] < r.number) changed |= move(path_of(r), numbered(base, target[i]));
  }
  for (size_t i = 0; i < std::min(staged_count, keep); ++i)
    changed |= move(path_of(all[i]), numbered(base, target[i]));
  // One flush for the whole shift: what a power cut takes back of it is
  // numbered again by the next.
  if (changed) durable_flush_folder(folder);
}

// Step 2: numbers the rotated-out files under the folder lock, when it can
// be had at once. A holder that lets it go looks again for staging files,
// so a rotation that found it taken meanwhile is numbered by the holder. Only
// a staging file it has not seen yet makes it go again (one it could not
// rename stays for a later rotation), so it ends.
void run_shift(const std::string& host, int count) {
  const std::string folder = folder_of(host), leaf = leaf_of(host);
  std::set<std::string> seen;
  for (;;) {
    const int held = folder_lock_try(folder);
    if (held == 0) {
      g_shift_pending.store(true);
      return;
    }
    g_shift_pending.store(false);
    shift_locked(host, count, &seen);
    if (held < 0) return;
    folder_lock_release();
    if (!staging_new(folder, leaf, seen)) return;
  }
}

// "mmdd HH:MM:SS" of the seconds into buf, or "????". The runtime's local
// time conversion holds a lock of its own that a fork does not make anew, so
// it runs under g_stamp_lock, which the fork handlers hold across a fork.
void format_stamp(int64_t seconds, char* buf, size_t size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tmv;
  pthread_mutex_lock(&g_stamp_lock);
  const bool converted = localtime_r(&t, &tmv) != nullptr;
  pthread_mutex_unlock(&g_stamp_lock);
  if (!converted || strftime(buf, size, "%m%d %H:%M:%S", &tmv) == 0) snprintf(buf, size, "????");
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
  free(g_host_path);
  g_host_path = nullptr;
  if (to_stderr) {
    g_fd.store(2);
    g_limit = 0;
  } else {
    int fd = host.empty() ? -1 : open_log(host);
    g_size = 0;
    g_size_base = 0;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) g_size = static_cast<uint64_t>(st.st_size);
    g_fd.store(fd);
    g_path = strdup(path);
    g_host_path = host.empty() ? nullptr : strdup(host.c_str());
  }
  if (old_fd != g_fd.load()) close_fd(old_fd);
  int ok = g_fd.load() != -1;
  mutex_unlock(&g_write_lock);
  return ok;
}

void log_file_settings(int* opened, int* descriptor, const char** path, uint64_t* limit,
                       int* count) {
  // Under the write lock: another thread's HYAdmin_Init may be opening the
  // log at this moment.
  mutex_lock(&g_write_lock);
  if (opened) *opened = g_opened;
  if (descriptor) *descriptor = g_fd.load();
  if (path) *path = g_path;
  if (limit) *limit = g_limit;
  if (count) *count = g_count;
  mutex_unlock(&g_write_lock);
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
  std::string host;
  int count = 0;
  FileId busy;
  mutex_lock(&g_write_lock);
  int fd = follow_live_file(g_host_path);
  if (fd >= 0) {
    g_size = size_after_write(fd, write_all(fd, line, len));
    if (g_limit != 0 && g_size > g_limit) {
      host = g_host_path ? g_host_path : "";
      if (stage_rotation(g_count, host, kRotating, &busy)) {
        shift = true;
        count = g_count;
      }
      ++t_rotations;
      g_size = 0;
    }
  }
  if (!shift && g_shift_pending.load(std::memory_order_relaxed) && g_host_path && g_count > 0) {
    // An earlier shift found the folder lock taken: try it again.
    host = g_host_path;
    count = g_count;
    shift = true;
  }
  mutex_unlock(&g_write_lock);
  if (busy.ino != 0) await_rotation(host, busy);
  if (shift) run_shift(host, count);
}

void log_file_rotate(int count, const char* path) {
  // Translated before the lock is taken, as log_file_open does. The swap of
  // the descriptor is made under the write lock, as log_to_file's own
  // rotation is, so a writer never writes through a descriptor being closed.
  std::string host = path ? winsim::host_path(path) : std::string();
  mutex_lock(&g_write_lock);
  const bool shift = stage_rotation(count, host, nullptr);
  mutex_unlock(&g_write_lock);
  if (shift) run_shift(host, count);
}

void log_file_close() {
  mutex_lock(&g_write_lock);
  int fd = g_fd.exchange(-1);
  if (fd > 2) {
    dur_fsync(fd);
    close(fd);
  }
  // What the open kept goes with it (a library unloaded after closing its
  // log leaves nothing behind).
  free(g_path);
  g_path = nullptr;
  free(g_host_path);
  g_host_path = nullptr;
  g_opened = 0;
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
  mutex_lock(&g_write_lock);
  close_fd(g_fd.exchange(1));
  g_opened = 0;
  free(g_path);
  g_path = nullptr;
  free(g_host_path);
  g_host_path = nullptr;
  g_limit = 0;
  g_count = 0;
  g_size = 0;
  g_size_base = 0;
  g_fail_opens.store(0);
  mutex_unlock(&g_write_lock);
}

void log_file_fail_open_for_tests(int count) { g_fail_opens.store(count); }
#endif
