// The stand-in creation program's check and record; see mkfs_check.h.
#include "mkfs_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "common/startup/root.h"
#include "labeler/cfgrecord.h"
#include "winsim/checked_output.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/regular_file.h"

namespace {

struct RecordHolder {
  CfgRecord* rec = nullptr;
  ~RecordHolder() { cfgrec_free(&rec); }
};

// A positive decimal number, or 0.
int knob_value(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v <= 0 || v > 0x7FFFFFFF) return 0;
  return static_cast<int>(v);
}

// Bytes of text the log may not hold as they are (blanks too when
// blanks_too) written "\xNN".
std::string escaped(const std::string& text, bool blanks_too) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || c == '\\' || (blanks_too && c == ' ')) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A file as a message names it: the host path, which the user can look
// at, and beside it the system's path when that is a drive path.
std::string shown_file(const std::string& path, const std::string& host) {
  const bool drive = path.size() >= 2 && path[1] == ':';
  return drive ? host + " (" + path + ")" : host;
}

// Appends one line to the call log; false with *why when it cannot be written.
// The line goes in one append-mode write under the log's lock, so that calls
// of several processes at once never tear each other's lines, however long a
// line is; a write that fails or falls short (a full disk) is taken back, so
// the log holds whole lines only.
bool record_call(const std::string& name, int code, const std::string& text, std::string* why) {
  const std::string path = std::string(get_install_root()) + "\\debug\\xrmkfs.log";
  std::string host = winsim::host_path(path);
  if (host.empty()) {
    *why = "no file path for " + path;
    return false;
  }
  const std::string line =
      mkfs_printable(name) + " " + std::to_string(code) + " " + escaped(text, false) + "\n";
  int err = winsim::append_line(host.c_str(), line.data(), line.size());
  if (err != 0) *why = host + ": " + winsim::open_regular_error_text(err);
  return err == 0;
}

// The checks a one-group file system needs beyond the record's own: a group
// with metadata and journal, and at least one node in every group.
bool check_groups(const CfgRecord* rec, std::string* why) {
  if (!rec->stripe_groups) {
    *why = "no stripe group";
    return false;
  }
  bool meta = false;
  for (const CfgRecStripeGroup* sg = rec->stripe_groups; sg; sg = sg->next) {
    if (!sg->nodes) {
      *why = std::string("stripe group '") + sg->name + "' has no disks";
      return false;
    }
    if (sg->MetaData && sg->Journal) meta = true;
  }
  if (!meta) {
    *why = "no stripe group holds both metadata and the journal";
    return false;
  }
  return true;
}

std::string summary(const CfgRecord* rec) {
  int groups = 0;
  std::string disks;
  for (const CfgRecStripeGroup* sg = rec->stripe_groups; sg; sg = sg->next) {
    ++groups;
    for (const CfgRecName* n = sg->nodes; n; n = n->next) {
      if (!disks.empty()) disks += ",";
      disks += n->text;
    }
  }
  return "made bs=" + std::to_string(rec->g.FsBlockSize) + " groups=" + std::to_string(groups) +
         " disks=" + disks;
}

int finish(const std::string& name, int code, const std::string& text, std::string* message,
           const std::function<bool(const std::string&)>& report_made = nullptr) {
  *message = text;
  std::string recorded = text;
  if (code == MKFS_OK && report_made && !report_made(text)) {
    code = MKFS_LOG_FAILED;
    recorded = *message = text + "; the report cannot be written";
  }
  std::string why;
  if (!record_call(name, code, recorded, &why)) {
    *message = recorded + "; the call cannot be recorded: " + why;
    return code == MKFS_OK ? MKFS_LOG_FAILED : code;
  }
  return code;
}

}  // namespace

std::string mkfs_printable(const std::string& name) { return escaped(name, true); }

int mkfs_forced_exit() {
  if (const char* env = std::getenv("XRMKFS_EXIT")) {
    int v = knob_value(env);
    if (v) return v;
  }
  return knob_value(winsim::host_setting_get("xrmkfs.exit", ""));
}

int mkfs_run(const std::string& name, std::string* message,
             const std::function<bool(const std::string&)>& report_made) {
  int forced = mkfs_forced_exit();
  if (forced) return finish(name, forced, "failing as asked", message);

  // The name becomes part of a path: only names the configuration language
  // accepts are taken, so nothing outside the config folder is read.
  if (!config_fsname_valid(name.c_str()))
    return finish(name, MKFS_BAD_CONFIG, "invalid file system name", message);

  RecordHolder h;
  if (cfgrec_new(&h.rec) != 0) return finish(name, MKFS_BAD_CONFIG, "out of memory", message);
  std::string path = std::string(get_install_root()) + "\\config\\" + name + ".cfg";
  if (path.size() >= CFGREC_PATH_SIZE)
    return finish(name, MKFS_BAD_CONFIG, "configuration path too long", message);
  std::strcpy(h.rec->path, path.c_str());
  // Only a file is a configuration; a FIFO or a device there must not hold
  // the call up.
  std::string host;
  if (!winsim::host_path(path, &host))
    return finish(name, MKFS_NO_CONFIG, "Failed to open " + path + ": no such path on this host",
                  message);
  int fd = winsim::open_regular_file(host.c_str(), O_RDONLY);
  if (fd < 0) {
    const int err = errno;
    return finish(name, MKFS_NO_CONFIG,
                  "Failed to open " + shown_file(path, host) + ": " +
                      winsim::open_regular_error_text(err),
                  message);
  }
  close(fd);

  char msg[1024] = "";
  int rc = cfgrec_load(h.rec, msg, sizeof msg);
  if (rc != 0) {
    // A file that cannot be opened is a missing configuration; anything
    // else the loader refused is a bad one.
    int code = std::strncmp(msg, "Failed to open", 14) == 0 ? MKFS_NO_CONFIG : MKFS_BAD_CONFIG;
    std::string text = msg;
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    return finish(name, code, text, message);
  }

  uint32_t bits = 0;
  char why[1024] = "";
  if (!cfgrec_validate(h.rec, CFGREC_PART_ALL, &bits, sizeof why, why)) {
    std::string text = why;
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    return finish(name, MKFS_BAD_CONFIG, text, message);
  }
  std::string group_why;
  if (!check_groups(h.rec, &group_why)) return finish(name, MKFS_BAD_CONFIG, group_why, message);
  return finish(name, MKFS_OK, summary(h.rec), message, report_made);
}
