// The versions tool's box where a display is there: the window programs' Qt
// prompter behind the library sink, as the program installs it, shows a real
// message box without owner, with the information icon and one OK button,
// which a caller can capture in process (here under the offscreen platform).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMessageBox>

#include <cstdlib>

#include "fixtures/fixture_record.h"
#include "programs/qtcommon/display.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"
#include "versions_fixture.h"
#include "winsim/msgbox.h"
#include "xrversions.h"

using namespace versions_test;

namespace {

char g_name[] = "test_programs_xrfskey";
char* g_argv[] = {g_name, nullptr};

struct ShownBox {
  bool seen = false;
  QWidget* parent = nullptr;
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QImage picture;
};

}  // namespace

TEST_F(VersionsTest, BoxIsAQtWindowWhereADisplayIsThere) {
  // The test's own application, on the offscreen platform; the only one of
  // this binary.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  QApplication application(argc, g_argv);
  ASSERT_TRUE(xrqt::display_available());
  copy_file(FIXTURE_SERVER, server_file());

  ShownBox shown;
  xrqt::QtPrompter prompter;
  prompter.on_shown = [&](QMessageBox* box) {
    shown.seen = box->isVisible();
    shown.parent = box->parentWidget();
    shown.title = box->windowTitle();
    shown.text = box->text();
    shown.icon = box->icon();
    shown.buttons = box->standardButtons();
    shown.picture = box->grab().toImage();
    box->button(QMessageBox::Ok)->click();
  };
  xrqt::PrompterMessageBoxSink sink(&prompter);
  winsim::ScopedMessageBoxSink scope(&sink);
  EXPECT_EQ(xrversions_show(), 0);

  ASSERT_TRUE(shown.seen);
  EXPECT_EQ(shown.parent, nullptr);
  EXPECT_EQ(shown.title, QStringLiteral("Halcyra Subsystem Versions"));
  EXPECT_EQ(shown.text.toStdString(),
            std::string("\nFile System Server:\n  ") + FIXTURE_SERVER_1 + "\n  " +
                FIXTURE_SERVER_2 + "\n  " + FIXTURE_SERVER_3 + "\n  " + FIXTURE_SERVER_4 +
                "\n\nClient not installed.\n");
  EXPECT_EQ(shown.icon, QMessageBox::Information);
  EXPECT_EQ(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_FALSE(shown.picture.isNull());
  EXPECT_GT(shown.picture.width(), 0);
}
