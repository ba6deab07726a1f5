// Opening a file that a path names from outside (an installed program, a
// configured or given file) without ever waiting on what is not a file.
//
// An open of a FIFO blocks until its other end is opened, and a device may
// block or answer forever; neither is the file a reader wants. The open here
// does not block (O_NONBLOCK), anything but a regular file is refused, and
// the descriptor handed back blocks again as usual.
//
// Header only (inline): the stand-in syslog library, which links nothing,
// uses it too. No state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace winsim {

// errno of a path that names something other than a regular file (a folder
// gives EISDIR).
constexpr int NOT_A_REGULAR_FILE = EINVAL;

// Opens path with flags (O_RDONLY, or O_WRONLY | O_APPEND | O_CREAT and the
// like; O_CLOEXEC and O_NOCTTY are added) when it is a regular file: the
// descriptor, or -1 with errno (EISDIR for a folder, NOT_A_REGULAR_FILE for
// a FIFO, device or socket).
inline int open_regular_file(const char* path, int flags, mode_t mode = 0644) {
  int fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) {
    // A FIFO without a reader (or a device without its device) refuses a
    // writer that does not wait.
    if (errno == ENXIO) errno = NOT_A_REGULAR_FILE;
    return -1;
  }
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : NOT_A_REGULAR_FILE;
  else if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    err = errno;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The text of an errno of open_regular_file.
inline const char* open_regular_error_text(int err) {
  return err == NOT_A_REGULAR_FILE ? "not a regular file" : std::strerror(err);
}

}  // namespace winsim
