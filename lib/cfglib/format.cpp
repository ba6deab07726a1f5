// Format handler registration and detection, and the text format's table.
#include "cfglib/format.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "cfglib/writer.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "winsim/status.h"

// The text format's operations; its null slots are operations it lacks, and config_detect_format
// passes over any handler whose detect slot is null.
const config_format_ops config_ascii_ops = {
    /*detect=*/config_detect_text,
    /*config_path=*/config_path_text,
    /*default_text=*/nullptr,
    /*backup_name=*/config_backup_name_text,
    /*apply_defaults=*/config_apply_defaults,
    /*pre_parse=*/nullptr,
    /*parse=*/config_parse_stream,
    /*post_parse=*/config_fix_inode_expand,
    /*write=*/config_text_write,
    /*generate=*/config_text_generate,
    /*convert=*/nullptr,
    /*reserved=*/nullptr,
};

// On success the handler joins the front of the list, so the handler registered last is the first
// one config_detect_format asks.
int config_register_handler(config_context* ctx, const char* name, const config_format_ops* ops) {
  try {
    config_format_handler h;
    // strnlen bounds the read, so a name with no terminator within 63 bytes is never read past
    // that point; a longer name is stored cut to 63 characters.
    h.name.assign(name, strnlen(name, CONFIG_HANDLER_NAME_MAX));
    h.ops = ops;
    ctx->handlers.push_front(std::move(h));
  } catch (const std::bad_alloc&) {
    return W_ENOMEM;
  }
  return 0;
}

int config_detect_format(config_context* ctx, const char* path, int fd, const char* first_bytes) {
  for (const auto& h : ctx->handlers) {
    if (h.ops == nullptr || h.ops->detect == nullptr) continue;
    // Each handler reads the file from its start, because detect reads from the current position.
    if (fd >= 0) lseek(fd, 0, SEEK_SET);
    int found = h.ops->detect(path, fd, first_bytes);
    // Rewinding again leaves the descriptor at the start for the parse that follows.
    if (fd >= 0) lseek(fd, 0, SEEK_SET);
    if (found != 0) {
      ctx->handler = &h;
      return 0;
    }
  }
  config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Config file format unknown");
  return -1;
}

int config_detect_text(const char* path, int fd, const char* first_bytes) {
  (void)path;
  static const char kXml[] = "<?xml";
  char head[5];
  size_t have = 0;
  if (fd < 0) {
    if (first_bytes == nullptr) return 1;
    // A text shorter than five bytes is not read past its end.
    have = strnlen(first_bytes, sizeof head);
    memcpy(head, first_bytes, have);
  } else {
    while (have < sizeof head) {
      ssize_t n = read(fd, head + have, sizeof head - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
  }
  // The result is 0 only when all five bytes were read and match exactly; a file of four bytes
  // "<?xm" is taken as text. A read error or end of file stops the loop short.
  return (have == sizeof head && memcmp(head, kXml, sizeof head) == 0) ? 0 : 1;
}

int config_path_text(const char* fs_name, char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  // The name becomes part of a path: only a checked name is used.
  if (!config_fsname_valid(fs_name)) return -1;
  // The returned length counts the whole path even when buffer is too small: with root "/opt/x"
  // and "fs1" it is 21 for "/opt/x/config/fs1.cfg".
  return snprintf(buffer, size, "%s/%s/%s.cfg", get_install_root(), "config", fs_name);
}

int config_backup_name_text(const char* fs_name, char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  if (!config_fsname_valid(fs_name)) return -1;
  // The process's wall clock (tests may set it).
  time_t now = static_cast<time_t>(xr_clock_seconds());
  struct tm tm_local;
  if (localtime_r(&now, &tm_local) == nullptr) return -1;
  char stamp[64];
  // struct tm counts years from 1900 and months from 0, hence the offsets. The stamp is always 19
  // characters, so "fs1" gives a length of 27.
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", tm_local.tm_year + 1900,
           tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
           tm_local.tm_sec);
  return snprintf(buffer, size, "%s.cfg.%s", fs_name, stamp);
}
