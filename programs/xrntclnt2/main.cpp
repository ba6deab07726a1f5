// xrntclnt2: the client configuration program. Decides which file systems
// this client mounts and where, with which options, which name servers it
// asks, and the client's global options.
#include <QApplication>

#include <cstdlib>

#include "clntapp.h"
#include "qt_env.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QtPrompter prompter;
  PrompterMessageBoxSink sink(&prompter);
  winsim::ScopedMessageBoxSink boxes(&sink);
  QtChildDialogs dialogs;
  DesktopHelpOpener help;
  SystemClock clock;
  QtRefreshTimer timer;
  RegistryStateStore state;
  ClntSystem system;

  ClntCfgEnv env;
  env.prompter = &prompter;
  env.dialogs = &dialogs;
  env.help = &help;
  env.clock = &clock;
  env.timer = &timer;
  env.state = &state;
  env.system = &system;

  CXrNtClntApp app(env, clntapp_default_hooks());
  if (app.exit_code() != 0) return app.exit_code();
  app.InitInstance();
  return 0;
}
