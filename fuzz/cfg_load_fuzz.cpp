// Fuzz target of the run-time loader: for any text that the configuration
// library parses and validates cleanly in the server's, the labeler's or the
// check pass's load mode, the loader applies it in that mode. (A text that
// does not validate is refused by the loader's own parse, which is the same;
// the tests show that.) Nothing ends the process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"

namespace {

void quiet_syslog(int, const char*, ...) {}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kModes[] = {CFG_MODE_SERVER, CFG_MODE_WIZARD, CFG_MODE_CHECK};
  lib_hooks.syslog_hook = quiet_syslog;
  const int mode = kModes[size > 0 ? data[0] % 3 : 0];
  int fd = memfd_create("cfg", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!write_all(fd, data, size)) {
    close(fd);
    return 0;
  }

  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0) {
    close(fd);
    return 0;
  }
  const int parsed = parse_config_fd(ctx, mode, lib_settings.fs_name, nullptr, fd);
  config_context_free(ctx);

  if (parsed != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return 0;
  }
  char* messages = nullptr;
  const int loaded = cfg_load_fd(mode, fd, &messages, nullptr);
  close(fd);
  if (loaded != 0) {
    fprintf(stderr, "mode %d: the text validates but does not load\n%s\n", mode,
            messages ? messages : "(no messages)");
    abort();
  }
  free(messages);
  return 0;
}
