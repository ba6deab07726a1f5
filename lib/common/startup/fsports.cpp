#include "common/startup/fsports.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/log.h"
#include "common/base/numtext.h"
#include "common/startup/config_text.h"
#include "common/startup/root.h"
#include "common/base/settings.h"

namespace {

constexpr int64_t kPortMax = 65535;

// Warnings (rejected lines, the max-port fix-up): message level 2, else the
// syslog hook at level 4.
void warn(const std::string& text) { xr_msg_text(MSG_WARNING, text.c_str()); }
// Values taken, when verbose: message level 0, else the syslog hook at 6.
void info(const std::string& text) { xr_msg_text(MSG_INFO, text.c_str()); }

}  // namespace

void fsports_read(uint16_t* minport, uint16_t* maxport, uint16_t* altpmap, int verbose) {
  if (minport) *minport = 0;
  if (maxport) *maxport = 0;
  if (altpmap) *altpmap = 0;

  std::string path = std::string(get_install_root()) + "/config/fsports";
  // Only a regular file is read: a FIFO in its place would hold every
  // program at its first connection, waiting for a writer.
  FILE* f = config_text_open(path);
  if (!f) {
    int err = errno;
    if (err == ENOENT) {
      if ((minport || maxport) && lib_hooks.msg_hook)
        lib_hooks.msg_hook(MSG_DEBUG, "No fsports file - port range enforcement disabled.\n");
    } else {
      // A file that is there but cannot be read is not a missing one: its
      // ports (the port mapper's among them) are lost, so say why.
      warn("fsports: Cannot read " + path + " (" + config_text_error(err) +
           ") - port range enforcement disabled.\n");
    }
    return;
  }

  std::string line;
  int lineno = 0;
  for (;;) {
    const config_line_status got = config_text_line(f, &line, &lineno);
    if (got == CONFIG_LINE_END) break;
    if (got != CONFIG_LINE_OK) {
      // A line that cannot be read whole sets nothing: a piece of it could
      // read as a directive of its own.
      warn("fsports: Line " + std::to_string(lineno) + " " + config_line_refusal(got) +
           " - ignored.\n");
      if (got == CONFIG_LINE_ERROR) break;
      continue;
    }
    char* save = nullptr;
    char* directive = strtok_r(line.data(), " \t", &save);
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
      warn("fsports: Unsupported directive '" + config_text_excerpt(directive) + "' on line " +
           std::to_string(lineno) + "\n");
      continue;
    }

    char* token = strtok_r(nullptr, " \t", &save);
    if (!token) {
      warn("fsports: No value recognized on line " + std::to_string(lineno) + " - ignored.\n");
      continue;
    }
    // The value is taken whole or not at all: "70000", "65537" or
    // "4294967297" is no port, and "80x" is no number; the message shows
    // the value as it was typed (a long one shortened, marked "...").
    int64_t value = 0;
    if (!parse_whole_int(token, 0, 1, kPortMax, &value)) {
      warn("fsports: Invalid value (" + config_text_excerpt(token) + ") specified on line " +
           std::to_string(lineno) + " - ignored.\n");
      continue;
    }
    if (target) {
      *target = static_cast<uint16_t>(value);
      if (verbose)
        info(std::string("fsports: ") + label + " port set to " + std::to_string(value) + "\n");
    }
  }
  fclose(f);

  if (minport && maxport) {
    if (*minport == 0 && *maxport > 0) *minport = 1;
    if (*maxport < *minport) {
      *maxport = static_cast<uint16_t>(kPortMax);
      warn("fsports: max port set to " + std::to_string(kPortMax) + "\n");
    }
  }
}
