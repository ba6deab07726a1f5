// Recording and joining the messages of a context.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfglib/config.h"

void config_vmsg(config_context* ctx, const config_source& source, int level, const char* format,
                 va_list args) {
  // A message above the context's level is dropped entirely: it is not counted, stored or passed
  // to the callback.
  if (level > ctx->message_level) return;
  char text[CONFIG_MSG_MAX + 1];
  // A text longer than CONFIG_MSG_MAX is cut to fit; an encoding failure leaves it empty.
  int n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) text[0] = '\0';
  // The counters go up before storing, so they count a message even when it cannot be stored.
  if (level == CONFIG_MSG_ERROR) ++ctx->error_count;
  if (level == CONFIG_MSG_WARNING) ++ctx->warning_count;
  size_t len = strnlen(text, sizeof text);
  while (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
  try {
    config_msg_rec rec;
    rec.source = source;
    rec.level = level;
    rec.text.assign(text, len);
    ctx->messages.push_back(std::move(rec));
  } catch (const std::bad_alloc&) {
    // Without memory the message is only passed on.
  }
  if (ctx->message_callback != nullptr) ctx->message_callback(level, text);
}

void config_msg(config_context* ctx, const config_source& source, int level, const char* format,
                ...) {
  va_list args;
  va_start(args, format);
  config_vmsg(ctx, source, level, format, args);
  va_end(args);
}

static const char* level_prefix(int level) {
  switch (level) {
    case CONFIG_MSG_ERROR: return "error: ";
    case CONFIG_MSG_WARNING: return "warning: ";
    case CONFIG_MSG_INFO: return "info: ";
    case CONFIG_MSG_DEBUG: return "debug: ";
    default: return "";
  }
}

// An unknown format is only printed, and *out is left untouched.
void config_get_messages(const config_context* ctx, char** out, int format) {
  if (format != CONFIG_MSG_FORMAT_TEXT) {
    printf("Unknown message format: %d\n", format);
    return;
  }
  if (ctx->messages.empty()) {
    *out = nullptr;
    return;
  }
  // One byte for the terminator, plus prefix, text and newline for each message: a single error
  // "x" needs 1 + 7 + 1 + 1 = 10 bytes for "error: x\n".
  size_t total = 1;
  for (const auto& m : ctx->messages) total += strlen(level_prefix(m.level)) + m.text.size() + 1;
  // The joined text is malloc'ed; the caller owns it. When this allocation fails, *out is null,
  // just as when there are no messages.
  char* text = static_cast<char*>(malloc(total));
  if (text == nullptr) {
    *out = nullptr;
    return;
  }
  char* p = text;
  for (const auto& m : ctx->messages) {
    const char* prefix = level_prefix(m.level);
    size_t pl = strlen(prefix);
    memcpy(p, prefix, pl);
    p += pl;
    memcpy(p, m.text.data(), m.text.size());
    p += m.text.size();
    *p++ = '\n';
  }
  *p = '\0';
  *out = text;
}
