// Stand-in of the product syslog library.
//
// Exports one entry, "syslog" (level 0..7, printf format, arguments), that the
// common library's full start binds as its syslog hook. Each call formats one
// line and
//  - sends it to the system log (syslog(3) priority LOG_USER | level), and
//  - when a log file is named, appends "<level>: <text>\n" to it.
// The log file is named by the environment variable XRFS_SYSLOG_FILE, else by
// the first line of "$XRFSROOT/config/syslog.file" when that file exists;
// either must be a regular file (nothing else is waited on or written); it is
// looked up on every call, so a test can point it elsewhere at any time. Each
// line is one append-mode write under the file's lock, so lines from several
// threads or processes do not interleave, and a write that fails or falls
// short (a full disk) is taken back: the file holds whole lines only.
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

// Longest line kept; longer texts are cut.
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

void append_line(const std::string& file, int level, const char* text) {
  char line[kLineSize + 32];
  size_t len = strlen(text);
  bool has_end = len > 0 && text[len - 1] == '\n';
  int n = snprintf(line, sizeof line, "%d: %s%s", level, text, has_end ? "" : "\n");
  if (n < 0) return;
  size_t out = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (out > 0 && line[out - 1] != '\n') line[out - 1] = '\n';
  winsim::append_line(file.c_str(), line, out);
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
