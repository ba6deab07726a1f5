// xrntlabel: the disk labeler, and with the command line "_simpcfg_" the
// simple configuration wizard.
#include <QApplication>

#include <string>

#include "config_hook.h"
#include "labeler_shell.h"
#include "programs/qtcommon/display.h"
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
  xrqt::DisplayApplication display(argc, argv);
  if (!display.app()) return xrqt::no_display_exit("xrntlabel");
  QApplication& application = *display.app();
  LabelerProgram program;
  labeler_install_config_hook();

  const std::string line = command_line(argc, argv);
  LabelerShell shell(program.env(), LabelerProgram::hooks());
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
