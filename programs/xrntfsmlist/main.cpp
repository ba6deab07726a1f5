// XrNtFsmList: the FSM list editor. Decides, on a server, which file systems'
// FSMs start automatically and at which failover priority.
#include <QApplication>

#include "common/libinit.h"
#include "fsmlistapp.h"
#include "inotify_watcher.h"
#include "qt_env.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QtPrompter prompter;
  PrompterMessageBoxSink sink(&prompter);
  winsim::ScopedMessageBoxSink boxes(&sink);
  QtChildDialogs dialogs;
  DesktopHelpOpener help;
  InotifyFolderWatcher watcher;

  FsmListDlgEnv env;
  env.prompter = &prompter;
  env.dialogs = &dialogs;
  env.help = &help;
  env.watcher = &watcher;
  FsmAppHooks hooks;
  // Sockets need no start on Linux.
  hooks.sockets_start = [] { return true; };
  hooks.library_start = [](const char* name) { return libutil_init(name); };

  CXrNtFsmListApp app(env, hooks);
  app.InitInstance();
  return 0;
}
