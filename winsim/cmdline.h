// Refusals of a command line, in one form for every tool: the first line on
// standard error names what was refused and why, in words
// ("xrmkfs: unknown option '--bogus'"), and the tool's usage follows. The
// texts below are the reasons the tools share; an argument is shown in
// single quotes, its control characters written \xNN so the refusal stays
// one line.
//
// Header only (inline); no state.
#pragma once

#include <cstdio>
#include <string>

namespace winsim {

// An argument as a refusal shows it: in single quotes, control characters
// (and DEL) written \xNN.
inline std::string cmdline_shown(const std::string& arg) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

inline std::string cmdline_unknown_option(const std::string& arg) {
  return "unknown option " + cmdline_shown(arg);
}
inline std::string cmdline_needs_value(const std::string& option, const char* what) {
  return "option " + cmdline_shown(option) + " needs " + what;
}
inline std::string cmdline_bad_value(const std::string& option, const std::string& value,
                                     const char* what) {
  return option + ": " + cmdline_shown(value) + " is not " + what;
}
inline std::string cmdline_extra(const std::string& arg) {
  return "extra argument " + cmdline_shown(arg);
}

// "<program>: <why>" and then usage (which ends with its line break) on
// standard error.
inline void cmdline_refuse(const char* program, const std::string& why, const char* usage) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::fputs(usage, stderr);
}

}  // namespace winsim
