// The versions tool as the demo runs it: its one box names the builds of the
// installed server program and client driver.
#include <QAbstractButton>
#include <QMessageBox>

#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"
#include "support/demo/hand.h"
#include "support/demo/steps.h"
#include "winsim/msgbox.h"
#include "xrversions.h"

namespace demo {

int versions_step(Hand& hand) {
  xrqt::QtPrompter prompter;
  xrqt::PrompterMessageBoxSink sink(&prompter);
  // While boxes lives, winsim message boxes are routed through sink to the Qt prompter, so the
  // expectation below can match them.
  winsim::ScopedMessageBoxSink boxes(&sink);
  QString text;
  hand.expect_titled("versions", QStringLiteral("Halcyra Subsystem Versions"), [&text](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box) text = box->text();
    if (QAbstractButton* ok = box ? box->button(QMessageBox::Ok) : nullptr) ok->click();
  });
  hand.run("xrntversions", [] { xrversions_main(); });
  // section(..., 1) keeps the text after the heading, and the newline section 1 takes the next
  // line. So "File System Server:\n abc\n" gives " abc", which is trimmed below.
  QString server = text.section(QStringLiteral("File System Server:"), 1).section(QLatin1Char('\n'), 1, 1);
  QString client = text.section(QStringLiteral("File System Client:"), 1).section(QLatin1Char('\n'), 1, 1);
  hand.check(!server.trimmed().isEmpty(), QStringLiteral("server program: %1").arg(server.trimmed()),
             QStringLiteral("not installed"));
  hand.check(!client.trimmed().isEmpty(), QStringLiteral("client driver: %1").arg(client.trimmed()),
             QStringLiteral("not installed"));
  return hand.failures() ? 1 : 0;
}

}  // namespace demo
