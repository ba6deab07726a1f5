// Finding, reading, checking, installing, backing up and removing a file
// system's configuration file.
#include "cfglib/cfgfiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfglib/compare.h"
#include "cfglib/config.h"
#include "cfglib/fileops.h"
#include "cfglib/format.h"
#include "cfglib/parse.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/sysutil.h"
#include "common/sysutil/tempfiles.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

// The name becomes part of paths: refused before any path is built.
bool check_fsname(config_context* ctx, const char* fs_name) {
  if (config_fsname_valid(fs_name)) return true;
  config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Invalid file system name '%.*s'",
             static_cast<int>(CONFIG_FSNAME_MAX), fs_name != nullptr ? fs_name : "");
  return false;
}

char* alloc_path(const char* text) {
  char* p = static_cast<char*>(calloc(1, CONFIG_PATH_SIZE));
  if (p != nullptr) snprintf(p, CONFIG_PATH_SIZE, "%s", text);
  return p;
}

// A handler's path for the file system into buffer: 0, or 38 (recorded).
int handler_path(config_context* ctx, const config_format_handler& h, const char* fs_name,
                 char* buffer) {
  memset(buffer, 0, CONFIG_PATH_SIZE);
  int n = h.ops->config_path(fs_name, buffer, CONFIG_PATH_SIZE);
  if (n < 0 || static_cast<size_t>(n) >= CONFIG_PATH_SIZE) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Path returned by %s format handler too long",
               h.name.c_str());
    return W_ENAMETOOLONG;
  }
  return 0;
}

bool path_exists(const char* path) {
  stat_record_t st;
  return fs_stat(path, &st) == 0;
}

// "<a>/<b>" when it fits a path buffer: 0, or 7 (recorded with component).
int join(config_context* ctx, std::string* path, const std::string& component) {
  if (path->size() + 1 + component.size() >= CONFIG_PATH_SIZE) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "Internal error when setting up component '%s' in backup path for config file: "
               "backup path too long",
               component.c_str());
    return W_E2BIG;
  }
  *path += "/";
  *path += component;
  return 0;
}

// The folders of the history copies, from the installation root.
std::vector<std::string> history_components(const char* fs_name) {
  return {"data", fs_name, "config_history"};
}

// Every file the library makes from fs_name over the name's life: each
// handler's configuration file and its history copies, and the temporaries
// written beside them (random names of a fixed length). A name is installed
// only when each of them is a legal file name in a path the library can
// hold: a name whose file could not be replaced or removed later is refused,
// with the reason, before anything is written. 0 or 38 (recorded).
int check_name_life(config_context* ctx, const char* fs_name) {
  auto refuse = [&](const char* what, const char* part, size_t length, size_t max) -> int {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "File system name '%s' cannot be installed: the %s of its %s would be %zu "
               "characters long (max: %zu), so it could not be replaced or removed later; names "
               "of at most %zu characters can be installed",
               fs_name, part, what, length, max, CONFIG_FSNAME_INSTALL_MAX);
    return W_ENAMETOOLONG;
  };
  // A file at path (a leaf of leaf characters in folder): 0 or the refusal.
  auto check = [&](const char* what, const std::string& folder, size_t leaf) -> int {
    if (leaf > CONFIG_LEAF_MAX) return refuse(what, "name", leaf, CONFIG_LEAF_MAX);
    size_t path = folder.size() + 1 + leaf;
    if (path >= CONFIG_PATH_SIZE) return refuse(what, "path", path, CONFIG_PATH_SIZE - 1);
    return 0;
  };
  // A temporary: its prefix and the random part.
  const size_t temp_leaf = strlen(CONFIG_TEMP_PREFIX) + TEMP_RANDOM_CHARS;
  std::string history = get_install_root();
  for (const std::string& c : history_components(fs_name)) history += "/" + c;
  char buffer[CONFIG_PATH_SIZE];
  for (const auto& h : ctx->handlers) {
    if (h.ops == nullptr) continue;
    int rc = 0;
    // The files first, then the temporaries beside them.
    std::string folder;
    size_t temp_beside = 0;
    if (h.ops->config_path != nullptr) {
      // The formatters report the whole length, also of a text cut to fit.
      int n = h.ops->config_path(fs_name, buffer, sizeof buffer);
      if (n >= 0 && static_cast<size_t>(n) >= sizeof buffer)
        return refuse("configuration file", "path", static_cast<size_t>(n), CONFIG_PATH_SIZE - 1);
      if (n >= 0) {
        folder = config_dir_of(buffer);
        size_t leaf = static_cast<size_t>(n) - std::min(static_cast<size_t>(n), folder.size() + 1);
        rc = check("configuration file", folder, leaf);
        temp_beside = config_temp_prefix_of(buffer).size() + TEMP_RANDOM_CHARS;
      }
    }
    if (rc == 0 && h.ops->backup_name != nullptr) {
      int n = h.ops->backup_name(fs_name, buffer, sizeof buffer);
      if (n >= 0) rc = check("history copy", history, static_cast<size_t>(n));
      if (rc == 0) rc = check("temporary file", history, temp_leaf);
    }
    if (rc == 0 && temp_beside != 0) rc = check("temporary file", folder, temp_beside);
    if (rc != 0) return rc;
  }
  return 0;
}

// The history folder of fs_name into *folder: each level made when missing
// (make), or only judged (a level that exists must be a folder), with
// config_ensure_dir's words either way. 0 or the failure (recorded).
int history_folder(config_context* ctx, const char* fs_name, bool make, std::string* folder) {
  *folder = get_install_root();
  for (const std::string& component : history_components(fs_name)) {
    int rc = join(ctx, folder, component);
    if (rc == 0 && (make || path_exists(folder->c_str())))
      rc = config_ensure_dir(ctx, *folder, make);
    if (rc != 0) return rc;
  }
  return 0;
}

// The folders a handler keeps the file system's configuration file in: a
// change of the file is made under their lock (config_change_lock).
std::vector<std::string> config_folders(config_context* ctx, const char* fs_name) {
  std::vector<std::string> out;
  char buffer[CONFIG_PATH_SIZE];
  for (const auto& h : ctx->handlers) {
    if (h.ops == nullptr || h.ops->config_path == nullptr) continue;
    int n = h.ops->config_path(fs_name, buffer, sizeof buffer);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) out.push_back(config_dir_of(buffer));
  }
  return out;
}

struct temp_context {
  config_context* ctx = nullptr;
  ~temp_context() { config_context_free(ctx); }
};

// Removes the temporaries no writer holds of fs_name's files: those beside
// each handler's configuration file and those of its history folder.
void sweep_name_temps(config_context* ctx, const char* fs_name) {
  char buffer[CONFIG_PATH_SIZE];
  for (const auto& h : ctx->handlers) {
    if (h.ops == nullptr || h.ops->config_path == nullptr) continue;
    int n = h.ops->config_path(fs_name, buffer, sizeof buffer);
    std::string host;
    if (n >= 0 && static_cast<size_t>(n) < sizeof buffer && winsim::host_path(buffer, &host))
      config_sweep_temps_of(host);
  }
  std::string history = get_install_root();
  for (const std::string& c : history_components(fs_name)) history += "/" + c;
  if (history.size() < CONFIG_PATH_SIZE) config_sweep_temps(history, CONFIG_TEMP_PREFIX);
}

}  // namespace

int find_config_path(config_context* ctx, const char* fs_name, char** out) {
  *out = nullptr;
  if (!check_fsname(ctx, fs_name)) return W_EINVAL;
  char buffer[CONFIG_PATH_SIZE];
  std::string found;
  const config_format_handler* found_by = nullptr;
  for (const auto& h : ctx->handlers) {
    if (h.ops == nullptr || h.ops->config_path == nullptr) continue;
    int rc = handler_path(ctx, h, fs_name, buffer);
    if (rc != 0) return rc;
    if (!path_exists(buffer)) continue;
    if (found_by != nullptr) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                 "Duplicate configuration files found for file system %s:\n\t%s\n\t%s\n",
                 lib_settings.fs_name, found.c_str(), buffer);
      return W_EEXIST;
    }
    found = buffer;
    found_by = &h;
  }
  if (found_by == nullptr) return W_ENOENT;
  *out = alloc_path(found.c_str());
  if (*out == nullptr) return W_ENOMEM;
  ctx->handler = found_by;
  return 0;
}

int get_new_config_path(config_context* ctx, const char* fs_name, char** out) {
  *out = nullptr;
  if (!check_fsname(ctx, fs_name)) return W_EINVAL;
  if (ctx->handler == nullptr || ctx->handler->ops == nullptr ||
      ctx->handler->ops->config_path == nullptr) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "No format handler found for config %s - it must be successfully parsed before "
               "calling get_new_config_path()",
               fs_name);
    return W_ENOENT;
  }
  char buffer[CONFIG_PATH_SIZE];
  int rc = handler_path(ctx, *ctx->handler, fs_name, buffer);
  if (rc != 0) return rc;
  *out = alloc_path(buffer);
  return *out == nullptr ? W_ENOMEM : 0;
}

int config_exists(const char* fs_name) {
  temp_context t;
  if (config_context_new(&t.ctx, CONFIG_MSG_INFO) != 0) return -1;
  char* path = nullptr;
  int rc = find_config_path(t.ctx, fs_name, &path);
  free(path);
  if (rc == 0) return 1;
  if (rc == W_ENOENT) return 0;
  return -1;
}

int read_config_file(config_context* ctx, const char* fs_name, char** out, size_t* length) {
  *out = nullptr;
  if (length != nullptr) *length = 0;
  char* path = nullptr;
  if (find_config_path(ctx, fs_name, &path) != 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to retrieve location of configuration for %s",
               fs_name != nullptr ? fs_name : "");
    return -1;
  }
  char* text = nullptr;
  size_t size = 0;
  int rc = config_read_stable(ctx, path, &text, &size);
  if (rc != 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to read config file %s: %s", path,
               winsim::crt_strerror(rc));
  } else if (const void* nul = memchr(text, '\0', size)) {
    // Every reader of the file reads on past a NUL byte (the loader skips
    // it); a terminated text would end there and drop the rest.
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "Configuration file %s holds a NUL byte at offset %zu and cannot be handed on as "
               "text",
               path, static_cast<size_t>(static_cast<const char*>(nul) - text));
    free(text);
    text = nullptr;
    rc = W_EINVAL;
  }
  free(path);
  *out = text;
  if (length != nullptr && text != nullptr) *length = size;
  return rc;
}

int parse_config_text(config_context* ctx, int mode, const char* fs_name, const char* text) {
  if (text == nullptr) text = "";
  return parse_config_bytes(ctx, mode, fs_name, text, strlen(text));
}

int parse_config_bytes(config_context* ctx, int mode, const char* fs_name, const char* data,
                       size_t length) {
  if (!check_fsname(ctx, fs_name)) return W_EINVAL;
  // The text is never given a name: no file of a check outlives it, killed
  // or not, and no folder's state can refuse it.
  int rc = 0;
  const int fd = config_memory_file(ctx, data != nullptr ? data : "",
                                    data != nullptr ? length : 0, &rc);
  if (fd < 0) return rc;
  const std::string shown = std::string("new configuration text of ") + fs_name;
  rc = config_compare_fd(ctx, mode, fs_name, shown.c_str(), fd);
  close(fd);
  return rc;
}

int get_default_config_text(config_context* ctx, const char* fs_name, char** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  char* tmpl = nullptr;
  for (const auto& h : ctx->handlers) {
    if (h.ops == nullptr || h.ops->default_text == nullptr) continue;
    char* text = nullptr;
    if (h.ops->default_text(&text, ctx) == 0 && text != nullptr) {
      tmpl = text;
      break;
    }
    free(text);
  }
  if (tmpl == nullptr) return W_EINVAL;
  int rc = parse_config_text(ctx, CONFIG_MODE_TEMPLATE, fs_name, tmpl);
  free(tmpl);
  if (rc != 0) return rc;
  if (ctx->handler == nullptr || ctx->handler->ops->generate == nullptr) return W_EINVAL;
  return ctx->handler->ops->generate(out, ctx);
}

int config_backup(config_context* ctx, const char* fs_name, char** old_path) {
  if (old_path != nullptr) *old_path = nullptr;
  if (!check_fsname(ctx, fs_name)) return W_EINVAL;
  // Its own messages (a missing file above all) are not the caller's.
  temp_context t;
  if (config_context_new(&t.ctx, 0) != 0) return W_ENOMEM;
  char* existing = nullptr;
  int rc = find_config_path(t.ctx, fs_name, &existing);
  if (rc == W_ENOENT) return 0;
  if (rc != 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Internal error when backing up old config file: %s",
               winsim::crt_strerror(rc));
    return rc;
  }
  std::string existing_path = existing;
  free(existing);

  char name[CONFIG_PATH_SIZE];
  const config_format_ops* ops = t.ctx->handler->ops;
  int n = ops->backup_name != nullptr ? ops->backup_name(fs_name, name, sizeof name) : -1;
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
               "Internal error when backing up old config file - unable to get backup path");
    return W_EINVAL;
  }

  // A name stored before installs were held to CONFIG_FSNAME_INSTALL_MAX
  // may be too long for a copy of the usual form. The copy lives in that
  // file system's own history folder, so it then carries as much of the name
  // as fits, and the file can still be removed with its history kept.
  const size_t fs_len = strlen(fs_name);
  const size_t leaf = static_cast<size_t>(n);
  if (leaf > CONFIG_LEAF_MAX && strncmp(name, fs_name, fs_len) == 0 &&
      leaf - CONFIG_LEAF_MAX < fs_len) {
    const size_t keep = fs_len - (leaf - CONFIG_LEAF_MAX);
    memmove(name + keep, name + fs_len, leaf - fs_len + 1);
  }

  std::string folder;
  rc = history_folder(ctx, fs_name, true, &folder);
  if (rc != 0) return rc;
  std::string backup = folder;
  rc = join(ctx, &backup, name);
  if (rc != 0) return rc;
  config_sweep_temps(folder, CONFIG_TEMP_PREFIX);

  stat_record_t st;
  if (fs_stat(existing_path.c_str(), &st) != 0) {
    rc = errno;
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Internal error when calling stat() on %s: %s",
               existing_path.c_str(), winsim::crt_strerror(rc));
    return rc;
  }
  // A backup of the same name (made in the same second) is never overwritten.
  rc = config_copy_file(ctx, existing_path.c_str(), backup.c_str(), true, st.mode & 0777u);
  if (rc != 0) return rc;
  if (old_path != nullptr) {
    *old_path = alloc_path(existing_path.c_str());
    if (*old_path == nullptr) return W_ENOMEM;
  }
  return 0;
}

int remove_config(config_context* ctx, int mode, const char* fs_name) {
  (void)mode;
  // The file found is the file copied and deleted, whoever changes it.
  config_change_lock lock;
  if (config_fsname_valid(fs_name)) {
    int rc = lock.take(ctx, config_folders(ctx, fs_name));
    if (rc != 0) return rc;
  }
  char* path = nullptr;
  int rc = find_config_path(ctx, fs_name, &path);
  if (rc != 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to remove config file for %s: file not found",
               fs_name != nullptr ? fs_name : "");
    // What earlier writers and removals left goes all the same: no later
    // writer of this name may come to take it.
    if (config_fsname_valid(fs_name)) sweep_name_temps(ctx, fs_name);
    return rc;
  }
  std::string existing = path;
  free(path);
  rc = config_backup(ctx, fs_name, nullptr);
  if (rc == 0) {
    std::string host;
    DurableResult gone;
    if (winsim::host_path(existing, &host))
      gone = durable_unlink(host);
    else
      gone.error = ENOENT;
    if (gone.done && gone.error != 0)
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                 "Config file for %s was removed but the removal could not be flushed to disk: %s",
                 fs_name, strerror(gone.error));
    else if (gone.error != 0)
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to remove config file for %s: %s",
                 fs_name, strerror(gone.error));
    rc = winsim::crt_errno_from_linux(gone.error);
  }
  // No writer comes after a removal to take what writers killed on their
  // way, or this removal's own failed steps, left beside the file and in
  // its history folder.
  sweep_name_temps(ctx, fs_name);
  return rc;
}

int config_name_installable(config_context* ctx, const char* fs_name) {
  if (!check_fsname(ctx, fs_name)) return W_EINVAL;
  return check_name_life(ctx, fs_name);
}

int config_backup_possible(config_context* ctx, const char* fs_name) {
  if (!check_fsname(ctx, fs_name)) return W_EINVAL;
  temp_context t;
  if (config_context_new(&t.ctx, 0) != 0) return W_ENOMEM;
  char* existing = nullptr;
  const int found = find_config_path(t.ctx, fs_name, &existing);
  free(existing);
  // Nothing to copy: the install makes no history copy.
  if (found != 0) return 0;
  std::string folder;
  return history_folder(ctx, fs_name, false, &folder);
}

int write_config(config_context* ctx, int mode, const char* fs_name, const char* text) {
  if (ctx == nullptr) return -1;
  int rc = config_name_installable(ctx, fs_name);
  if (rc != 0) return rc;
  if (text == nullptr) text = "";
  rc = config_detect_format(ctx, nullptr, -1, text);
  if (rc != 0) return rc;
  const config_format_handler* detected = ctx->handler;
  char* converted = nullptr;
  if (detected->ops->convert != nullptr) {
    rc = detected->ops->convert(&converted, text, ctx);
    if (rc != 0) {
      free(converted);
      return rc;
    }
    if (converted != nullptr) text = converted;
  }

  // The temporary file goes beside the file it will replace, so that the
  // final rename is atomic.
  std::string folder = config_temp_dir();
  std::string prefix = CONFIG_TEMP_PREFIX;
  if (detected->ops->config_path != nullptr) {
    char target[CONFIG_PATH_SIZE];
    if (handler_path(ctx, *detected, fs_name, target) != 0) {
      free(converted);
      return W_ENAMETOOLONG;
    }
    folder = config_dir_of(target);
    prefix = config_temp_prefix_of(target);
    // What a writer of this file killed on its way left beside it.
    std::string host_target;
    if (winsim::host_path(target, &host_target)) config_sweep_temps_of(host_target);
  }
  std::string temp;
  int hold = -1;
  rc = config_temp_file(ctx, folder, prefix, text, 0600, &temp, &hold);
  free(converted);
  if (rc != 0) return rc;

  char* new_path = nullptr;
  char* old_path = nullptr;
  // From the comparison to the rename no other change of the file comes
  // between: the file replaced is the file compared and copied.
  config_change_lock lock;
  rc = lock.take(ctx, config_folders(ctx, fs_name));
  // The text is read back through the descriptor written, not by name.
  if (rc == 0) rc = config_compare_fd(ctx, mode, fs_name, temp.c_str(), hold);
  if (rc == 0) rc = get_new_config_path(ctx, fs_name, &new_path);
  if (rc == 0) rc = config_backup(ctx, fs_name, &old_path);
  bool renamed = false;
  bool in_place = false;
  if (rc == 0) {
    rc = config_commit(hold, temp, new_path, &renamed);
    in_place = renamed;
    if (rc == W_EXDEV) {
      // Another volume: a copy beside the target, then the same rename.
      std::string near;
      int near_hold = -1;
      rc = config_temp_file(ctx, config_dir_of(new_path), config_temp_prefix_of(new_path), "",
                            0660, &near, &near_hold);
      if (rc == 0) {
        rc = config_copy_file(ctx, temp.c_str(), near.c_str(), false, 0660);
        bool near_renamed = false;
        if (rc == 0) rc = config_commit(near_hold, near, new_path, &near_renamed);
        in_place = near_renamed;
        // Once renamed, the name is no longer this writer's to remove.
        config_drop_temp(near_renamed ? std::string() : near, near_hold);
      }
    }
    if (rc != 0 && in_place) {
      // The new text is the file now, but a power cut may still take it
      // back: the caller is told, and the old file stays where it was.
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                 "Config file %s was written but could not be flushed to disk: %s", new_path,
                 winsim::crt_strerror(rc));
    } else if (rc != 0) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to write config file: %s",
                 winsim::crt_strerror(rc));
    } else if (old_path != nullptr && strcmp(old_path, new_path) != 0) {
      // The new file is in place; only now does the old one go.
      std::string host_old;
      DurableResult gone;
      if (winsim::host_path(old_path, &host_old)) gone = durable_unlink(host_old);
      if (gone.error != 0 && gone.error != ENOENT) {
        rc = winsim::crt_errno_from_linux(gone.error);
        config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                   "Config file %s was written, but the old file %s could not be removed: %s",
                   new_path, old_path, strerror(gone.error));
      }
    }
  }
  config_drop_temp(renamed ? std::string() : temp, hold);
  free(new_path);
  free(old_path);
  return rc;
}

int config_to_default_format(config_context* ctx, const char* fs_name, char** out) {
  *out = nullptr;
  char* path = nullptr;
  if (find_config_path(ctx, fs_name, &path) != 0) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to find config file for %s",
               fs_name != nullptr ? fs_name : "");
    return -1;
  }
  int rc = parse_config_file(ctx, CONFIG_MODE_ADMIN, fs_name, path);
  free(path);
  if (rc != 0) return rc;
  for (const auto& h : ctx->handlers)
    if (h.name == "XML" && h.ops != nullptr && h.ops->generate != nullptr)
      return h.ops->generate(out, ctx);
  config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Default format handler not found - aborting");
  return -1;
}

int config_write_fd_as(config_context* ctx, const char* handler_name, int fd) {
  if (handler_name == nullptr) return -1;
  for (const auto& h : ctx->handlers)
    if (h.name == handler_name)
      return (h.ops != nullptr && h.ops->write != nullptr) ? h.ops->write(fd, ctx) : -1;
  return -1;
}

int config_handler_names(config_context* ctx, char*** names, int* count) {
  *names = nullptr;
  *count = 0;
  size_t n = ctx->handlers.size();
  char** array = static_cast<char**>(calloc(n > 0 ? n : 1, sizeof(char*)));
  if (array == nullptr) return W_ENOMEM;
  int i = 0;
  for (const auto& h : ctx->handlers) {
    array[i] = strdup(h.name.c_str());
    if (array[i] == nullptr) {
      config_free_handler_names(&array, &i);
      return W_ENOMEM;
    }
    ++i;
  }
  *names = array;
  *count = i;
  return 0;
}

void config_free_handler_names(char*** names, int* count) {
  if (names == nullptr || *names == nullptr) return;
  int n = count != nullptr ? *count : 0;
  for (int i = 0; i < n; ++i) free((*names)[i]);
  free(*names);
  *names = nullptr;
  if (count != nullptr) *count = 0;
}
