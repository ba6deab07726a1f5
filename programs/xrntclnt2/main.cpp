// xrntclnt2: the client configuration program. Decides which file systems
// this client mounts and where, with which options, which name servers it
// asks, and the client's global options.
#include "clntapp.h"
#include "programs/qtcommon/display.h"
#include "qt_env.h"

int main(int argc, char** argv) {
  xrqt::DisplayApplication display(argc, argv);
  if (!display.app()) return xrqt::no_display_exit("xrntclnt2");
  ClntProgram program;
  CXrNtClntApp app(program.env(), clntapp_default_hooks());
  if (app.exit_code() != 0) return app.exit_code();
  app.InitInstance();
  return 0;
}
