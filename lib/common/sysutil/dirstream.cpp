// POSIX-style directory streams over the system's folder paths.
//
// A stream keeps the search pattern the system builds for its folder (kept
// for callers and diagnostics; the search itself runs over the folder's host
// path), the open search, the position and the current entry. Streams and
// their texts come from the allocation hooks and go back in dir_close. A
// stream belongs to one thread; no lock is taken.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/sysutil/sysutil.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

char* copy_text(const char* text, size_t len, size_t extra) {
  char* out = static_cast<char*>(XR_ALLOC(len + extra + 1));
  if (out) {
    memcpy(out, text, len);
    out[len] = '\0';
  }
  return out;
}

// errno 14 for a null stream, 22 for anything that is not an open stream.
bool check_stream(const dir_stream_t* stream) {
  if (!stream) {
    errno = W_EFAULT;
    return false;
  }
  if (stream->tag != DIR_STREAM_TAG) {
    errno = W_EINVAL;
    return false;
  }
  return true;
}

// 0, or -1 with errno (Windows runtime numbering) when closing failed.
int close_search(dir_stream_t* stream) {
  int rc = 0;
  if (stream->search) {
    rc = closedir(static_cast<DIR*>(stream->search));
    if (rc != 0) errno = winsim::crt_errno_from_linux(errno);
    stream->search = nullptr;
  }
  return rc;
}

}  // namespace

dir_stream_t* dir_open(const char* path) {
  errno = 0;
  if (!path) {
    errno = W_EFAULT;
    return nullptr;
  }
  if (!*path) {
    errno = W_ENOTDIR;
    return nullptr;
  }
  std::string host;
  if (!winsim::host_path(path, &host)) {
    errno = win32_to_errno(static_cast<int>(GetLastError()));
    return nullptr;
  }
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    errno = winsim::crt_errno_from_linux(errno);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = W_ENOTDIR;
    return nullptr;
  }

  auto* stream = static_cast<dir_stream_t*>(XR_ALLOC(sizeof(dir_stream_t)));
  size_t len = strlen(path);
  char* pattern = stream ? copy_text(path, len, 2) : nullptr;
  char* host_dir = pattern ? copy_text(host.c_str(), host.size(), 0) : nullptr;
  if (!host_dir) {
    XR_FREE(pattern);
    XR_FREE(stream);
    errno = W_ENOMEM;
    return nullptr;
  }
  // "<folder>\*", without a second separator after "C:\" or "dir/".
  char last = path[len - 1];
  if (last != '\\' && last != '/') pattern[len++] = '\\';
  pattern[len++] = '*';
  pattern[len] = '\0';

  memset(stream, 0, sizeof *stream);
  stream->tag = DIR_STREAM_TAG;
  stream->pattern = pattern;
  stream->host_dir = host_dir;
  stream->search = nullptr;
  stream->position = 0;
  return stream;
}

dir_entry_t* dir_read(dir_stream_t* stream) {
  errno = 0;
  if (!check_stream(stream)) return nullptr;
  if (stream->position == -1) return nullptr;
  if (stream->position == 0 || !stream->search) {
    close_search(stream);
    DIR* search = opendir(stream->host_dir);
    if (!search) {
      int err = winsim::crt_errno_from_linux(errno);
      stream->position = -1;
      errno = err;
      return nullptr;
    }
    stream->search = search;
    stream->position = 0;
  }
  errno = 0;
  struct dirent* de = readdir(static_cast<DIR*>(stream->search));
  if (!de) {
    int err = errno ? winsim::crt_errno_from_linux(errno) : 0;
    close_search(stream);
    stream->position = -1;
    errno = err;
    return nullptr;
  }
  size_t n = strnlen(de->d_name, DIR_NAME_SIZE - 1);
  memcpy(stream->entry.name, de->d_name, n);
  stream->entry.name[n] = '\0';
  stream->entry.name_len = static_cast<uint32_t>(n);
  stream->position++;
  errno = 0;
  return &stream->entry;
}

int dir_close(dir_stream_t* stream) {
  errno = 0;
  if (!check_stream(stream)) return -1;
  int rc = close_search(stream);
  int err = rc != 0 ? errno : 0;
  stream->tag = 0;
  XR_FREE(stream->pattern);
  XR_FREE(stream->host_dir);
  XR_FREE(stream);
  errno = err;
  return rc;
}

void dir_rewind(dir_stream_t* stream) {
  errno = 0;
  if (!check_stream(stream)) return;
  close_search(stream);
  stream->position = 0;
  errno = 0;
}

long dir_tell(dir_stream_t* stream) {
  errno = 0;
  if (!check_stream(stream)) return -1;
  return stream->position;
}

int dir_seek(dir_stream_t* stream, long position) {
  errno = 0;
  if (!check_stream(stream)) return -1;
  if (position < -1) {
    errno = W_EINVAL;
    return -1;
  }
  if (position == -1) {
    close_search(stream);
    stream->position = -1;
    errno = 0;
    return 0;
  }
  // The order of a folder's entries may change between searches, so a
  // position is only meaningful counted from the start of a new one.
  dir_rewind(stream);
  while (stream->position < position)
    if (!dir_read(stream)) return -1;
  return 0;
}
