/*
 * Opens the installation's text files only as regular files reached through the host path, reads
 * them a line at a time, and cuts texts at UTF-8 character starts. The stream from
 * config_text_open is read with config_text_line until it returns END or ERROR. config_text_cut
 * serves both the brand buffers and config_text_excerpt.
 */
#include "common/startup/config_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "winsim/paths.h"
#include "winsim/regular_file.h"

FILE* config_text_open(const std::string& system_path) {
  std::string host;
  if (!winsim::host_path(system_path, &host)) {
    errno = CONFIG_TEXT_UNREACHABLE;
    return nullptr;
  }
  int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (!f) {
    // errno is kept across close so that the caller sees why fdopen failed.
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

const char* config_text_error(int err) {
  return err == CONFIG_TEXT_UNREACHABLE ? "no such path on this host"
                                        : winsim::open_regular_error_text(err);
}

config_line_status config_text_line(FILE* f, std::string* line, int* number) {
  line->clear();
  int c = getc(f);
  // A byte is read before the count rises, so reaching the end of the file leaves *number
  // unchanged.
  if (c == EOF) return ferror(f) ? CONFIG_LINE_ERROR : CONFIG_LINE_END;
  ++*number;
  bool nul = false;
  bool too_long = false;
  // One byte past the limit is kept, so that a carriage return ending a line
  // of exactly the limit does not count against it.
  for (; c != EOF && c != '\n'; c = getc(f)) {
    if (c == '\0') nul = true;
    if (line->size() <= CONFIG_TEXT_LINE_MAX)
      line->push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  if (c == EOF && ferror(f)) {
    // A read error partway through a line drops the partial bytes; *number still names that line.
    line->clear();
    return CONFIG_LINE_ERROR;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line->size() > CONFIG_TEXT_LINE_MAX) too_long = true;
  if (too_long || nul) {
    line->clear();
    return too_long ? CONFIG_LINE_TOO_LONG : CONFIG_LINE_NUL;
  }
  return CONFIG_LINE_OK;
}

const char* config_line_refusal(config_line_status status) {
  switch (status) {
    case CONFIG_LINE_TOO_LONG:
      return "is too long";
    case CONFIG_LINE_NUL:
      return "holds a NUL byte";
    case CONFIG_LINE_ERROR:
      return "cannot be read";
    default:
      return "";
  }
}

namespace {
bool utf8_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }
bool utf8_lead(char c) { return static_cast<uint8_t>(c) >= 0xC0; }
}  // namespace

size_t config_text_cut(const char* text, size_t max) {
  if (strnlen(text, max + 1) <= max) return strlen(text);
  if (!utf8_continuation(text[max])) return max;
  // Example: "ab" followed by a three-byte character at offsets 2 to 4, with max 4, steps back
  // from 4 to 2, the lead byte, and returns 2. It steps back at most three bytes, and with no lead
  // byte found it cuts at max.
  size_t start = max;
  while (start > 0 && max - start < 3 && utf8_continuation(text[start])) --start;
  return utf8_lead(text[start]) ? start : max;
}

std::string config_text_excerpt(const std::string& text) {
  if (text.size() <= CONFIG_TEXT_EXCERPT_MAX) return text;
  return text.substr(0, config_text_cut(text.c_str(), CONFIG_TEXT_EXCERPT_MAX)) + "...";
}
