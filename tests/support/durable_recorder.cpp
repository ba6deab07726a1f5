// See durable_recorder.h.
#include "support/durable_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "winsim/durable_file.h"

namespace durable_rec {
namespace {

// All recorder state is process-wide and guarded by g_m, because the seam's calls may come from
// any thread.
std::mutex g_m;
Refusals g_refuse;
std::vector<OpenCall> g_opens;
std::vector<IoCall> g_io;

// Each open is logged, refused ones included. The lock is released before the real open, so a slow
// open does not hold up other threads.
int rec_open(const char* path, int flags, mode_t mode) {
  {
    std::lock_guard<std::mutex> g(g_m);
    g_opens.push_back({path, flags});
    if (g_refuse.direct_open && (flags & O_DIRECT)) {
      errno = EINVAL;
      return -1;
    }
  }
  return ::open(path, flags, mode);
}

// Records one transfer; false when it is to be refused.
bool record(bool write, int fd, const void* buf, size_t n, off_t off) {
  // The flags are read before locking. When fcntl fails it returns -1; the call is still recorded
  // but never refused for direct I/O.
  const int flags = fcntl(fd, F_GETFL);
  std::lock_guard<std::mutex> g(g_m);
  g_io.push_back({write, flags, reinterpret_cast<uintptr_t>(buf), n, off});
  return !(g_refuse.direct_io && flags >= 0 && (flags & O_DIRECT));
}

ssize_t rec_pread(int fd, void* buf, size_t n, off_t off) {
  if (!record(false, fd, buf, n, off)) {
    errno = EINVAL;
    return -1;
  }
  return ::pread(fd, buf, n, off);
}

ssize_t rec_pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (!record(true, fd, buf, n, off)) {
    errno = EINVAL;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

// Flushes are not logged; they are only refused when flush is set.
int rec_fsync(int fd) {
  {
    std::lock_guard<std::mutex> g(g_m);
    if (g_refuse.flush) {
      errno = EIO;
      return -1;
    }
  }
  return ::fsync(fd);
}

// While installed through durable_sys_for_tests, this table routes durable files' opens, transfers
// and flushes through the wrappers above.
const winsim::DurableSys kRecording = {rec_open, rec_pread, rec_pwrite, rec_fsync};

std::vector<IoCall> io_of(bool write) {
  std::lock_guard<std::mutex> g(g_m);
  std::vector<IoCall> out;
  for (const IoCall& c : g_io)
    if (c.write == write) out.push_back(c);
  return out;
}

}  // namespace

// Opens a scratch durable file and reports whether it got a direct descriptor; a failed open
// counts as no direct I/O. The probe file is unlinked afterwards.
bool direct_io_available(const std::string& dir) {
  const std::string probe = dir + "/.direct_io_probe";
  winsim::DurableFile f;
  if (winsim::durable_open(probe.c_str(), O_CREAT, 0600, &f) != 0) return false;
  const bool direct = f.direct_fd >= 0;
  winsim::durable_close(&f);
  ::unlink(probe.c_str());
  return direct;
}

// The logs are cleared and the refusals set under the lock before the table is installed, so no
// call is recorded against stale settings.
Recorder::Recorder(Refusals refuse) {
  {
    std::lock_guard<std::mutex> g(g_m);
    g_refuse = refuse;
    g_opens.clear();
    g_io.clear();
  }
  winsim::durable_sys_for_tests(&kRecording);
}

// Passing null takes the recording table out again.
Recorder::~Recorder() { winsim::durable_sys_for_tests(nullptr); }

std::vector<OpenCall> Recorder::opens() const {
  std::lock_guard<std::mutex> g(g_m);
  return g_opens;
}

std::vector<IoCall> Recorder::writes() const { return io_of(true); }
std::vector<IoCall> Recorder::reads() const { return io_of(false); }

}  // namespace durable_rec
