// Fuzz target of the configuration parser: any text parses without a crash,
// every message line lies within the text, and the error count matches the
// error messages recorded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/base/settings.h"

namespace {
void quiet_syslog(int, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lib_hooks.syslog_hook = quiet_syslog;
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, 4) != 0) return 0;
  ctx->mode = size > 0 ? data[0] % 12 : 0;
  config_parse_buffer(ctx, reinterpret_cast<const char*>(data), size);
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);

  long newlines = 0;
  for (size_t i = 0; i < size; ++i) newlines += data[i] == '\n';
  int errors = 0;
  for (const auto& m : ctx->messages) {
    if (m.level == CONFIG_MSG_ERROR) ++errors;
    int line = 0;
    if (sscanf(m.text.c_str(), "line %d:", &line) == 1 && line > newlines + 1) {
      fprintf(stderr, "message line %d beyond the text's %ld lines: %s\n", line, newlines + 1,
              m.text.c_str());
      abort();
    }
  }
  if (errors != ctx->error_count) {
    fprintf(stderr, "error count %d but %d error messages\n", ctx->error_count, errors);
    abort();
  }
  char* all = nullptr;
  config_get_messages(ctx, &all, CONFIG_MSG_FORMAT_TEXT);
  free(all);
  config_context_free(ctx);
  return 0;
}
