// XrNtFsmList: the FSM list editor. Decides, on a server, which file systems'
// FSMs start automatically and at which failover priority.
#include "programs/qtcommon/display.h"
#include "qt_env.h"

int main(int argc, char** argv) {
  xrqt::DisplayApplication display(argc, argv);
  if (!display.app()) return xrqt::no_display_exit("XrNtFsmList");
  FsmListProgram program;
  CXrNtFsmListApp app(program.env(), FsmListProgram::hooks());
  app.InitInstance();
  return 0;
}
