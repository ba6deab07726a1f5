// The FSM list editor's environment in the running program: the shared Qt
// message boxes, modal dialogs and desktop help viewer, and the winsim
// message-box sink that shows the library's error boxes (ReportError) as Qt
// boxes (programs/qtcommon).
//
// These objects belong to main and live for the program. Boxes are shown on
// the GUI thread; the sink hands a box asked for on another thread to the GUI
// thread and waits for its answer.
#pragma once

#include "fsmlist_env.h"
#include "programs/qtcommon/msgbox_sink.h"
#include "programs/qtcommon/qt_env.h"

using xrqt::DesktopHelpOpener;
using xrqt::PrompterMessageBoxSink;
using xrqt::QtChildDialogs;
using xrqt::QtPrompter;
