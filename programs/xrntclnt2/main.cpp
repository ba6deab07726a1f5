// xrntclnt2: the client configuration program. Decides which file systems
// this client mounts and where, with which options, which name servers it
// asks, and the client's global options.
#include <QApplication>

#include "clntapp.h"
#include "qt_env.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ClntProgram program;
  CXrNtClntApp app(program.env(), clntapp_default_hooks());
  if (app.exit_code() != 0) return app.exit_code();
  app.InitInstance();
  return 0;
}
