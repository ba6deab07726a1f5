// XrNtFsmList: the FSM list editor. Decides, on a server, which file systems'
// FSMs start automatically and at which failover priority.
#include <QApplication>

#include "qt_env.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  FsmListProgram program;
  CXrNtFsmListApp app(program.env(), FsmListProgram::hooks());
  app.InitInstance();
  return 0;
}
