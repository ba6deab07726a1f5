// xrntversions: shows the build strings of the installed server program and
// client driver in a message box: a Qt box when a display can be opened, else
// the box's text on standard output (a text that cannot be written there is
// a failure: exit code 1). It takes no argument: "--help" prints the usage
// (exit code 0); any other argument (besides the Qt options a display takes)
// is refused before the start, naming it, with the usage (exit code 2).
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include "programs/qtcommon/display.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"
#include "winsim/checked_output.h"
#include "winsim/cmdline.h"
#include "winsim/msgbox.h"
#include "xrversions.h"

namespace {

const char kUsage[] = "usage: xrntversions\n";
const char kHelp[] =
    "Shows the builds of the installed server program (<root>/bin/fsm.exe) and\n"
    "client driver (<SystemRoot>/system32/drivers/xrfs.sys): in a message box\n"
    "where a display is there, else as text on standard output.\n";

bool is_help(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// The command line left after Qt took its own options: -1 to go on, else
// the exit code (the usage printed, or the first argument refused).
int command_line(int argc, char** argv) {
  if (argc < 2) return -1;
  if (argc == 2 && is_help(argv[1])) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return winsim::exit_code_checked("xrntversions", 0);
  }
  const std::string arg = argv[1];
  winsim::cmdline_refuse("xrntversions",
                         arg.rfind("-", 0) == 0 ? winsim::cmdline_unknown_option(arg)
                                                : winsim::cmdline_extra(arg) + " (the tool takes none)",
                         kUsage);
  return 2;
}

int report_as_text() {
  winsim::StdoutMessageBoxSink text;
  winsim::ScopedMessageBoxSink boxes(&text);
  return winsim::exit_code_checked("xrntversions", xrversions_main());
}

}  // namespace

int main(int argc, char** argv) {
  if (!xrqt::display_available()) {
    const int code = command_line(argc, argv);
    return code >= 0 ? code : report_as_text();
  }
  // The environment names a display; one that cannot be opened (an X11
  // display that nobody serves) gets the text as well.
  xrqt::DisplayApplication display(argc, argv);
  const int code = command_line(argc, argv);
  if (code >= 0) return code;
  if (!display.app()) return report_as_text();
  xrqt::QtPrompter prompter;
  xrqt::PrompterMessageBoxSink sink(&prompter);
  winsim::ScopedMessageBoxSink boxes(&sink);
  return xrversions_main();
}
