// xrntversions: shows the build strings of the installed server program and
// client driver in a message box: a Qt box when a display can be opened, else
// the box's text on standard output (a text that cannot be written there is
// a failure: exit code 1).
#include <QApplication>

#include "programs/qtcommon/display.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"
#include "winsim/checked_output.h"
#include "winsim/msgbox.h"
#include "xrversions.h"

namespace {

int report_as_text() {
  winsim::StdoutMessageBoxSink text;
  winsim::ScopedMessageBoxSink boxes(&text);
  return winsim::exit_code_checked("xrntversions", xrversions_main());
}

}  // namespace

int main(int argc, char** argv) {
  if (!xrqt::display_available()) return report_as_text();
  // The environment names a display; one that cannot be opened (an X11
  // display that nobody serves) gets the text as well.
  xrqt::DisplayApplication display(argc, argv);
  if (!display.app()) return report_as_text();
  xrqt::QtPrompter prompter;
  xrqt::PrompterMessageBoxSink sink(&prompter);
  winsim::ScopedMessageBoxSink boxes(&sink);
  return xrversions_main();
}
