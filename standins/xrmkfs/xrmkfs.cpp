// xrmkfs: the stand-in file-system creation program.
//
//   xrmkfs <file system name>
//   xrmkfs --help
//
// Loads and checks the file system's configuration file in the installation
// root's config folder, records the call in "<root>\debug\xrmkfs.log" and
// exits 0 when the file system's configuration is fit to be made (4 when the
// call or the report on standard output cannot be written); see
// mkfs_check.h for the checks, exit codes and the failure knob. It writes no
// disk. The exit code goes back through winsim's process channel, so a
// winsim parent sees it whole. A command line that is not one name (none,
// several, an empty one, or an option: an argument beginning with '-') is
// refused, naming what was wrong, with the usage and exit code 1, and
// nothing is recorded.
#include <cstdio>
#include <cstring>
#include <string>

#include "mkfs_check.h"
#include "winsim/checked_output.h"
#include "winsim/cmdline.h"
#include "winsim/process.h"

namespace {

const char kUsage[] = "usage: xrmkfs <file system name>\n";
const char kHelp[] =
    "Checks the configuration <root>/config/<name>.cfg of the file system and\n"
    "records the call in <root>/debug/xrmkfs.log; writes no disk.\n"
    "Exit codes: 0 made, 1 usage, 2 no configuration file, 3 the configuration\n"
    "does not load or check, 4 the call or this report cannot be written;\n"
    "XRMKFS_EXIT=N (or the host setting xrmkfs.exit) makes it fail with N.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    winsim::process_exit(winsim::exit_code_checked("xrmkfs", MKFS_OK, MKFS_LOG_FAILED));
  }
  std::string refused;
  for (int i = 1; i < argc && refused.empty(); ++i)
    if (argv[i][0] == '-') refused = winsim::cmdline_unknown_option(argv[i]);
  if (refused.empty() && argc < 2) refused = "no file system name given";
  if (refused.empty() && argc > 2)
    refused = winsim::cmdline_extra(argv[2]) + " (one file system name only)";
  if (refused.empty() && argv[1][0] == '\0') refused = "an empty file system name";
  if (!refused.empty()) {
    winsim::cmdline_refuse("xrmkfs", refused, kUsage);
    winsim::process_exit(MKFS_USAGE);
  }
  // The name as the log holds it: a refused one never verbatim.
  const std::string shown = mkfs_printable(argv[1]);
  // A made file system is reported before the call is recorded, so that
  // the record says whether the report reached its reader.
  std::string message;
  bool reported = false;
  int code = mkfs_run(argv[1], &message, [&](const std::string& made) {
    reported = true;
    std::printf("xrmkfs: %s: %s\n", shown.c_str(), made.c_str());
    return winsim::stdout_written("xrmkfs");
  });
  if (code != MKFS_OK || !reported)
    std::fprintf(stderr, "xrmkfs: %s: %s (exit %d)\n", shown.c_str(), message.c_str(), code);
  winsim::process_exit(static_cast<DWORD>(code));
}
