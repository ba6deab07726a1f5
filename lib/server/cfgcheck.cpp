// The configuration check pass and the status marker; see cfgcheck.h.
#include "server/cfgcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "common/base/alloc.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "server/cfgtables.h"
#include "winsim/paths.h"

const char* const FS_STATUS_SAFE_NAME = "fs_status_pa35_safe";

namespace {

constexpr unsigned kTextStep = 4096;

// The marker of the current file system, built whole whatever the root's
// length; empty for a name that is not a file-system name, whose path could
// lead out of its own folder (".." or separators), so that no other file is
// taken for the marker, made or deleted.
std::string marker_path() {
  if (!config_fsname_valid(lib_settings.fs_name)) return std::string();
  return std::string(get_install_root()) + "/data/" + lib_settings.fs_name + "/" +
         FS_STATUS_SAFE_NAME;
}

// Appends line to the text, growing it by 4096 bytes when it would overflow;
// a failed growth drops the line.
void append_line(char** text, unsigned* size, const char* line) {
  if (!*text) return;
  const size_t used = strlen(*text);
  const size_t len = strlen(line);
  if (used + len + 1 > *size) {
    const unsigned grown = *size + kTextStep;
    if (used + len + 1 > grown) return;  // one line never exceeds a step
    auto* bigger = static_cast<char*>(XR_ALLOC(grown));
    if (!bigger) return;
    memcpy(bigger, *text, used + 1);
    XR_FREE(*text);
    *text = bigger;
    *size = grown;
  }
  memcpy(*text + used, line, len + 1);
}

}  // namespace

int fs_status_safe_test() {
  const std::string path = marker_path();
  stat_record_t rec;
  return !path.empty() && fs_stat(path.c_str(), &rec) == 0 ? 0 : -1;
}

void fs_status_safe_create() {
  const std::string path = marker_path();
  std::string host;
  if (path.empty() || !winsim::host_path(path, &host)) return;
  int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

void fs_status_safe_delete() {
  const std::string path = marker_path();
  std::string host;
  if (path.empty() || !winsim::host_path(path, &host)) return;
  // "Normal" attributes: writable by the owner, so the delete is not refused.
  chmod(host.c_str(), 0644);
  unlink(host.c_str());
}

int check_all_configs(char** text, unsigned* text_size, int quiet) {
  const std::string folder = std::string(get_install_root()) + "/config";
  // The folder is opened by its first read: a folder that cannot be read is
  // one that cannot be opened, not an empty one.
  dir_stream_t* dir = dir_open(folder.c_str());
  dir_entry_t* entry = dir ? dir_read(dir) : nullptr;
  if (!dir || (!entry && errno != 0)) {
    if (dir) dir_close(dir);
    if (text) *text = nullptr;
    return 1;
  }
  unsigned size = 0;
  if (text) {
    *text = static_cast<char*>(XR_ALLOC(kTextStep));
    if (*text) {
      (*text)[0] = '\0';
      size = kTextStep;
    }
  }
  int result = 0;
  for (; entry; entry = dir_read(dir)) {
    const char* name = entry->name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const std::string path = folder + "/" + name;
    stat_record_t rec;
    if (fs_stat(path.c_str(), &rec) != 0 || (rec.mode & 0xF000) == 0x4000) continue;
    const size_t len = strnlen(name, sizeof entry->name);
    if (len < 5 || strcmp(name + len - 4, ".cfg") != 0 || len - 4 > 255) continue;

    char fs[256];
    memcpy(fs, name, len - 4);
    fs[len - 4] = '\0';
    set_fs_name(fs);
    const int loaded = cfg_load_default(CFG_MODE_CHECK, nullptr, nullptr, nullptr);
    const bool marked = fs_status_safe_test() == 0;

    char line[512] = "";
    if (loaded < 0) {
      snprintf(line, sizeof line, "Configuration for \"%s\" has errors.\n", fs);
      result = 1;
    } else if (cfg_geometry_at_risk && !marked) {
      snprintf(line, sizeof line, "Configuration for \"%s\" has an at risk geometry.\n", fs);
      if (result != 1) result = 2;
    } else if (!quiet) {
      snprintf(line, sizeof line, "Configuration for \"%s\" is OK.\n", fs);
    }
    if (line[0] && text) append_line(text, &size, line);
  }
  // A listing that broke off left files unjudged: the pass cannot call the
  // folder good.
  if (errno != 0) result = 1;
  dir_close(dir);
  if (text_size) *text_size = size;
  return result;
}
