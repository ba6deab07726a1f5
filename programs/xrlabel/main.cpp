// xrntlabel: the disk labeler, and with the command line "_simpcfg_" the
// simple configuration wizard.
#include <QApplication>

#include <string>

#include "common/libinit.h"
#include "config_hook.h"
#include "labeler_shell.h"
#include "qt_env.h"

namespace {

// The command line after the program name, its arguments joined by blanks.
std::string command_line(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QtLabelPrompter prompter;
  LabelMessageBoxSink sink(&prompter);
  winsim::ScopedMessageBoxSink boxes(&sink);
  QtLabelChildDialogs dialogs;
  DesktopLabelHelpOpener help;
  DiskLibrarySource disks;
  WinsimDriveSource drives;
  PortMapperNameServer name_server;
  RealLabelClock clock;

  LabelerEnv env;
  env.prompter = &prompter;
  env.dialogs = &dialogs;
  env.help = &help;
  env.disks = &disks;
  env.drives = &drives;
  env.name_server = &name_server;
  env.clock = &clock;
  LabelerStartHooks hooks;
  hooks.library_start = [](const char* name) { return libutil_init(name); };
  labeler_install_config_hook();

  const std::string line = command_line(argc, argv);
  LabelerShell shell(env, hooks);
  QObject::connect(&shell, &LabelerShell::quit_requested, &application, &QApplication::exit,
                   Qt::QueuedConnection);
  // The program ends when the hidden main window is destroyed, not when its
  // dialogs are hidden.
  application.setQuitOnLastWindowClosed(false);
  int code = 1;
  if (!shell.start(line, &code)) return code;
  code = application.exec();
  return shell.finish(code);
}
