// Configuration-file wrappers: one file system's configuration file read,
// checked, installed or removed through the configuration library, one
// operation at a time in the process under parser_lock.
//
// parser_lock is taken alone (never with con_list_lock or a slot mutex).
// Each wrapper makes a configuration context with message level 3, runs one
// operation in the administration mode (6), hands the context's messages to
// the caller and releases the context. Texts returned (configuration texts,
// message texts of format 2) come from the runtime's allocator; the caller
// frees them with free().
#include <cstdlib>
#include <cstring>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/base/log.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "winsim/status.h"

namespace {

constexpr int kMessageLevel = 3;
constexpr const char* kUnknownError = "Unknown error";

class ParserLock {
 public:
  ParserLock() { mutex_lock(&parser_lock); }
  ~ParserLock() { mutex_unlock(&parser_lock); }
  ParserLock(const ParserLock&) = delete;
  ParserLock& operator=(const ParserLock&) = delete;
};

int message_format(int format) { return format == 1 ? 1 : CONFIG_MSG_FORMAT_TEXT; }

void hand_messages(const config_context* ctx, int format, char** messages) {
  if (messages) config_get_messages(ctx, messages, message_format(format));
}

// A failed operation whose message text came back empty says so.
void unknown_error_rule(int format, char** messages) {
  if (!messages || !*messages || (*messages)[0] != '\0') return;
  if (format == 1) {
    // Format 1 leaves the caller's own text, which holds at least 14 bytes.
    memcpy(*messages, kUnknownError, strlen(kUnknownError) + 1);
    return;
  }
  // Format 2 texts are ours to replace: the empty one may be a single byte.
  char* text = strdup(kUnknownError);
  if (!text) return;
  free(*messages);
  *messages = text;
}

}  // namespace

char* admin_cfg_default_text(const char* fsname, int format, char** messages) {
  if (!admin_lib_ready() || !fsname) return nullptr;
  ParserLock lock;
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, kMessageLevel) != 0) return nullptr;
  char* text = nullptr;
  if (get_default_config_text(ctx, fsname, &text) != 0) {
    free(text);
    text = nullptr;
  }
  hand_messages(ctx, format, messages);
  config_context_free(ctx);
  return text;
}

char* admin_cfg_read(const char* fsname, int convert, int format, char** messages,
                     size_t* length) {
  if (length) *length = 0;
  if (!admin_lib_ready() || !fsname) return nullptr;
  ParserLock lock;
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, kMessageLevel) != 0) return nullptr;
  char* text = nullptr;
  size_t size = 0;
  if (convert) {
    if (config_to_default_format(ctx, fsname, &text) == 0) {
      size = text ? strlen(text) : 0;
      // The conversion's own messages are dropped: the check below speaks.
      config_context_free(ctx);
      ctx = nullptr;
      if (config_context_new(&ctx, kMessageLevel) != 0) {
        free(text);
        return nullptr;
      }
    } else {
      free(text);
      text = nullptr;
    }
  } else if (read_config_file(ctx, fsname, &text, &size) != 0) {
    // A file that cannot be handed back whole (a NUL byte) is refused, in
    // words, rather than handed back cut.
    free(text);
    text = nullptr;
  }
  bool failed = false;
  // The check sees the very bytes handed back.
  if (text) failed = parse_config_bytes(ctx, CONFIG_MODE_ADMIN, fsname, text, size) != 0;
  hand_messages(ctx, format, messages);
  if (failed) unknown_error_rule(format, messages);
  config_context_free(ctx);
  if (text && length) *length = size;
  return text;  // also when its check failed
}

int admin_cfg_apply(int install, const char* fsname, const char* text, int format,
                    char** messages) {
  if (!messages) return -W_EINVAL;
  *messages = nullptr;
  if (!text || !fsname) return -W_EINVAL;
  if (!admin_lib_ready()) return -1;
  ParserLock lock;
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, kMessageLevel) != 0) return -1;
  // A check refuses what the install would refuse, with the same words: the
  // install's name rule first, then the text.
  int rc = install ? write_config(ctx, CONFIG_MODE_ADMIN, fsname, text)
                   : config_name_installable(ctx, fsname);
  if (!install && rc == 0) rc = parse_config_text(ctx, CONFIG_MODE_ADMIN, fsname, text);
  // Then the history copy the install makes of the file it replaces.
  if (!install && rc == 0) rc = config_backup_possible(ctx, fsname);
  hand_messages(ctx, format, messages);
  if (rc != 0) unknown_error_rule(format, messages);
  config_context_free(ctx);
  return rc != 0 ? -1 : 0;
}

int admin_cfg_check_text(const char* fsname, const char* text, int format, char** messages) {
  return admin_cfg_apply(0, fsname, text, format, messages);
}

int admin_cfg_install_text(const char* fsname, const char* text, int format, char** messages) {
  return admin_cfg_apply(1, fsname, text, format, messages);
}

int admin_cfg_remove(const char* fsname, int format, char** messages) {
  if (!admin_lib_ready() || !fsname) return -1;
  ParserLock lock;
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, kMessageLevel) != 0) return -1;
  int rc = remove_config(ctx, CONFIG_MODE_ADMIN, fsname);
  hand_messages(ctx, format, messages);
  if (rc != 0) unknown_error_rule(format, messages);
  config_context_free(ctx);
  return rc != 0 ? -1 : 0;
}
