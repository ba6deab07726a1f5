// xrntadmin: the administration console.
#include <QApplication>

#include "admin_api.h"
#include "common/startup/libinit.h"
#include "common/startup/root.h"
#include "console_window.h"
#include "programs/qtcommon/display.h"
#include "qt_env.h"

// Starts the console: names the program, loads the brand, leaves through the no-display exit when
// no display opens, then builds the window, runs its startup and enters the event loop.
int main(int argc, char** argv) {
  set_program_name("xrntadmin");
  brand_load();
  xrqt::DisplayApplication display(argc, argv);
  if (!display.app()) return xrqt::no_display_exit("xrntadmin");
  QApplication& app = *display.app();

  RealAdminApi admin;
  QtConsolePrompter prompter;
  QtConsoleDialogs dialogs;
  SteadyConsoleClock clock;
  DesktopHelpOpener help;
  // env keeps pointers to these locals, which stay alive until exec returns.
  ConsoleEnv env{&admin, &prompter, &dialogs, &clock, &help};

  admin.init();
  ConsoleWindow window(env);
  QObject::connect(&window, &ConsoleWindow::quitRequested, &app, &QApplication::exit);
  window.startup();
  window.show();
  return app.exec();
}
