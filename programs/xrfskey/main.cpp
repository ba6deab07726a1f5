// xrntversions: shows the build strings of the installed server program and
// client driver in a message box: a Qt box when a display is there, else the
// box's text on standard output.
#include <QApplication>

#include "programs/qtcommon/display.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"
#include "winsim/msgbox.h"
#include "xrversions.h"

int main(int argc, char** argv) {
  if (!xrqt::display_available()) {
    winsim::StdoutMessageBoxSink text;
    winsim::ScopedMessageBoxSink boxes(&text);
    return xrversions_main();
  }
  QApplication application(argc, argv);
  xrqt::QtPrompter prompter;
  xrqt::PrompterMessageBoxSink sink(&prompter);
  winsim::ScopedMessageBoxSink boxes(&sink);
  return xrversions_main();
}
