// Parse entry points of the text format: from a descriptor and from memory.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "cfglib/parser.h"

namespace {

class fd_input : public cfg_input {
 public:
  explicit fd_input(int fd) : fd_(fd) {}
  // Reads interrupted by a signal are retried. Any other failure returns -1 with errno in *error,
  // and 0 means the end of the text.
  long read(char* buffer, size_t size, int* error) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      *error = errno;
      return -1;
    }
  }

 private:
  int fd_;
};

void parse_input(cfg_input* input, config_context* ctx) {
  // Running out of memory during a parse becomes a recorded error instead of an escaping
  // exception.
  try {
    cfg_parser parser(input, ctx);
    parser.run();
  } catch (const std::bad_alloc&) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Out of memory parsing configuration");
  }
}

}  // namespace

int config_parse_stream(int fd, config_context* ctx) {
  // The parser reads, and this function closes, its own duplicate, so the caller's descriptor
  // stays open. Parse errors are left in the context, and the call still returns 0.
  int dup_fd = dup(fd);
  if (dup_fd < 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "Unable to duplicate configuration file descriptor: %s", strerror(errno));
    return 1;
  }
  fd_input input(dup_fd);
  parse_input(&input, ctx);
  close(dup_fd);
  return 0;
}

int config_parse_buffer(config_context* ctx, const char* text, size_t length) {
  cfg_memory_input input(text, length);
  parse_input(&input, ctx);
  return 0;
}
