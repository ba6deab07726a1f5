// Parsing and validating one configuration file into a context.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "cfglib/format.h"
#include "cfglib/parse.h"
#include "cfglib/validate.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

// Order matters: the name is checked and stored before format detection, and ctx->handler is read
// only after detection succeeds. A failing parse step returns at once, which skips post-parse,
// defaults and validation. The results of pre-parse and post-parse are ignored.
int parse_config_fd(config_context* ctx, int mode, const char* fs_name, const char* path, int fd) {
  ctx->mode = mode;
  if (path != nullptr) {
    // Bounding strnlen at CONFIG_STRING_MAX + 1 is enough to decide the refusal. A path that is
    // too long is refused before it is stored.
    if (strnlen(path, CONFIG_STRING_MAX + 1) > CONFIG_STRING_MAX) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Configuration file path is too long.");
      return W_ENAMETOOLONG;
    }
    ctx->config_path = path;
  }
  config_source_begin(ctx, 0, nullptr, nullptr, CONFIG_UNIT_PLAIN, 1);
  // The name later becomes part of file paths: check it once, here.
  if (!config_fsname_valid(fs_name)) {
    // %.* caps the echoed name at CONFIG_FSNAME_MAX characters; a null name prints as empty.
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Invalid file system name '%.*s'",
               static_cast<int>(CONFIG_FSNAME_MAX), fs_name != nullptr ? fs_name : "");
    return W_EINVAL;
  }
  if (config_set_global_path(ctx, TK_fs_name, fs_name) != 0) return 1;
  int rc = config_detect_format(ctx, path, fd, nullptr);
  if (rc != 0) return rc;
  const config_format_ops* ops = ctx->handler->ops;
  if (ops->pre_parse != nullptr) ops->pre_parse(fd, ctx);
  if (ops->parse == nullptr) return 1;
  rc = ops->parse(fd, ctx);
  if (rc != 0) return rc;
  if (ops->post_parse != nullptr) ops->post_parse(fd, ctx);
  if (ops->apply_defaults != nullptr) ops->apply_defaults(ctx);
  config_validate(ctx);
  return ctx->error_count > 0 ? 1 : 0;
}

int parse_config_file(config_context* ctx, int mode, const char* fs_name, const char* path) {
  // Both refusals record the same message; a null path returns W_EINVAL and a path that is too
  // long returns W_ENAMETOOLONG.
  if (path == nullptr || strnlen(path, CONFIG_STRING_MAX + 1) > CONFIG_STRING_MAX) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Configuration file path is too long.");
    return path == nullptr ? W_EINVAL : W_ENAMETOOLONG;
  }
  ctx->config_path = path;
  ctx->mode = mode;
  const char* why = nullptr;
  int fd = config_open_file(path, &why);
  if (fd < 0) {
    // errno is saved before config_msg runs, so the returned code is the one from the failed open.
    int err = errno;
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to open %s: %s\n", path, why);
    return winsim::crt_errno_from_linux(err);
  }
  int rc = parse_config_fd(ctx, mode, fs_name, path, fd);
  // The descriptor opened here is closed whatever parse_config_fd returns.
  close(fd);
  return rc;
}

int config_open_file(const char* path, const char** why) {
  const char* unused = nullptr;
  // A local takes the place of a missing why, so *why can be written in every case.
  if (why == nullptr) why = &unused;
  std::string host;
  if (path == nullptr || !winsim::host_path(path, &host)) {
    errno = ENOENT;
    *why = strerror(ENOENT);
    return -1;
  }
  int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0) *why = winsim::open_regular_error_text(errno);
  return fd;
}
