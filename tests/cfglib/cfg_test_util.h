// Helpers of the configuration library tests: parsing a text into a fresh
// context, reading back its messages, and capturing the syslog hook.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/base/settings.h"

namespace cfgtest {

struct message {
  int level;
  std::string text;
  int line;  // of its source position, -1 without one
  bool operator==(const message& o) const {
    return level == o.level && text == o.text && line == o.line;
  }
};

inline void PrintTo(const message& m, std::ostream* os) {
  *os << "{" << m.level << ", \"" << m.text << "\", line " << m.line << "}";
}

inline std::vector<message> messages_of(const config_context* ctx) {
  std::vector<message> out;
  for (const auto& m : ctx->messages)
    out.push_back({m.level, m.text, m.source ? m.source->line : -1});
  return out;
}

// Errors only, as texts.
inline std::vector<std::string> errors_of(const config_context* ctx) {
  std::vector<std::string> out;
  for (const auto& m : ctx->messages)
    if (m.level == CONFIG_MSG_ERROR) out.push_back(m.text);
  return out;
}

// A context that frees itself.
struct context {
  config_context* ctx = nullptr;
  explicit context(int level = 4) { EXPECT_EQ(config_context_new(&ctx, level), 0); }
  ~context() { config_context_free(ctx); }
  context(const context&) = delete;
  context& operator=(const context&) = delete;
  config_context* operator->() { return ctx; }
  operator config_context*() { return ctx; }
};

// A table row's description as a test name (letters, digits and "_").
inline std::string case_name(const char* description) {
  std::string out;
  for (const char* p = description; *p != '\0'; ++p)
    out += ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
               ? *p
               : '_';
  return out;
}

inline void parse_text(config_context* ctx, const std::string& text) {
  config_parse_buffer(ctx, text.data(), text.size());
}

// Captures what reaches the syslog hook while alive.
class syslog_capture {
 public:
  syslog_capture() {
    lines().clear();
    saved_ = lib_hooks.syslog_hook;
    lib_hooks.syslog_hook = &hook;
  }
  ~syslog_capture() { lib_hooks.syslog_hook = saved_; }
  static std::vector<std::pair<int, std::string>>& lines() {
    static std::vector<std::pair<int, std::string>> l;
    return l;
  }

 private:
  static void hook(int level, const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    lines().emplace_back(level, buf);
  }
  syslog_hook_fn saved_;
};

}  // namespace cfgtest
