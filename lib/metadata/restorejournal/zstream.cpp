// The plain-file stream layer: each call is one call of the runtime's
// buffered file streams.
#include "metadata/restorejournal/zstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "winsim/paths.h"
#include "winsim/regular_file.h"

namespace zstream {

// Each of the kind ('r', 'w', 'a'), 'b' and one digit may appear once, in any order. A repeat, any
// other character, or no kind at all is refused. Example: "wb1" gives "wb", "b9r" gives "rb", and
// "rw" and "" are refused. out is zero-padded to four bytes.
bool gz_stream_mode(const char* mode, char out[4]) {
  if (!mode) return false;
  char kind = 0;
  bool binary = false, level = false;
  for (const char* p = mode; *p; ++p) {
    char c = *p;
    if (c == 'r' || c == 'w' || c == 'a') {
      if (kind) return false;
      kind = c;
    } else if (c == 'b') {
      if (binary) return false;
      binary = true;
    } else if (c >= '0' && c <= '9') {
      if (level) return false;  // one level digit at most
      level = true;
    } else {
      return false;
    }
  }
  if (!kind) return false;
  out[0] = kind;
  out[1] = binary ? 'b' : '\0';
  out[2] = '\0';
  out[3] = '\0';
  return true;
}

// A bad descriptor sets EBADF and a refused mode sets EINVAL. Either way fd stays open and stays
// with the caller.
gzFile gzdopen(int fd, const char* mode) {
  char m[4];
  if (fd < 0 || !gz_stream_mode(mode, m)) {
    errno = fd < 0 ? EBADF : EINVAL;
    return nullptr;
  }
  return fdopen(fd, m);
}

gzFile gzopen(const char* path, const char* mode) {
  char m[4];
  if (!path || !gz_stream_mode(mode, m)) {
    errno = EINVAL;
    return nullptr;
  }
  std::string host;
  if (!winsim::host_path(path, &host)) {
    errno = ENOENT;
    return nullptr;
  }
  // Only a regular file is a stream: the open never waits (on a FIFO without
  // a writer, or a device), and anything else is refused at once.
  const int flags = m[0] == 'r'   ? O_RDONLY
                    : m[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC
                                  : O_WRONLY | O_CREAT | O_APPEND;
  // 'w' creates or truncates the file; 'a' creates it or appends to it.
  const int fd = winsim::open_regular_file(host.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  gzFile z = fdopen(fd, m);
  if (!z) {
    // errno is saved across close so the caller sees the fdopen failure.
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return z;
}

int gzread(gzFile stream, void* buffer, uint32_t n) {
  if (!stream || (!buffer && n) || n > GZ_MAX_BLOCK) {
    errno = EINVAL;
    return -1;
  }
  if (n == 0) return 0;
  // Reads one element of n bytes, so a short read counts as no read: end of file gives 0 and a
  // read error gives -1.
  if (fread(buffer, n, 1, stream) == 1) return static_cast<int>(n);
  return ferror(stream) ? -1 : 0;
}

int gzwrite(gzFile stream, const void* bytes, uint32_t n) {
  if (!stream || (!bytes && n) || n > GZ_MAX_BLOCK) {
    errno = EINVAL;
    return 0;
  }
  if (n == 0) return 0;
  // A failure and a zero-length write both return 0.
  return fwrite(bytes, n, 1, stream) == 1 ? static_cast<int>(n) : 0;
}

int gzflush(gzFile stream, int /*flush_mode*/) {
  if (!stream) return EOF;
  return fflush(stream) == 0 ? 0 : EOF;
}

int gzclose(gzFile stream) {
  if (!stream) return EOF;
  return fclose(stream) == 0 ? 0 : EOF;
}

const char* gzerror(gzFile /*stream*/, int* /*error_number*/) { return strerror(errno); }

int64_t gzseek(gzFile stream, int64_t offset, int whence) {
  if (!stream) return -1;
  // Returns 0 on success, not the new position.
  return fseeko(stream, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

}  // namespace zstream
