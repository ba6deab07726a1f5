// Whole-file reads, temporary files, copies and folders for the
// configuration files.
#include "cfglib/fileops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/filelock.h"
#include "common/sysutil/sysutil.h"
#include "common/sysutil/tempfiles.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

namespace {

// Writes all of text: 0, -1 after a second short write, or the system error
// number (Linux errno in *linux_err).
int write_all(int fd, const char* text, size_t length, int* linux_err) {
  int short_writes = 0;
  while (length > 0) {
    ssize_t n = dur_write(fd, text, length);
    if (n < 0) {
      int status = winsim::crt_errno_from_linux(errno);
      if (status == W_EINTR) continue;
      *linux_err = errno;
      return status;
    }
    if (static_cast<size_t>(n) < length && ++short_writes > 1) return -1;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string config_temp_dir() {
  const char* dir = getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

std::string config_dir_of(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

int config_read_whole(config_context* ctx, const char* path, char** out, size_t* length) {
  *out = nullptr;
  int err = 0;
  const char* why = nullptr;
  int fd = config_open_file(path, &why);
  if (fd < 0) {
    err = errno;
    // A name held by something other than a file is said as such.
    if (err == winsim::NOT_A_REGULAR_FILE || err == EISDIR)
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Configuration file %s: %s", path, why);
    return winsim::crt_errno_from_linux(err);
  }
  stat_record_t st;
  if (fs_fstat(fd, &st) != 0) {
    err = errno;  // already in the system's numbering
    close(fd);
    return err;
  }
  size_t size = static_cast<size_t>(st.size);
  if (st.size >= SIZE_MAX) {
    close(fd);
    return W_ENOMEM;
  }
  char* text = static_cast<char*>(malloc(size + 1));
  if (text == nullptr) {
    close(fd);
    return W_ENOMEM;
  }
  size_t have = 0;
  while (have < size) {
    ssize_t n = read(fd, text + have, size - have);
    if (n < 0) {
      err = winsim::crt_errno_from_linux(errno);
      if (err == W_EINTR) continue;
      free(text);
      close(fd);
      return err;
    }
    if (n == 0) {
      config_msg(ctx, nullptr, CONFIG_MSG_INFO, "Config file %s changed while reading", path);
      free(text);
      close(fd);
      return W_EAGAIN;
    }
    have += static_cast<size_t>(n);
  }
  close(fd);
  text[size] = '\0';
  *out = text;
  if (length != nullptr) *length = size;
  return 0;
}

int config_read_stable(config_context* ctx, const char* path, char** out, size_t* length) {
  int rc = W_EAGAIN;
  for (int i = 0; i < CONFIG_READ_ATTEMPTS && rc == W_EAGAIN; ++i)
    rc = config_read_whole(ctx, path, out, length);
  return rc;
}

const char* const CONFIG_TEMP_PREFIX = "cfg_";

std::string config_temp_prefix_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
}

int config_temp_file(config_context* ctx, const std::string& dir, const std::string& prefix,
                     const char* text, unsigned mode, std::string* path, int* hold) {
  return config_temp_bytes(ctx, dir, prefix, text, strlen(text), mode, path, hold);
}

int config_temp_bytes(config_context* ctx, const std::string& dir, const std::string& prefix,
                      const char* data, size_t length, unsigned mode, std::string* path,
                      int* hold) {
  *hold = -1;
  std::string host_dir;
  int fd = -1;
  int last = ENOENT;
  std::string leaf;
  if (winsim::host_path(dir, &host_dir)) {
    fd = temp_create_random(host_dir, prefix, mode, &leaf);
    if (fd < 0) last = errno;
  }
  if (fd < 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to generate temporary file: %s",
               strerror(last));
    return winsim::crt_errno_from_linux(last);
  }
  std::string name = dir + "/" + leaf;
  std::string host = host_dir + "/" + leaf;
  // The bytes are flushed when the temporary is put in place
  // (config_commit, config_copy_file).
  int linux_err = 0;
  int rc = write_all(fd, data, length, &linux_err);
  if (rc != 0) {
    if (rc == -1)
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to write buffer to tempfile: short write");
    else
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to write buffer to tempfile: %s",
                 strerror(linux_err));
    // A temporary that stays is no one's once closed: the next writer sweeps it.
    dur_unlink(host.c_str());
    close(fd);
    return rc;
  }
  *path = name;
  *hold = fd;
  return 0;
}

int config_memory_file(config_context* ctx, const char* data, size_t length, int* err) {
  int fd = memfd_create(CONFIG_TEMP_PREFIX, MFD_CLOEXEC);
  int linux_err = fd < 0 ? errno : 0;
  int rc = fd < 0 ? winsim::crt_errno_from_linux(linux_err) : 0;
  if (rc == 0) rc = write_all(fd, data, length, &linux_err);
  if (rc == 0 && lseek(fd, 0, SEEK_SET) != 0) {
    linux_err = errno;
    rc = winsim::crt_errno_from_linux(errno);
  }
  if (rc == 0) return fd;
  if (rc == -1)
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to write buffer to tempfile: short write");
  else
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to generate temporary file: %s",
               strerror(linux_err));
  if (fd >= 0) close(fd);
  *err = rc;
  return -1;
}

void config_drop_temp(const std::string& path, int hold) {
  if (!path.empty()) config_remove_file(path);
  if (hold >= 0) close(hold);
}

void config_sweep_temps(const std::string& dir, const std::string& prefix) {
  std::string host;
  if (winsim::host_path(dir, &host))
    temp_sweep(host, [&](const char* name) { return temp_is_random_name(name, prefix); });
}

bool config_is_temp_of(const char* entry, const std::string& leaf) {
  return temp_is_random_name(entry, config_temp_prefix_of(leaf)) ||
         temp_is_random_name(entry, "." + leaf + ".");
}

void config_sweep_temps_of(const std::string& host_file) {
  const std::string leaf = host_file.substr(host_file.rfind('/') + 1);
  temp_sweep(config_dir_of(host_file),
             [&](const char* entry) { return config_is_temp_of(entry, leaf); });
}

int config_temp_beside(const std::string& host_file, unsigned mode, std::string* host_temp) {
  config_sweep_temps_of(host_file);
  const std::string folder = config_dir_of(host_file);
  std::string made;
  int fd = temp_create_random(folder, config_temp_prefix_of(host_file), mode, &made);
  if (fd >= 0) *host_temp = folder + "/" + made;
  return fd;
}

void config_remove_file(const std::string& path) {
  std::string host;
  if (winsim::host_path(path, &host)) dur_unlink(host.c_str());
}

int config_copy_file(config_context* ctx, const char* source, const char* destination,
                     bool exclusive, unsigned mode) {
  char* text = nullptr;
  size_t length = 0;
  int rc = config_read_stable(ctx, source, &text, &length);
  if (rc != 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Internal error when backing up old config file: %s",
               winsim::crt_strerror(rc));
    return rc;
  }
  std::string host;
  if (!winsim::host_path(destination, &host)) {
    free(text);
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Internal error when opening %s: %s", destination,
               strerror(ENOENT));
    return W_ENOENT;
  }
  // Callers delete or replace the original once this returns: the copy's
  // bytes and its folder entry are on disk by then, or the caller is told.
  DurableResult put;
  if (exclusive) {
    // Written whole under a temporary name, then linked in: the link fails
    // when the name exists, and a copy never stands half-written.
    std::string temp;
    int hold = -1;
    rc = config_temp_bytes(ctx, config_dir_of(destination), CONFIG_TEMP_PREFIX, text, length,
                           mode, &temp, &hold);
    free(text);
    if (rc != 0) return rc;
    std::string host_temp;
    if (winsim::host_path(temp, &host_temp))
      put = durable_commit(hold, host_temp, host, DURABLE_NO_REPLACE);
    else
      put.error = ENOENT;
    config_drop_temp(temp, hold);
  } else {
    // Written in place: the destination is itself a temporary.
    int fd = dur_open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_TRUNC, mode);
    if (fd < 0) {
      int err = errno;
      free(text);
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Internal error when opening %s: %s",
                 destination, strerror(err));
      return winsim::crt_errno_from_linux(err);
    }
    // The copy is the file byte for byte: a zero byte does not end it.
    int linux_err = 0;
    rc = write_all(fd, text, length, &linux_err);
    free(text);
    if (rc == 0 && dur_fsync(fd) != 0) rc = winsim::crt_errno_from_linux(linux_err = errno);
    const int closed = durable_close(fd);
    if (rc == 0 && closed != 0) rc = winsim::crt_errno_from_linux(linux_err = closed);
    if (rc == 0) {
      put.done = true;
      put.error = durable_flush_folder(config_dir_of(host));
    } else {
      put.error = rc == -1 ? 0 : linux_err;
      dur_unlink(host.c_str());
      if (rc == -1) {
        config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                   "Internal error when copying %s to %s: short write", source, destination);
        return rc;
      }
    }
  }
  if (put.error == 0) return 0;
  if (put.done)
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "Internal error when copying %s to %s: the copy is in place but could not be "
               "flushed to disk: %s",
               source, destination, strerror(put.error));
  else if (put.error == EEXIST || put.error == ENOENT)
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Internal error when opening %s: %s", destination,
               strerror(put.error));
  else
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Internal error when copying %s to %s: %s", source,
               destination, strerror(put.error));
  return winsim::crt_errno_from_linux(put.error);
}

int config_ensure_dir(config_context* ctx, const std::string& folder, bool flush_entry) {
  stat_record_t st;
  std::string host;
  if (fs_stat(folder.c_str(), &st) != 0) {
    int err = errno;
    if (err != W_ENOENT) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Error statting '%s' directory: %s",
                 folder.c_str(), winsim::crt_strerror(err));
      return err;
    }
    DurableResult made;
    if (winsim::host_path(folder, &host))
      made = durable_mkdir(host, 0755);
    else
      made.error = ENOENT;
    if (made.done && made.error != 0) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                 "Unable to create '%s' directory: it was made but could not be flushed to disk: "
                 "%s",
                 folder.c_str(), strerror(made.error));
      return winsim::crt_errno_from_linux(made.error);
    }
    if (made.done) return 0;
    int status = winsim::crt_errno_from_linux(made.error);
    // Made meanwhile by someone else: checked below like any existing path.
    if (status != W_EEXIST || fs_stat(folder.c_str(), &st) != 0) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to create '%s' directory: %s",
                 folder.c_str(), strerror(made.error));
      return status;
    }
  }
  if ((st.mode & 0xF000u) != 0x4000u) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "Unable to create '%s' directory - path exists but it is not a directory",
               folder.c_str());
    return W_EINVAL;
  }
  // A folder found in place may be one whose making could not be flushed
  // before (that step reported it): its entry is flushed again before
  // anything is kept in it.
  if (flush_entry && (!host.empty() || winsim::host_path(folder, &host))) {
    std::string parent = config_dir_of(host);
    if (int err = durable_flush_folder(parent); err != 0) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to flush '%s' directory to disk: %s",
                 config_dir_of(folder).c_str(), strerror(err));
      return winsim::crt_errno_from_linux(err);
    }
  }
  return 0;
}

int config_commit(int hold, const std::string& from, const std::string& to, bool* renamed) {
  *renamed = false;
  std::string host_from, host_to;
  if (!winsim::host_path(from, &host_from) || !winsim::host_path(to, &host_to)) return W_ENOENT;
  temp_test_point(TEMP_AT_RENAME, host_to);
  // The temporary's bytes, its rename and the folder, in that order.
  DurableResult r = durable_commit(hold, host_from, host_to);
  temp_test_point(TEMP_AT_RENAMED, host_to, !r.done);
  *renamed = r.done;
  return winsim::crt_errno_from_linux(r.error);
}

namespace {
#ifdef XRFS_TESTING
void (*g_lock_wait_hook)(const char*) = nullptr;
#endif
}  // namespace

config_change_lock::~config_change_lock() { release(); }

void config_change_lock::release() {
  for (int fd : held_) close(fd);
  held_.clear();
}

int config_change_lock::take(config_context* ctx, std::vector<std::string> folders) {
  auto refuse = [&](const std::string& folder, int err) {
    if (ctx != nullptr)
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to lock configuration folder %s: %s",
                 folder.c_str(), strerror(err));
    return winsim::crt_errno_from_linux(err);
  };
  // One fixed order for every taker, so that two never wait for each other.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) {
    // A folder that is not there holds no file to change.
    std::string host;
    if (!winsim::host_path(folder, &host)) continue;
    int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return refuse(folder, errno);
    }
    int err = flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    if (err == EWOULDBLOCK) {
#ifdef XRFS_TESTING
      if (g_lock_wait_hook != nullptr) g_lock_wait_hook(host.c_str());
#endif
      // Another change is under way: it holds the lock for one comparison,
      // copy and rename (or one wizard's change), and a holder that ends,
      // killed or not, lets it go. One that is stopped keeps it: the wait
      // has an end, and the change is refused as the folder being busy.
      err = flock_exclusive_within(fd, FILE_LOCK_WAIT_FOLDER_MS);
      if (err == ETIMEDOUT) err = EBUSY;
    }
    if (err != 0) {
      close(fd);
      return refuse(folder, err);
    }
    held_.push_back(fd);
  }
  return 0;
}

#ifdef XRFS_TESTING
void config_set_lock_wait_hook_for_tests(void (*hook)(const char*)) { g_lock_wait_hook = hook; }
#endif
