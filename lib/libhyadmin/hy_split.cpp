// Service names: the split of "fs" or "process/<program>[/<fs>[/<args>]]" into
// program, arguments, file system and configuration path, and its inverse.
//
// The split makes its own configuration context (without parser_lock: it only
// asks where a file system's configuration file is) and writes the caller's
// four 256-byte buffers, each always terminated. A program path is only ever
// built inside the installation root's bin folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/startup/root.h"
#include "common/sysutil/sysutil.h"
#include "libhyadmin/hy_internal.h"

namespace {

constexpr size_t kBuffer = 256;

void put(char* out, const std::string& text) { snprintf(out, kBuffer, "%s", text.c_str()); }

// The error program's path, or nothing when the root leaves the buffer no
// room for it: a path cut short would name some other file.
void error_program(char* program, const char* root) {
  int n = snprintf(program, kBuffer, "%s/bin/xrerror", root);
  if (n < 0 || size_t(n) >= kBuffer) program[0] = '\0';
}

// A program name that cannot lead out of the bin folder.
bool plain_program_name(const std::string& name) {
  return name != "." && name != ".." && name.find('\\') == std::string::npos;
}

}  // namespace

const char* admin_install_root() { return get_install_root(); }

char* admin_split_at(char* text, char* head, int separator) {
  if (!text) {
    if (head) head[0] = '\0';
    return nullptr;
  }
  char* cut = strchr(text, separator);
  size_t n = cut ? size_t(cut - text) : strlen(text);
  if (head) {
    if (n > kBuffer - 1) n = kBuffer - 1;
    memcpy(head, text, n);
    head[n] = '\0';
  }
  return cut ? cut + 1 : nullptr;
}

bool admin_service_name_build(char* out, const char* program, const char* args,
                              const char* fsname) {
  if (!out) return false;
  bool with_program = program && *program;
  bool with_args = args && *args;
  int n = snprintf(out, kBuffer, "%s%s%s%s%s%s", with_program ? "process/" : "",
                   with_program ? program : "", with_program ? "/" : "", fsname ? fsname : "",
                   with_args ? "/" : "", with_args ? args : "");
  // A name cut to fit would name another service.
  if (n < 0 || size_t(n) >= kBuffer) {
    out[0] = '\0';
    return false;
  }
  return true;
}

extern "C" void HYAdmin_FSMName_Split(const char* service, char* program, char* args, char* fsname,
                                      char* cfgpath, int* kind) {
  int scratch_kind = 0;
  if (!kind) kind = &scratch_kind;
  *kind = 0;
  if (!program || !args || !fsname || !cfgpath) {
    *kind = -1;
    return;
  }
  program[0] = args[0] = fsname[0] = cfgpath[0] = '\0';
  const char* root = get_install_root();
  std::string s = service ? service : "";

  std::string fs_part, program_name, more;
  bool has_more = false;
  size_t slash = s.find('/');
  if (slash != std::string::npos) {
    *kind = 1;
    if (s.substr(0, slash) != "process") {
      error_program(program, root);
      *kind = -1;
      return;
    }
    std::string rest = s.substr(slash + 1);
    size_t cut = rest.find('/');
    program_name = rest.substr(0, cut);
    if (program_name.empty()) {
      error_program(program, root);
      *kind = -2;
      return;
    }
    if (cut != std::string::npos) {
      std::string after = rest.substr(cut + 1);
      size_t cut2 = after.find('/');
      fs_part = after.substr(0, cut2);
      if (cut2 != std::string::npos) {
        has_more = true;
        more = after.substr(cut2 + 1);
      }
    }
  } else {
    fs_part = s;
  }

  // A name cut to fit would name another file system.
  if (fs_part.size() > kBuffer - 1) {
    error_program(program, root);
    *kind = -3;
    return;
  }
  put(fsname, fs_part);
  if (!fs_part.empty()) {
    config_context* ctx = nullptr;
    if (config_context_new(&ctx, 3) == 0) {
      char* path = nullptr;
      if (find_config_path(ctx, fsname, &path) == 0 && path && strlen(path) < kBuffer)
        put(cfgpath, path);
      free(path);
      config_context_free(ctx);
    }
    if (*kind == 0 && cfgpath[0] == '\0') {
      error_program(program, root);
      *kind = -3;
      return;
    }
  }
  if (*kind != 1) return;

  if (has_more) {
    size_t cut = more.find('/');
    // Arguments cut to fit would run the program with others.
    if (cut != std::string::npos || more.size() > kBuffer - 1) {
      error_program(program, root);
      *kind = -4;
      return;
    }
    put(args, more);
  }
  std::string path = std::string(root) + "/bin/" + program_name;
  if (!plain_program_name(program_name) || path.size() > kBuffer - 1) {
    error_program(program, root);
    *kind = -5;
    return;
  }
  put(program, path);
  stat_record_t rec;
  if (fs_stat(program, &rec) != 0) *kind = -5;
}
