// winsim-reg: looks at and changes the host store's registry from the shell,
// for fixtures and debugging. The text forms are those of winsim/regtext.h,
// so the output of "dump" can be given to "load". A look ("dump") or a
// delete in a host folder without a host store says so and creates nothing;
// a wrong command line says what was refused, prints the usage and exits 2
// before the store is opened; "--help" prints the usage and exits 0. Output
// that cannot be written fails the command (exit code 1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "winsim/checked_output.h"
#include "winsim/cmdline.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/paths.h"
#include "winsim/registry.h"
#include "winsim/regular_file.h"
#include "winsim/regtext.h"
#include "winsim/status.h"

namespace {

const char kUsage[] =
    "usage: winsim-reg dump [KEY]\n"
    "       winsim-reg set KEY NAME TYPE VALUE\n"
    "       winsim-reg delete KEY [NAME]\n"
    "       winsim-reg load FILE\n"
    "KEY: HKLM\\..., HKU\\..., HKCU\\..., HKCR\\... (or HKEY_LOCAL_MACHINE\\... and the like)\n"
    "NAME: a value name; \"\" is the key's default value\n"
    "TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD (decimal or 0x hex),\n"
    "      REG_MULTI_SZ (strings separated by |), REG_BINARY (hex bytes), hex(N)\n"
    "FILE: lines [KEY] and \"NAME\"=TYPE:VALUE, # for comments; - reads standard input\n";

// A wrong command line: what was refused and why, the usage, exit code 2.
int refuse(const std::string& why) {
  winsim::cmdline_refuse("winsim-reg", why, kUsage);
  return 2;
}

// The count of a command's arguments against what it takes (from `least`
// to `most`): 0 when they fit, else the refusal's exit code.
int refuse_count(const char* command, const char* takes, const std::vector<std::string>& args,
                 size_t least, size_t most) {
  if (args.size() > most) return refuse(winsim::cmdline_extra(args[most]) + " (" + command +
                                        " takes " + takes + ")");
  if (args.size() < least) return refuse(std::string(command) + " needs " + takes);
  return 0;
}

// Prints "winsim-reg: WHAT: TEXT (N)" and returns the failure exit code.
int fail(const std::string& what, LONG rc) {
  const char* text = winsim::win_message_text(rc);
  std::fprintf(stderr, "winsim-reg: %s: %s (%d)\n", what.c_str(), text ? text : "error",
               static_cast<int>(rc));
  // Failures of the store itself carry SQLite's own explanation.
  bool registry_answer = rc == ERROR_FILE_NOT_FOUND || rc == ERROR_ACCESS_DENIED ||
                         rc == ERROR_INVALID_PARAMETER || rc == ERROR_KEY_DELETED ||
                         rc == ERROR_INVALID_DATA;
  if (!registry_answer && !winsim::host_error_text().empty())
    std::fprintf(stderr, "winsim-reg: %s\n", winsim::host_error_text().c_str());
  return 1;
}

// Reads a whole regular file (or standard input for "-") into *text; false
// with a message on stderr when it cannot be read completely.
bool read_input(const std::string& name, std::string* text) {
  int fd = 0;
  std::string shown = "standard input";
  if (name != "-") {
    std::string path;
    if (!winsim::host_path(name, &path)) {
      fail("bad file name " + name, static_cast<LONG>(GetLastError()));
      return false;
    }
    shown = path;
    // Nothing but a file is read, and nothing else waited on.
    fd = winsim::open_regular_file(path.c_str(), O_RDONLY);
    if (fd < 0) {
      std::fprintf(stderr, "winsim-reg: cannot read %s: %s\n", shown.c_str(),
                   errno == EISDIR || errno == winsim::NOT_A_REGULAR_FILE ? "not a file"
                                                                         : std::strerror(errno));
      return false;
    }
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : 0;
    if (fd != 0) close(fd);
    if (err == 0) return true;
    std::fprintf(stderr, "winsim-reg: cannot read %s: %s\n", shown.c_str(), std::strerror(err));
    return false;
  }
}

bool parse_key(const std::string& text, HKEY* root, std::string* subkey) {
  if (winsim::regtext_parse_key(text, root, subkey)) return true;
  std::fprintf(stderr, "winsim-reg: unknown root in \"%s\" (HKLM, HKU, HKCU or HKCR)\n",
               text.c_str());
  return false;
}

// False, with a message, when there is no host store to look at.
bool store_there() {
  if (winsim::host_store_exists()) return true;
  std::fprintf(stderr, "winsim-reg: there is no host store %s\n", winsim::host_db_path().c_str());
  return false;
}

int cmd_dump(const std::vector<std::string>& args) {
  if (int rc = refuse_count("dump", "one KEY at most", args, 0, 1)) return rc;
  HKEY root;
  std::string subkey;
  for (const std::string& k : args)
    if (!parse_key(k, &root, &subkey)) return 1;
  if (!store_there()) return 1;
  std::vector<std::string> keys = args;
  if (keys.empty()) keys = {"HKLM", "HKU", "HKCR"};
  std::string out;
  for (const std::string& k : keys) {
    if (LONG rc = winsim::regtext_dump(k, &out)) return fail("cannot dump " + k, rc);
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "winsim-reg: cannot write the dump: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int cmd_set(const std::vector<std::string>& args) {
  if (int rc = refuse_count("set", "KEY NAME TYPE VALUE", args, 4, 4)) return rc;
  HKEY root;
  std::string subkey;
  if (!parse_key(args[0], &root, &subkey)) return 1;
  DWORD type;
  std::vector<BYTE> data;
  std::string why;
  if (!winsim::regtext_parse_value(args[2], args[3], &type, &data, &why)) {
    std::fprintf(stderr, "winsim-reg: %s\n", why.c_str());
    return 1;
  }
  // Key and value go in together or not at all.
  winsim::RegTransaction txn;
  HKEY key;
  LONG rc =
      RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc) return fail("cannot create key " + args[0], rc);
  rc = RegSetValueExA(key, args[1].c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (rc) return fail("cannot set value " + args[1], rc);
  if ((rc = txn.commit())) return fail("cannot commit", rc);
  return 0;
}

int cmd_delete(const std::vector<std::string>& args) {
  if (int rc = refuse_count("delete", "KEY and an optional NAME", args, 1, 2)) return rc;
  HKEY root;
  std::string subkey;
  if (!parse_key(args[0], &root, &subkey)) return 1;
  if (args.size() == 1 && subkey.empty()) {
    std::fprintf(stderr, "winsim-reg: will not delete a root key\n");
    return 1;
  }
  if (!store_there()) return 1;
  if (args.size() == 1) {
    if (LONG rc = winsim::reg_delete_tree(root, subkey.c_str()))
      return fail("cannot delete key " + args[0], rc);
    return 0;
  }
  HKEY key;
  LONG rc = RegOpenKeyExA(root, subkey.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc) return fail("cannot open key " + args[0], rc);
  rc = RegDeleteValueA(key, args[1].c_str());
  RegCloseKey(key);
  if (rc) return fail("cannot delete value " + args[1] + " of " + args[0], rc);
  return 0;
}

int cmd_load(const std::vector<std::string>& args) {
  if (int rc = refuse_count("load", "one FILE", args, 1, 1)) return rc;
  std::string text;
  if (!read_input(args[0], &text)) return 1;
  std::string why;
  if (winsim::regtext_load(text, &why) != ERROR_SUCCESS) {
    std::fprintf(stderr, "winsim-reg: %s: %s\n", args[0].c_str(), why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return refuse("no command given");
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "dump") return cmd_dump(args);
  if (cmd == "set") return cmd_set(args);
  if (cmd == "delete") return cmd_delete(args);
  if (cmd == "load") return cmd_load(args);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return winsim::exit_code_checked("winsim-reg", 0);
  }
  return refuse((cmd.rfind("-", 0) == 0 ? "unknown option " : "unknown command ") +
                winsim::cmdline_shown(cmd));
}
