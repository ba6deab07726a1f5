// Fuzz target of the configuration writer: a text that parses and validates
// without errors is written, read back and validated again; the second
// configuration must be clean and agree with the first on everything the
// writer writes. Each reading reverses a group's affinities (the writer
// writes the list newest first), so writing twice more must give back the
// first text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "cfglib/validate.h"
#include "cfglib/writer.h"
#include "common/base/settings.h"

namespace {

void quiet_syslog(int, const char*, ...) {}

config_context* load(const char* text, size_t size, int mode) {
  config_context* ctx = nullptr;
  if (config_context_new(&ctx, 4) != 0) return nullptr;
  ctx->mode = mode;
  config_parse_buffer(ctx, text, size);
  config_fix_inode_expand(-1, ctx);
  config_apply_defaults(ctx);
  config_validate(ctx);
  return ctx;
}

[[noreturn]] void fail(const char* what, const std::string& detail, const char* text) {
  fprintf(stderr, "%s: %s\n--- written text ---\n%s\n", what, detail.c_str(), text);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lib_hooks.syslog_hook = quiet_syslog;
  int mode = size > 0 ? data[0] % 12 : 0;
  config_context* first = load(reinterpret_cast<const char*>(data), size, mode);
  if (first == nullptr) return 0;
  char* text = nullptr;
  if (first->error_count != 0 || config_text_generate(&text, first) != 0) {
    // Errors, or a value the language cannot carry: nothing to compare.
    config_context_free(first);
    return 0;
  }
  size_t lines = 0;
  for (const char* p = text; *p != '\0'; ++p) lines += *p == '\n';
  // The written text adds default lines; past the parser's statement limit
  // the second parse cannot succeed, which says nothing about the writer.
  if (lines + 64 < static_cast<size_t>(CONFIG_PARSE_STACK_MAX)) {
    config_context* second = load(text, strlen(text), mode);
    if (second == nullptr) abort();
    if (second->error_count != 0) {
      char* all = nullptr;
      config_get_messages(second, &all, CONFIG_MSG_FORMAT_TEXT);
      fail("written text does not read back cleanly", all != nullptr ? all : "", text);
    }
    std::string difference;
    if (!config_written_equal(first, second, &difference))
      fail("written text reads back differently", difference, text);
    char* again = nullptr;
    if (config_text_generate(&again, second) != 0)
      fail("second writing fails", "", text);
    config_context_free(second);
    config_context* third = load(again, strlen(again), mode);
    if (third == nullptr) abort();
    char* last = nullptr;
    if (config_text_generate(&last, third) != 0 || strcmp(last, text) != 0)
      fail("third writing differs", last != nullptr ? last : "(none)", text);
    free(last);
    free(again);
    config_context_free(third);
  }
  free(text);
  config_context_free(first);
  return 0;
}
