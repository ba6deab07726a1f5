#include "common/startup/config_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "winsim/regular_file.h"

FILE* config_text_open(const std::string& host_path) {
  if (host_path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  int fd = winsim::open_regular_file(host_path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

const char* config_text_error(int err) { return winsim::open_regular_error_text(err); }
