// The winsim message-box sink of a window program: the libraries' own boxes
// (ReportError and the like) are shown through the program's prompter, so
// they look like the program's boxes and tests can script them.
//
// The sink does not own the prompter, which must outlive it. A box asked for
// on the GUI thread (or before there is an application) is shown at once;
// one asked for on another thread is handed to the GUI thread, and the
// asking thread waits for the answer.
#pragma once

#include "programs/qtcommon/env.h"
#include "winsim/msgbox.h"

namespace xrqt {

class PrompterMessageBoxSink : public winsim::MessageBoxSink {
 public:
  explicit PrompterMessageBoxSink(Prompter* prompter) : prompter_(prompter) {}
  // Caption and text are local 8-bit texts (null reads as empty); the box
  // has no owner.
  int show(HWND owner, const char* caption, const char* text, UINT type) override;

 private:
  Prompter* prompter_;
};

}  // namespace xrqt
