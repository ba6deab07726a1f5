// xrfs-demo-driver: runs one step of the demo session in this process, over
// the real window classes of one program (its UI library), pressing its
// controls by their object names.
//
//   xrfs-demo-driver STEP [--shots DIR] [--prefix NAME] [--fs NAME] [--drive X:]
//
// STEP is labeler, wizard, fsmlist, console, client or versions; the
// pictures go to DIR (the current folder unless given), named after NAME
// (the step unless given). The host
// folder, installation root and device map come from the environment
// (XRFS_HOST_DIR, XRFSROOT, XRFS_DEVMAP), as for the programs. Prints one
// line per check; exit code 0 when all held, 1 otherwise (or when the lines
// cannot be written), 2 for usage.
#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/demo/hand.h"
#include "support/demo/steps.h"
#include "winsim/checked_output.h"

namespace {

const char kUsage[] =
    "usage: xrfs-demo-driver STEP [--shots DIR] [--prefix NAME] [--fs NAME] [--drive X:]\n"
    "STEP: labeler, wizard, fsmlist, console, client or versions\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "xrfs-demo-driver: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is checked whole before any window is made.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return winsim::exit_code_checked("xrfs-demo-driver", 0);
  }
  if (argc < 2) return usage("a step is needed");
  const std::string step = argv[1];
  const char* const steps[] = {"labeler", "wizard", "fsmlist", "console", "client", "versions"};
  if (std::none_of(std::begin(steps), std::end(steps), [&](const char* s) { return step == s; }))
    return usage("unknown step '" + step + "'");
  std::string shots = ".", prefix = step, fs = "demofs", drive = "M:";
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key != "--shots" && key != "--prefix" && key != "--fs" && key != "--drive")
      return usage("unknown option '" + key + "'");
    if (i + 1 >= argc) return usage(key + " needs a value");
    if (key == "--shots")
      shots = argv[i + 1];
    else if (key == "--prefix")
      prefix = argv[i + 1];
    else if (key == "--fs")
      fs = argv[i + 1];
    else
      drive = argv[i + 1];
  }
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  demo::Hand hand(shots, prefix);
  int rc = 2;
  if (step == "labeler")
    rc = demo::labeler_step(hand);
  else if (step == "wizard")
    rc = demo::wizard_step(hand, fs);
  else if (step == "fsmlist")
    rc = demo::fsmlist_step(hand, fs);
  else if (step == "console")
    rc = demo::console_step(hand, fs);
  else if (step == "client")
    rc = demo::client_step(hand, fs, drive);
  else if (step == "versions")
    rc = demo::versions_step(hand);
  if (rc != 2 && hand.failures()) rc = 1;
  return winsim::exit_code_checked("xrfs-demo-driver", rc);
}
