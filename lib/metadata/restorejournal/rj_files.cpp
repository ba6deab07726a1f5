// Restore-journal files: reports and traces, the header, file names, the
// directory and temporary file at start, the mount hand-over into numbered
// files, completing, verifying, checking and rolling files, and the checking
// reader.
#include "metadata/restorejournal/rj_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "metadata/sb/clockwatch.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

int RestoreJournalFd = -1;
zstream::gzFile gzRJfilep = nullptr;
char RestoreJournalFilePath[RJ_PATH_SIZE] = "";
uint64_t RestoreJournalInode = 0;
int64_t rj_file_start_time = 0;
uint64_t rj_file_size = 0;
rj_list_t rj_flush_queue = {nullptr, nullptr};
int flush_queue_count = 0;
uint64_t oldest_queued_lsn = 0;
uint64_t last_requested_lsn = 0;
uint64_t rj_stall_lsn = 0;
int rj_flush_requested = 0;
int RJ_file_op = RJ_UNDEFINED;
int RJ_file_request = 0;
uint32_t rj_rolled_to = 0;
pthread_mutex_t restore_flusher_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t restore_flusher_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t RJ_file_request_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t RJ_file_request_cond = PTHREAD_COND_INITIALIZER;
char rj_text[RJH_TEXT_SIZE] = "";
#ifdef XRFS_TESTING
void (*rj_step_hook)(int step, const char* path, const char* path2, int fd) = nullptr;
#endif

namespace {

// The open file as the side file knows it, and the highest LSN written to
// it (restore_flusher_lock, or the one thread that owns it all before the
// threads start).
uint32_t g_open_kind = 0;
uint64_t g_open_id = 0;
uint32_t g_open_life = 0;
uint64_t g_open_max_lsn = 0;

constexpr size_t RJ_REPORT_SIZE = 1280;
constexpr size_t RJ_TRACE_SIZE = 260;
constexpr uint32_t RJ_ROLL_BIT = 0x80000000u;
uint32_t g_wait_ms = 1000;

// The host path of a system path; false (and an empty path) when refused.
bool host_of(const char* sys, std::string* host) {
  host->clear();
  return sys && *sys && winsim::host_path(sys, host);
}

void report_v(int severity, const char* format, va_list args) {
  char text[RJ_REPORT_SIZE];
  xvsnprintf(text, sizeof text, format, args);
  switch (severity) {
    case 0:
      xr_msg_text(MSG_INFO, text);
      break;
    case 1: {
      char line[RJ_REPORT_SIZE];
      xsnprintf(line, sizeof line, "Restore Journal Disabled: %s\n", text);
      xr_msg_text(MSG_CRITICAL, line);
      rj_switch_off();
      event_report("SL_EVT_FS_META_BAD", "%s", line);
      break;
    }
    case 2:
      assert_fail("", text, 1, XR_SOURCE_NAME, __LINE__);
      abort();
    default:
      break;
  }
}

// Number of the file at path when it is the current numbered file name of
// this file system; -1 otherwise.
int64_t seqno_of_path(const char* path) {
  char prefix[RJ_PATH_SIZE];
  int n = xsnprintf(prefix, sizeof prefix, "%s/restore_journal-%s.", RestoreJournalDir,
                    lib_settings.fs_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return -1;
  size_t plen = static_cast<size_t>(n);
  if (strncmp(path, prefix, plen) != 0) return -1;
  const char* d = path + plen;
  size_t digits = strspn(d, "0123456789");
  if (digits < 6 || digits > 10 || d[digits] != '\0') return -1;
  int64_t v = strtoll(d, nullptr, 10);
  return v <= 0x7FFFFFFF ? v : -1;
}

}  // namespace

// ---- File operations on system paths ----

int rj_open_sys(const char* sys, int flags, mode_t mode, int* err) {
  std::string host;
  if (!host_of(sys, &host)) {
    *err = W_ENOENT;
    return -1;
  }
  // A restore-journal path may name anything; the open never waits on a
  // FIFO or device, and only a regular file is taken.
  int fd = winsim::open_regular_file(host.c_str(), flags, mode);
  if (fd < 0)
    *err = errno == winsim::NOT_A_REGULAR_FILE ? RJ_NOT_A_REGULAR_FILE
                                               : winsim::crt_errno_from_linux(errno);
  else if (flags & O_CREAT)
    rj_step(RJ_STEP_CREATE, sys, nullptr, fd);
  return fd;
}

const char* rj_open_error_text(int err) {
  return err == RJ_NOT_A_REGULAR_FILE ? "not a regular file" : winsim::crt_strerror(err);
}

bool rj_exists_sys(const char* sys) {
  stat_record_t st;
  return fs_stat(sys, &st) == 0;
}

int rj_rename_sys(const char* from, const char* to, int* err) {
  std::string a, b;
  if (!host_of(from, &a) || !host_of(to, &b)) {
    *err = W_ENOENT;
    return -1;
  }
  if (::rename(a.c_str(), b.c_str()) != 0) {
    *err = winsim::crt_errno_from_linux(errno);
    return -1;
  }
  rj_step(RJ_STEP_RENAME, from, to, -1);
  return 0;
}

int rj_unlink_sys(const char* sys) {
  std::string host;
  if (!host_of(sys, &host)) return -1;
  int r = ::unlink(host.c_str());
  if (r == 0) rj_step(RJ_STEP_UNLINK, sys, nullptr, -1);
  return r;
}

// ---- Switch, reports, traces ----

int RJ_enabled() { return std::atomic_ref<int>(RestoreJournal).load(std::memory_order_acquire); }

void rj_switch_off() { std::atomic_ref<int>(RestoreJournal).store(0, std::memory_order_release); }

void RJ_report(int severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_v(severity, format, args);
  va_end(args);
}

void RJ_trace(const char* format, ...) {
  if (!(Debug & RJ_DEBUG_BIT)) return;
  char line[RJ_TRACE_SIZE];
  va_list args;
  va_start(args, format);
  xvsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (lib_hooks.msg_hook) lib_hooks.msg_hook(MSG_DEBUG, line);
}

uint32_t rj_wait_period_ms() { return g_wait_ms; }

timespec rj_deadline() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  uint64_t ns = static_cast<uint64_t>(t.tv_nsec) + uint64_t{g_wait_ms} * 1000000u;
  t.tv_sec += static_cast<time_t>(ns / 1000000000u);
  t.tv_nsec = static_cast<long>(ns % 1000000000u);
  return t;
}

void rj_sync_dir_of(const char* path) {
  std::string host;
  if (!host_of(path, &host)) return;
  size_t slash = host.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) == 0) rj_step(RJ_STEP_DIR_SYNC, path, nullptr, -1);
  ::close(fd);
}

// ---- Header and names ----

void RJ_fill_header(uint32_t dump_seqno, uint32_t seqno, uint64_t epoch, rj_header_t* header) {
  XR_ASSERT(header);
  std::memset(header, 0, sizeof *header);
  header->rjh_magic = RJ_HEADER_MAGIC;
  header->rjh_dump_seqno = dump_seqno;
  header->rjh_seqno = seqno;
  header->rjh_flags = 0;
  xsnprintf(header->rjh_fsname, sizeof header->rjh_fsname, "%s", lib_settings.fs_name);
  header->rjh_epoch = epoch;
  xsnprintf(header->rjh_text, sizeof header->rjh_text, "%s", rj_text);
  time_t now = static_cast<time_t>(xr_clock_seconds());
  char ct[64];
  if (!ctime_r(&now, ct)) RJ_report(2, "ctime failed: %s.\n", strerror(errno));
  xsnprintf(header->rjh_ctime, sizeof header->rjh_ctime, "%s", ct);
  header->rjh_major = RJ_MAJOR_VERSION;
  header->rjh_minor = RJ_MINOR_VERSION;
}

int rj_fsname_valid(const char* name) {
  if (!name || !*name) return 0;
  size_t n = strnlen(name, LIB_FS_NAME_SIZE);
  if (n >= LIB_FS_NAME_SIZE) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return 0;
  }
  return 1;
}

int rj_numbered_name(uint32_t seq, char out[RJ_PATH_SIZE]) {
  out[0] = '\0';
  // A number takes 31 bits: one past them would name another file.
  if (!RestoreJournalDir[0] || !rj_fsname_valid(lib_settings.fs_name) || seq > RJ_MAX_SEQ) return -1;
  int n = xsnprintf(out, RJ_PATH_SIZE, "%s/restore_journal-%s.%06d", RestoreJournalDir,
                    lib_settings.fs_name, static_cast<int>(seq));
  if (n < 0 || static_cast<size_t>(n) >= RJ_PATH_SIZE) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int rj_completed_name(uint32_t seq, char out[RJ_PATH_SIZE]) {
  char base[RJ_PATH_SIZE];
  if (rj_numbered_name(seq, base) != 0) return -1;
  int n = xsnprintf(out, RJ_PATH_SIZE, "%s.completed", base);
  if (n < 0 || static_cast<size_t>(n) >= RJ_PATH_SIZE) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

// ---- Start: directory and temporary file ----

namespace {

int RJ_setup_dir() {
  bool ha = getenv("HYMS_HA_CONFIG") != nullptr;
  for (int i = 0;;) {
    stat_record_t st;
    if (fs_stat(RestoreJournalDir, &st) == 0) {
      if ((st.mode & 0xF000) != 0x4000) {
        RJ_report(1, "Configured path \"%s\" for RestoreJournalDir is not a directory.",
                  RestoreJournalDir);
        return -1;
      }
      return 0;
    }
    int e = errno;
    if (e != W_ENOENT) {
      RJ_report(1, "Stat of restore journal directory %s failed: %s.", RestoreJournalDir,
                winsim::crt_strerror(e));
      return -1;
    }
    std::string host;
    if (!host_of(RestoreJournalDir, &host)) {
      RJ_report(1, "Failed to create restore journal directory %s: %s.", RestoreJournalDir,
                winsim::crt_strerror(W_EINVAL));
      return -1;
    }
    int err = 0;
    if (::mkdir(host.c_str(), 0700) != 0) err = winsim::crt_errno_from_linux(errno);
    if ((err == W_ENOENT && !ha) || (err != 0 && err != W_ENOENT && err != W_EEXIST)) {
      RJ_report(1, "Failed to create restore journal directory %s: %s.", RestoreJournalDir,
                winsim::crt_strerror(err));
      return -1;
    }
    if (err == 0 || err == W_EEXIST) continue;  // the next stat finds it
    // The parent is missing: with high availability it may yet be mounted.
    if (i == 60) {
      char text[RJ_REPORT_SIZE];
      xsnprintf(text, sizeof text,
                "Creation of restore journal directory %s failed:  %s, retrying.",
                RestoreJournalDir, winsim::crt_strerror(err));
      xr_msg_text(MSG_WARNING, text);
    }
    if (i == 300) i = 0;
    sleep_msecs(1);
    ++i;
  }
}

int RJ_create_temp_file() {
  int fd = -1, err = W_EEXIST;
  char path[RJ_PATH_SIZE] = "";
  if (RestoreJournalDir[0] && rj_fsname_valid(lib_settings.fs_name)) {
    for (int tries = 0; fd < 0 && err == W_EEXIST && tries < 100; ++tries) {
      if (rj_temp_path(path) != 0) break;
      // Recorded before it is made: a temporary file without an entry is
      // never one a start of this folder made.
      const uint64_t stamp = rj_temp_stamp(path);
      rj_side_entry_t e;
      e.life = rj_side_life();
      if (rj_side_put(RJ_SIDE_TEMP, stamp, e, true) != 0) break;
      fd = rj_open_sys(path, O_RDWR | O_CREAT | O_EXCL, 0600, &err);
      if (fd < 0) {
        rj_side_forget(RJ_SIDE_TEMP, stamp);
        rj_side_write();
      }
    }
  }
  if (fd < 0) {
    RestoreJournalFilePath[0] = '\0';
    RJ_report(1, "Failed to open temp RJ file");
    return -1;
  }
  xsnprintf(RestoreJournalFilePath, sizeof RestoreJournalFilePath, "%s", path);
  RestoreJournalFd = fd;
  rj_open_identity(RJ_SIDE_TEMP, rj_temp_stamp(path), rj_side_life());
  if (!rj_lock_file(fd)) {
    RJ_report(1, "Restore journal file %s is in use by another process.", path);
    return -1;
  }
  rj_header_t h;
  RJ_fill_header(0, 0, 0, &h);
  uint8_t bytes[RJ_HEADER_SIZE];
  rj_header_encode(&h, bytes);
  ssize_t w = ::write(fd, bytes, sizeof bytes);
  if (w > 0) rj_step(RJ_STEP_WRITE, path, nullptr, fd);
  if (w < 0) {
    RJ_report(1, "Write to temp restore journal file failed: %s",
              winsim::crt_strerror(winsim::crt_errno_from_linux(errno)));
    return -1;
  }
  if (static_cast<size_t>(w) != sizeof bytes) {
    RJ_report(1, "Short write to temp restore journal file");
    return -1;
  }
  rj_replay_begin(sizeof bytes);
  rj_file_start_time = xr_clock_seconds();
  return 0;
}

int RJ_platform_init() { return 0; }

// Recovery replays the restore-journal items of the transactions it replays
// into the temporary file, and then truncates the metadata journal: from
// there on the file alone holds them, so it goes to disk first, and the side
// file says that its replay ended whole (a start judges the end of other
// files by it).
void rj_replay_sync() {
  if (!RJ_enabled() || RestoreJournalFd < 0) return;
  const uint64_t stamp = rj_temp_stamp(RestoreJournalFilePath);
  rj_side_entry_t e = rj_side_get(RJ_SIDE_TEMP, stamp);
  e.replayed = true;
  if (rj_sync_open_file("restore journal file") == 0 && e.known) rj_side_put(RJ_SIDE_TEMP, stamp, e, true);
}

}  // namespace

int rj_sync_open_file(const char* what) {
  if (fsync(RestoreJournalFd) != 0) {
    RJ_report(1, "Failed to fsync %s %s: %s", what, RestoreJournalFilePath, strerror(errno));
    return -1;
  }
  rj_step(RJ_STEP_SYNC, RestoreJournalFilePath, nullptr, RestoreJournalFd);
  rj_sync_dir_of(RestoreJournalFilePath);
  return 0;
}

void rj_open_identity(uint32_t kind, uint64_t id, uint32_t life) {
  g_open_kind = kind;
  g_open_id = id;
  g_open_life = life;
  g_open_max_lsn = 0;
}

void rj_note_lsn(uint64_t lsn) { g_open_max_lsn = std::max(g_open_max_lsn, lsn); }

rj_side_entry_t rj_completion(uint64_t max_lsn, uint32_t life) {
  rj_side_entry_t e;
  e.completed = true;
  e.max_lsn = max_lsn;
  e.life = life;
  return e;
}

void RJ_Init() {
  if (!RJ_enabled()) {
    // Switched off in the configuration: recovery hands this start nothing
    // (hooks an earlier start of the process installed are taken back).
    jrnrec_write_dr_hook = nullptr;
    jrnrec_replay_sync_hook = nullptr;
    jrnrec_replay_done_hook = nullptr;
    return;
  }
  // The locks and conditions are statically initialised and live for the
  // process, so a repeated start cannot re-initialise one in use. The hooks
  // stay installed when a step below switches the restore journal off: the
  // transactions recovery then replays without it are said.
  jrnrec_write_dr_hook = rj_write_dr_hook;
  jrnrec_replay_sync_hook = rj_replay_sync;
  jrnrec_replay_done_hook = rj_replay_done;
  rj_recovery_marks_reset();
  if (rj_end_earlier_start() < 0) return;
  if (RJ_setup_dir() < 0) return;
  // The side file is judged against the folder before this start adds its
  // temporary file to it.
  if (rj_side_open() < 0) return;
  if (RJ_create_temp_file() < 0) return;
  if (RJ_platform_init() < 0) return;
}

// ---- Files ----

int RJ_gzwrite(zstream::gzFile stream, const void* bytes, uint32_t n) {
  int w = zstream::gzwrite(stream, bytes, n);
  if (w < 0) {
    RJ_report(1, "gzwrite failed: %s", zstream::gzerror(stream, nullptr));
    return -1;
  }
  if (static_cast<uint32_t>(w) < n) {
    RJ_report(1, "short gzwrite");
    return -1;
  }
  return 0;
}

namespace {

// Creates the numbered file at path as the open file: 0, 1 when the name
// is taken (by a file no entry of the side file speaks of), or -1 after a
// severity-1 report.
int open_file(const char* path) {
  XR_ASSERT(RestoreJournalFd == -1);
  XR_ASSERT(RestoreJournalFilePath[0] == '\0');
  XR_ASSERT(RestoreJournalInode == 0);
  XR_ASSERT(gzRJfilep == NULL);
  int err = 0;
  int fd = rj_open_sys(path, O_WRONLY | O_CREAT | O_EXCL, 0600, &err);
  if (fd < 0 && err == W_EEXIST) return 1;
  if (fd < 0) {
    RJ_report(1, "Failed to open RJ file %s: %s", path, rj_open_error_text(err));
    return -1;
  }
  // Held while this process writes the file: another start leaves it alone.
  if (!rj_lock_file(fd)) {
    ::close(fd);
    RJ_report(1, "Restore journal file %s is in use by another process.", path);
    return -1;
  }
  stat_record_t st;
  if (fs_fstat(fd, &st) != 0) {
    RJ_report(1, "Failed to stat rj file %s: %s", path, winsim::crt_strerror(errno));
    ::close(fd);
    return -1;
  }
  zstream::gzFile z = zstream::gzdopen(fd, "wb1");
  if (!z) {
    RJ_report(1, "Failed to gzdopen restore journal fd: %s", strerror(errno));
    ::close(fd);
    return -1;
  }
  rj_sync_dir_of(path);
  RestoreJournalFd = fd;
  RestoreJournalInode = st.ino;
  gzRJfilep = z;
  xsnprintf(RestoreJournalFilePath, sizeof RestoreJournalFilePath, "%s", path);
  return 0;
}

}  // namespace

bool rj_lock_file(int fd) {
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

uint32_t rj_free_number(uint32_t after) {
  for (uint64_t seq = uint64_t{after & RJ_MAX_SEQ} + 1; seq <= RJ_MAX_SEQ; ++seq) {
    char a[RJ_PATH_SIZE], b[RJ_PATH_SIZE];
    if (rj_numbered_name(uint32_t(seq), a) != 0 || rj_completed_name(uint32_t(seq), b) != 0) return 0;
    if (!rj_exists_sys(a) && !rj_exists_sys(b)) return uint32_t(seq);
  }
  return 0;
}

int rj_open_next_numbered(uint32_t after, uint32_t life, uint32_t* seq) {
  for (int tries = 0; tries < 1000; ++tries) {
    const uint32_t n = rj_side_made_numbered(after & RJ_MAX_SEQ, life);
    char path[RJ_PATH_SIZE];
    if (n == 0) return -1;
    if (rj_numbered_name(n, path) != 0) {
      RJ_report(1, "No restore journal file number is left after %u in %s.", after & RJ_MAX_SEQ,
                RestoreJournalDir);
      return -1;
    }
    const int r = open_file(path);
    if (r < 0) return -1;
    if (r == 0) {
      rj_open_identity(RJ_SIDE_NUMBERED, n, life);
      *seq = n;
      return 0;
    }
    // The name was taken between the look and the create.
    rj_side_forget(RJ_SIDE_NUMBERED, n);
    after = n;
  }
  RJ_report(1, "Failed to open RJ file %s: %s", RestoreJournalDir, winsim::crt_strerror(W_EEXIST));
  return -1;
}

int RJ_complete_file() {
  if (!RJ_enabled()) return 0;
  XR_ASSERT(RestoreJournalFilePath[0] != '\0');
  XR_ASSERT(RestoreJournalFd != -1);
  char path[RJ_PATH_SIZE];
  xsnprintf(path, sizeof path, "%s", RestoreJournalFilePath);
  int64_t seq = seqno_of_path(path);
  if (seq < 0) {
    RJ_report(1, "Failed to extract seqno from rj pathname %s.", path);
    return -1;
  }
  // The records reach the disk before the file takes its completed name, so
  // a completed file never lacks its tail.
  if (zstream::gzflush(gzRJfilep, 3) != 0) {
    RJ_report(1, "Failed to full flush restore journal: %s, %s", zstream::gzerror(gzRJfilep, nullptr),
              strerror(errno));
    return -1;
  }
  if (fsync(RestoreJournalFd) != 0) {
    RJ_report(1, "Failed to fsync restore journal: %s", strerror(errno));
    return -1;
  }
  rj_step(RJ_STEP_SYNC, path, nullptr, RestoreJournalFd);
  char done[RJ_PATH_SIZE];
  int err = 0;
  if (rj_completed_name(static_cast<uint32_t>(seq), done) != 0) {
    RJ_report(1, "Failed to extract seqno from rj pathname %s.", path);
    return -1;
  }
  if (rj_exists_sys(done)) {
    // Never replace a completed file: its records would be lost.
    RJ_report(1, "Rename of %s to %s failed: %s.", path, done, winsim::crt_strerror(W_EEXIST));
    return -1;
  }
  // Recorded before the rename: once renamed, the file may be collected at
  // any moment, and a start must know what it held.
  if (rj_side_put(RJ_SIDE_NUMBERED, uint64_t(seq), rj_completion(g_open_max_lsn, g_open_life), true) != 0) return -1;
  if (rj_rename_sys(path, done, &err) != 0) {
    RJ_report(1, "Rename of %s to %s failed: %s.", path, done, winsim::crt_strerror(err));
    return -1;
  }
  rj_sync_dir_of(done);
  rj_open_identity(0, 0, 0);
  RestoreJournalFilePath[0] = '\0';
  zstream::gzFile z = gzRJfilep;
  gzRJfilep = nullptr;
  RestoreJournalFd = -1;
  RestoreJournalInode = 0;
  if (zstream::gzclose(z) != 0) {
    RJ_report(1, "zlib error on close of rj %s: %s.\n", path, zstream::gzerror(z, nullptr));
    return -1;
  }
  return 0;
}

int RJ_check_file() {
  stat_record_t st;
  if (fs_stat(RestoreJournalFilePath, &st) != 0) {
    int e = errno;
    if (e == W_ENOENT)
      RJ_report(1, "Restore journal file %s is missing.", RestoreJournalFilePath);
    else
      RJ_report(1, "Failed to stat restore journal file %s: %s", RestoreJournalFilePath,
                winsim::crt_strerror(e));
    return -1;
  }
  if (st.ino != RestoreJournalInode) {
    RJ_report(1, "Restore journal file %s inode number changed from 0x%" PRIx64 " to 0x%" PRIx64
                 ".\n",
              RestoreJournalFilePath, RestoreJournalInode, st.ino);
    return -1;
  }
  rj_file_size = st.size;
  return 0;
}

// Called by the flusher once it saw the restore journal on; a transaction's
// builder may switch it off at any moment after, so that is not asserted here.
int RJ_roll_file() {
  if (RJ_check_file() != 0) return -1;
  if (RJ_file_op == RJ_UNDEFINED) return 0;
  // The next file holds transactions of the same journal life.
  const uint32_t life = g_open_life;
  if (RJ_complete_file() != 0) return -1;
  if (RJ_file_op == RJ_FILE_STOP) {
    rj_switch_off();
    oldest_queued_lsn = 0;
    RJ_file_op = RJ_UNDEFINED;
    pthread_cond_broadcast(&restore_flusher_cond);
    return 1;
  }
  // The next number the folder has free (another process of the file
  // system may have taken the one after ours).
  uint32_t seq = 0;
  if (rj_open_next_numbered(icSB->sb_RJseqno & RJ_MAX_SEQ, life, &seq) != 0) return -1;
  const char* path = RestoreJournalFilePath;
  zstream::gzFile z = gzRJfilep;
  rj_rolled_to = seq;
  rj_header_t h;
  RJ_fill_header(icSB->sb_DumpSeqno, seq, icSB->sb_Epoch, &h);
  uint8_t bytes[RJ_HEADER_SIZE];
  rj_header_encode(&h, bytes);
  if (RJ_gzwrite(z, bytes, sizeof bytes) != 0) return -1;
  rj_file_start_time = xr_clock_seconds();
  rj_file_size = 0;
  RJ_file_op = RJ_UNDEFINED;
  RJ_report(0, "Restore journal rolled to %s.\n", path);
  pthread_cond_broadcast(&restore_flusher_cond);
  return 0;
}

// ---- Mount ----

int RJ_verify_file(const char* path, uint64_t epoch, uint32_t dump_seqno, uint32_t seqno) {
  char text[RJ_REPORT_SIZE];
  int err = 0;
  int fd = rj_open_sys(path, O_RDONLY, 0, &err);
  if (fd < 0) {
    xsnprintf(text, sizeof text, "Open of %s failed: %s.\n", path, rj_open_error_text(err));
    xr_msg_text(MSG_ERROR, text);
    return 0;
  }
  zstream::gzFile z = zstream::gzdopen(fd, "rb");
  if (!z) {
    xsnprintf(text, sizeof text, "gzopen of %s failed: %s.\n", path, strerror(errno));
    xr_msg_text(MSG_ERROR, text);
    ::close(fd);
    return 0;
  }
  uint8_t bytes[RJ_HEADER_SIZE];
  int r = zstream::gzread(z, bytes, sizeof bytes);
  if (r < 0) {
    xsnprintf(text, sizeof text, "gzread of %s failed.\n", path);
    xr_msg_text(MSG_ERROR, text);
    zstream::gzclose(z);
    return 0;
  }
  if (r != static_cast<int>(sizeof bytes)) {
    // A roll that stopped before its header was written left this file.
    xsnprintf(text, sizeof text, "short gzread of %s.\n", path);
    xr_msg_text(MSG_WARNING, text);
    zstream::gzclose(z);
    return 1;
  }
  zstream::gzclose(z);
  rj_header_t h;
  rj_header_decode(bytes, &h);
  int good = 1;
  if (h.rjh_magic != RJ_HEADER_MAGIC) {
    xsnprintf(text, sizeof text, "Bad file magic number 0x%x for %s.\n", h.rjh_magic, path);
    good = 0;
  } else if (h.rjh_major != RJ_MAJOR_VERSION) {
    xsnprintf(text, sizeof text, "Bad major version %d for %s.\n", static_cast<int>(h.rjh_major),
              path);
    good = 0;
  } else if (strncmp(h.rjh_fsname, lib_settings.fs_name, RJH_FSNAME_SIZE) != 0) {
    xsnprintf(text, sizeof text, "FsName %s doesn't match %s for %s.\n", h.rjh_fsname,
              lib_settings.fs_name, path);
    good = 0;
  } else if (h.rjh_epoch != epoch) {
    xsnprintf(text, sizeof text, "Epoch 0x%" PRIx64 " doesn't match 0x%" PRIx64 " for %s.\n",
              h.rjh_epoch, epoch, path);
    good = 0;
  } else if (h.rjh_dump_seqno != dump_seqno) {
    xsnprintf(text, sizeof text, "Dumj seqno %d doesn't match on %s.\n",
              static_cast<int>(h.rjh_dump_seqno), path);
    good = 0;
  } else if (h.rjh_seqno != seqno) {
    xsnprintf(text, sizeof text, "seqno %d doesn't match on %s.\n", static_cast<int>(h.rjh_seqno),
              path);
    good = 0;
  }
  if (!good) xr_msg_text(MSG_ERROR, text);
  return good;
}

namespace {

int sb_get_now() { return rj_hooks.sb_get ? rj_hooks.sb_get() : sb_get(); }

// The mount's start of the restore journal. The roll that a set bit 31
// says was in progress needs nothing of its own: the file it made, like
// every numbered file a start finds, is read and completed or taken over.
void RJ_open_journal() {
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  if (sb_get_now() != 0) RJ_report(2, "Failed to get sb");
  icSB->sb_RJseqno &= ~RJ_ROLL_BIT;
  rj_take_over();
}

}  // namespace

void RJ_start() {
  if (!RJ_enabled()) return;
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  RJ_open_journal();
}

void RJ_bump_seqno() {
  XR_ASSERT(icSB != NULL);
  XR_ASSERT(rj_hooks.sb_trans != nullptr);
  rj_hooks.sb_trans([](superblock_t* sb) { sb->sb_RJseqno += 1; });
}

int rj_sb_put_now() { return rj_hooks.sb_put ? rj_hooks.sb_put() : sb_put(nullptr); }

// ---- Reading a file ----

int RJ_read_file(const char* path, rj_file_summary_t* summary,
                 int (*each_item)(void* ctx, const rj_item_t* hdr, const uint8_t* data),
                 void* ctx) {
  std::memset(summary, 0, sizeof *summary);
  zstream::gzFile z = zstream::gzopen(path, "rb");
  if (!z) return -1;
  uint8_t head[RJ_HEADER_SIZE];
  if (zstream::gzread(z, head, sizeof head) != static_cast<int>(sizeof head)) {
    zstream::gzclose(z);
    return -1;
  }
  rj_header_decode(head, &summary->header);
  if (summary->header.rjh_magic != RJ_HEADER_MAGIC ||
      summary->header.rjh_major != RJ_MAJOR_VERSION) {
    zstream::gzclose(z);
    return -1;
  }
  summary->good_bytes = RJ_HEADER_SIZE;
  // One item at a time: the header first, then exactly its data, which the
  // header's checked length bounds.
  uint8_t* buf = static_cast<uint8_t*>(XR_ALLOC(RJ_ITEM_HDR_SIZE + RJ_MAX_ITEM_DATA));
  if (!buf) {
    zstream::gzclose(z);
    return -1;
  }
  summary->end = RJ_NEXT_END;
  for (;;) {
    size_t got = fread(buf, 1, RJ_ITEM_HDR_SIZE, z);
    if (got == 0 && !ferror(z)) break;  // clean end
    if (got < RJ_ITEM_HDR_SIZE) {
      size_t off = 0;
      rj_item_t h;
      const uint8_t* d;
      summary->end = ferror(z) ? RJ_NEXT_TORN : rj_next_item(buf, got, &off, &h, &d);
      if (summary->end == RJ_NEXT_END) summary->end = RJ_NEXT_TORN;
      break;
    }
    rj_item_t h;
    rj_item_hdr_decode(buf, &h);
    if (h.magic != RJ_ITEM_MAGIC || h.magic2 != RJ_ITEM_MAGIC2 || h.length > RJ_MAX_ITEM_DATA ||
        !rj_item_type_known(h.type)) {
      summary->end = RJ_NEXT_CORRUPT;
      break;
    }
    size_t data = h.length ? fread(buf + RJ_ITEM_HDR_SIZE, 1, h.length, z) : 0;
    size_t off = 0;
    const uint8_t* d = nullptr;
    int r = rj_next_item(buf, RJ_ITEM_HDR_SIZE + data, &off, &h, &d);
    if (r != RJ_NEXT_ITEM) {
      summary->end = r == RJ_NEXT_END ? RJ_NEXT_TORN : r;
      break;
    }
    summary->items++;
    summary->good_bytes += off;
    if (each_item && each_item(ctx, &h, d) != 0) break;
  }
  XR_FREE(buf);
  zstream::gzclose(z);
  return 0;
}

// ---- Test support ----

#ifdef XRFS_TESTING
void rj_wait_period_for_test(uint32_t ms) { g_wait_ms = ms ? ms : 1000; }
#endif
