// Writing a configuration record as a file: the text with CR LF line ends in
// a temporary file beside the target, flushed, read back and checked through
// the configuration library, then renamed over the target. The temporary's
// name is random and never made twice, and the read-back goes through the
// writer's own descriptor, so writers of the same target in several
// processes never take each other's temporaries. The rename is made under
// the folder's configuration change lock (cfglib/cfgfiles.h). The temporary
// is named and held as every writer of a configuration file makes it
// (config_temp_beside): those any writer of the target killed on its way
// left, held by no one, go at the next write of the same target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfglib/cfgfiles.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/tempfiles.h"
#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

static_assert(CFGREC_PATH_SIZE >= CONFIG_PATH_SIZE,
              "a record holds every path a configuration file is installed under");

namespace {

// Largest file the read-back accepts; a written record is far smaller.
constexpr size_t kMaxFileSize = size_t{64} << 20;

#ifdef XRFS_TESTING
int g_fault_step = 0;
int g_fault_errno = 0;
#endif

// True (with errno set) when a test asked this step to fail.
bool fault_at(int step) {
#ifdef XRFS_TESTING
  if (g_fault_step != 0 && g_fault_step == step) {
    g_fault_step = 0;
    errno = g_fault_errno;
    return true;
  }
#else
  (void)step;
#endif
  return false;
}

int crt_errno() { return winsim::crt_errno_from_linux(errno); }

// The system's text-file form: each line feed as CR LF.
std::string with_crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

int write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (fault_at(CFGREC_STEP_WRITE)) return crt_errno();
    ssize_t n = dur_write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return crt_errno();
    }
    if (n == 0) return W_ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The whole file behind the descriptor, from its start.
int read_all(int fd, std::string* out) {
  if (fault_at(CFGREC_STEP_READ_BACK)) return crt_errno();
  out->clear();
  char buf[8192];
  int rc = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(out->size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = crt_errno();
      break;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > kMaxFileSize) {
      rc = W_EFBIG;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return rc;
}

std::string folder_of(const std::string& host) {
  size_t slash = host.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host.substr(0, slash);
}

// The temporary file beside the target, named and held as every writer of
// a configuration file makes it (config_temp_beside), after the ones any
// writer of the target killed on its way left are removed: written and
// flushed. 0 with *temp set and *hold the descriptor that keeps it held
// until the caller closes it, or the failure with nothing left.
int write_temp(const std::string& host, const std::string& bytes, std::string* temp, int* hold) {
  *hold = -1;
  if (fault_at(CFGREC_STEP_CREATE)) return crt_errno();
  std::string name;
  int fd = config_temp_beside(host, 0644, &name);
  if (fd < 0) return crt_errno();
  int rc = fchmod(fd, 0644) == 0 ? 0 : crt_errno();
  if (rc == 0) rc = write_all(fd, bytes);
  if (rc == 0 && (fault_at(CFGREC_STEP_FLUSH) || dur_fsync(fd) != 0)) rc = crt_errno();
  if (rc != 0) {
    dur_unlink(name.c_str());
    close(fd);
    return rc;
  }
  *temp = name;
  *hold = fd;
  return 0;
}

}  // namespace

int cfgrec_write(CfgRecord* rec, const char* path) {
  if (!rec || !path || path[0] == '\0') return W_EINVAL;
  if (strnlen(path, CFGREC_PATH_SIZE) >= CFGREC_PATH_SIZE) return W_ENAMETOOLONG;
  std::string host;
  if (!winsim::host_path(path, &host) || host.empty() || host.back() == '/') return W_EINVAL;

  std::string text;
  int rc = cfgrec_format(rec, &text);
  if (rc != 0) return rc;
  std::string bytes;
  try {
    bytes = with_crlf(text);
  } catch (const std::bad_alloc&) {
    return W_ENOMEM;
  }

  std::string temp;
  int hold = -1;
  rc = write_temp(host, bytes, &temp, &hold);
  if (rc != 0) return rc;

  // The file on disk must read back as the record, and load, before it
  // replaces anything: a file this writer reports as written always loads.
  std::string back_text;
  rc = read_all(hold, &back_text);
  if (rc == 0) rc = cfgrec_detail::text_refusal(rec, back_text, path, nullptr);
  // The rename is a change of the folder's configuration files: it never
  // comes between an installation's comparison, history copy and rename.
  config_change_lock lock;
  if (rc == 0) rc = lock.take(nullptr, {folder_of(host)});
  // Only a file is replaced, as every writer of a configuration file
  // replaces it: a folder, FIFO, device or socket in its place is not the
  // record's and stays.
  struct stat in_place;
  if (rc == 0 && stat(host.c_str(), &in_place) == 0 && !S_ISREG(in_place.st_mode))
    rc = S_ISDIR(in_place.st_mode) ? W_EISDIR : W_EINVAL;
  DurableResult put;
  if (rc == 0) {
    temp_test_point(TEMP_AT_RENAME, host);
    // Flushed, renamed over the target, the folder flushed.
    if (fault_at(CFGREC_STEP_RENAME))
      rc = crt_errno();
    else
      put = durable_commit(hold, temp, host);
    if (put.error != 0) rc = winsim::crt_errno_from_linux(put.error);
    temp_test_point(TEMP_AT_RENAMED, host, !put.done);
  }
  if (!put.done) dur_unlink(temp.c_str());
  // The text was flushed before the read-back: closing only ends the hold.
  close(hold);
  if (rc != 0) return rc;
  cfgrec_detail::put_text(rec->path, path, CFGREC_PATH_SIZE - 1);
  return 0;
}

#ifdef XRFS_TESTING
void cfgrec_write_fault_for_tests(int step, int linux_errno) {
  g_fault_step = step;
  g_fault_errno = linux_errno;
}
#endif
