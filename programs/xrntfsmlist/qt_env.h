// The FSM list editor's environment in the running program: the shared Qt
// message boxes, modal dialogs and desktop help viewer, and the winsim
// message-box sink that shows the library's error boxes (ReportError) as Qt
// boxes (programs/qtcommon).
//
// These objects belong to main and live for the program. Boxes are shown on
// the GUI thread; the sink hands a box asked for on another thread to the GUI
// thread and waits for its answer.
#pragma once

#include "common/startup/libinit.h"
#include "fsmlist_env.h"
#include "fsmlistapp.h"
#include "inotify_watcher.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"

using xrqt::DesktopHelpOpener;
using xrqt::PrompterMessageBoxSink;
using xrqt::QtChildDialogs;
using xrqt::QtPrompter;

// The running program's whole environment, as main makes it: the shared Qt
// boxes (the library's boxes shown through the same prompter), dialogs and
// help viewer, the watcher on the configuration folder, and the start steps.
// One per program; GUI thread.
struct FsmListProgram {
  QtPrompter prompter;
  PrompterMessageBoxSink sink{&prompter};
  winsim::ScopedMessageBoxSink boxes{&sink};
  QtChildDialogs dialogs;
  DesktopHelpOpener help;
  InotifyFolderWatcher watcher;

  FsmListDlgEnv env() { return FsmListDlgEnv{&prompter, &dialogs, &help, &watcher}; }
  static FsmAppHooks hooks() {
    FsmAppHooks h;
    // Sockets need no start on Linux.
    h.sockets_start = [] { return true; };
    h.library_start = [](const char* name) { return libutil_init(name); };
    return h;
  }
};
