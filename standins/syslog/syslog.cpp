// Stand-in of the product syslog library.
//
// Exports one entry, "syslog" (level 0..7, printf format, arguments), that the
// common library's full start binds as its syslog hook. Each call formats one
// line and
//  - sends it to the system log (syslog(3) priority LOG_USER | level), and
//  - when a log file is named, appends "<level>: <text>\n" to it (each line
//    of a text of several lines with its level).
// The log file is named by the environment variable XRFS_SYSLOG_FILE, else by
// the first line of "$XRFSROOT/config/syslog.file" when that file exists;
// either must be a regular file (nothing else is waited on or written); it is
// looked up on every call, so a test can point it elsewhere at any time. A
// call's lines are one append-mode write under the file's lock, so lines
// from several threads or processes do not interleave, and a write that
// fails or falls short (a full disk) is taken back: the file holds whole
// lines only.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "winsim/checked_output.h"
#include "winsim/regular_file.h"

// <syslog.h> is not included: it declares (and with fortification defines)
// the C library's own "syslog", the very name this library exports.
extern "C" void vsyslog(int priority, const char* format, va_list ap);

namespace {

constexpr int kLogUser = 1 << 3;  // LOG_USER

// Longest text kept; longer texts are cut.
constexpr size_t kLineSize = 4096;

// The system log, reached through vsyslog: the name "syslog" is this
// library's own entry.
void system_log(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

std::string log_file_name() {
  const char* env = getenv("XRFS_SYSLOG_FILE");
  if (env && env[0]) return env;
  const char* root = getenv("XRFSROOT");
  if (!root || !root[0]) return std::string();
  std::string conf = std::string(root) + "/config/syslog.file";
  int fd = winsim::open_regular_file(conf.c_str(), O_RDONLY);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (!f) {
    if (fd >= 0) close(fd);
    return std::string();
  }
  char line[1024];
  std::string name;
  if (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = '\0';
    name = line;
  }
  fclose(f);
  return name;
}

// Appends the text as "<level>: <line>" lines, one for each line of the text
// (its last line end aside), in one write: a line break inside a text (a
// name from a peer or a file, say) cannot make a line without its level.
void append_line(const std::string& file, int level, const char* text) {
  const std::string prefix = std::to_string(level) + ": ";
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  std::string lines;
  size_t from = 0;
  for (;;) {
    const size_t end = body.find('\n', from);
    lines += prefix;
    lines.append(body, from, end == std::string::npos ? std::string::npos : end - from);
    lines += '\n';
    if (end == std::string::npos) break;
    from = end + 1;
  }
  winsim::append_line(file.c_str(), lines.data(), lines.size());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void syslog(int level, const char* format, ...) {
  if (!format) return;
  char text[kLineSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  system_log(kLogUser | (level & 7), "%s", text);
  std::string file = log_file_name();
  if (!file.empty()) append_line(file, level, text);
}
