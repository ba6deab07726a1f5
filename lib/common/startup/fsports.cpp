#include "common/startup/fsports.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/log.h"
#include "common/startup/config_text.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "winsim/paths.h"

namespace {

// Longest line piece read, without terminator.
constexpr int kLineMax = 254;
constexpr unsigned long kPortMax = 65535;

// Warnings (rejected lines, the max-port fix-up): message level 2, else the
// syslog hook at level 4.
void warn(const char* text) { xr_msg_text(MSG_WARNING, text); }
// Values taken, when verbose: message level 0, else the syslog hook at 6.
void info(const char* text) { xr_msg_text(MSG_INFO, text); }

}  // namespace

void fsports_read(uint16_t* minport, uint16_t* maxport, uint16_t* altpmap, int verbose) {
  if (minport) *minport = 0;
  if (maxport) *maxport = 0;
  if (altpmap) *altpmap = 0;

  std::string path = std::string(get_install_root()) + "/config/fsports";
  // Only a regular file is read: a FIFO in its place would hold every
  // program at its first connection, waiting for a writer.
  FILE* f = config_text_open(winsim::host_path(path));
  char msg[512];
  if (!f) {
    int err = errno;
    if (err == ENOENT) {
      if ((minport || maxport) && lib_hooks.msg_hook)
        lib_hooks.msg_hook(MSG_DEBUG, "No fsports file - port range enforcement disabled.\n");
    } else {
      // A file that is there but cannot be read is not a missing one: its
      // ports (the port mapper's among them) are lost, so say why.
      snprintf(msg, sizeof msg, "fsports: Cannot read %s (%s) - port range enforcement disabled.\n",
               path.c_str(), config_text_error(err));
      warn(msg);
    }
    return;
  }

  char line[kLineMax + 1];
  int lineno = 0;
  while (fgets(line, sizeof line, f)) {
    ++lineno;
    // The file is read as text: a line ends in a line feed, or in a carriage
    // return and a line feed as the file's own platform writes it.
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    char* save = nullptr;
    char* directive = strtok_r(line, " \t", &save);
    if (!directive || directive[0] == '#') continue;

    uint16_t* target;
    const char* label;
    if (strcasecmp(directive, "minport") == 0) {
      target = minport;
      label = "min";
    } else if (strcasecmp(directive, "maxport") == 0) {
      target = maxport;
      label = "max";
    } else if (strcasecmp(directive, "altpmap") == 0) {
      target = altpmap;
      label = "altpmap";
    } else {
      snprintf(msg, sizeof msg, "fsports: Unsupported directive '%s' on line %d\n", directive,
               lineno);
      warn(msg);
      continue;
    }

    char* token = strtok_r(nullptr, " \t", &save);
    if (!token) {
      snprintf(msg, sizeof msg, "fsports: No value recognized on line %d - ignored.\n", lineno);
      warn(msg);
      continue;
    }
    unsigned long value = strtoul(token, nullptr, 0);
    if (value == 0 || value > kPortMax) {
      snprintf(msg, sizeof msg, "fsports: Invalid value (%d) specified on line %d - ignored.\n",
               static_cast<int>(value), lineno);
      warn(msg);
      continue;
    }
    if (target) {
      *target = static_cast<uint16_t>(value);
      if (verbose) {
        snprintf(msg, sizeof msg, "fsports: %s port set to %d\n", label, static_cast<int>(value));
        info(msg);
      }
    }
  }
  fclose(f);

  if (minport && maxport) {
    if (*minport == 0 && *maxport > 0) *minport = 1;
    if (*maxport < *minport) {
      *maxport = static_cast<uint16_t>(kPortMax);
      snprintf(msg, sizeof msg, "fsports: max port set to %d\n", static_cast<int>(kPortMax));
      warn(msg);
    }
  }
}
