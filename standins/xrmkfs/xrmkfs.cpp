// xrmkfs: the stand-in file-system creation program.
//
//   xrmkfs <file-system name>
//
// Loads and checks the file system's configuration file in the installation
// root's config folder, records the call in "<root>\debug\xrmkfs.log" and
// exits 0 when the file system's configuration is fit to be made; see
// mkfs_check.h for the checks, exit codes and the failure knob. It writes no
// disk. The exit code goes back through winsim's process channel, so a
// winsim parent sees it whole.
#include <cstdio>
#include <string>

#include "mkfs_check.h"
#include "winsim/process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xrmkfs <file system name>\n");
    winsim::process_exit(MKFS_USAGE);
  }
  std::string message;
  int code = mkfs_run(argv[1], &message);
  if (code == MKFS_OK)
    std::printf("xrmkfs: %s: %s\n", argv[1], message.c_str());
  else
    std::fprintf(stderr, "xrmkfs: %s: %s (exit %d)\n", argv[1], message.c_str(), code);
  std::fflush(stdout);
  winsim::process_exit(static_cast<DWORD>(code));
}
